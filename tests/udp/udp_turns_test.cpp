// The timing of a UDP rule's turns: waits instead of blind sleeps, idle expiry and the sweep
// under load. Built against the static parts (quorv_api and below, exports included) because
// the tests shorten the durations with set_durations_for_testing and watch the rule's life
// events through the trace hook.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/records.h"
#include "udp/running_rule.h"
#include "util/durations.h"
#include "util/trace.h"

namespace quorv::test {
namespace {

using namespace std::chrono_literals;

// The session start and stop events the rule traces ("... has started." / "has stopped.").
// Never destroyed: a rule thread may still trace while the process exits.
struct Events {
  std::mutex lock;
  std::vector<std::string> lines;
};
Events& g_events = *new Events;
// While set, the loop spends a millisecond on each client datagram (it traces each one), so
// that a flood keeps its socket from ever running dry.
std::atomic<bool> g_slow_loop{false};

void capture_event(const char* line) {
  if (g_slow_loop.load() && std::strncmp(line, "recv client data ok", 19) == 0) {
    std::this_thread::sleep_for(1ms);
  }
  if (std::strstr(line, "has st") == nullptr) return;  // life events only: a flood traces every datagram
  std::lock_guard<std::mutex> guard(g_events.lock);
  g_events.lines.emplace_back(line);
}

bool event_seen(const std::string& text) {
  std::lock_guard<std::mutex> guard(g_events.lock);
  for (const std::string& e : g_events.lines) {
    if (e.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string session_stopped(int client_port, int dest_port) {
  return "session of from [127.0.0.1:" + std::to_string(client_port) + "] to [127.0.0.1:" +
         std::to_string(dest_port) + "] has stopped.";
}

Durations short_durations() {
  Durations d;
  d.stop_wait_ms = 10;
  d.teardown_wait_ms = 10;
  d.idle_turn_ms = 20;
  d.udp_idle_limit_ms = 400;  // 20 ticks
  return d;
}

class UdpTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    set_trace_sink_for_testing(capture_event);
    set_durations_for_testing(short_durations());
  }
  void TearDown() override { set_trace_sink_for_testing(nullptr); }
};

TEST_F(UdpTurns, DatagramsPassAtOnceInBothDirectionsWhateverTheIdleTurn) {
  // Idle turns and steps of a minute: a loop that slept through them instead of waiting on
  // its socket would hold each datagram that long.
  Durations slow = short_durations();
  slow.idle_turn_ms = 60000;
  set_durations_for_testing(slow);
  UdpPeer dest, client;
  RunningRule rule("127.0.0.1", dest.port());
  ASSERT_TRUE(rule.started());
  Datagram got;

  std::this_thread::sleep_for(200ms);  // let the loop settle into its idle turn
  ASSERT_TRUE(client.send_to(rule.port(), "question"));
  ASSERT_TRUE(dest.receive(&got, 10s)) << "the datagram waited for the idle turn to end";
  const int session = got.from_port;
  std::this_thread::sleep_for(200ms);  // and the reply thread into its idle step
  ASSERT_TRUE(dest.send_to(session, "answer"));
  ASSERT_TRUE(client.receive(&got, 10s)) << "the answer waited for the idle step to end";
  EXPECT_EQ("answer", got.data);

  // Back to short turns; one more datagram wakes the loop, which then takes its stop.
  set_durations_for_testing(short_durations());
  rule.stop();
  ASSERT_TRUE(client.send_to(rule.port(), "wake up"));
  EXPECT_TRUE(rule.fully_gone(10s));
}

TEST_F(UdpTurns, AnAnswerAfterTheStopEndsItsSessionAndReachesNobody) {
  Durations d = short_durations();
  d.teardown_wait_ms = 3000;  // the sessions outlive the stop by this long
  set_durations_for_testing(d);
  UdpPeer dest, client;
  RunningRule rule("127.0.0.1", dest.port());
  ASSERT_TRUE(rule.started());
  Datagram got;
  ASSERT_TRUE(client.send_to(rule.port(), "hello"));
  ASSERT_TRUE(dest.receive(&got, 5s));
  const int session = got.from_port;

  rule.stop();
  ASSERT_TRUE(eventually([&] { return !udp_port_held_here(rule.port()); }, 5s));
  // The rule's socket is closed: the answer cannot be sent, and its session ends at once
  // rather than with the teardown (3 s); with it the rule is freed, and its loops end.
  ASSERT_TRUE(dest.send_to(session, "too late"));
  EXPECT_TRUE(rule.fully_gone(2s)) << "the session waited for the teardown";
  EXPECT_FALSE(client.receive(&got, 100ms)) << got.data;
  EXPECT_TRUE(rule.fully_gone(10s));
}

// Past the rule's session limit a new client's datagram is dropped without a session; the
// sessions held go on, and once one has expired the next client is served again.
TEST_F(UdpTurns, NewClientsPastTheSessionLimitAreDropped) {
  set_session_limit_for_testing(2);
  UdpPeer dest, a, b, c;
  RunningRule rule("127.0.0.1", dest.port());
  ASSERT_TRUE(rule.started());
  Datagram got;
  ASSERT_TRUE(a.send_to(rule.port(), "a"));
  ASSERT_TRUE(dest.receive(&got, 5s));
  ASSERT_TRUE(b.send_to(rule.port(), "b"));
  ASSERT_TRUE(dest.receive(&got, 5s));
  ASSERT_TRUE(c.send_to(rule.port(), "c"));
  EXPECT_FALSE(dest.receive(&got, 200ms)) << "a third client got a session: " << got.data;
  ASSERT_TRUE(a.send_to(rule.port(), "a again"));
  ASSERT_TRUE(dest.receive(&got, 5s)) << "a session held must go on";
  EXPECT_EQ("a again", got.data);

  // b falls silent and expires (400 ms); a talks on; then c is served.
  EXPECT_TRUE(eventually([&] {
    a.send_to(rule.port(), "keep");
    c.send_to(rule.port(), "c again");
    bool served = false;
    while (dest.receive(&got, 100ms)) served = served || got.data == "c again";
    return served;
  }, 10s));
  set_session_limit_for_testing(0);
}

// Which side keeps the session busy before it falls silent.
enum class Talker { kClient, kDestination };

class UdpIdleExpiry : public UdpTurns, public ::testing::WithParamInterface<Talker> {};

TEST_P(UdpIdleExpiry, TrafficEitherWayKeepsTheSessionAndSilenceEndsIt) {
  UdpPeer dest, client;
  RunningRule rule("127.0.0.1", dest.port());
  ASSERT_TRUE(rule.started());
  const int without_session = descriptor_count();  // a session holds its socket
  Datagram got;
  ASSERT_TRUE(client.send_to(rule.port(), "hello"));
  ASSERT_TRUE(dest.receive(&got, 5s));
  const int session = got.from_port;

  // Talk for five times the idle limit, one datagram every two idle steps.
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(40ms);
    const std::string text = "more " + std::to_string(i);
    if (GetParam() == Talker::kClient) {
      ASSERT_TRUE(client.send_to(rule.port(), text));
      ASSERT_TRUE(dest.receive(&got, 5s));
      ASSERT_EQ(session, got.from_port) << "the session ended while the client was talking";
    } else {
      ASSERT_TRUE(dest.send_to(session, text));
      ASSERT_TRUE(client.receive(&got, 5s)) << "the session ended while the destination was talking";
    }
    ASSERT_EQ(text, got.data);
  }

  // Silence: the session expires, closes its socket, and the sweep frees it.
  EXPECT_TRUE(eventually([&] { return descriptor_count() == without_session; }, 5s));
  EXPECT_TRUE(eventually([&] { return event_seen(session_stopped(client.port(), dest.port())); }, 5s));

  // The client's next datagram makes a new session.
  ASSERT_TRUE(client.send_to(rule.port(), "again"));
  ASSERT_TRUE(dest.receive(&got, 5s));
  EXPECT_EQ("again", got.data);
  EXPECT_EQ(without_session + 1, descriptor_count());
}

INSTANTIATE_TEST_SUITE_P(Talker, UdpIdleExpiry, ::testing::Values(Talker::kClient, Talker::kDestination),
                         [](const ::testing::TestParamInfo<Talker>& info) {
                           return info.param == Talker::kClient ? "Client" : "Destination";
                         });

TEST_F(UdpTurns, SweepAndStopWhileAFloodNeverPauses) {
  UdpPeer dest, quiet, flooder;
  RunningRule rule("127.0.0.1", dest.port());
  ASSERT_TRUE(rule.started());
  Datagram got;
  ASSERT_TRUE(quiet.send_to(rule.port(), "once"));
  ASSERT_TRUE(dest.receive(&got, 5s));

  g_slow_loop = true;
  std::atomic<bool> flooding{true};
  // 64 datagrams a millisecond against the loop's one: its socket never runs dry.
  std::thread flood_thread([&] { flood(flooder, rule.port(), flooding, 1ms); });
  // The quiet client's session expires after 400 ms; the sweep must free it, and a stop must
  // be taken, although the rule's socket never runs dry.
  EXPECT_TRUE(eventually([&] { return event_seen(session_stopped(quiet.port(), dest.port())); }, 5s));
  rule.stop();
  EXPECT_TRUE(eventually([&] { return !udp_port_held_here(rule.port()); }, 5s));
  flooding = false;
  flood_thread.join();
  g_slow_loop = false;
  EXPECT_TRUE(rule.fully_gone(10s));
}

}  // namespace
}  // namespace quorv::test
