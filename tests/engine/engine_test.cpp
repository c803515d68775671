// Shared engine pieces: number conversion, stop requests, trace formatting.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "engine/stop.h"
#include "net/pipe.h"
#include "util/durations.h"
#include "util/trace.h"

TEST(Engine, DecimalValueOfStoredTexts) {
  struct Case {
    const char* text;
    int expected;
  };
  const Case cases[] = {{"1234", 1234}, {"-5", -5}, {"+7", 7}, {"80abc", 80}, {"", 0}, {"abc", 0}, {"70000", 70000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, quorv::decimal_value(c.text));
  }
}

// A rule starts the event loops, whose wake-up needs the socket layer on Windows.
class Rules : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(zantra_socket_startup()); }
};

TEST_F(Rules, NewRecordsHoldNothing) {
  quorv::ForwardRule* rule = quorv::new_rule();
  ASSERT_NE(nullptr, rule);
  EXPECT_EQ(kNoSocket, rule->listen_socket.load());
  EXPECT_EQ(nullptr, rule->dump_file);
  ASSERT_EQ(rule->loops.loops().size(), rule->share_count);
  for (size_t i = 0; i < rule->share_count; ++i) EXPECT_EQ(nullptr, rule->shares[i].first);
  quorv::ForwardSession* s = quorv::new_session(rule);
  EXPECT_EQ(kNoSocket, s->client_socket.load());
  EXPECT_EQ(kNoSocket, s->dest_socket.load());
  EXPECT_FALSE(s->linked);
  EXPECT_EQ(rule, s->rule);
  quorv::free_session(s);
  delete rule;
}

namespace {

quorv::ForwardRule* rule_on(int port) {
  quorv::ForwardRule* r = quorv::new_rule();
  if (r == nullptr) std::abort();
  std::snprintf(r->listen_port, sizeof r->listen_port, "%d", port);
  return r;
}

// Sorted, so that a check does not depend on the order the rules are kept in.
std::vector<quorv::ForwardRule*> sorted(std::vector<quorv::ForwardRule*> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

// A rule's sessions never need more descriptors than the limit leaves: a TCP session holds
// two sockets and, while it moves bulk data, up to two pipes of two descriptors each (as many
// as the rule's pool has); a UDP session one socket.
TEST(SessionLimit, SessionsWithTheirPipesFitTheDescriptorLimit) {
  const long pipes = zantra_pipe_pool_descriptors();
  for (long limit : {200L, 700L, 1024L, 4096L, 65536L, 1048576L}) {
    SCOPED_TRACE(limit);
    quorv::set_descriptor_limit_for_testing(limit);
    const long tcp = quorv::session_limit(true);
    const long udp = quorv::session_limit(false);
    EXPECT_GE(tcp, 1);
    EXPECT_LE(2 * tcp + std::min(4 * tcp, pipes), limit);
    EXPECT_GT(2 * (tcp + 1) + std::min(4 * (tcp + 1), pipes), limit - 64) << "room left unused";
    EXPECT_LE(udp, limit);
    EXPECT_GE(udp, limit / 2);
  }
  quorv::set_descriptor_limit_for_testing(0);
}

// Two stops for one port while the first is pending stop one rule: a second request kept
// apart would stop the next rule started on that port as well.
TEST(StopRequests, EachPortHasOneRequestAndNoneIsLost) {
  EXPECT_FALSE(quorv::take_stop_request(1000));
  EXPECT_TRUE(quorv::request_stop(1000).empty());
  EXPECT_TRUE(quorv::request_stop(2000).empty());
  EXPECT_TRUE(quorv::request_stop(1000).empty());
  EXPECT_EQ(2, quorv::pending_stop_requests());
  EXPECT_FALSE(quorv::take_stop_request(3000));  // other ports stay pending
  EXPECT_TRUE(quorv::take_stop_request(2000));
  EXPECT_TRUE(quorv::take_stop_request(1000));
  EXPECT_FALSE(quorv::take_stop_request(1000)) << "the second stop for the port was the same request";
  EXPECT_EQ(0, quorv::pending_stop_requests());
  // Once taken, a new stop for the port is a new request.
  quorv::request_stop(1000);
  EXPECT_TRUE(quorv::take_stop_request(1000));
}

// One request stops every rule listening on its port (a TCP and a UDP rule share a port
// number), and a second request while they wind down belongs to that stop: kept, it would
// stop the next rule started on the port. Once they are gone, requests wait again.
TEST_F(Rules, ARequestStopsEveryRuleOnItsPortAndARepeatIsPartOfThatStop) {
  quorv::ForwardRule* tcp = rule_on(4100);
  quorv::ForwardRule* udp = rule_on(4100);
  quorv::ForwardRule* other = rule_on(4101);
  for (quorv::ForwardRule* r : {tcp, udp, other}) EXPECT_FALSE(quorv::rule_listening(r));

  EXPECT_EQ(sorted({tcp, udp}), sorted(quorv::request_stop(4100)));
  EXPECT_TRUE(quorv::request_stop(4100).empty()) << "both are stopping already";
  EXPECT_EQ(0, quorv::pending_stop_requests()) << "the repeat is part of the first stop";

  quorv::ForwardRule* next = rule_on(4100);  // started while the first two wind down
  EXPECT_FALSE(quorv::rule_listening(next));
  EXPECT_EQ(std::vector<quorv::ForwardRule*>{next}, quorv::request_stop(4100));

  for (quorv::ForwardRule* r : {tcp, udp, next}) quorv::stop_rule_gone(r);
  EXPECT_TRUE(quorv::request_stop(4100).empty());  // no rule at all: waits for the next one
  EXPECT_EQ(1, quorv::pending_stop_requests());
  quorv::ForwardRule* late = rule_on(4100);
  EXPECT_TRUE(quorv::rule_listening(late)) << "the waiting request stops the next rule";
  EXPECT_EQ(0, quorv::pending_stop_requests());
  EXPECT_EQ(std::vector<quorv::ForwardRule*>{other}, quorv::request_stop(4101));
  for (quorv::ForwardRule* r : {late, other}) quorv::stop_rule_gone(r);
  for (quorv::ForwardRule* r : {tcp, udp, other, next, late}) delete r;
}

TEST(StopRequests, ConcurrentPostsAreAllKept) {
  std::vector<std::thread> posters;
  for (int i = 0; i < 8; ++i) posters.emplace_back([i] { quorv::request_stop(5000 + i); });
  for (auto& t : posters) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(quorv::take_stop_request(5000 + i)) << i;
}

TEST(Trace, StampIsMonthDayFullYearTime) {
  char out[quorv::kTraceBufferSize];
  quorv::platform::LocalTime t{2026, 12, 31, 23, 59, 59};
  quorv::format_trace_line(out, sizeof out, t, "hello\n");
  EXPECT_STREQ("<12/31/2026 23:59:59>:hello\n", out);
  quorv::platform::LocalTime early{2026, 3, 5, 9, 7, 2};
  quorv::format_trace_line(out, sizeof out, early, "");
  EXPECT_STREQ("<03/05/2026 09:07:02>:", out);
}

// What a peer sends reaches the trace as one line of printable text: a newline cannot start a
// forged line, an escape sequence cannot reach the terminal.
TEST(Trace, PeerBytesAreEscapedAndTheLineEndStays) {
  struct Case {
    std::string message;
    std::string expected;
  };
  const Case cases[] = {
      {"recv buff is hello\n", "recv buff is hello\n"},
      {"buff is a\n<12/31/2026 23:59:59>:forged\n", "buff is a\\x0a<12/31/2026 23:59:59>:forged\n"},
      {"\x1b[2J\r\t\x7f\xff\x01 ~", "\\x1b[2J\\x0d\\x09\\x7f\\xff\\x01 ~"},
      {"two line ends\n\n", "two line ends\n\n"},
      {"\n", "\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    char out[quorv::kTraceBufferSize];
    const size_t n = quorv::escape_trace_text(out, sizeof out, c.message.c_str());
    EXPECT_EQ(c.expected, std::string(out, n));
  }
  // Cut at a whole escape, and the line still ends.
  char small[12];
  EXPECT_EQ(11u, quorv::escape_trace_text(small, sizeof small, "abcdef\x1b\x1b\n"));
  EXPECT_STREQ("abcdef\\x1b\n", small);
}

namespace {
std::vector<std::string>* g_lines;
void collect(const char* line) { g_lines->push_back(line); }
}  // namespace

TEST(Trace, LongMessagesAreCutNeverOverrun) {
  std::vector<std::string> lines;
  g_lines = &lines;
  quorv::set_trace_sink_for_testing(collect);
  std::string huge(20000, 'x');
  quorv::trace_debug("%s", huge.c_str());
  quorv::trace_event("%s", huge.c_str());
  quorv::set_trace_sink_for_testing(nullptr);
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(std::string(10240, 'x'), lines[0]);
  EXPECT_EQ(10240u, lines[1].size());
  EXPECT_EQ('<', lines[1][0]);

  // Through both calls, as a sink or file receives it.
  lines.clear();
  quorv::set_trace_sink_for_testing(collect);
  quorv::trace_debug("recv client ip is %s, port is %d, buff is %s\n", "127.0.0.1", 9, "x\ny\x1b");
  quorv::trace_event("port forwarding[%s] has been successfully started.\n", "a\rb");
  quorv::set_trace_sink_for_testing(nullptr);
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("recv client ip is 127.0.0.1, port is 9, buff is x\\x0ay\\x1b\n", lines[0]);
  EXPECT_EQ(":port forwarding[a\\x0db] has been successfully started.\n", lines[1].substr(lines[1].find('>') + 1));
}
