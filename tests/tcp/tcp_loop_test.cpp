// The TCP accept loop, with durations changed through the test hook or the loop driven on a
// listening socket of the test's own.
#include <quorv.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/start.h"
#include "engine/records.h"
#include "engine/rule_engine.h"
#include "engine/stop.h"
#include "support/net.h"
#include "support/process.h"
#include "tcp/tcp.h"
#include "util/durations.h"
#include "util/trace.h"

using namespace std::chrono_literals;
using quorv::test::Fd;
using quorv::test::TcpServer;

namespace {

std::mutex g_lines_lock;
std::vector<std::string> g_lines;
void collect(const char* line) {
  std::lock_guard<std::mutex> g(g_lines_lock);
  g_lines.push_back(line);
}

// The same, with a millisecond spent on each session start: the accept loop then takes longer
// over a queue of connections than its first sessions take to end.
void collect_slowly(const char* line) {
  if (std::strstr(line, "has started") != nullptr) std::this_thread::sleep_for(1ms);
  collect(line);
}

}  // namespace

// With a long idle period, a client that arrives while the loop waits is still served at
// once: the loop waits for the listening socket, it does not sleep blind.
TEST(TcpLoop, ClientArrivingDuringTheIdleWaitIsServedAtOnce) {
  quorv::Durations d;
  d.idle_turn_ms = 60000;
  quorv::set_durations_for_testing(d);
  TcpServer echo(TcpServer::echo);
  ASSERT_EQ(0, quorv_init("test"));
  int port = quorv::test::free_tcp_port();
  ASSERT_EQ(0, quorv_start("tcp", port, "127.0.0.1", echo.port()));
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(200ms);  // let the loop settle into its wait
    Fd c;
    ASSERT_TRUE(quorv::test::eventually([&] { return static_cast<bool>(c = quorv::test::tcp_connect(port)); }, 5s));
    ASSERT_TRUE(quorv::test::send_all(c.get(), "ping", 4));
    char buf[4];
    EXPECT_TRUE(quorv::test::recv_exact(c.get(), buf, 4, 10s)) << "round " << i;
  }
  // Wake the loop once more so that it sees the stop.
  quorv::post_stop_request(port);
  quorv::test::tcp_connect(port);
  EXPECT_TRUE(quorv::test::eventually([&] { return !quorv::test::tcp_port_listening_here(port); }, 5s));
}

namespace {

// Raised when the rule it listens to is gone.
struct GoneFlag : quorv::RuleListener {
  std::atomic<bool> gone{false};
  void rule_gone() override { gone.store(true); }
};

}  // namespace

// Under a stream of connections that never leaves the accept queue empty, finished sessions
// are still freed: "has stopped" lines appear before the last session has started.
TEST(TcpLoop, FinishedSessionsAreSweptWhileConnectionsKeepComing) {
  quorv::Durations d;
  d.idle_turn_ms = 1;
  d.teardown_wait_ms = 0;
  quorv::set_durations_for_testing(d);
  quorv::set_trace_sink_for_testing(collect_slowly);
  TcpServer echo(TcpServer::echo);

  // A listening socket whose queue is full before the loop starts: the loop never finds it
  // empty until every connection has been taken.
  int port = 0;
  Fd listener = quorv::test::tcp_listener(4096, &port);
  ASSERT_TRUE(listener);
  std::vector<Fd> clients;
  for (int i = 0; i < 600; ++i) {
    Fd c = quorv::test::tcp_connect(port);
    ASSERT_TRUE(c);
    quorv::test::shutdown_send(c.get());  // each session ends as soon as it is relayed
    clients.push_back(std::move(c));
  }
  zantra_socket_set_blocking(listener.get(), 0);

  quorv::ForwardRule* rule = quorv::new_rule();
  ASSERT_NE(nullptr, rule);
  std::snprintf(rule->name, sizeof rule->name, "quorvcmd");
  std::snprintf(rule->listen_port, sizeof rule->listen_port, "%d", port);
  std::snprintf(rule->dest_host, sizeof rule->dest_host, "127.0.0.1");
  std::snprintf(rule->dest_port, sizeof rule->dest_port, "%d", echo.port());
  std::snprintf(rule->dump_switch, sizeof rule->dump_switch, "0");
  auto gone = std::make_shared<GoneFlag>();
  rule->listener = gone;
  rule->home_loop = &rule->loops.next_loop();
  ASSERT_TRUE(quorv::register_rule(rule));
  ASSERT_TRUE(quorv::tcp_start_rule(rule, listener.release()));

  auto started = [] {
    std::lock_guard<std::mutex> g(g_lines_lock);
    return std::count_if(g_lines.begin(), g_lines.end(),
                         [](const std::string& l) { return l.find("has started") != std::string::npos; });
  };
  // Generous: 600 sessions take ~25 s under ThreadSanitizer on a busy machine.
  EXPECT_TRUE(quorv::test::eventually([&] { return started() == 600; }, 120s));
  quorv::remove_rule(rule, 0);
  EXPECT_TRUE(quorv::test::eventually([&] { return gone->gone.load(); }, 60s));
  quorv::set_trace_sink_for_testing(nullptr);

  size_t last_start = 0, first_stop = g_lines.size();
  for (size_t i = 0; i < g_lines.size(); ++i) {
    if (g_lines[i].find("has started") != std::string::npos) last_start = i;
    if (g_lines[i].find("has stopped") != std::string::npos) first_stop = std::min(first_stop, i);
  }
  EXPECT_LT(first_stop, last_start);
}

namespace {

std::atomic<bool> g_connect_reached{false};

// Holds the session's loop before its connect until the rule has been asked to stop: the
// connect then starts after the stop, which the loop takes next.
void connect_after_the_stop(quorv::ForwardSession* s) {
  g_connect_reached = true;
  quorv::test::eventually([s] { return s->rule->remove_requested.load(); }, 60s);
}

}  // namespace

// A stop that comes before the session has begun to connect to a destination that never
// answers: the connect must notice it, not wait for the handshake to give up (minutes).
TEST(TcpLoop, StopBeforeTheDestinationConnectStartsEndsTheSession) {
  quorv::Durations d;
  d.stop_wait_ms = 10;
  d.teardown_wait_ms = 0;
  d.idle_turn_ms = 20;
  quorv::set_durations_for_testing(d);
  quorv::test::SilentTcpDestination silent = quorv::test::silent_tcp_destination();
  ASSERT_TRUE(silent.listener);
  const int threads = quorv::test::settled_thread_count();
  quorv::set_before_connect_hook_for_testing(connect_after_the_stop);

  ASSERT_EQ(0, quorv_init("test"));
  const int port = quorv::test::free_tcp_port();
  ASSERT_EQ(0, quorv_start("tcp", port, "127.0.0.1", silent.port));
  Fd client;
  ASSERT_TRUE(quorv::test::eventually([&] { return static_cast<bool>(client = quorv::test::tcp_connect(port)); }, 5s));
  ASSERT_TRUE(quorv::test::eventually([] { return g_connect_reached.load(); }, 10s));
  quorv_stop(port);

  EXPECT_TRUE(quorv::test::wait_closed(client.get(), 20s)) << "the session waited for the connect";
  EXPECT_TRUE(quorv::test::eventually([&] { return quorv::test::thread_count() == threads; }, 20s));
  quorv::set_before_connect_hook_for_testing(nullptr);
}

// Past the rule's session limit a client is accepted and closed at once; the sessions the rule
// holds go on, and once one ends the next client is served again.
TEST(TcpLoop, ClientsPastTheSessionLimitAreTurnedAwayAndTheRuleGoesOn) {
  quorv::Durations d;
  d.stop_wait_ms = 10;
  d.teardown_wait_ms = 0;
  d.idle_turn_ms = 20;
  quorv::set_durations_for_testing(d);
  quorv::set_session_limit_for_testing(3);
  TcpServer echo(TcpServer::echo);
  ASSERT_EQ(0, quorv_init("test"));
  const int port = quorv::test::free_tcp_port();
  ASSERT_EQ(0, quorv_start("tcp", port, "127.0.0.1", echo.port()));
  auto served = [&](Fd& c) {
    char buf[4];
    return c && quorv::test::send_all(c.get(), "ping", 4) && quorv::test::recv_exact(c.get(), buf, 4, 10s);
  };
  std::vector<Fd> held;
  for (int i = 0; i < 3; ++i) {
    Fd c;
    ASSERT_TRUE(quorv::test::eventually([&] { return static_cast<bool>(c = quorv::test::tcp_connect(port)); }, 5s));
    ASSERT_TRUE(served(c)) << "session " << i;
    held.push_back(std::move(c));
  }
  Fd fourth = quorv::test::tcp_connect(port);
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(quorv::test::wait_closed(fourth.get(), 5s)) << "a client past the limit must be closed";
  EXPECT_TRUE(served(held[0])) << "the sessions held go on";

  held.pop_back();  // one session ends: room for the next client
  EXPECT_TRUE(quorv::test::eventually([&] {
    Fd next = quorv::test::tcp_connect(port);
    return served(next);
  }, 10s));
  quorv_stop(port);
  quorv::set_session_limit_for_testing(0);
}

// A client that resets while its destination is still connecting (the destination never
// answers): its session ends at once instead of waiting for the handshake to give up.
TEST(TcpLoop, ClientResetWhileTheDestinationConnectsEndsTheSession) {
  quorv::Durations d;
  d.idle_turn_ms = 20;
  quorv::set_durations_for_testing(d);
  {
    std::lock_guard<std::mutex> g(g_lines_lock);
    g_lines.clear();
  }
  quorv::set_trace_sink_for_testing(collect);
  quorv::test::SilentTcpDestination silent = quorv::test::silent_tcp_destination();
  ASSERT_TRUE(silent.listener);
  ASSERT_EQ(0, quorv_init("test"));
  const int port = quorv::test::free_tcp_port();
  ASSERT_EQ(0, quorv_start("tcp", port, "127.0.0.1", silent.port));
  Fd client;
  ASSERT_TRUE(quorv::test::eventually([&] { return static_cast<bool>(client = quorv::test::tcp_connect(port)); }, 5s));
  // Only this rule's lines: sessions of the test before may still be ending, and tracing so.
  const std::string ours = "to [127.0.0.1:" + std::to_string(silent.port) + "]";
  auto count = [&](const char* what) {
    std::lock_guard<std::mutex> g(g_lines_lock);
    return std::count_if(g_lines.begin(), g_lines.end(), [&](const std::string& l) {
      return l.find(ours) != std::string::npos && l.find(what) != std::string::npos;
    });
  };
  ASSERT_TRUE(quorv::test::eventually([&] { return count("has started") == 1; }, 5s));
  std::this_thread::sleep_for(200ms);  // the session now waits for the destination
  quorv::test::reset_connection(client);
  EXPECT_TRUE(quorv::test::eventually([&] { return count("has stopped") == 1; }, 10s))
      << "the session must end with its client, not with the connect";
  quorv_stop(port);
  quorv::set_trace_sink_for_testing(nullptr);
}

// A host reading a rule's view while sessions start, end, are swept and the rule stops: every
// figure only ever grows (a session counted twice, or in neither the list nor the totals,
// would show as a step back), and once all is over the figures are the traffic exactly.
TEST(TcpLoop, ViewCountsEverySessionOnceWhileSessionsComeAndGo) {
  quorv::Durations d;
  d.stop_wait_ms = 10;
  d.teardown_wait_ms = 0;
  d.idle_turn_ms = 1;  // a sweep every millisecond
  quorv::set_durations_for_testing(d);
  TcpServer echo(TcpServer::echo);
  ASSERT_EQ(0, quorv_init("test"));
  const int port = quorv::test::free_tcp_port();
  quorv::RuleOptions options;
  options.counters = std::make_shared<quorv::RuleCounters>();
  options.view = std::make_shared<quorv::RuleView>();
  ASSERT_EQ(0, quorv::start_rule("tcp", port, "127.0.0.1", echo.port(), options));

  std::atomic<bool> reading{true};
  std::atomic<int> steps_back{0};
  std::atomic<long> reads{0};
  std::thread reader([&] {
    quorv::RuleFigures last;
    while (reading.load()) {
      quorv::RuleFigures f = options.view->read(*options.counters, 8);
      if (f.sessions < last.sessions || f.bytes_to_dest < last.bytes_to_dest || f.bytes_to_client < last.bytes_to_client) {
        steps_back.fetch_add(1);
      }
      last = f;
      reads.fetch_add(1);
    }
  });
  constexpr int kClients = 40, kBytes = 3000;
  for (int i = 0; i < kClients; ++i) {
    Fd c;
    ASSERT_TRUE(quorv::test::eventually([&] { return static_cast<bool>(c = quorv::test::tcp_connect(port)); }, 5s));
    const std::string block = quorv::test::random_bytes(kBytes, static_cast<unsigned>(i));
    std::string back(kBytes, '\0');
    ASSERT_TRUE(quorv::test::send_all(c.get(), block.data(), block.size()));
    ASSERT_TRUE(quorv::test::recv_exact(c.get(), back.data(), back.size(), 10s));
  }
  auto settled = [&](bool running) {
    quorv::RuleFigures f = options.view->read(*options.counters, 8);
    return f.running == running && f.active == 0 && f.live.empty() && f.sessions == kClients &&
           f.bytes_to_dest == uint64_t{kClients} * kBytes && f.bytes_to_client == uint64_t{kClients} * kBytes;
  };
  EXPECT_TRUE(quorv::test::eventually([&] { return settled(true); }, 20s));
  quorv::post_stop_request(port);
  EXPECT_TRUE(quorv::test::eventually([&] { return settled(false); }, 20s)) << "the rule's end keeps every figure";
  reading.store(false);
  reader.join();
  EXPECT_EQ(0, steps_back.load()) << "of " << reads.load() << " reads";
}

namespace {

std::atomic<bool> g_client_sent{false};
std::atomic<int> g_connects{0};

// Holds the session's first connect until the client's first block (and end, if any) is in,
// so that the session finds it there while its connect is under way.
void connect_once_the_client_sent(quorv::ForwardSession*) {
  if (g_connects.fetch_add(1) == 0) quorv::test::eventually([] { return g_client_sent.load(); }, 10s);
}

struct FirstBlockCase {
  const char* name;
  bool half_close;  // the client ends its stream right after the block
};

// Sends "hello" (and the end of the stream when asked) through a rule that is connecting, then
// lets the session go on.
Fd client_with_first_block(int port, const FirstBlockCase& c) {
  Fd client;
  quorv::test::eventually([&] { return static_cast<bool>(client = quorv::test::tcp_connect(port)); }, 5s);
  if (client && quorv::test::send_all(client.get(), "hello", 5) && c.half_close) quorv::test::shutdown_send(client.get());
  g_client_sent = true;
  return client;
}

}  // namespace

// The client's first block comes while the destination is still connecting (it answers a
// second later, once its full accept queue has room): the block waits for the connect and
// reaches the destination whole, and an end of stream that came with it does not cut the
// connect short.
TEST(TcpLoop, FirstBlockWaitsForTheConnectUnderWay) {
  for (const FirstBlockCase& c : {FirstBlockCase{"block", false}, FirstBlockCase{"block and end", true}}) {
    SCOPED_TRACE(c.name);
    g_client_sent = false;
    g_connects = 0;
    quorv::set_before_connect_hook_for_testing(connect_once_the_client_sent);
    quorv::test::SilentTcpDestination silent = quorv::test::silent_tcp_destination();
    ASSERT_TRUE(silent.listener);
    ASSERT_EQ(0, quorv_init("test"));
    const int port = quorv::test::free_tcp_port();
    ASSERT_EQ(0, quorv_start("tcp", port, "127.0.0.1", silent.port));
    Fd client = client_with_first_block(port, c);
    ASSERT_TRUE(client);
    std::this_thread::sleep_for(200ms);  // the session has read the block and connects

    // Room in the accept queue: the fillers go, and the session's handshake, tried again by
    // the system, gets through. The fillers' connections, closed, bring nothing.
    silent.fillers.clear();
    std::string got;
    bool ended = false;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (got.empty() && std::chrono::steady_clock::now() < until) {
      Fd dest = quorv::test::accept_within(silent.listener.get(), 1s);
      if (!dest) continue;
      ended = quorv::test::recv_to_eof(dest.get(), &got, 500ms);
      if (got.empty()) continue;
      EXPECT_EQ("hello", got);
      EXPECT_EQ(c.half_close, ended);
      ASSERT_TRUE(quorv::test::send_all(dest.get(), "world", 5));
    }
    ASSERT_FALSE(got.empty()) << "the block never reached the destination";
    std::string back;
    EXPECT_TRUE(quorv::test::recv_to_eof(client.get(), &back, 10s));
    EXPECT_EQ("world", back);
    quorv_stop(port);
    quorv::set_before_connect_hook_for_testing(nullptr);
  }
}

// The client's first block comes while the connect to the first of the destination's
// addresses is failing: the block goes, whole and once, to the next address.
TEST(TcpLoop, FirstBlockGoesToTheNextAddressWhenTheFirstRefuses) {
  g_client_sent = false;
  g_connects = 0;
  quorv::set_before_connect_hook_for_testing(connect_once_the_client_sent);
  std::atomic<int> served{0};
  TcpServer server([&](int fd) {  // listens on 127.0.0.1 only: 127.0.0.2 refuses
    std::string got;
    if (quorv::test::recv_to_eof(fd, &got, 10s) && got == "hello") served.fetch_add(1);
    quorv::test::send_all(fd, got.data(), got.size());
    quorv::test::shutdown_send(fd);
  });
  ASSERT_EQ(0, quorv_init("test"));
  const int port = quorv::test::free_tcp_port();
  quorv::RuleOptions o;
  o.dest_addresses = {"127.0.0.2", "127.0.0.1"};
  ASSERT_EQ(0, quorv::start_rule("tcp", port, "127.0.0.1", server.port(), o));
  Fd client = client_with_first_block(port, FirstBlockCase{"block and end", true});
  ASSERT_TRUE(client);
  std::string back;
  EXPECT_TRUE(quorv::test::recv_to_eof(client.get(), &back, 10s));
  EXPECT_EQ("hello", back);
  EXPECT_EQ(1, served.load());
  EXPECT_EQ(2, g_connects.load());
  quorv_stop(port);
  quorv::set_before_connect_hook_for_testing(nullptr);
}
