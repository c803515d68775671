// quorv-demo run as a child process, as a user runs it, on its fixed ports: TCP 1234 relayed
// to 127.0.0.1:80 and, for 20 seconds, UDP 4321 relayed to 127.0.0.1:5678. The test plays
// both destinations itself. Each test skips when one of those ports is taken on this machine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/process.h"
#include "udp/udp_peer.h"

extern char** environ;

namespace quorv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kTcpPort = 1234;
constexpr int kTcpDestPort = 80;
constexpr int kUdpPort = 4321;
constexpr int kUdpDestPort = 5678;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A TCP socket listening on 127.0.0.1:port or, with any_address, on all local addresses;
// an invalid Fd when the port is taken.
Fd tcp_listener(int port, bool any_address) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = loopback(port);
  if (any_address) a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 16) != 0) return Fd();
  return fd;
}

// The demo's ports must all be free for its behaviour to be ours to observe.
bool demo_ports_free() {
  return static_cast<bool>(tcp_listener(kTcpPort, true)) && static_cast<bool>(tcp_listener(kTcpDestPort, false)) &&
         !udp_port_bound(kUdpPort) && !udp_port_bound(kUdpDestPort);
}

// The demo as a child process with its standard output and error in files. The destructor
// ends it by its PID.
class Demo {
 public:
  Demo() {
    const std::string base = ::testing::TempDir() + "quorv_demo_" + std::to_string(::getpid());
    out_path_ = base + ".out";
    err_path_ = base + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {const_cast<char*>(QUORV_DEMO_PATH), nullptr};
    if (posix_spawn(&pid_, QUORV_DEMO_PATH, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    started_ = Clock::now();
  }
  ~Demo() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::remove(out_path_.c_str());
    std::remove(err_path_.c_str());
  }
  Demo(const Demo&) = delete;
  Demo& operator=(const Demo&) = delete;

  bool started() const { return pid_ > 0; }
  bool running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::chrono::milliseconds age() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
  }
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }

 private:
  pid_t pid_ = -1;
  Clock::time_point started_;
  std::string out_path_;
  std::string err_path_;
};

TEST(Demo, PortTakenIsShownAndTheDemoRunsOn) {
  if (!demo_ports_free()) GTEST_SKIP() << "a port of the demo is taken on this machine";
  Fd taken = tcp_listener(kTcpPort, true);
  ASSERT_TRUE(taken);
  Demo demo;
  ASSERT_TRUE(demo.started());

  char exe[PATH_MAX];
  ASSERT_NE(nullptr, ::realpath(QUORV_DEMO_PATH, exe));
  const std::string message = std::string(exe) + ": listen on port 1234 error!\n";
  EXPECT_TRUE(eventually([&] { return demo.err().find(message) != std::string::npos; }, 10s)) << demo.err();
  EXPECT_TRUE(demo.running()) << "both starts return 0, so the demo goes on";
  EXPECT_EQ("", demo.out());
}

// Answers each connection's first line with "pong" and closes it.
class PongServer {
 public:
  explicit PongServer(Fd listener) : listener_(std::move(listener)), thread_([this] { run(); }) {}
  ~PongServer() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    while (!stop_.load()) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      std::string line;
      char c;
      while (line.size() < 100 && ::recv(conn.get(), &c, 1, 0) == 1 && c != '\n') line += c;
      if (line == "ping") send_all(conn.get(), "pong", 4);
    }
  }
  Fd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Demo, RelaysUdpForTwentySecondsAndTcpThroughout) {
  if (!demo_ports_free()) GTEST_SKIP() << "a port of the demo is taken on this machine";
  Fd http = tcp_listener(kTcpDestPort, false);
  if (!http) GTEST_SKIP() << "port 80 cannot be bound here";
  PongServer tcp_dest(std::move(http));
  UdpEcho udp_dest(kUdpDestPort);
  ASSERT_TRUE(udp_dest.ok());
  Demo demo;
  ASSERT_TRUE(demo.started());

  auto tcp_relays = [] {
    Fd c = tcp_connect(kTcpPort);
    std::string reply;
    return c && send_all(c.get(), "ping\n", 5) && recv_to_eof(c.get(), &reply, 5s) && reply == "pong";
  };
  ASSERT_TRUE(eventually([] { return udp_port_bound(kUdpPort); }, 10s));
  UdpPeer client;
  Datagram got;
  ASSERT_TRUE(client.send_to(kUdpPort, "ping"));
  ASSERT_TRUE(client.receive(&got, 5s));
  EXPECT_EQ("ping", got.data);
  EXPECT_EQ(kUdpPort, got.from_port);
  ASSERT_LT(demo.age(), 19s) << "the exchange must fall in the demo's first 20 seconds";
  EXPECT_TRUE(eventually(tcp_relays, 5s));

  // The stop at 20 s is taken within about a second; quorv_stop itself takes 2 s.
  std::this_thread::sleep_for(21s - demo.age());
  EXPECT_TRUE(eventually([] { return !udp_port_bound(kUdpPort); }, 30s - demo.age()))
      << "nothing may listen on " << kUdpPort << " after the stop";
  EXPECT_TRUE(tcp_relays()) << "the TCP rule runs on";
  EXPECT_TRUE(demo.running());
  EXPECT_EQ("", demo.out());
}

}  // namespace
}  // namespace quorv::test
