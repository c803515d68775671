// TCP forwarding through the real libquorv.so and its three exports, with real clients
// and servers on loopback.
#include <quorv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"
#include "support/process.h"

using namespace std::chrono_literals;
using quorv::test::eventually;
using quorv::test::Fd;
using quorv::test::TcpServer;

namespace {

class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    // A sanitizer may start a helper thread with the first thread of the process; let that
    // happen before any test counts threads.
    std::thread([] {}).join();
    ASSERT_EQ(0, quorv_init("test"));
  }

  // Starts a TCP rule on a free port and waits until it accepts.
  int start_tcp(int dest_port, int listen_offset = 0) {
    int port = quorv::test::free_tcp_port();
    EXPECT_EQ(0, quorv_start("tcp", port + listen_offset, "127.0.0.1", dest_port));
    EXPECT_TRUE(eventually([&] { return static_cast<bool>(quorv::test::tcp_connect(port)); }, 5s));
    return port;
  }
};

// No socket of this process listens on the port any more. A connect would not tell: another
// program of the same run may be handed the port as soon as the rule lets it go.
bool stopped_listening(int port) { return !quorv::test::tcp_port_listening_here(port); }

}  // namespace

TEST(LibraryBeforeInit, StartIsRefused) { EXPECT_EQ(-1, quorv_start("tcp", 1, "127.0.0.1", 2)); }

TEST_F(Library, ProtocolAndDestinationTable) {
  struct Case {
    const char* protocol;
    const char* dest;
    int expected;
  };
  const std::string longest(254, '1');
  const std::string too_long(255, '1');
  const Case cases[] = {
      {"tcp", "127.0.0.1", 0}, {"Tcp", "127.0.0.1", 0}, {"TCP", "127.0.0.1", 0},   {"udp", "127.0.0.1", 0},
      {"icmp", "127.0.0.1", -1}, {"", "127.0.0.1", -1}, {" tcp", "127.0.0.1", -1}, {"tcp ", "127.0.0.1", -1},
      {"tcp", "", -1},         {nullptr, "127.0.0.1", -1}, {"tcp", nullptr, -1},  {"tcp", "::1", 0},
      {"udp", "::1", 0},       {"tcp", longest.c_str(), -1}, {"tcp", too_long.c_str(), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.protocol ? c.protocol : "(null)") + " -> " + (c.dest ? c.dest : "(null)"));
    EXPECT_EQ(c.expected, quorv_start(c.protocol, quorv::test::free_tcp_port(), c.dest, 9));
  }
}

TEST_F(Library, LargePayloadBothWaysIsExact) {
  TcpServer echo(TcpServer::echo);
  int port = start_tcp(echo.port());
  Fd client = quorv::test::tcp_connect(port);
  ASSERT_TRUE(client);
  const std::string payload = quorv::test::random_bytes(64 << 20, 7);
  std::thread sender([&] {
    EXPECT_TRUE(quorv::test::send_all(client.get(), payload.data(), payload.size(), 120s));
    quorv::test::shutdown_send(client.get());
  });
  std::string back;
  EXPECT_TRUE(quorv::test::recv_to_eof(client.get(), &back, 120s));
  sender.join();
  EXPECT_EQ(payload.size(), back.size());
  EXPECT_TRUE(payload == back);
}

// Small blocks are copied through a buffer and bulk moves through a pipe; a stream that keeps
// changing between the two, in lockstep so that each block is read on its own, must come back
// in order and whole.
TEST_F(Library, BlocksSwitchingBetweenSmallAndBulkKeepTheirOrder) {
  TcpServer echo(TcpServer::echo);
  int port = start_tcp(echo.port());
  Fd client = quorv::test::tcp_connect(port);
  ASSERT_TRUE(client);
  const size_t sizes[] = {1, 300, 10240, 5, 300 << 10, 7, 10239, 10241, 2 << 20, 1, 64, 300 << 10, 3};
  unsigned seed = 11;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string block = quorv::test::random_bytes(size, seed++);
    std::thread sender([&] { EXPECT_TRUE(quorv::test::send_all(client.get(), block.data(), block.size(), 60s)); });
    std::string back(size, '\0');
    EXPECT_TRUE(quorv::test::recv_exact(client.get(), back.data(), back.size(), 60s));
    sender.join();
    ASSERT_TRUE(back == block);
  }
}

TEST_F(Library, ConcurrentSessionsEachGetTheirOwnBytes) {
  TcpServer echo(TcpServer::echo);
  int port = start_tcp(echo.port());
  constexpr int kSessions = 200;
  std::atomic<int> exact{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kSessions; ++i) {
    clients.emplace_back([&, i] {
      const std::string mine = quorv::test::random_bytes(32768 + i * 97, 1000 + i);
      Fd c = quorv::test::tcp_connect(port);
      if (!c || !quorv::test::send_all(c.get(), mine.data(), mine.size())) return;
      std::string back(mine.size(), '\0');
      if (quorv::test::recv_exact(c.get(), back.data(), back.size()) && back == mine) ++exact;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(kSessions, exact.load());
}

// Sessions that end at the same moment as others start: descriptor numbers are reused at
// once, so a session that acted on a number after closing it would mix up connections.
TEST_F(Library, SessionsEndingTogetherNeverCrossData) {
  TcpServer server([](int fd) {
    char id[8];
    if (!quorv::test::recv_exact(fd, id, sizeof id, 10s)) return;
    std::string reply;
    for (int i = 0; i < 2000; ++i) reply.append(id, sizeof id);
    quorv::test::send_all(fd, reply.data(), reply.size());
    quorv::test::shutdown_both(fd);  // the destination ends the session
  });
  int port = start_tcp(server.port());
  std::atomic<int> exact{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (int round = 0; round < 25; ++round) {
        char id[32];
        std::snprintf(id, sizeof id, "%03d-%04d", t % 1000, round % 10000);
        Fd c = quorv::test::tcp_connect(port);
        if (!c || !quorv::test::send_all(c.get(), id, 8)) continue;
        std::string back;
        quorv::test::recv_to_eof(c.get(), &back, 10s);
        std::string expected;
        for (int i = 0; i < 2000; ++i) expected.append(id, 8);
        if (back == expected) ++exact;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(8 * 25, exact.load());
}

TEST_F(Library, HalfClosingClientGetsTheWholeReply) {
  TcpServer server([](int fd) {
    std::string request;
    if (!quorv::test::recv_to_eof(fd, &request, 10s)) return;
    std::string reply = "got " + std::to_string(request.size()) + " bytes:" + request;
    quorv::test::send_all(fd, reply.data(), reply.size());
    quorv::test::shutdown_send(fd);
  });
  int port = start_tcp(server.port());
  Fd c = quorv::test::tcp_connect(port);
  ASSERT_TRUE(c);
  ASSERT_TRUE(quorv::test::send_all(c.get(), "question", 8));
  quorv::test::shutdown_send(c.get());
  std::string reply;
  EXPECT_TRUE(quorv::test::recv_to_eof(c.get(), &reply, 10s));
  EXPECT_EQ("got 8 bytes:question", reply);
}

// Median time of write-write-read exchanges: `writer` sends two one-byte writes a moment apart
// and waits for a one-byte answer, which `answerer` gives once it has both bytes. Both ends
// switch Nagle's delay off themselves, as interactive protocols do.
std::chrono::microseconds median_exchange(int writer, int answerer) {
  constexpr int kRounds = 25;
  quorv::test::set_nodelay(writer);
  quorv::test::set_nodelay(answerer);
  std::thread answering([&] {
    char two[2];
    for (int i = 0; i < kRounds; ++i) {
      if (!quorv::test::recv_exact(answerer, two, 2, 10s) || !quorv::test::send_all(answerer, "!", 1)) return;
    }
  });
  std::vector<std::chrono::microseconds> times;
  for (int i = 0; i < kRounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    char answer;
    bool ok = quorv::test::send_all(writer, "a", 1);
    std::this_thread::sleep_for(1ms);  // the first byte is on its way before the second is written
    ok = ok && quorv::test::send_all(writer, "b", 1) && quorv::test::recv_exact(writer, &answer, 1, 10s);
    EXPECT_TRUE(ok) << "round " << i;
    if (!ok) break;
    times.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
  }
  answering.join();
  if (times.empty()) return std::chrono::hours(1);
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// A forwarder must not add the delay that both endpoints switched off: with Nagle's algorithm
// on its sockets, the second small write waits for the acknowledgement of the first, which
// the other end delays (about 40 ms on Linux). Measured both ways, against the same exchange
// without the rule; the bound is generous, far below the stall.
TEST_F(Library, SmallWritesAreNotHeldBackInEitherDirection) {
  int server_port = 0;
  Fd listener = quorv::test::tcp_listener(16, &server_port);
  ASSERT_TRUE(listener);
  auto accepted = [&] { return quorv::test::accept_within(listener.get(), 10s); };
  Fd direct_client = quorv::test::tcp_connect(server_port);
  Fd direct_server = accepted();
  ASSERT_TRUE(direct_client && direct_server);

  int port = quorv::test::free_tcp_port();
  ASSERT_EQ(0, quorv_start("tcp", port, "127.0.0.1", server_port));
  Fd client;
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(client = quorv::test::tcp_connect(port)); }, 5s));
  Fd server = accepted();
  ASSERT_TRUE(server);

  const auto bound = 20ms;  // half the stall: robust on a busy machine, still catches it
  const auto direct_up = median_exchange(direct_client.get(), direct_server.get());
  const auto through_up = median_exchange(client.get(), server.get());
  EXPECT_LE(through_up, direct_up + bound) << "client writes, destination answers";
  const auto direct_down = median_exchange(direct_server.get(), direct_client.get());
  const auto through_down = median_exchange(server.get(), client.get());
  EXPECT_LE(through_down, direct_down + bound) << "destination writes, client answers";
}

TEST_F(Library, RefusingDestinationClosesTheClient) {
  int nobody = quorv::test::free_tcp_port();
  int port = quorv::test::free_tcp_port();
  ASSERT_EQ(0, quorv_start("tcp", port, "127.0.0.1", nobody));
  Fd c;
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(c = quorv::test::tcp_connect(port)); }, 5s));
  EXPECT_TRUE(quorv::test::wait_closed(c.get(), 5s));
}

TEST_F(Library, DestinationClosingReachesASilentClient) {
  TcpServer server([](int fd) { quorv::test::shutdown_both(fd); });
  int port = start_tcp(server.port());
  Fd c = quorv::test::tcp_connect(port);
  ASSERT_TRUE(c);
  EXPECT_TRUE(quorv::test::wait_closed(c.get(), 5s));
}

TEST_F(Library, StopOfAnIdleRule) {
  TcpServer echo(TcpServer::echo);
  int port = start_tcp(echo.port());
  Fd established = quorv::test::tcp_connect(port);
  ASSERT_TRUE(established);
  char buf[4];
  ASSERT_TRUE(quorv::test::send_all(established.get(), "ping", 4));
  ASSERT_TRUE(quorv::test::recv_exact(established.get(), buf, 4, 2s));  // a running session
  auto before = std::chrono::steady_clock::now();
  quorv_stop(port);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1900ms);  // returns after its two seconds
  EXPECT_TRUE(stopped_listening(port));  // the idle rule took the request within about a second
  // Established sessions relay on for a while after the stop, then are cut.
  ASSERT_TRUE(quorv::test::send_all(established.get(), "pong", 4));
  EXPECT_TRUE(quorv::test::recv_exact(established.get(), buf, 4, 2s));
  EXPECT_TRUE(quorv::test::wait_closed(established.get(), 10s));
}

TEST_F(Library, StopForAPortWithoutRuleWaitsForTheNextRuleOnIt) {
  TcpServer echo(TcpServer::echo);
  int port = quorv::test::free_tcp_port();
  quorv_stop(port);
  ASSERT_EQ(0, quorv_start("tcp", port, "127.0.0.1", echo.port()));
  // The new rule takes the pending request at its first look and never serves for long.
  EXPECT_TRUE(eventually([&] { return stopped_listening(port); }, 5s));
}

TEST_F(Library, TwoConcurrentStopsStopBothRules) {
  TcpServer echo(TcpServer::echo);
  int a = start_tcp(echo.port());
  int b = start_tcp(echo.port());
  std::thread stop_a([&] { quorv_stop(a); });
  std::thread stop_b([&] { quorv_stop(b); });
  stop_a.join();
  stop_b.join();
  EXPECT_TRUE(eventually([&] { return stopped_listening(a) && stopped_listening(b); }, 3s));
}

TEST_F(Library, ListenPortInUseIsShownAndTheRuleFreesItself) {
  int port = quorv::test::free_tcp_port();
  Fd holder = quorv::test::tcp_holder(port);
  ASSERT_TRUE(holder);
  quorv::test::StderrCapture err;
  const int threads = quorv::test::thread_count();
  const int fds = quorv::test::open_descriptor_count();

  ASSERT_EQ(0, quorv_start("tcp", port, "127.0.0.1", 9));
  const std::string expected = quorv::test::executable_path() + ": listen on port " + std::to_string(port) + " error!\n";
  EXPECT_TRUE(eventually([&] { return err.text() == expected; }, 5s)) << err.text();
  EXPECT_TRUE(eventually([&] { return quorv::test::thread_count() == threads; }, 10s));
  // A sanitizer's helper thread may hold a descriptor for a moment: wait for the count.
  EXPECT_TRUE(eventually([&] { return quorv::test::open_descriptor_count() == fds; }, 5s));
}

// Both ports must be ports and the destination an address: a host name was never looked up
// (it was relayed to 255.255.255.255), and a listen port past 65535 listened on its low 16
// bits. Nothing listens after a refusal.
TEST_F(Library, PortsOutOfRangeAndHostNamesAreRefused) {
  struct Case {
    const char* what;
    int listen_offset;  // added to a free port
    const char* dest;
    int dest_port;
  };
  const Case cases[] = {
      {"host name", 0, "localhost", 9},          {"dotted name", 0, "example.com", 9},
      {"no dotted quad", 0, "256.0.0.1", 9},     {"short quad", 0, "127.1", 9},
      {"bracketed IPv6", 0, "[::1]", 9},         {"destination port 0", 0, "127.0.0.1", 0},
      {"destination port 65536", 0, "127.0.0.1", 65536}, {"negative destination port", 0, "127.0.0.1", -9},
      {"listen port past 65535", 65536, "127.0.0.1", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int port = quorv::test::free_tcp_port();
    EXPECT_EQ(-1, quorv_start("tcp", port + c.listen_offset, c.dest, c.dest_port));
    EXPECT_FALSE(quorv::test::tcp_port_listening_here(port));
  }
  for (int listen_port : {0, -1, 65536}) EXPECT_EQ(-1, quorv_start("udp", listen_port, "127.0.0.1", 9)) << listen_port;
}

// A TCP and a UDP rule on one port: one stop ends both (two stops issued together were once
// merged into one request, which stopped only one of them). While they wind down (a session
// holds the TCP rule for the teardown), the second stop belongs to that stop: the next rule
// started on the port keeps running.
TEST_F(Library, StopEndsEveryRuleOfItsPortAndARepeatIsPartOfThatStop) {
  TcpServer echo(TcpServer::echo);
  int port = 0;
  for (int tries = 0; tries < 20 && port == 0; ++tries) {
    const int candidate = quorv::test::free_udp_port();
    if (quorv::test::tcp_holder(candidate)) port = candidate;  // free for TCP too
  }
  ASSERT_NE(0, port);
  ASSERT_EQ(0, quorv_start("tcp", port, "127.0.0.1", echo.port()));
  ASSERT_EQ(0, quorv_start("udp", port, "127.0.0.1", 9));
  ASSERT_TRUE(eventually([&] { return quorv::test::udp_port_held_here(port); }, 5s));
  Fd client;
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(client = quorv::test::tcp_connect(port)); }, 5s));
  char buf[4];
  ASSERT_TRUE(quorv::test::send_all(client.get(), "ping", 4));
  ASSERT_TRUE(quorv::test::recv_exact(client.get(), buf, 4, 10s));

  std::thread second([&] { quorv_stop(port); });
  quorv_stop(port);
  second.join();
  EXPECT_TRUE(stopped_listening(port));
  EXPECT_FALSE(quorv::test::udp_port_held_here(port));

  // Within the TCP rule's teardown (3 s, of which the stop waited 2 s).
  ASSERT_EQ(0, quorv_start("tcp", port, "127.0.0.1", echo.port()));
  EXPECT_FALSE(eventually([&] { return stopped_listening(port); }, 500ms)) << "a stop request was left over";
  quorv_stop(port);
  EXPECT_TRUE(eventually([&] { return stopped_listening(port); }, 3s));
}

TEST_F(Library, TeardownLeavesNoDescriptorAndNoThread) {
  TcpServer echo(TcpServer::echo);
  const int threads = quorv::test::thread_count();
  const int fds = quorv::test::open_descriptor_count();
  {
    int port = start_tcp(echo.port());
    std::vector<Fd> open;
    for (int i = 0; i < 20; ++i) {
      Fd c = quorv::test::tcp_connect(port);
      ASSERT_TRUE(c);
      ASSERT_TRUE(quorv::test::send_all(c.get(), "x", 1));
      char b;
      ASSERT_TRUE(quorv::test::recv_exact(c.get(), &b, 1));
      if (i % 2 == 0) open.push_back(std::move(c));  // half stay open into the teardown
    }
    quorv_stop(port);
    for (Fd& c : open) EXPECT_TRUE(quorv::test::wait_closed(c.get(), 10s));
  }
  // Left: only the echo server's side of each connection it accepted (it closes them when it
  // is destroyed); its threads end with their connections.
  EXPECT_TRUE(eventually([&] { return quorv::test::open_descriptor_count() == fds + echo.accepted(); }, 10s))
      << quorv::test::open_descriptor_count() << " vs " << fds << " + " << echo.accepted();
  EXPECT_TRUE(eventually([&] { return quorv::test::thread_count() == threads; }, 10s))
      << quorv::test::thread_count() << " threads, " << threads << " before";
}

// A destination that never answers the connection attempt (its accept queue is full, so the
// system drops the handshake): stopping the rule must not wait for the attempt to time out.
TEST_F(Library, StopEndsAPendingConnectToTheDestination) {
  quorv::test::SilentTcpDestination silent = quorv::test::silent_tcp_destination();
  ASSERT_TRUE(silent.listener);
  const int silent_port = silent.port;

  const int threads = quorv::test::thread_count();
  int port = quorv::test::free_tcp_port();
  ASSERT_EQ(0, quorv_start("tcp", port, "127.0.0.1", silent_port));
  Fd client;
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(client = quorv::test::tcp_connect(port)); }, 5s));
  std::this_thread::sleep_for(200ms);  // the session is now waiting for the destination
  quorv_stop(port);
  // The rule's teardown ends the attempt; its threads are gone long before the handshake
  // would have given up (over a minute).
  EXPECT_TRUE(quorv::test::wait_closed(client.get(), 10s));
  EXPECT_TRUE(eventually([&] { return quorv::test::thread_count() == threads; }, 10s));
}

// Sessions live on the library's event loops: a rule with two hundred sessions runs on as many
// threads as with one. (The destination never accepts: the system completes each handshake in
// its queue, so the test itself starts no thread per connection.)
TEST_F(Library, SessionsAddNoThreads) {
  int dest_port = 0;
  Fd dest = quorv::test::tcp_listener(1024, &dest_port);
  ASSERT_TRUE(dest);
  int port = start_tcp(dest_port);
  std::vector<Fd> clients;
  clients.push_back(quorv::test::tcp_connect(port));
  std::this_thread::sleep_for(200ms);
  const int threads = quorv::test::thread_count();
  for (int i = 0; i < 200; ++i) {
    clients.push_back(quorv::test::tcp_connect(port));
    ASSERT_TRUE(clients.back());
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(threads, quorv::test::thread_count());
  quorv_stop(port);
}

// Both directions carry a megabyte at the same time, so the two sockets of a session are
// ready together on most wakes of its loop; each side must get the other's bytes exactly.
TEST_F(Library, BothDirectionsAtOnceStayExact) {
  const std::string up = quorv::test::random_bytes(1 << 20, 21);
  const std::string down = quorv::test::random_bytes(1 << 20, 22);
  std::atomic<bool> server_got_all{false};
  TcpServer server([&](int fd) {
    std::thread sender([&] { quorv::test::send_all(fd, down.data(), down.size(), 60s); });
    std::string got(up.size(), '\0');
    // Only the session under test gets everything; start_tcp's probe connection gets nothing.
    if (quorv::test::recv_exact(fd, got.data(), got.size(), 60s) && got == up) server_got_all = true;
    sender.join();
  });
  int port = start_tcp(server.port());
  Fd client = quorv::test::tcp_connect(port);
  ASSERT_TRUE(client);
  std::thread sender([&] { EXPECT_TRUE(quorv::test::send_all(client.get(), up.data(), up.size(), 60s)); });
  std::string got(down.size(), '\0');
  EXPECT_TRUE(quorv::test::recv_exact(client.get(), got.data(), got.size(), 60s));
  sender.join();
  EXPECT_TRUE(got == down);
  EXPECT_TRUE(eventually([&] { return server_got_all.load(); }, 10s));
}

// A stop while the loops are busy moving bulk: the rule stops listening at once, and the
// busy session is cut after the teardown's grace like any other.
TEST_F(Library, StopWhileALoopMovesBulk) {
  TcpServer sink([](int fd) {
    char buf[65536];
    while (quorv::test::recv_exact(fd, buf, sizeof buf, 10s)) {
    }
  });
  int port = start_tcp(sink.port());
  Fd client = quorv::test::tcp_connect(port);
  ASSERT_TRUE(client);
  std::atomic<bool> cut{false};
  std::thread flood([&] {
    const std::string block = quorv::test::random_bytes(1 << 20, 5);
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      if (!quorv::test::send_all(client.get(), block.data(), block.size(), 10s)) break;
    }
    cut = true;
  });
  std::this_thread::sleep_for(300ms);
  quorv_stop(port);
  EXPECT_TRUE(stopped_listening(port));
  EXPECT_TRUE(eventually([&] { return cut.load(); }, 15s)) << "the busy session outlived the teardown";
  flood.join();
}

// Many rules share the few loops: sessions of sixteen rules at once, each gets its own bytes.
TEST_F(Library, ManyRulesOnFewLoopsKeepTheirSessionsApart) {
  TcpServer echo(TcpServer::echo);
  std::vector<int> ports;
  for (int r = 0; r < 16; ++r) ports.push_back(start_tcp(echo.port()));
  std::atomic<int> exact{0};
  std::vector<std::thread> clients;
  for (int r = 0; r < 16; ++r) {
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&, r, i] {
        const std::string mine = quorv::test::random_bytes(20000 + r * 1000 + i, 300 + r * 4 + i);
        Fd c = quorv::test::tcp_connect(ports[r]);
        if (!c || !quorv::test::send_all(c.get(), mine.data(), mine.size())) return;
        std::string back(mine.size(), '\0');
        if (quorv::test::recv_exact(c.get(), back.data(), back.size()) && back == mine) ++exact;
      });
    }
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(16 * 4, exact.load());
  std::vector<std::thread> stops;
  for (int p : ports) stops.emplace_back([p] { quorv_stop(p); });
  for (auto& t : stops) t.join();
}
