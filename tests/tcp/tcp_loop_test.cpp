// The TCP accept loop, with durations changed through the test hook or the loop driven on a
// listening socket of the test's own.
#include <quorv.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Under a stream of connections that never leaves the accept queue empty, finished sessions
// are still swept: "has stopped" lines appear before the last session has started.
TEST(TcpLoop, FinishedSessionsAreSweptWhileConnectionsKeepComing) {
  quorv::Durations d;
  d.idle_turn_ms = 1;
  d.teardown_wait_ms = 0;
  quorv::set_durations_for_testing(d);
  quorv::set_trace_sink_for_testing(collect);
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
  std::snprintf(rule->name, sizeof rule->name, "quorvcmd");
  std::snprintf(rule->listen_port, sizeof rule->listen_port, "%d", port);
  std::snprintf(rule->dest_host, sizeof rule->dest_host, "127.0.0.1");
  std::snprintf(rule->dest_port, sizeof rule->dest_port, "%d", echo.port());
  std::snprintf(rule->dump_switch, sizeof rule->dump_switch, "0");
  std::thread loop([&] { quorv::tcp_rule_loop(rule, listener.release()); });

  auto started = [] {
    std::lock_guard<std::mutex> g(g_lines_lock);
    return std::count_if(g_lines.begin(), g_lines.end(),
                         [](const std::string& l) { return l.find("has started") != std::string::npos; });
  };
  // Generous: 600 sessions take ~25 s under ThreadSanitizer on a busy machine.
  EXPECT_TRUE(quorv::test::eventually([&] { return started() == 600; }, 120s));
  quorv::post_stop_request(port);
  loop.join();
  quorv::rule_teardown(rule);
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

// Holds the session thread before its connect until the teardown has asked the session to
// stop and shut its sockets down: the connect then starts after the stop.
void connect_after_the_stop(quorv::ForwardSession* s) {
  g_connect_reached = true;
  quorv::test::eventually([s] { return s->stop_requested.load(); }, 60s);
  std::this_thread::sleep_for(100ms);  // the teardown's shutdown follows the flag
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

namespace {

bool ip(const std::string& args) { return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0; }

// The test's own network namespace, and a second one behind a veth pair: 10.211.0.1 here,
// 10.211.0.2 on the far side. The calling thread, and every thread started afterwards, stays
// here; sockets made inside on_far_side live on the far side. ok() is false without the
// right to make namespaces.
class FarSide {
 public:
  FarSide() {
    if (::unshare(CLONE_NEWNET) != 0 || !ip("link set lo up")) return;
    near_.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (::unshare(CLONE_NEWNET) != 0) return;
    far_.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    bool far_lo = ip("link set lo up");
    if (::setns(near_.get(), CLONE_NEWNET) != 0) std::abort();  // no way back: nothing else can be trusted
    const std::string far_ns = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(far_.get());
    ok_ = far_lo && ip("link add qv0 type veth peer name qv1 netns " + far_ns) && ip("addr add 10.211.0.1/24 dev qv0") &&
          ip("link set qv0 up") &&
          on_far_side([] { return ip("addr add 10.211.0.2/24 dev qv1") && ip("link set qv1 up"); });
  }
  bool ok() const { return ok_; }

  template <typename F>
  auto on_far_side(F f) -> decltype(f()) {
    if (::setns(far_.get(), CLONE_NEWNET) != 0) std::abort();
    auto result = f();
    if (::setns(near_.get(), CLONE_NEWNET) != 0) std::abort();
    return result;
  }

  // The far side's link goes down: from now on its packets are lost, without a word to
  // either end.
  bool cut() {
    return on_far_side([] { return ip("link set qv1 down"); });
  }

 private:
  Fd near_, far_;
  bool ok_ = false;
};

sockaddr_in ipv4(const char* address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

Fd listen_on(const char* address, int* port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = ipv4(address, 0);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.get(), 4) != 0) return Fd();
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

Fd connect_to(const char* address, int port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = ipv4(address, port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return s;
}

Fd accept_within(int listener, std::chrono::milliseconds limit) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return Fd();
  return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Both ways through the session: from one end to the other and back.
bool exchange(int client, int dest) {
  char buf[5];
  return quorv::test::send_all(client, "hello", 5) && quorv::test::recv_exact(dest, buf, 5, 10s) &&
         quorv::test::send_all(dest, "there", 5) && quorv::test::recv_exact(client, buf, 5, 10s);
}

}  // namespace

// Which end of the session disappears without a word (powered off, lost its network).
enum class Vanishes { kClient, kDestination };

class TcpKeepAlive : public ::testing::TestWithParam<Vanishes> {};

TEST_P(TcpKeepAlive, AVanishedPeerEndsItsSessionAndAQuietOneKeepsIt) {
  FarSide far;
  if (!far.ok()) GTEST_SKIP() << "needs the right to make network namespaces and the ip tool";
  quorv::Durations d;
  d.stop_wait_ms = 10;
  d.teardown_wait_ms = 0;
  d.idle_turn_ms = 50;
  d.keepalive_idle_s = 1;  // a silent peer is given up after 1 + 1 * 2 seconds
  d.keepalive_interval_s = 1;
  d.keepalive_count = 2;
  quorv::set_durations_for_testing(d);
  const bool client_far = GetParam() == Vanishes::kClient;
  const int threads = quorv::test::settled_thread_count();

  int dest_port = 0;
  Fd dest_listener = client_far ? listen_on("127.0.0.1", &dest_port)
                                : far.on_far_side([&] { return listen_on("10.211.0.2", &dest_port); });
  ASSERT_TRUE(dest_listener);
  ASSERT_EQ(0, quorv_init("test"));
  const int port = quorv::test::free_tcp_port();
  ASSERT_EQ(0, quorv_start("tcp", port, client_far ? "127.0.0.1" : "10.211.0.2", dest_port));
  Fd client;
  ASSERT_TRUE(quorv::test::eventually(
      [&] {
        client = client_far ? far.on_far_side([&] { return connect_to("10.211.0.1", port); }) : connect_to("127.0.0.1", port);
        return static_cast<bool>(client);
      },
      5s));
  Fd dest = accept_within(dest_listener.get(), 10s);
  ASSERT_TRUE(dest);
  ASSERT_TRUE(exchange(client.get(), dest.get()));

  // Quiet for longer than a vanished peer is given: the probes are answered, the session stays.
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(exchange(client.get(), dest.get())) << "a quiet peer was cut";

  ASSERT_TRUE(far.cut());
  const Fd& near = client_far ? dest : client;
  EXPECT_TRUE(quorv::test::wait_closed(near.get(), 60s)) << "the session outlived its vanished peer";
  quorv_stop(port);
  EXPECT_TRUE(quorv::test::eventually([&] { return quorv::test::thread_count() == threads; }, 20s));
}

INSTANTIATE_TEST_SUITE_P(Vanishes, TcpKeepAlive, ::testing::Values(Vanishes::kClient, Vanishes::kDestination),
                         [](const ::testing::TestParamInfo<Vanishes>& info) {
                           return info.param == Vanishes::kClient ? "Client" : "Destination";
                         });
