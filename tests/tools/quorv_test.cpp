// The quorv program run as a child process with real peers on loopback: a rules file and
// its reload on SIGHUP, host names, and the errors that stop it before any rule starts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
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

// A destination that sends as many bytes as the client's request line asks for, then closes.
void serve_size(int fd) {
  std::string request;
  char c = 0;
  while (request.size() < 16 && recv_exact(fd, &c, 1, 10s) && c != '\n') request += c;
  const std::string body(static_cast<size_t>(std::atoi(request.c_str())), 'z');
  send_all(fd, body.data(), body.size());
  shutdown_both(fd);
}

int client_port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

size_t line_count(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// One line per connection, bytes exact and the right result; after the file is moved,
// SIGUSR1 starts a new one and no line is lost.
TEST(QuorvHost, ConnectionLogAndItsRotation) {
  TcpServer sizes(serve_size);
  const int port = free_tcp_port(), refusing = free_tcp_port(), closed = free_tcp_port();
  const std::string log = temp_path("q.log"), moved = log + ".1";
  std::remove(log.c_str());
  std::remove(moved.c_str());
  Quorv q({"--log", log, "tcp", std::to_string(port), "127.0.0.1", std::to_string(sizes.port()), "tcp",
           std::to_string(refusing), "127.0.0.1", std::to_string(closed)});
  ASSERT_TRUE(q.says("tcp 0.0.0.0:" + std::to_string(refusing))) << q.err();
  std::map<int, std::pair<size_t, size_t>> expected;  // client port -> bytes each way
  auto download = [&](size_t size) {
    Fd c = tcp_connect(port);
    ASSERT_TRUE(c);
    const std::string request = std::to_string(size) + "\n";
    ASSERT_TRUE(send_all(c.get(), request.data(), request.size()));
    std::string body;
    ASSERT_TRUE(recv_to_eof(c.get(), &body));
    ASSERT_EQ(size, body.size());
    expected[client_port_of(c.get())] = {request.size(), size};
  };
  for (size_t i = 0; i < 100; ++i) download(i * 997 + (i % 7) * 65536);
  for (int i = 0; i < 10; ++i) {
    Fd c = tcp_connect(refusing);
    ASSERT_TRUE(c);
    EXPECT_TRUE(wait_closed(c.get(), 10s));
  }
  ASSERT_TRUE(eventually([&] { return line_count(read_file(log)) >= 110; }, 20s)) << read_file(log);
  size_t downloads = 0, refused = 0;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    if (line.find(" dest=127.0.0.1:" + std::to_string(closed) + " ") != std::string::npos) {
      EXPECT_NE(std::string::npos, line.find(" bytes_to_dest=0 bytes_to_client=0 ")) << line;
      EXPECT_NE(std::string::npos, line.find(" end=connect-failed")) << line;
      ++refused;
      continue;
    }
    const size_t at = line.find(" client=127.0.0.1:");
    ASSERT_NE(std::string::npos, at);
    auto it = expected.find(std::atoi(line.c_str() + at + 18));
    ASSERT_NE(expected.end(), it);
    EXPECT_NE(std::string::npos, line.find(" listen=0.0.0.0:" + std::to_string(port) + " dest=127.0.0.1:" +
                                           std::to_string(sizes.port()) + " bytes_to_dest=" +
                                           std::to_string(it->second.first) + " bytes_to_client=" +
                                           std::to_string(it->second.second) + " "));
    EXPECT_NE(std::string::npos, line.find(" end=destination-closed"));
    ++downloads;
  }
  EXPECT_EQ(100u, downloads);
  EXPECT_EQ(10u, refused);

  ASSERT_EQ(0, std::rename(log.c_str(), moved.c_str()));
  q.signal(SIGUSR1);
  ASSERT_TRUE(eventually([&] { return ::access(log.c_str(), F_OK) == 0; }, 10s)) << "no new file after SIGUSR1";
  for (size_t i = 0; i < 5; ++i) download(i);
  q.signal(SIGTERM);
  EXPECT_EQ(0, q.wait_exit());
  EXPECT_EQ(110u, line_count(read_file(moved)));
  EXPECT_EQ(5u, line_count(read_file(log))) << read_file(log);
  std::remove(log.c_str());
  std::remove(moved.c_str());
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
      {{"--max-per-client", "many", "tcp", port, "127.0.0.1", "80"}, 2,
       "quorv: max-per-client \"many\" is not a number (0 to 1000000000)\n"},
      {{"tcp", port, "127.0.0.1", "80", "idle-timeout=soon"}, 2,
       "quorv: command line, rule 1: idle-timeout \"soon\" is not a number of seconds"},
      {{"--log", ::testing::TempDir() + "no/such/dir/q.log", "tcp", port, "127.0.0.1", "80"}, 1,
       "quorv: cannot open the log " + ::testing::TempDir() + "no/such/dir/q.log: No such file or directory\n"},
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

}  // namespace
}  // namespace quorv::test
