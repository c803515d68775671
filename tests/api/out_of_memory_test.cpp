// Running out of memory on the library's threads: the nth allocation made on a library thread
// fails, for every n a rule and one session go through, and the host must live on, leave
// nothing behind and serve the next session. Built against the static parts (the exports
// included) for the shortened durations; this program replaces the global allocation
// functions, so it holds no other tests.
#if defined(__GNUC__) && !defined(__clang__)
// The replacements below pair malloc with free; GCC cannot see that through the inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <quorv.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <new>
#include <pthread.h>
#include <string>

#include "support/net.h"
#include "support/process.h"
#include "udp/udp_peer.h"
#include "util/durations.h"

namespace {

using namespace std::chrono_literals;

std::atomic<long> g_fail_at{0};  // 0: no failures; n: the nth allocation on a library thread fails
std::atomic<long> g_counted{0};  // allocations on library threads since the failure was armed

// The library's threads block every asynchronous signal; the test's threads block none.
bool on_library_thread() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGTERM) == 1;
}

bool allocation_fails() {
  const long at = g_fail_at.load(std::memory_order_relaxed);
  return at != 0 && on_library_thread() && g_counted.fetch_add(1) + 1 == at;
}

void* allocate(std::size_t n) {
  if (allocation_fails()) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}

void arm(long n) {
  g_counted = 0;
  g_fail_at = n;
}

// Whether the armed failure happened (the run went as far as the nth allocation); disarms.
bool disarm() {
  const long at = g_fail_at.exchange(0);
  return g_counted.load() >= at;
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quorv::test {
namespace {

// One exchange with a fresh rule of the protocol: true when the client got its answer. A
// session that cannot go on must end, never hang: the TCP client then sees its connection
// closed; a UDP client simply gets no answer.
bool one_session(bool tcp, int port, bool* ended_cleanly) {
  *ended_cleanly = true;
  if (tcp) {
    Fd c;
    if (!eventually([&] { return static_cast<bool>(c = tcp_connect(port)); }, 5s)) return false;
    char buf[4];
    if (send_all(c.get(), "ping", 4, 5s) && recv_exact(c.get(), buf, 4, 5s)) return true;
    *ended_cleanly = wait_closed(c.get(), 10s);
    return false;
  }
  UdpPeer client;
  Datagram got;
  return client.send_to(port, "ping") && client.receive(&got, 2s) && got.data == "ping";
}

// Whether a rule of this process still holds the port.
bool port_held(bool tcp, int port) { return tcp ? tcp_port_listening_here(port) : udp_port_held_here(port); }

class OutOfMemory : public ::testing::TestWithParam<bool> {};

TEST_P(OutOfMemory, EndsASessionOrARuleNeverTheHost) {
  const bool tcp = GetParam();
  Durations d;
  d.stop_wait_ms = 10;
  d.teardown_wait_ms = 0;
  d.idle_turn_ms = 50;
  set_durations_for_testing(d);
  TcpServer tcp_echo(TcpServer::echo);
  UdpEcho udp_echo;
  const int dest_port = tcp ? tcp_echo.port() : udp_echo.port();
  ASSERT_EQ(0, quorv_init("test"));
  const int threads = settled_thread_count();
  const int descriptors = descriptor_count();
  // The echo server keeps its side of every connection it accepted until it is destroyed.
  auto server_side = [&] { return tcp_echo.accepted(); };

  // n = 0: no failure, the path that every later n cuts short at its nth allocation.
  bool reached = true;
  for (long n = 0; reached; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    ASSERT_LT(n, 200) << "the run never got through without meeting its nth allocation";
    const int port = tcp ? free_tcp_port() : free_udp_port();
    arm(n);
    ASSERT_EQ(0, quorv_start(tcp ? "tcp" : "udp", port, "127.0.0.1", dest_port));
    bool ended_cleanly = true;
    const bool answered = eventually([&] { return port_held(tcp, port); }, 5s) &&
                          one_session(tcp, port, &ended_cleanly);
    EXPECT_TRUE(ended_cleanly) << "a session without memory must end, not hang";
    if (n == 0) {
      EXPECT_TRUE(answered);
    }
    quorv_stop(port);
    reached = n == 0 || disarm();
    disarm();
    EXPECT_TRUE(eventually([&] { return !port_held(tcp, port); }, 10s)) << "the rule's socket was left open";
    EXPECT_TRUE(eventually([&] { return thread_count() == threads && descriptor_count() == descriptors + server_side(); }, 20s))
        << "threads " << thread_count() << " of " << threads << ", descriptors " << descriptor_count() << " of "
        << descriptors + server_side();
    if (HasFailure()) return;
  }

  // And the next rule serves as ever.
  const int port = tcp ? free_tcp_port() : free_udp_port();
  ASSERT_EQ(0, quorv_start(tcp ? "tcp" : "udp", port, "127.0.0.1", dest_port));
  bool ended_cleanly = true;
  EXPECT_TRUE(eventually([&] { return port_held(tcp, port); }, 5s) && one_session(tcp, port, &ended_cleanly));
  quorv_stop(port);
  EXPECT_TRUE(eventually([&] { return thread_count() == threads && descriptor_count() == descriptors + server_side(); }, 20s));
}

INSTANTIATE_TEST_SUITE_P(Protocol, OutOfMemory, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tcp" : "Udp"; });

}  // namespace
}  // namespace quorv::test
