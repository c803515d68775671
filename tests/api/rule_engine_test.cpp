// The engine's rule interface (engine/rule_engine.h) with real peers: adding, removing, the
// listener's events, the figures, and what stays behind (threads, descriptors).
#include "engine/rule_engine.h"

#include <quorv.h>

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"
#include "support/process.h"
#include "util/durations.h"
#include "util/trace.h"

using namespace std::chrono_literals;

namespace quorv::test {
namespace {

// What a rule told its owner, in order.
class Recorder : public RuleListener {
 public:
  void session_ended(const LogRecord& r) override {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(std::string("session ") + session_end_word(r.end) + " " + std::to_string(r.bytes_to_dest) + "/" +
                      std::to_string(r.bytes_to_client));
  }
  void listener_closed() override { add("closed"); }
  void rule_gone() override {
    add("gone");
    gone_.store(true);
  }

  bool gone() const { return gone_.load(); }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }

 private:
  void add(const char* what) {
    std::lock_guard<std::mutex> hold(lock_);
    events_.emplace_back(what);
  }
  mutable std::mutex lock_;
  std::vector<std::string> events_;
  std::atomic<bool> gone_{false};
};

RuleSetup tcp_setup(int listen_port, int dest_port) {
  RuleSetup setup;
  setup.tcp = true;
  setup.listen_port = listen_port;
  setup.dest_host = "127.0.0.1";
  setup.dest_port = dest_port;
  return setup;
}

class RuleEngine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, quorv_init("test")); }
  void TearDown() override { set_trace_sink_for_testing(nullptr); }
};

std::mutex g_lines_lock;
std::vector<std::string> g_lines;
void collect(const char* line) {
  std::lock_guard<std::mutex> g(g_lines_lock);
  g_lines.emplace_back(line);
}
bool traced(const std::string& part) {
  std::lock_guard<std::mutex> g(g_lines_lock);
  for (const std::string& l : g_lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// A port that cannot be opened comes back as an error code at once: nothing shown to the
// user, no trace of a start, nothing left open.
TEST_F(RuleEngine, ABusyPortIsAnErrorCodeAndNothingElse) {
  set_trace_sink_for_testing(collect);
  const int port = free_tcp_port();
  Fd holder = tcp_holder(port);
  ASSERT_TRUE(holder);
  StderrCapture err;
  const int threads = settled_thread_count();
  const int fds = open_descriptor_count();
  AddError error = AddError::kNone;
  int code = 0;
  EXPECT_EQ(nullptr, add_rule(tcp_setup(port, 9), nullptr, &error, &code));
  EXPECT_EQ(AddError::kAddressInUse, error);
  EXPECT_NE(0, code);
  EXPECT_FALSE(traced("successfully started"));
  EXPECT_EQ("", err.text());
  EXPECT_EQ(fds, open_descriptor_count());
  EXPECT_TRUE(eventually([&] { return thread_count() == threads; }, 10s));

  RuleSetup bad = tcp_setup(free_tcp_port(), 9);
  bad.options.listen_address = "192.0.2.1";  // no address of this host
  EXPECT_EQ(nullptr, add_rule(bad, nullptr, &error, &code));
  EXPECT_EQ(AddError::kBadAddress, error);
}

// Added, the rule listens before the call returns; removed, an idle rule closes its port and
// is gone at once (not after the grace), in that order, and a second removal does nothing.
TEST_F(RuleEngine, AnIdleRuleIsGoneAtOnce) {
  set_trace_sink_for_testing(collect);
  TcpServer echo(TcpServer::echo);
  const int port = free_tcp_port();
  auto events = std::make_shared<Recorder>();
  ForwardRule* rule = add_rule(tcp_setup(port, echo.port()), events, nullptr, nullptr);
  ASSERT_NE(nullptr, rule);
  EXPECT_TRUE(tcp_port_listening_here(port));
  EXPECT_TRUE(traced("port forwarding[quorvcmd] has been successfully started.\n"));
  EXPECT_TRUE(read_rule(rule, 0).running);

  remove_rule(rule, 60000);
  remove_rule(rule, 0);  // the second call: nothing
  EXPECT_TRUE(eventually([&] { return events->gone(); }, 5s)) << "an idle rule waits for no grace";
  EXPECT_EQ((std::vector<std::string>{"closed", "gone"}), events->events());
  EXPECT_FALSE(tcp_port_listening_here(port));
}

// A session that goes on past the stop keeps the rule until the grace runs out: then it is
// ended (logged as stopped), and the rule goes. A session that ends by itself during the
// grace lets the rule go at once.
TEST_F(RuleEngine, TheGraceIsATimerAndTheLastSessionFreesTheRule) {
  TcpServer echo(TcpServer::echo);
  for (bool ends_itself : {false, true}) {
    SCOPED_TRACE(ends_itself ? "the session ends by itself" : "the grace runs out");
    const int port = free_tcp_port();
    auto events = std::make_shared<Recorder>();
    ForwardRule* rule = add_rule(tcp_setup(port, echo.port()), events, nullptr, nullptr);
    ASSERT_NE(nullptr, rule);
    Fd client = tcp_connect(port);
    ASSERT_TRUE(client);
    char buf[4];
    ASSERT_TRUE(send_all(client.get(), "ping", 4));
    ASSERT_TRUE(recv_exact(client.get(), buf, 4, 10s));
    ASSERT_TRUE(eventually([&] { return read_rule(rule, 0).active == 1; }, 5s));

    const auto removed = std::chrono::steady_clock::now();
    remove_rule(rule, ends_itself ? 60000 : 300);
    ASSERT_TRUE(eventually([&] { return !tcp_port_listening_here(port); }, 5s)) << "the port closes at once";
    EXPECT_FALSE(events->gone());
    if (ends_itself) {
      EXPECT_TRUE(send_all(client.get(), "more", 4)) << "the session goes on";
      EXPECT_TRUE(recv_exact(client.get(), buf, 4, 10s));
      client.reset();
      EXPECT_TRUE(eventually([&] { return events->gone(); }, 10s));
      EXPECT_EQ((std::vector<std::string>{"closed", "session client-closed 8/8", "gone"}), events->events());
    } else {
      EXPECT_TRUE(wait_closed(client.get(), 10s));
      EXPECT_GE(std::chrono::steady_clock::now() - removed, 300ms) << "cut before the grace ran out";
      EXPECT_TRUE(eventually([&] { return events->gone(); }, 10s));
      EXPECT_EQ((std::vector<std::string>{"closed", "session stopped 4/4", "gone"}), events->events());
    }
  }
}

// The figures while the rule runs: the traffic of ended and live sessions and the live ones
// listed; after the rule is gone a stale handle reads as not running.
TEST_F(RuleEngine, ReadShowsTrafficAndLiveSessions) {
  TcpServer echo(TcpServer::echo);
  const int port = free_tcp_port();
  auto events = std::make_shared<Recorder>();
  ForwardRule* rule = add_rule(tcp_setup(port, echo.port()), events, nullptr, nullptr);
  ASSERT_NE(nullptr, rule);
  std::vector<Fd> clients;
  char buf[5];
  for (int i = 0; i < 3; ++i) {
    Fd c = tcp_connect(port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(send_all(c.get(), "hello", 5));
    ASSERT_TRUE(recv_exact(c.get(), buf, 5, 10s));
    clients.push_back(std::move(c));
  }
  clients.pop_back();  // one ends: its bytes stay counted
  ASSERT_TRUE(eventually([&] { return read_rule(rule, 0).active == 2; }, 5s));
  RuleFigures f = read_rule(rule, 1);
  EXPECT_TRUE(f.running);
  EXPECT_EQ(3u, f.sessions);
  EXPECT_EQ(15u, f.bytes_to_dest);
  EXPECT_EQ(15u, f.bytes_to_client);
  ASSERT_EQ(1u, f.live.size());
  EXPECT_STREQ("127.0.0.1", f.live[0].client_address);
  EXPECT_EQ(5u, f.live[0].bytes_to_dest);
  EXPECT_EQ(1u, f.unlisted);
  EXPECT_EQ(2u, read_rule(rule, 10).live.size());

  remove_rule(rule, 0);
  ASSERT_TRUE(eventually([&] { return events->gone(); }, 10s));
  EXPECT_FALSE(read_rule(rule, 10).running);
}

// Rules do not bring threads: a host with 200 rules (TCP and UDP) runs as many threads as
// with one, and once they are removed nothing of them is left, no thread and no descriptor.
TEST_F(RuleEngine, ManyRulesAddNoThreadAndLeaveNothingBehind) {
  const int threads = settled_thread_count();
  const int fds = open_descriptor_count();
  auto events = std::make_shared<Recorder>();
  std::vector<ForwardRule*> rules;
  ForwardRule* first = add_rule(tcp_setup(free_tcp_port(), 9), events, nullptr, nullptr);
  ASSERT_NE(nullptr, first);
  rules.push_back(first);
  const int with_one = thread_count();
  std::atomic<int> gone{0};
  struct Counter : RuleListener {
    std::atomic<int>* gone;
    void rule_gone() override { gone->fetch_add(1); }
  };
  auto counter = std::make_shared<Counter>();
  counter->gone = &gone;
  for (int i = 0; i < 200; ++i) {
    RuleSetup setup = tcp_setup(0, 9);
    setup.tcp = i % 2 == 0;
    ForwardRule* rule = nullptr;
    AddError error = AddError::kAddressInUse;
    // A port free a moment ago may be handed to another test program of the same run before
    // the rule binds it: then another port.
    for (int tries = 0; rule == nullptr && error == AddError::kAddressInUse && tries < 20; ++tries) {
      setup.listen_port = setup.tcp ? free_tcp_port() : free_udp_port();
      rule = add_rule(setup, counter, &error, nullptr);
    }
    ASSERT_NE(nullptr, rule) << i;
    rules.push_back(rule);
  }
  EXPECT_EQ(with_one, thread_count());
  EXPECT_GE(open_descriptor_count(), fds + 201);  // one socket per rule, and the loops'
  for (ForwardRule* rule : rules) remove_rule(rule, 3000);
  EXPECT_TRUE(eventually([&] { return gone.load() == 200 && events->gone(); }, 10s)) << gone.load();
  EXPECT_TRUE(eventually([&] { return thread_count() == threads; }, 10s)) << thread_count() << " threads";
  EXPECT_TRUE(eventually([&] { return open_descriptor_count() == fds; }, 10s)) << open_descriptor_count() - fds;
}

// A listener may add and remove other rules from its callbacks (they run with no lock of
// the engine held), even the last rule freed on a loop: its loops then end by themselves.
TEST_F(RuleEngine, CallbacksMayAddAndRemoveOtherRules) {
  const int threads = settled_thread_count();
  struct Chain : RuleListener {
    std::atomic<ForwardRule*> next{nullptr};
    std::atomic<bool> done{false};
    void rule_gone() override {
      ForwardRule* other = add_rule(tcp_setup(free_tcp_port(), 9), nullptr, nullptr, nullptr);
      if (other != nullptr) remove_rule(other, 0);
      done.store(true);
    }
  };
  auto chain = std::make_shared<Chain>();
  ForwardRule* rule = add_rule(tcp_setup(free_tcp_port(), 9), chain, nullptr, nullptr);
  ASSERT_NE(nullptr, rule);
  remove_rule(rule, 0);
  EXPECT_TRUE(eventually([&] { return chain->done.load(); }, 5s));
  EXPECT_TRUE(eventually([&] { return thread_count() == threads; }, 10s));
}

}  // namespace
}  // namespace quorv::test
