// UDP forwarding end to end through the real libquorv.so and its three exports, with real
// datagram peers on loopback and the library's shipped durations (quorv_stop takes 2 s, a
// stopping rule lets its sessions run 3 s more).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "udp/running_rule.h"

namespace quorv::test {
namespace {

using namespace std::chrono_literals;

// Compares two byte strings without printing 64 KiB on a mismatch.
::testing::AssertionResult same_bytes(const std::string& expected, const std::string& actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  // When one string is the beginning of the other, the reported index is the shorter length: "abc"
  // against "abcd" gives sizes 3 and 4 and a first difference at byte 3.
  size_t i = 0;
  while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
  return ::testing::AssertionFailure() << "sizes " << expected.size() << " and " << actual.size()
                                       << ", first difference at byte " << i;
}

TEST(UdpForward, OneSessionPerClientAddressAndPortAnsweredFromTheRulePort) {
  UdpPeer dest, a, b;
  RunningRule rule("127.0.0.1", dest.port());
  ASSERT_TRUE(rule.started());
  Datagram got;

  ASSERT_TRUE(a.send_to(rule.port(), "a-1"));
  ASSERT_TRUE(dest.receive(&got, 5s));
  EXPECT_EQ("a-1", got.data);
  // The port the destination sees belongs to the session's own socket, so it identifies the
  // session and is also where an answer has to be sent.
  const int session_a = got.from_port;
  ASSERT_TRUE(a.send_to(rule.port(), "a-2"));
  ASSERT_TRUE(dest.receive(&got, 5s));
  EXPECT_EQ("a-2", got.data);
  EXPECT_EQ(session_a, got.from_port) << "the same client must keep its session and socket";

  ASSERT_TRUE(b.send_to(rule.port(), "b-1"));  // same address, another port
  ASSERT_TRUE(dest.receive(&got, 5s));
  EXPECT_EQ("b-1", got.data);
  const int session_b = got.from_port;
  EXPECT_NE(session_a, session_b);

  // Both sessions exist before either answer goes out, so an answer routed to the wrong client
  // shows up as a wrong text or a missing datagram.
  struct {
    const UdpPeer* client;
    int session;
    std::string answer;
  } answers[] = {{&a, session_a, "to-a"}, {&b, session_b, "to-b"}};
  for (const auto& c : answers) {
    SCOPED_TRACE(c.answer);
    ASSERT_TRUE(dest.send_to(c.session, c.answer));
    ASSERT_TRUE(c.client->receive(&got, 5s));
    EXPECT_EQ(c.answer, got.data);
    EXPECT_EQ("127.0.0.1", got.from_address);
    EXPECT_EQ(rule.port(), got.from_port) << "answers must come from the port the client sent to";
  }
}

TEST(UdpForward, LargestDatagramPassesWholeBothWaysAndEmptyOnesNever) {
  constexpr size_t kLargest = 65507;  // the most payload an IPv4 datagram carries
  UdpPeer dest, client;
  RunningRule rule("127.0.0.1", dest.port());
  ASSERT_TRUE(rule.started());
  const std::string up = random_bytes(kLargest, 1);
  const std::string down = random_bytes(kLargest, 2);
  Datagram got;

  // The empty datagram goes first on purpose: if it were forwarded, the destination's first
  // receive would return it instead of the large payload. The answers below use the same order.
  ASSERT_TRUE(client.send_to(rule.port(), ""));
  ASSERT_TRUE(client.send_to(rule.port(), up));
  ASSERT_TRUE(dest.receive(&got, 5s));
  EXPECT_TRUE(same_bytes(up, got.data)) << "the empty datagram must not be forwarded";
  const int session = got.from_port;

  ASSERT_TRUE(dest.send_to(session, ""));
  ASSERT_TRUE(dest.send_to(session, down));
  ASSERT_TRUE(client.receive(&got, 5s));
  EXPECT_TRUE(same_bytes(down, got.data)) << "the empty answer must not be forwarded";
  EXPECT_EQ(rule.port(), got.from_port);
}

TEST(UdpForward, UnreachableDestinationDropsEachDatagramAndMakesNoSession) {
  UdpPeer client;
  // The broadcast address, which a socket may not connect to without asking for broadcasts.
  RunningRule rule("255.255.255.255", 9);
  ASSERT_TRUE(rule.started());
  // Counted after the start, so the rule's own threads and descriptors are included and a session
  // left behind by a dropped datagram would show as a difference.
  const int threads = thread_count();
  const int descriptors = descriptor_count();

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send_to(rule.port(), "lost " + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return udp_receive_queue(rule.port()) == 0; }, 5s)) << "the loop must read on";
  EXPECT_EQ(threads, thread_count());
  EXPECT_EQ(descriptors, descriptor_count());

  rule.stop();
  EXPECT_TRUE(rule.fully_gone(10s)) << "the loop must still take its stop";
}

TEST(UdpForward, PortUnreachableEndsTheSessionAndTheNextDatagramMakesANewOne) {
  UdpPeer client;
  // Held by pointer so that the test can close the destination halfway and open it again. The port
  // is kept separately because the rule's destination is fixed when it starts.
  auto dest = std::make_unique<UdpPeer>();
  const int dest_port = dest->port();
  RunningRule rule("127.0.0.1", dest_port);
  ASSERT_TRUE(rule.started());
  // A session holds one descriptor, its socket to the destination, until it ends.
  const int without_session = descriptor_count();
  Datagram got;

  ASSERT_TRUE(client.send_to(rule.port(), "first"));
  ASSERT_TRUE(dest->receive(&got, 5s));
  ASSERT_EQ(without_session + 1, descriptor_count());

  // Nobody listens any more: the destination's host answers port unreachable, which fails
  // the session's receive and ends it.
  dest.reset();
  ASSERT_TRUE(client.send_to(rule.port(), "second"));
  // The baseline was counted with the destination's socket open, and that is now closed too, hence
  // the minus one. With a baseline of 10 the count goes to 11 with the session, 10 once the
  // destination closes, 9 when the session ends, and 11 again after the reopening and a new
  // session.
  EXPECT_TRUE(eventually([&] { return descriptor_count() == without_session - 1; }, 5s))
      << "the session must end";

  dest = std::make_unique<UdpPeer>(dest_port);
  ASSERT_TRUE(dest->ok());
  ASSERT_TRUE(client.send_to(rule.port(), "third"));
  ASSERT_TRUE(dest->receive(&got, 5s));
  EXPECT_EQ("third", got.data);
  ASSERT_TRUE(dest->send_to(got.from_port, "answer"));
  ASSERT_TRUE(client.receive(&got, 5s));
  EXPECT_EQ("answer", got.data);
  EXPECT_EQ(without_session + 1, descriptor_count()) << "a new session";
}

// What the rule is doing when its stop comes.
enum class AtStop { kIdleSessions, kFlood, kSessionsEndedByDestination };

class UdpStop : public ::testing::TestWithParam<AtStop> {};

// Brings the rule into the state the parameter names, then makes the same checks for each: the
// port is let go, and the thread and descriptor counts return to those taken before the rule was
// made.
TEST_P(UdpStop, FreesThePortWithinTheStopWaitAndLeavesNothingBehind) {
  const AtStop at_stop = GetParam();
  UdpEcho echo;
  // A port nobody listens on makes the greetings below fail at the destination, so those sessions
  // end by themselves. The echo peer is still created in that case but gets no traffic, and the
  // clients must not wait for an answer.
  const int dest_port = at_stop == AtStop::kSessionsEndedByDestination ? free_udp_port() : echo.port();
  UdpPeer clients[2];
  std::atomic<bool> flooding{false};
  std::thread flood_thread;
  {
    // The echo, the clients and the flag are declared outside this scope: the rule's baseline
    // counts include them, and they have to stay alive until the final comparison, which asks for
    // equal counts.
    RunningRule rule("127.0.0.1", dest_port);
    ASSERT_TRUE(rule.started());
    Datagram got;
    for (const UdpPeer& c : clients) {
      ASSERT_TRUE(c.send_to(rule.port(), "hello"));
      if (at_stop != AtStop::kSessionsEndedByDestination) {
        ASSERT_TRUE(c.receive(&got, 5s));
      }
    }
    if (at_stop == AtStop::kFlood) {
      flooding = true;
      // From here to the join only EXPECT checks may be used. A failing ASSERT would return with
      // the thread still joinable, and destroying a joinable std::thread terminates the process.
      flood_thread = std::thread([&] { flood(clients[0], rule.port(), flooding); });
    }

    rule.stop();  // returns after 2 s; an idle or busy rule takes the stop within about 1 s
    EXPECT_TRUE(eventually([&] { return !udp_port_held_here(rule.port()); }, 1s)) << "nothing may listen after the stop";
    flooding = false;
    // The flood thread belongs to this process and started after the rule's baseline, so it must
    // be joined before the thread counts are compared.
    if (flood_thread.joinable()) flood_thread.join();
    EXPECT_TRUE(rule.fully_gone(10s)) << "every thread and descriptor of the rule must be gone";
  }
}

INSTANTIATE_TEST_SUITE_P(AtStop, UdpStop,
                         ::testing::Values(AtStop::kIdleSessions, AtStop::kFlood, AtStop::kSessionsEndedByDestination),
                         [](const ::testing::TestParamInfo<AtStop>& info) {
                           // The returned text becomes part of the test's name, where gtest
                           // accepts only letters, digits and underscores.
                           switch (info.param) {
                             case AtStop::kIdleSessions: return "IdleSessions";
                             case AtStop::kFlood: return "Flood";
                             default: return "SessionsEndedByDestination";
                           }
                         });

// A destination that answers every datagram with its own bytes and notes which session
// socket each payload came from.
class RecordingEcho {
 public:
  RecordingEcho() : thread_([this] { run(); }) {}
  // The thread looks at the flag between receives of 20 ms at most, so the join is short. The
  // members are destroyed only after it.
  ~RecordingEcho() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return peer_.port(); }
  // Returns a copy made under the lock, so the caller can walk through it while the thread goes on
  // recording.
  std::map<std::string, std::set<int>> sessions_by_payload() {
    std::lock_guard<std::mutex> guard(lock_);
    return seen_;
  }

 private:
  void run() {
    Datagram d;
    while (!stop_.load()) {
      if (!peer_.receive(&d, 20ms)) continue;
      {
        // Recorded before the answer is sent: once a client has its answer, its payload is sure to
        // be in the map. The lock is released before the send.
        std::lock_guard<std::mutex> guard(lock_);
        seen_[d.data].insert(d.from_port);
      }
      peer_.send_to(d.from_port, d.data);
    }
  }
  UdpPeer peer_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::map<std::string, std::set<int>> seen_;
  // Must stay the last member. Members are constructed in the order of declaration, and the thread
  // uses the others as soon as it starts.
  std::thread thread_;
};

TEST(UdpForward, ThousandConcurrentClientsEachGetTheirOwnAnswers) {
  constexpr int kClients = 1000;
  constexpr int kInFlight = 100;  // unanswered datagrams at once, so the rule's queue never overflows
  // The rule runs in this process, so 1000 client sockets and 1000 session sockets already need
  // 2000 descriptors; the factor of four leaves room for the rest.
  if (!ensure_descriptor_limit(4 * kClients)) GTEST_SKIP() << "the descriptor limit is too low for this test";
  RecordingEcho dest;
  std::vector<std::unique_ptr<UdpPeer>> clients;
  std::vector<std::string> payloads;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<UdpPeer>());
    ASSERT_TRUE(clients.back()->ok());
    // The number makes each payload unique, so it can serve as the key in the destination's map
    // and reveal an answer that reached the wrong client.
    payloads.push_back("client " + std::to_string(i) + " " + random_bytes(16, static_cast<unsigned>(i)));
  }
  RunningRule rule("127.0.0.1", dest.port());
  ASSERT_TRUE(rule.started());

  // Every client sends until it has its answer; a datagram lost on the way is sent again.
  using Clock = std::chrono::steady_clock;
  std::vector<bool> answered(kClients, false);
  std::vector<Clock::time_point> sent_at(kClients);
  std::vector<bool> sent(kClients, false);
  int done = 0;
  int crossed = 0;
  // Generous: a machine under heavy load (and TSan) may take minutes; a real fault never ends.
  const Clock::time_point give_up = Clock::now() + 400s;
  // Each pass gives up on overdue datagrams, fills the free places, polls the clients still
  // waiting and reads what has come.
  while (done < kClients && Clock::now() < give_up) {
    int in_flight = 0;
    for (int i = 0; i < kClients; ++i) {
      if (answered[i] || !sent[i]) continue;
      if (Clock::now() - sent_at[i] > 2s) {
        // An overdue datagram is not counted as in flight, so its place is free at once and the
        // loop below may send it again in the same pass.
        sent[i] = false;  // lost: send again
      } else {
        ++in_flight;
      }
    }
    // Tops up to the limit: with 60 still unanswered, at most 40 more are sent in this pass.
    for (int i = 0; i < kClients && in_flight < kInFlight; ++i) {
      if (answered[i] || sent[i]) continue;
      // The result is not checked, because a failed send is handled like a lost datagram and
      // repeated after 2 s.
      clients[i]->send_to(rule.port(), payloads[i]);
      sent[i] = true;
      sent_at[i] = Clock::now();
      ++in_flight;
    }
    std::vector<pollfd> fds;
    // Runs parallel to fds: who[k] is the index of the client whose socket is fds[k].
    std::vector<int> who;
    for (int i = 0; i < kClients; ++i) {
      if (answered[i] || !sent[i]) continue;
      fds.push_back({clients[i]->fd(), POLLIN, 0});
      who.push_back(i);
    }
    // The 100 ms limit brings the loop back to the overdue check and the overall deadline even
    // when nothing arrives.
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t k = 0; k < fds.size(); ++k) {
      if ((fds[k].revents & POLLIN) == 0) continue;
      const int i = who[k];
      Datagram got;
      // A resent datagram can bring a second answer. Reading until the socket is empty takes it
      // out, and the answered flag keeps the client from being counted twice.
      while (clients[i]->receive_now(&got)) {
        if (got.data != payloads[i] || got.from_port != rule.port()) {
          ++crossed;
        } else if (!answered[i]) {
          answered[i] = true;
          ++done;
        }
      }
    }
  }
  EXPECT_EQ(kClients, done) << "every client must get its answer";
  EXPECT_EQ(0, crossed) << "no client may get another client's answer";

  // One port per payload is not enough by itself, since two clients could share a session. Then
  // this set would hold 999 ports instead of 1000.
  std::set<int> session_ports;
  for (const auto& [payload, ports] : dest.sessions_by_payload()) {
    EXPECT_EQ(1u, ports.size()) << "a client's datagrams must all go through one session";
    session_ports.insert(ports.begin(), ports.end());
  }
  EXPECT_EQ(static_cast<size_t>(kClients), session_ports.size()) << "each client must have a session of its own";
}

TEST(UdpForward, DumpListsEachAnswerOnceAndNoRequest) {
  constexpr size_t kLargest = 65507;
  // The header of an answer from 127.0.0.1 to 127.0.0.1 ("<MM/DD/YYYY hh:mm:ss>:" is 22
  // characters) and the listing of 65507 bytes: 5458 full lines of 12 and one of 11.
  constexpr size_t kHeaderLength = 22 + 11 + 22 + 11 + 1;
  // A full line is a tab, 36 characters of hex, 3 tabs, 12 of text and a newline, 53 in all. The
  // leading 1 is the first tab, and 17 covers a line's text, tabs and newline plus the next line's
  // tab. For the last line, 39 - 2 * 11 = 17 is 3 of padding, 3 tabs and 11 of text. The sum is
  // 289325.
  constexpr size_t kListingLength = 1 + 3 * kLargest + 17 * ((kLargest - 1) / 12) + (39 - 2 * (kLargest % 12));
  const std::string path =
      ::testing::TempDir() + "quorv_udp_dump_" + std::to_string(::getpid()) + ".txt";
  // The size is compared exactly below, so a file left by an earlier run that stopped at a failed
  // ASSERT must not be added to.
  std::remove(path.c_str());
  ::setenv("QUORV_DUMP", path.c_str(), 1);
  UdpPeer dest, client;
  // The variable is set only while the rule is constructed, so the path has to be picked up by
  // then, and rules started later in this process do not inherit it.
  RunningRule rule("127.0.0.1", dest.port());
  ::unsetenv("QUORV_DUMP");
  ASSERT_TRUE(rule.started());

  Datagram got;
  ASSERT_TRUE(client.send_to(rule.port(), "request"));
  ASSERT_TRUE(dest.receive(&got, 5s));
  const std::string answer = random_bytes(kLargest, 3);
  ASSERT_TRUE(dest.send_to(got.from_port, answer));
  ASSERT_TRUE(client.receive(&got, 5s));
  ASSERT_TRUE(same_bytes(answer, got.data));

  auto file_size = [&] {
    // A file that does not exist yet counts as size 0, so the wait below simply goes on.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  };
  EXPECT_TRUE(eventually([&] { return file_size() >= kHeaderLength + kListingLength; }, 5s));
  rule.stop();
  EXPECT_TRUE(rule.fully_gone(10s));
  // Compared for equality only now that the rule's threads are gone and can write nothing more;
  // the wait above could only ask for at least this size.
  EXPECT_EQ(kHeaderLength + kListingLength, file_size()) << "one record: the answer, and never the request";

  std::ifstream in(path, std::ios::binary);
  std::string header, first_line;
  std::getline(in, header);
  std::getline(in, first_line);
  EXPECT_EQ(kHeaderLength - 1, header.size());
  // Skips the first 21 characters, the date and time, which differ in each run. The comparison
  // starts at the colon that ends the 22.
  EXPECT_EQ(":[127.0.0.1]=====================>[127.0.0.1]", header.substr(21));
  std::string expected = "\t";
  char hex[4];
  for (size_t i = 0; i < 12; ++i) {
    // Without the cast a byte such as 0xff could be sign-extended where char is signed, and print
    // as ffffffff. Two digits, a space and the terminator fill the four characters of the buffer.
    std::snprintf(hex, sizeof hex, "%02x ", static_cast<unsigned char>(answer[i]));
    expected += hex;
  }
  expected += "\t\t\t";
  // Bytes from 0x80 up become dots whether char is signed or not: as negative values they fail the
  // first comparison, as positive ones the second.
  for (size_t i = 0; i < 12; ++i) expected += (answer[i] >= 0x20 && answer[i] <= 0x7e) ? answer[i] : '.';
  EXPECT_TRUE(same_bytes(expected, first_line));
  std::remove(path.c_str());
}

}  // namespace
}  // namespace quorv::test
