// A host that starts a program while sessions end: between its fork and the program's start the
// child holds a copy of every descriptor, so a socket the relay closes stays open underneath,
// and what arrives on it must not reach a session that no longer exists.
#include <quorv.h>

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/net.h"
#include "support/process.h"

using namespace std::chrono_literals;
using quorv::test::Fd;
using quorv::test::TcpServer;

namespace {

// A child that holds the parent's descriptors, all but those given, until the write end of its
// pipe closes.
class ForkedChild {
 public:
  explicit ForkedChild(const std::vector<int>& not_held) {
    int p[2];
    if (::pipe(p) != 0) return;
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only calls that are safe after a fork of a threaded process.
      for (int fd : not_held) ::close(fd);
      ::close(p[1]);
      char b;
      ssize_t r = ::read(p[0], &b, 1);
      (void)r;
      ::_exit(0);
    }
    ::close(p[0]);
    pid_ = pid;
    release_ = p[1];
  }
  ~ForkedChild() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

}  // namespace

TEST(HostFork, DataOnSocketsTheRelayClosedReachesNoEndedSession) {
  ASSERT_EQ(0, quorv_init("test"));
  std::atomic<bool> send_late{false};
  TcpServer server([&](int fd) {
    char b;
    if (::recv(fd, &b, 1, 0) != 1) return;
    if (b == 'x') {
      // Held open until the relay has ended this session, then written to.
      ::send(fd, "a", 1, MSG_NOSIGNAL);
      for (int i = 0; i < 2000 && !send_late.load(); ++i) std::this_thread::sleep_for(5ms);
      ::send(fd, "late", 4, MSG_NOSIGNAL);
    } else if (!quorv::test::send_all(fd, &b, 1)) {
      return;
    }
    TcpServer::echo(fd);
  });
  const int port = quorv::test::free_tcp_port();
  ASSERT_EQ(0, quorv_start("tcp", port, "127.0.0.1", server.port()));

  std::vector<Fd> clients;
  for (int i = 0; i < 16; ++i) {
    Fd c;
    ASSERT_TRUE(quorv::test::eventually([&] { return static_cast<bool>(c = quorv::test::tcp_connect(port)); }, 5s));
    char b = 'x';
    ASSERT_TRUE(quorv::test::send_all(c.get(), &b, 1));
    ASSERT_TRUE(quorv::test::recv_exact(c.get(), &b, 1));  // both of the session's sockets are up
    clients.push_back(std::move(c));
  }
  {
    std::vector<int> client_fds;
    for (const Fd& c : clients) client_fds.push_back(c.get());
    ForkedChild child(client_fds);
    ASSERT_TRUE(child.ok());
    // The clients reset: the relay ends their sessions and closes both sockets, while the
    // child's copies keep them open underneath (the destination's connections among them).
    for (Fd& c : clients) quorv::test::reset_connection(c);
    std::this_thread::sleep_for(300ms);
    send_late = true;
    std::this_thread::sleep_for(300ms);

    // The host goes on serving.
    Fd c;
    ASSERT_TRUE(quorv::test::eventually([&] { return static_cast<bool>(c = quorv::test::tcp_connect(port)); }, 5s));
    const std::string hello = "hello";
    ASSERT_TRUE(quorv::test::send_all(c.get(), hello.data(), hello.size()));
    std::string back(hello.size(), '\0');
    ASSERT_TRUE(quorv::test::recv_exact(c.get(), back.data(), back.size(), 10s));
    EXPECT_EQ(hello, back);
  }
  quorv_stop(port);
}
