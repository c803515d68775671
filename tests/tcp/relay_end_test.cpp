// The end of a stream that arrives together with many blocks: with the dump on every block goes
// through the buffer, one read each, so a reply of fifteen full blocks and its end fill a whole
// wake of the relay. The end must still reach the client.
#include <quorv.h>

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "support/net.h"
#include "support/process.h"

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
