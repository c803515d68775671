// The end of a stream that arrives together with many blocks: with the dump on every block goes
// through the buffer, one read each, so a reply of fifteen full blocks and its end fill a whole
// wake of the relay. The end must still reach the client.
#include <quorv.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "support/net.h"
#include "support/process.h"
#include "tcp/tcp.h"

using namespace std::chrono_literals;
using quorv::test::eventually;
using quorv::test::Fd;
using quorv::test::TcpServer;

TEST(RelayEnd, ReachesTheClientAfterAWakeFullOfBlocks) {
  const std::string path = ::testing::TempDir() + "quorv_tcp_dump_" + std::to_string(::getpid()) + ".txt";
  ::setenv("QUORV_DUMP", path.c_str(), 1);
  ASSERT_EQ(0, quorv_init("test"));
  for (int blocks = 14; blocks <= 17; ++blocks) {
    SCOPED_TRACE(blocks);
    const std::string reply = quorv::test::random_bytes(static_cast<size_t>(blocks) * 10240, blocks);
    TcpServer server([&](int fd) {
      quorv::test::send_all(fd, reply.data(), reply.size());
      quorv::test::shutdown_both(fd);
    });
    const int port = quorv::test::free_tcp_port();
    ASSERT_EQ(0, quorv_start("tcp", port, "127.0.0.1", server.port()));
    for (int round = 0; round < 10; ++round) {
      Fd c;
      ASSERT_TRUE(eventually([&] { return static_cast<bool>(c = quorv::test::tcp_connect(port)); }, 5s));
      std::string back;
      EXPECT_TRUE(quorv::test::recv_to_eof(c.get(), &back, 10s)) << "round " << round << ": the end never came";
      EXPECT_TRUE(back == reply) << "round " << round << ": " << back.size() << " bytes";
    }
    quorv_stop(port);
  }
  ::unsetenv("QUORV_DUMP");
  std::remove(path.c_str());
}

namespace {

std::atomic<bool> g_request_sent{false};

void connect_once_the_request_is_in(quorv::ForwardSession*) {
  eventually([] { return g_request_sent.load(); }, 10s);
}

}  // namespace

// Blocks still waiting when a wake's turns run out, with nothing new to come (the client waits
// for its answer): the relay must come back for them by itself. One turn per wake and a
// request of four blocks, all in before the session reads any.
TEST(RelayEnd, BlocksLeftWhenAWakeRunsOutAreRelayedWithNothingNewComing) {
  const std::string path = ::testing::TempDir() + "quorv_tcp_dump_turns_" + std::to_string(::getpid()) + ".txt";
  ::setenv("QUORV_DUMP", path.c_str(), 1);  // every block through the buffer, one read each
  quorv::set_turns_per_wake_for_testing(1);
  quorv::set_before_connect_hook_for_testing(connect_once_the_request_is_in);
  TcpServer echo(TcpServer::echo);
  ASSERT_EQ(0, quorv_init("test"));
  const int port = quorv::test::free_tcp_port();
  ASSERT_EQ(0, quorv_start("tcp", port, "127.0.0.1", echo.port()));
  const std::string request = quorv::test::random_bytes(4 * 10240, 4);
  Fd c;
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(c = quorv::test::tcp_connect(port)); }, 5s));
  ASSERT_TRUE(quorv::test::send_all(c.get(), request.data(), request.size()));
  g_request_sent = true;
  std::string back(request.size(), '\0');
  EXPECT_TRUE(quorv::test::recv_exact(c.get(), back.data(), back.size(), 10s)) << "the relay stopped with blocks left";
  EXPECT_TRUE(back == request);
  quorv_stop(port);
  quorv::set_before_connect_hook_for_testing(nullptr);
  quorv::set_turns_per_wake_for_testing(0);
  ::unsetenv("QUORV_DUMP");
  std::remove(path.c_str());
}

// Many megabytes one way, then a word back, with the connection kept open: a wake that runs
// out of turns with bytes still between the two sockets must not leave them there, as nothing
// else is coming to wake the relay (the client waits for the word, the destination for bytes).
TEST(RelayEnd, BulkOneWayIsRelayedWholeWithTheConnectionKeptOpen) {
  const std::string data = quorv::test::random_bytes(32 << 20, 32);
  std::atomic<int> whole{0};
  TcpServer server([&](int fd) {
    std::string got(data.size(), '\0');
    if (quorv::test::recv_exact(fd, got.data(), got.size(), 60s) && got == data) whole.fetch_add(1);
    quorv::test::send_all(fd, "done", 4);
  });
  ASSERT_EQ(0, quorv_init("test"));
  const int port = quorv::test::free_tcp_port();
  ASSERT_EQ(0, quorv_start("tcp", port, "127.0.0.1", server.port()));
  for (int round = 0; round < 3; ++round) {
    Fd c;
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(c = quorv::test::tcp_connect(port)); }, 5s));
    std::thread sender([&] { quorv::test::send_all(c.get(), data.data(), data.size()); });
    char word[4];
    EXPECT_TRUE(quorv::test::recv_exact(c.get(), word, sizeof word, 60s)) << "round " << round << ": the relay stopped";
    sender.join();
    EXPECT_EQ(round + 1, whole.load());
  }
  quorv_stop(port);
}
