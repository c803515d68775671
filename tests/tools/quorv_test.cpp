// The quorv program run as a child process with real peers on loopback: a rules file and
// its reload on SIGHUP, host names, and the errors that stop it before any rule starts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/net.h"
#include "support/process.h"

extern char** environ;

namespace quorv::test {
namespace {

using namespace std::chrono_literals;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string temp_path(const std::string& what) {
  return ::testing::TempDir() + "quorv_host_" + std::to_string(::getpid()) + "_" + what;
}

// quorv with the given arguments, its standard output and error in files. The destructor
// ends it by its PID if it still runs.
class Quorv {
 public:
  explicit Quorv(const std::vector<std::string>& args)
      : out_path_(temp_path("out")), err_path_(temp_path("err")) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv{const_cast<char*>(QUORV_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, QUORV_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Quorv() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::remove(out_path_.c_str());
    std::remove(err_path_.c_str());
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // Exit status once the program has ended (within a minute), -1 otherwise.
  int wait_exit() {
    int status = 0;
    bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 60s);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }
  // True once standard output (or error) holds text; generous: rules stop in seconds.
  bool says(const std::string& text) const {
    return eventually([&] { return out().find(text) != std::string::npos; }, 60s);
  }
  bool complains(const std::string& text) const {
    return eventually([&] { return err().find(text) != std::string::npos; }, 60s);
  }

 private:
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
};

// Sends a block through fd and reads the echo back; true when it comes back byte-exact.
bool echoes(int fd, unsigned seed) {
  const std::string sent = random_bytes(64 * 1024, seed);
  std::string got(sent.size(), '\0');
  return send_all(fd, sent.data(), sent.size()) && recv_exact(fd, got.data(), got.size()) && got == sent;
}

std::string rule(int port, const std::string& host, int dest) {
  return "tcp " + std::to_string(port) + " " + host + " " + std::to_string(dest) + "\n";
}

TEST(QuorvHost, ReloadKeepsUnchangedRulesAndAppliesTheRest) {
  TcpServer echo(TcpServer::echo);
  const int kept = free_tcp_port(), removed = free_tcp_port(), added = free_tcp_port();
  const std::string conf = temp_path("rules.conf");
  write_file(conf, "# test rules\n" + rule(kept, "127.0.0.1", echo.port()) + rule(removed, "localhost", echo.port()));
  Quorv q({"-c", conf});
  const std::string to = " -> 127.0.0.1:" + std::to_string(echo.port());
  ASSERT_TRUE(q.says("tcp 0.0.0.0:" + std::to_string(kept) + to + "\n")) << q.err();
  ASSERT_TRUE(q.says("tcp 0.0.0.0:" + std::to_string(removed) + to + " (localhost)\n")) << q.err();

  Fd session = tcp_connect(kept);
  ASSERT_TRUE(session);
  ASSERT_TRUE(echoes(session.get(), 1));
  Fd doomed = tcp_connect(removed);
  ASSERT_TRUE(doomed);
  ASSERT_TRUE(echoes(doomed.get(), 6));

  // The kept rule is written differently (a name for the same address): still the same rule.
  write_file(conf, rule(kept, "localhost", echo.port()) + "\n" + rule(added, "127.0.0.1", echo.port()));
  q.signal(SIGHUP);
  ASSERT_TRUE(q.says("stopped tcp 0.0.0.0:" + std::to_string(removed))) << q.err();
  ASSERT_TRUE(q.says("tcp 0.0.0.0:" + std::to_string(added) + to)) << q.err();
  EXPECT_EQ(std::string::npos, q.out().find("stopped tcp 0.0.0.0:" + std::to_string(kept)));
  // Once the removed rule has cut its session, a stop of the kept rule would have cut this one too.
  EXPECT_TRUE(wait_closed(doomed.get(), 60s));
  EXPECT_TRUE(echoes(session.get(), 2));
  EXPECT_FALSE(tcp_connect(removed));
  Fd through_added = tcp_connect(added);
  ASSERT_TRUE(through_added);
  EXPECT_TRUE(echoes(through_added.get(), 3));

  // A file with an error changes nothing.
  write_file(conf, rule(kept, "localhost", echo.port()) + "tcp 70000 localhost 80\n");
  q.signal(SIGHUP);
  EXPECT_TRUE(q.complains("quorv: reload: " + conf + ":2: listen port \"70000\" is not 1-65535; the running rules stay"));
  EXPECT_TRUE(echoes(session.get(), 4));
  EXPECT_TRUE(echoes(through_added.get(), 5));
  EXPECT_EQ(std::string::npos, q.out().find("stopped tcp 0.0.0.0:" + std::to_string(added)));

  q.signal(SIGTERM);
  EXPECT_EQ(0, q.wait_exit());
  EXPECT_NE(std::string::npos, q.out().find("stopped tcp 0.0.0.0:" + std::to_string(kept)));
  std::remove(conf.c_str());
}

TEST(QuorvHost, HostNameOnTheCommandLine) {
  TcpServer echo(TcpServer::echo);
  const int port = free_tcp_port();
  Quorv q({"tcp", std::to_string(port), "localhost", std::to_string(echo.port())});
  ASSERT_TRUE(q.says("tcp 0.0.0.0:" + std::to_string(port) + " -> 127.0.0.1:" + std::to_string(echo.port()) +
                     " (localhost)\n"))
      << q.err();
  Fd c = tcp_connect(port);
  ASSERT_TRUE(c);
  EXPECT_TRUE(echoes(c.get(), 7));
  q.signal(SIGINT);
  EXPECT_EQ(0, q.wait_exit());
}

TEST(QuorvHost, ErrorsEndItBeforeAnyRuleStarts) {
  const std::string conf = temp_path("bad.conf");
  write_file(conf, "tcp 1 127.0.0.1 80\nicmp 2 127.0.0.1 80\n");
  // A label longer than 63 characters fails inside the resolver, without asking a server.
  const std::string unknown = std::string(64, 'a') + ".invalid";
  const std::string port = std::to_string(free_tcp_port());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"tcp", port, "127.0.0.1", "80", "-c", conf}, 2, "quorv: " + conf + ":2: unknown protocol \"icmp\" (tcp or udp)\n"},
      {{"tcp", port, unknown, "80"}, 2, "quorv: command line: cannot resolve \"" + unknown + "\": "},
      {{"-c", conf + ".missing"}, 2, "quorv: cannot read " + conf + ".missing: No such file or directory\n"},
      {{"-c", ::testing::TempDir()}, 2, "quorv: cannot read " + ::testing::TempDir() + ": Is a directory\n"},
      {{"tcp", port, "127.0.0.1"}, 2, "quorv: command line, rule 1: missing field"},
      {{"--bogus"}, 2, "quorv: unknown option --bogus\n"},
      {{}, 2, "usage: quorv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Quorv q(c.args);
    EXPECT_EQ(c.status, q.wait_exit());
    EXPECT_NE(std::string::npos, q.err().find(c.message)) << q.err();
    EXPECT_EQ("", q.out());
  }
  std::remove(conf.c_str());
}

// A TCP connection to address:port of either family; an invalid Fd when refused.
Fd connect_to(const char* address, int port) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* at = nullptr;
  if (getaddrinfo(address, std::to_string(port).c_str(), &hints, &at) != 0) return Fd();
  Fd s(::socket(at->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(s.get(), at->ai_addr, at->ai_addrlen) != 0) s.reset();
  freeaddrinfo(at);
  return s;
}

// The listen address and the allow/deny lists of the rules file, and a reload that moves a
// rule to another address.
TEST(QuorvHost, ListenAddressAndAllowListFromTheFile) {
  TcpServer echo(TcpServer::echo);
  const int port = free_tcp_port();
  const std::string p = std::to_string(port), to = " -> 127.0.0.1:" + std::to_string(echo.port());
  const std::string conf = temp_path("listen.conf");
  write_file(conf, "deny all\ntcp [::]:" + p + " 127.0.0.1 " + std::to_string(echo.port()) + " allow=::1\n");
  Quorv q({"-c", conf});
  ASSERT_TRUE(q.says("tcp [::]:" + p + to + "\n")) << q.err();
  Fd v6 = connect_to("::1", port);
  ASSERT_TRUE(v6);
  EXPECT_TRUE(echoes(v6.get(), 8));
  Fd v4 = connect_to("127.0.0.1", port);  // dual-stack, but not on the allow list
  ASSERT_TRUE(v4);
  EXPECT_TRUE(wait_closed(v4.get(), 10s));
  EXPECT_EQ(1, echo.accepted());

  write_file(conf, "tcp 127.0.0.1:" + p + " 127.0.0.1 " + std::to_string(echo.port()) + "\n");
  q.signal(SIGHUP);
  ASSERT_TRUE(q.says("stopped tcp [::]:" + p + to + "\n")) << q.err();
  ASSERT_TRUE(q.says("tcp 127.0.0.1:" + p + to + "\n")) << q.err();
  Fd moved = connect_to("127.0.0.1", port);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(echoes(moved.get(), 9));
  EXPECT_FALSE(connect_to("::1", port));
  q.signal(SIGTERM);
  EXPECT_EQ(0, q.wait_exit());
  std::remove(conf.c_str());
}

}  // namespace
}  // namespace quorv::test
