// The connection log's lines, its queue and its file, and the limits per client address.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/client_limits.h"
#include "engine/connection_log.h"
#include "support/log_line.h"

namespace quorv {
namespace {

using namespace std::chrono_literals;

// Checks how the log renders a record, what its queue and file do with records, and when an
// address is admitted. The tests start from one fixed record, copy it and change just the fields
// they are about. The formatting test calls the formatter directly, while the queue and file tests
// hand records to a running log and must drain it before they read the result. The address limits
// are tested apart from the log, with time passed in as an argument.
LogRecord sample() {
  LogRecord r;
  // 2026-12-17 10:02:15.123 UTC
  r.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797501735123LL));
  r.client = "192.0.2.7";
  r.client_port = 53422;
  r.listen = "0.0.0.0";
  r.listen_port = 8080;
  r.dest = "127.0.0.1";
  // The destination port is text, unlike the two numeric ports above, yet the JSON line shows it
  // as the bare number 80.
  r.dest_port = "80";
  r.bytes_to_dest = 77;
  r.bytes_to_client = 1048576;
  // Durations print as seconds with three decimals: 12345 ms becomes 12.345, and 300001 ms becomes
  // 300.001.
  r.duration = 12345ms;
  r.end = SessionEnd::kDestinationClosed;
  return r;
}

// The string is cut to the length the formatter returns, so the comparison covers exactly the
// bytes it reports.
std::string line_of(const LogRecord& r, LogFormat f) {
  char out[ConnectionLog::kLineCap];
  size_t n = format_log_line(r, f, out, sizeof out);
  return std::string(out, n);
}

TEST(ConnectionLogLine, TextAndJsonOfEachKindOfRecord) {
  LogRecord udp = sample();
  udp.protocol = "udp";
  // In the text form an IPv6 address stands in brackets, which keeps its own colons apart from the
  // one before the port: [2001:db8::5]:53422.
  udp.client = "2001:db8::5";
  udp.listen = "::";
  udp.datagrams_to_dest = 3;
  udp.datagrams_to_client = 2;
  udp.duration = 300001ms;
  udp.end = SessionEnd::kIdleTimeout;
  LogRecord refused = sample();
  refused.bytes_to_dest = refused.bytes_to_client = 0;
  refused.duration = 0ms;
  refused.end = SessionEnd::kLimit;
  // The space and the quote each become an underscore in the text line, bad_host_name; a raw space
  // would split the field in two.
  refused.dest = "bad host\"name";  // never from the host tool; still one field
  struct Case {
    LogRecord record;
    const char* text;
    // Null where only the text form is checked.
    const char* json;
  };
  const Case cases[] = {
      {sample(),
       "2026-12-17T10:02:15.123Z tcp client=192.0.2.7:53422 listen=0.0.0.0:8080 dest=127.0.0.1:80 bytes_to_dest=77 "
       "bytes_to_client=1048576 datagrams_to_dest=0 datagrams_to_client=0 duration=12.345 end=destination-closed",
       "{\"time\":\"2026-12-17T10:02:15.123Z\",\"protocol\":\"tcp\",\"client\":\"192.0.2.7\",\"client_port\":53422,"
       "\"listen\":\"0.0.0.0\",\"listen_port\":8080,\"dest\":\"127.0.0.1\",\"dest_port\":80,\"bytes_to_dest\":77,"
       "\"bytes_to_client\":1048576,\"datagrams_to_dest\":0,\"datagrams_to_client\":0,\"duration\":12.345,"
       "\"end\":\"destination-closed\"}"},
      {udp,
       "2026-12-17T10:02:15.123Z udp client=[2001:db8::5]:53422 listen=[::]:8080 dest=127.0.0.1:80 bytes_to_dest=77 "
       "bytes_to_client=1048576 datagrams_to_dest=3 datagrams_to_client=2 duration=300.001 end=idle-timeout",
       nullptr},
      {refused,
       "2026-12-17T10:02:15.123Z tcp client=192.0.2.7:53422 listen=0.0.0.0:8080 dest=bad_host_name:80 bytes_to_dest=0 "
       "bytes_to_client=0 datagrams_to_dest=0 datagrams_to_client=0 duration=0.000 end=limit",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = line_of(c.record, LogFormat::kText);
    EXPECT_EQ(c.text, text);
    test::LogLine parsed;
    // The session tests read their logs with this same parser, so the text format and the parser
    // have to change together.
    EXPECT_TRUE(test::parse_log_line(text, &parsed));
    if (c.json != nullptr) {
      EXPECT_EQ(c.json, line_of(c.record, LogFormat::kJson));
    }
  }
  // Every word of the vocabulary.
  const char* words[] = {"client-closed", "destination-closed", "connect-failed", "connect-timeout",
                         "denied",        "limit",              "idle-timeout",   "reset",
                         "stopped",       "send-stall",         "no-memory"};
  // The words follow the numeric values of SessionEnd, which start at 1: value 6 is words[5],
  // "limit". A value inserted in the middle shifts the ones after it and needs its word at the
  // same place here.
  for (int i = 1; i <= 11; ++i) EXPECT_STREQ(words[i - 1], session_end_word(static_cast<SessionEnd>(i)));
}

// An output that takes no line until it is let go: a log that cannot keep up.
class HeldOutput final : public LogOutput {
 public:
  // Reports its entry before it blocks, and stores the line only once released. Waiting on the
  // condition gives up the lock, so the test thread can still call the other methods meanwhile.
  void write(const char* line, size_t n) override {
    std::unique_lock<std::mutex> guard(lock_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(guard, [this] { return released_; });
    lines_.emplace_back(line, n);
  }
  // Returns once any write has begun, even if that write is still blocked. It has no time limit.
  void wait_entered() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return entered_ > 0; });
  }
  // Lets the blocked write go on and stays in force, so later writes pass without waiting.
  void release() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  // Counts calls begun, not lines stored.
  int entered_ = 0;
  bool released_ = false;
  std::vector<std::string> lines_;
};

// The log never makes its callers wait: past its queue it drops lines and counts them, and
// writes the rest in order.
TEST(ConnectionLogQueue, AFullQueueDropsAndCountsInsteadOfWaiting) {
  // The log owns the output; this plain pointer is for steering it and is valid only as long as
  // the log keeps it.
  auto* out = new HeldOutput;
  ConnectionLog log(std::unique_ptr<LogOutput>(out), LogFormat::kText, 4);
  ASSERT_TRUE(log.ok());
  LogRecord r = sample();
  r.client_port = 1;
  ASSERT_TRUE(log.add(r));
  out->wait_entered();  // the writer holds line 1; four more fit in the queue
  for (int port = 2; port <= 9; ++port) {
    r.client_port = port;
    // Ports 2 to 5 fill the four places; 6 to 9 are refused, which makes the four drops counted
    // below.
    EXPECT_EQ(port <= 5, log.add(r)) << port;
  }
  EXPECT_EQ(4u, log.dropped());
  out->release();
  // Draining can succeed only after the release, since the writer is stuck in its first line until
  // then.
  ASSERT_TRUE(log.drain(10s));
  const std::vector<std::string> lines = out->lines();
  ASSERT_EQ(5u, lines.size());
  for (int i = 0; i < 5; ++i) {
    // Built with append: GCC 12 at -O3 warns wrongly about operator+ on these strings.
    std::string client_port = ":";
    // The colon before and the field name after pin the whole number, so port 1 cannot match
    // inside a longer one.
    client_port.append(std::to_string(i + 1)).append(" listen=");
    EXPECT_NE(std::string::npos, lines[i].find(client_port)) << lines[i];
  }
  EXPECT_EQ(5u, log.written());
}

// Binary mode keeps the line ends as written. A file that cannot be opened reads as empty, so its
// line count is 0.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Log rotation: the file is moved away, reopen creates it anew; the lines before the reopen
// are in the moved file, those after in the new one, none lost.
TEST(ConnectionLogFile, ReopenAfterAMoveLosesNoLine) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows does not move a file that is open";
#endif
  const std::string path = ::testing::TempDir() + "quorv_log_" +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".log";
  const std::string moved = path + ".1";
  std::remove(path.c_str());
  std::remove(moved.c_str());
  std::string error;
  std::unique_ptr<LogOutput> out = open_log_output(path, &error);
  ASSERT_TRUE(out) << error;
  ConnectionLog log(std::move(out), LogFormat::kJson);
  LogRecord r = sample();
  for (int i = 0; i < 3; ++i) log.add(r);
  ASSERT_TRUE(log.drain(10s));
  ASSERT_EQ(0, std::rename(path.c_str(), moved.c_str()));
  log.add(r);  // still the old file: nothing asked for the new one yet
  // Nothing is drained between the previous add and this call, so the reopen must also keep its
  // place behind a line that may still be queued. The moved file ends with 3 + 1 lines, the new
  // one with 2.
  log.reopen();
  log.add(r);
  log.add(r);
  ASSERT_TRUE(log.drain(10s));
  auto count = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  EXPECT_EQ(4, count(read_file(moved)));
  EXPECT_EQ(2, count(read_file(path)));
  EXPECT_EQ(0u, log.dropped());
  std::remove(path.c_str());
  std::remove(moved.c_str());

  EXPECT_FALSE(open_log_output(::testing::TempDir() + "no/such/dir/q.log", &error));
  EXPECT_NE(std::string::npos, error.find("cannot open the log ")) << error;
}

TEST(ClientLimits, SessionsPerAddressAndNewSessionsPerSecond) {
  using Clock = ClientLimits::Clock;
  const Clock::time_point t0 = Clock::now();
  // The first argument caps the sessions held at once, the second the new sessions per second; 0
  // leaves that limit off.
  ClientLimits cap(2, 0);
  EXPECT_EQ(ClientLimits::Verdict::kAdmitted, cap.admit("10.0.0.1", t0));
  EXPECT_EQ(ClientLimits::Verdict::kAdmitted, cap.admit("10.0.0.1", t0));
  EXPECT_EQ(ClientLimits::Verdict::kOverLimit, cap.admit("10.0.0.1", t0));
  EXPECT_EQ(ClientLimits::Verdict::kAdmitted, cap.admit("10.0.0.2", t0)) << "another address has its own count";
  // Two sessions are held here; giving one back leaves room for exactly one more.
  cap.release("10.0.0.1");
  EXPECT_EQ(ClientLimits::Verdict::kAdmitted, cap.admit("10.0.0.1", t0));
  cap.release("10.0.0.2");
  EXPECT_EQ(0, cap.held("10.0.0.2"));

  // 2 a second, in bursts of 2; a refused attempt takes nothing.
  ClientLimits rate(0, 2);
  EXPECT_EQ(ClientLimits::Verdict::kAdmitted, rate.admit("10.0.0.1", t0));
  EXPECT_EQ(ClientLimits::Verdict::kAdmitted, rate.admit("10.0.0.1", t0));
  EXPECT_EQ(ClientLimits::Verdict::kOverLimit, rate.admit("10.0.0.1", t0));
  EXPECT_EQ(ClientLimits::Verdict::kAdmitted, rate.admit("10.0.0.2", t0));
  // At 2 a second, 400 ms earn 0.8 of a session, too little. At 500 ms a whole one is there and
  // gets used, and by 600 ms only 0.2 has come back.
  EXPECT_EQ(ClientLimits::Verdict::kOverLimit, rate.admit("10.0.0.1", t0 + 400ms));
  EXPECT_EQ(ClientLimits::Verdict::kAdmitted, rate.admit("10.0.0.1", t0 + 500ms));
  EXPECT_EQ(ClientLimits::Verdict::kOverLimit, rate.admit("10.0.0.1", t0 + 600ms));
  EXPECT_EQ(ClientLimits::Verdict::kAdmitted, rate.admit("10.0.0.1", t0 + 5s));
  EXPECT_EQ(ClientLimits::Verdict::kAdmitted, rate.admit("10.0.0.1", t0 + 5s));
  EXPECT_EQ(ClientLimits::Verdict::kOverLimit, rate.admit("10.0.0.1", t0 + 5s)) << "a long pause fills one burst, no more";

  // Many more addresses than the table holds: each still gets its burst, and memory stays
  // the table's.
  for (int i = 0; i < 3 * static_cast<int>(ClientLimits::kRateEntries); ++i) {
    // Gives each index its own address: 300 becomes 10.1.1.44.
    const std::string a = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    // All these attempts carry the same instant, so no refill can help: an address that took over
    // another's used-up burst would be refused.
    ASSERT_EQ(ClientLimits::Verdict::kAdmitted, rate.admit(a.c_str(), t0 + 6s)) << a;
  }
}

}  // namespace
}  // namespace quorv
