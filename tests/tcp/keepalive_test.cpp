// Keep-alive on both sockets of a TCP session: a peer that vanishes behind a link taken down
// ends its session, a quiet one keeps it. Runs in network namespaces of the test's own.
#include <quorv.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "support/net.h"
#include "support/process.h"
#include "util/durations.h"

using namespace std::chrono_literals;
using quorv::test::Fd;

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
