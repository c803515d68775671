// The quorv program run as a child process with real peers on loopback: a rules file and
// its reload on SIGHUP, host names, the errors that stop it before any rule starts, its
// status view, metrics and readiness notes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
#include "udp/udp_peer.h"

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
// ends it by its PID if it still runs. wrapper: a program (full path) and its arguments that
// run quorv in turn, given its path and arguments after them.
class Quorv {
 public:
  explicit Quorv(const std::vector<std::string>& args, const std::vector<std::string>& wrapper = {})
      : out_path_(temp_path("out" + std::to_string(serial_))), err_path_(temp_path("err" + std::to_string(serial_))) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const std::string& w : wrapper) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(const_cast<char*>(QUORV_PATH));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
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
  static inline int next_serial_ = 0;
  const int serial_ = next_serial_++;  // several may run at once (a host and its status)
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
  ASSERT_TRUE(q.says("reload: 1 rule unchanged, 1 started, 1 stopped\n")) << q.out();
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

  // A reload that changes nothing says so; one that changes the log says it waits for a restart.
  const std::string both = rule(kept, "localhost", echo.port()) + rule(added, "127.0.0.1", echo.port());
  write_file(conf, both);
  q.signal(SIGHUP);
  EXPECT_TRUE(q.says("reload: 1 rule unchanged, 1 started, 1 stopped\nreload: unchanged\n")) << q.out();
  write_file(conf, "log " + temp_path("never.log") + "\n" + both);
  q.signal(SIGHUP);
  EXPECT_TRUE(q.says("reload: unchanged\nreload: unchanged; log is read at start only: restart quorv to change it\n"))
      << q.out();
  EXPECT_NE(0, ::access(temp_path("never.log").c_str(), F_OK));

  q.signal(SIGTERM);
  EXPECT_EQ(0, q.wait_exit());
  EXPECT_NE(std::string::npos, q.out().find("stopped tcp 0.0.0.0:" + std::to_string(kept)));
  std::remove(conf.c_str());
}

// Whether this process can bind UDP port on 127.0.0.1 now: false while another socket holds it.
bool udp_port_free(int port) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// A TCP and a UDP rule on one port are two rules: a reload without them stops both (the
// host once stopped one and left the other running, unmanaged).
TEST(QuorvHost, ReloadStopsATcpAndAUdpRuleOnOnePort) {
  int port = 0;
  for (int i = 0; i < 20 && port == 0; ++i) {
    const int p = free_tcp_port();
    if (udp_port_free(p)) port = p;
  }
  ASSERT_NE(0, port);
  const int other = free_tcp_port();
  const std::string p = std::to_string(port);
  const std::string conf = temp_path("one-port.conf");
  write_file(conf, "tcp 127.0.0.1:" + p + " 127.0.0.1 9\nudp 127.0.0.1:" + p + " 127.0.0.1 9\n");
  Quorv q({"-c", conf});
  ASSERT_TRUE(q.says("udp 127.0.0.1:" + p + " -> 127.0.0.1:9\n")) << q.err();
  EXPECT_FALSE(udp_port_free(port));
  EXPECT_TRUE(tcp_connect(port));

  write_file(conf, rule(other, "127.0.0.1", 9));
  q.signal(SIGHUP);
  ASSERT_TRUE(q.says("reload: 1 started, 2 stopped\n")) << q.out();
  EXPECT_NE(std::string::npos, q.out().find("stopped tcp 127.0.0.1:" + p)) << q.out();
  EXPECT_NE(std::string::npos, q.out().find("stopped udp 127.0.0.1:" + p)) << q.out();
  EXPECT_TRUE(udp_port_free(port));
  EXPECT_FALSE(tcp_connect(port));
  q.signal(SIGTERM);
  EXPECT_EQ(0, q.wait_exit());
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
  int taken_port = 0;
  Fd taken = tcp_listener(1, &taken_port);
  // A FIFO in place of the rules file: opened, it would wait for a writer.
  const std::string fifo = temp_path("rules.fifo");
  std::remove(fifo.c_str());
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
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
      {{"--bogus"}, 2, "quorv: unknown option --bogus\nquorv --help for more\n"},
      {{"status", "--bogus"}, 2, "quorv status: unknown option --bogus\nquorv status --help for more\n"},
      {{"--router-check", "0", "tcp", port, "127.0.0.1", "80"}, 2,
       "quorv: --router-check needs a number of seconds (1 to 86400)\nquorv --help for more\n"},
      {{"--max-per-client", "many", "tcp", port, "127.0.0.1", "80"}, 2,
       "quorv: max-per-client \"many\" is not a number (0 to 1000000000)\n"},
      {{"tcp", port, "127.0.0.1", "80", "idle-timeout=soon"}, 2,
       "quorv: command line, rule 1: idle-timeout \"soon\" is not a number of seconds"},
      {{"--log", ::testing::TempDir() + "no/such/dir/q.log", "tcp", port, "127.0.0.1", "80"}, 1,
       "quorv: cannot open the log " + ::testing::TempDir() + "no/such/dir/q.log: No such file or directory\n"},
      {{"--metrics", "localhost:x", "tcp", port, "127.0.0.1", "80"}, 2,
       "quorv: --metrics localhost:x: not PORT or ADDRESS:PORT\n"},
      {{"--metrics", std::to_string(taken_port), "tcp", port, "127.0.0.1", "80"}, 1,
       "quorv: --metrics " + std::to_string(taken_port) + ": cannot listen: Address already in use\n"},
      {{"-c", fifo}, 2, "quorv: cannot read " + fifo + ": not a regular file\n"},
      {{"udp", port, "127.0.0.1", port}, 2,
       "quorv: command line: udp " + port + " forwards to itself: 127.0.0.1:" + port + " is its own listening address\n"},
      {{"tcp", port, "localhost:80"}, 2,
       "quorv: command line, rule 1: destination \"localhost:80\": host and port are separate fields: localhost 80\n"},
      {{}, 2, "usage: quorv [OPTION ...] PROTOCOL LISTEN DEST_HOST DEST_PORT ... or quorv -c FILE\nquorv --help for more\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Quorv q(c.args);
    EXPECT_EQ(c.status, q.wait_exit());
    EXPECT_NE(std::string::npos, q.err().find(c.message)) << q.err();
    EXPECT_LE(line_count(q.err()), 2u) << q.err();  // the error and at most a hint, no usage
    EXPECT_EQ("", q.out());
  }
  Quorv version({"--version"});
  EXPECT_EQ(0, version.wait_exit());
  EXPECT_EQ("quorv " QUORV_VERSION_TEXT " (library " QUORV_VERSION_TEXT ")\n", version.out());
  std::remove(conf.c_str());
  std::remove(fifo.c_str());
}

// The answer of `quorv status ARGS...`, or "exit N: ..." when it fails.
std::string status_of(const std::vector<std::string>& args) {
  Quorv status(args);
  const int code = status.wait_exit();
  return code == 0 ? status.out() : "exit " + std::to_string(code) + ": " + status.err();
}

// The body of GET path on 127.0.0.1:port, with the status line in front.
std::string http_get(int port, const std::string& path) {
  Fd c = tcp_connect(port);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string answer;
  if (!c || !send_all(c.get(), request.data(), request.size()) || !recv_to_eof(c.get(), &answer)) return "";
  const size_t body = answer.find("\r\n\r\n");
  return answer.substr(0, answer.find("\r\n")) + "\n" + (body == std::string::npos ? "" : answer.substr(body + 4));
}

// Answers every block it reads with three times as many bytes, so the two directions of a
// session carry different counts.
void triple(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    std::string reply(static_cast<size_t>(n) * 3, 'r');
    if (!send_all(fd, reply.data(), reply.size())) break;
  }
  ::shutdown(fd, SHUT_WR);
}

TEST(QuorvHost, StatusAndMetricsShowTheTrafficExactly) {
  TcpServer server(triple);
  UdpEcho udp_echo;
  ASSERT_TRUE(udp_echo.ok());
  const int tcp_port = free_tcp_port(), refused_port = free_tcp_port(), udp_port = free_udp_port();
  const int closed_dest = free_tcp_port(), metrics_port = free_tcp_port();
  const std::string sock = temp_path("control.sock");
  Quorv q({"--control", sock, "--metrics", std::to_string(metrics_port), "tcp", std::to_string(tcp_port), "127.0.0.1",
           std::to_string(server.port()), "tcp", std::to_string(refused_port), "127.0.0.1", std::to_string(closed_dest),
           "udp", std::to_string(udp_port), "127.0.0.1", std::to_string(udp_echo.port())});
  ASSERT_TRUE(q.says("udp 0.0.0.0:" + std::to_string(udp_port))) << q.err();

  // Only the owner may connect.
  struct stat st {};
  ASSERT_EQ(0, ::lstat(sock.c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 07777);

  // TCP: one session that ended (64 KiB up, three times that down) and one that stays
  // (1000 up); a connect to a closed destination port.
  {
    Fd ended = tcp_connect(tcp_port);
    ASSERT_TRUE(ended);
    const std::string up = random_bytes(65536, 1);
    std::string down(3 * up.size(), '\0');
    ASSERT_TRUE(send_all(ended.get(), up.data(), up.size()));
    ASSERT_TRUE(recv_exact(ended.get(), down.data(), down.size()));
  }
  Fd live = tcp_connect(tcp_port);
  ASSERT_TRUE(live);
  std::string down(3000, '\0');
  ASSERT_TRUE(send_all(live.get(), std::string(1000, 'u').data(), 1000));
  ASSERT_TRUE(recv_exact(live.get(), down.data(), down.size()));
  Fd refused = tcp_connect(refused_port);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(wait_closed(refused.get(), 60s));
  // UDP: two clients, four datagrams each way (10 + 20 + 30 bytes and 5 bytes).
  UdpPeer a, b;
  Datagram d;
  for (int size : {10, 20, 30}) {
    ASSERT_TRUE(a.send_to(udp_port, std::string(static_cast<size_t>(size), 'a')));
    ASSERT_TRUE(a.receive(&d, 10s));
  }
  ASSERT_TRUE(b.send_to(udp_port, "bbbbb"));
  ASSERT_TRUE(b.receive(&d, 10s));

  // A client that connects and never asks holds nothing up.
  Fd idle(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(0, ::connect(idle.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr));

  const std::string tcp = std::to_string(tcp_port), dest = "127.0.0.1:" + std::to_string(server.port());
  const std::string refused_dest = "127.0.0.1:" + std::to_string(closed_dest);
  const std::string udp = std::to_string(udp_port), udp_dest = "127.0.0.1:" + std::to_string(udp_echo.port());
  const std::string expected =
      "tcp 0.0.0.0:" + tcp + " -> " + dest +
      ": active 1 sessions 2 bytes_to_dest 66536 bytes_to_client 199608 denied 0 limited 0 connect_failures 0\n"
      "tcp 0.0.0.0:" + std::to_string(refused_port) + " -> " + refused_dest +
      ": active 0 sessions 1 bytes_to_dest 0 bytes_to_client 0 denied 0 limited 0 connect_failures 1\n"
      "udp 0.0.0.0:" + udp + " -> " + udp_dest +
      ": active 2 sessions 2 bytes_to_dest 65 bytes_to_client 65 datagrams_to_dest 4 datagrams_to_client 4 "
      "denied 0 limited 0\n";
  // The ended session leaves the active count once its loop has let it go.
  std::string text;
  EXPECT_TRUE(eventually([&] { return (text = status_of({"status", "--control", sock})) == expected; }, 30s)) << text;

  EXPECT_EQ(
      "{\"rules\":[{\"protocol\":\"tcp\",\"listen\":\"0.0.0.0:" + tcp + "\",\"destination\":\"" + dest +
          "\",\"active\":1,\"sessions\":2,\"bytes_to_dest\":66536,\"bytes_to_client\":199608,\"denied\":0,"
          "\"limited\":0,\"connect_failures\":0},"
          "{\"protocol\":\"tcp\",\"listen\":\"0.0.0.0:" + std::to_string(refused_port) + "\",\"destination\":\"" +
          refused_dest + "\",\"active\":0,\"sessions\":1,\"bytes_to_dest\":0,\"bytes_to_client\":0,\"denied\":0,"
          "\"limited\":0,\"connect_failures\":1},"
          "{\"protocol\":\"udp\",\"listen\":\"0.0.0.0:" + udp + "\",\"destination\":\"" + udp_dest +
          "\",\"active\":2,\"sessions\":2,\"bytes_to_dest\":65,\"bytes_to_client\":65,\"datagrams_to_dest\":4,"
          "\"datagrams_to_client\":4,\"denied\":0,\"limited\":0}]}\n",
      status_of({"status", "--json", "--control", sock}));

  // The live sessions: the TCP client that stays, both UDP clients.
  const std::string sessions = status_of({"status", "--sessions", "--control", sock});
  EXPECT_NE(std::string::npos, sessions.find(" bytes_to_dest 1000 bytes_to_client 3000\n")) << sessions;
  EXPECT_NE(std::string::npos, sessions.find("\n  127.0.0.1:" + std::to_string(a.port()) + " age ")) << sessions;
  EXPECT_NE(std::string::npos,
            sessions.find(" bytes_to_dest 60 bytes_to_client 60 datagrams_to_dest 3 datagrams_to_client 3\n"))
      << sessions;
  EXPECT_NE(std::string::npos,
            sessions.find("\n  127.0.0.1:" + std::to_string(b.port()) +
                          " age ")) << sessions;

  // The same counters on the metrics page.
  const std::string page = http_get(metrics_port, "/metrics");
  EXPECT_EQ(0u, page.find("HTTP/1.1 200 OK\n")) << page;
  const std::string tcp_labels = "{protocol=\"tcp\",listen=\"0.0.0.0:" + tcp + "\",destination=\"" + dest + "\"} ";
  const std::string udp_labels = "{protocol=\"udp\",listen=\"0.0.0.0:" + udp + "\",destination=\"" + udp_dest + "\"} ";
  for (const std::string& line :
       {"quorv_active_sessions" + tcp_labels + "1", "quorv_sessions_total" + tcp_labels + "2",
        "quorv_bytes_to_dest_total" + tcp_labels + "66536", "quorv_bytes_to_client_total" + tcp_labels + "199608",
        "quorv_connect_failures_total{protocol=\"tcp\",listen=\"0.0.0.0:" + std::to_string(refused_port) +
            "\",destination=\"" + refused_dest + "\"} 1",
        "quorv_active_sessions" + udp_labels + "2", "quorv_datagrams_to_dest_total" + udp_labels + "4",
        "quorv_datagrams_to_client_total" + udp_labels + "4", "quorv_bytes_to_client_total" + udp_labels + "65",
        "quorv_denied_total" + udp_labels + "0", "quorv_limited_total" + tcp_labels + "0",
        std::string("# TYPE quorv_sessions_total counter")}) {
    EXPECT_NE(std::string::npos, page.find("\n" + line + "\n")) << line << "\n" << page;
  }
  EXPECT_EQ(0u, http_get(metrics_port, "/other").find("HTTP/1.1 404 Not Found\n"));

  q.signal(SIGTERM);
  EXPECT_EQ(0, q.wait_exit());
  EXPECT_NE(0, ::lstat(sock.c_str(), &st)) << "the control socket outlived its host";
  EXPECT_EQ(0u, status_of({"status", "--control", sock}).find("exit 1: quorv status: no quorv answers at " + sock));
}

Fd unix_connect(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  return fd;
}

// Others holding idle connections to the control socket and the metrics port do not keep the
// owner's `quorv status` or a scrape out, and a silent client is cut soon.
TEST(QuorvHost, IdleClientsCannotKeepTheOwnerOut) {
  const std::string sock = temp_path("crowded.sock");
  const int metrics_port = free_tcp_port(), port = free_tcp_port();
  TcpServer echo(TcpServer::echo);
  Quorv q({"--control", sock, "--metrics", std::to_string(metrics_port), "tcp", std::to_string(port), "127.0.0.1",
           std::to_string(echo.port())});
  ASSERT_TRUE(q.says("tcp 0.0.0.0:" + std::to_string(port))) << q.err();
  const std::string expected_status = "tcp 0.0.0.0:" + std::to_string(port) + " -> 127.0.0.1:" +
                                      std::to_string(echo.port()) +
                                      ": active 0 sessions 0 bytes_to_dest 0 bytes_to_client 0 denied 0 limited 0 "
                                      "connect_failures 0\n";

  // 100 idle connections to each, held while the owner asks.
  std::vector<Fd> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(unix_connect(sock));
    ASSERT_TRUE(idle.back()) << i;
    idle.push_back(tcp_connect(metrics_port));
    ASSERT_TRUE(idle.back()) << i;
  }
  EXPECT_EQ(expected_status, status_of({"status", "--control", sock}));
  EXPECT_EQ(0u, http_get(metrics_port, "/metrics").find("HTTP/1.1 200 OK\n"));
  // Every idle one is cut: none of them holds a place for long.
  for (Fd& fd : idle) EXPECT_TRUE(wait_closed(fd.get(), 30s));
  idle.clear();

  // As another user: the control socket is not theirs to open, and their crowd on the
  // metrics port keeps neither the owner's status nor a scrape out.
  if (::geteuid() != 0) {
    std::printf("[  SKIPPED ] the part as another user: needs root to drop to nobody\n");
  } else {
    int ready[2];
    ASSERT_EQ(0, ::pipe2(ready, O_CLOEXEC));
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      // Only system calls from here: the child of a threaded process.
      char verdict = 'x';
      if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
        sockaddr_un u{};
        u.sun_family = AF_UNIX;
        std::snprintf(u.sun_path, sizeof u.sun_path, "%s", sock.c_str());
        int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const bool refused = ::connect(c, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0 && errno == EACCES;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(metrics_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int held = 0;
        for (int i = 0; i < 100; ++i) {
          int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ++held;
        }
        verdict = refused && held == 100 ? 'y' : 'n';
      }
      (void)!::write(ready[1], &verdict, 1);
      ::pause();  // holds its connections until the test ends it
      ::_exit(0);
    }
    ::close(ready[1]);
    char verdict = 0;
    EXPECT_EQ(1, ::read(ready[0], &verdict, 1));
    ::close(ready[0]);
    EXPECT_EQ('y', verdict) << "as nobody: the control socket opened, or the metrics port refused";
    EXPECT_EQ(expected_status, status_of({"status", "--control", sock}));
    EXPECT_EQ(0u, http_get(metrics_port, "/metrics").find("HTTP/1.1 200 OK\n"));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
  }
  q.signal(SIGTERM);
  EXPECT_EQ(0, q.wait_exit());
}

TEST(QuorvHost, TellsTheServiceManagerOnceEveryRuleListens) {
  const std::string path = temp_path("notify.sock");
  Fd manager(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(0, ::bind(manager.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  auto next_note = [&] {
    pollfd p{manager.get(), POLLIN, 0};
    char buf[256] = {};
    if (::poll(&p, 1, 60000) <= 0 || ::recv(manager.get(), buf, sizeof buf - 1, 0) < 0) return std::string("none");
    return std::string(buf);
  };
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  TcpServer echo(TcpServer::echo);
  const int first = free_tcp_port(), second = free_tcp_port();
  Quorv q({"--control", "none", "tcp", std::to_string(first), "127.0.0.1", std::to_string(echo.port()), "tcp",
           std::to_string(second), "127.0.0.1", std::to_string(echo.port())});
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ("READY=1", next_note()) << q.err();
  // Ready means every rule takes clients now.
  for (int port : {first, second}) {
    Fd c = tcp_connect(port);
    ASSERT_TRUE(c) << port;
    EXPECT_TRUE(echoes(c.get(), 9));
  }
  q.signal(SIGHUP);
  EXPECT_EQ("RELOADING=1", next_note());
  EXPECT_EQ("READY=1", next_note());
  q.signal(SIGTERM);
  EXPECT_EQ("STOPPING=1", next_note());
  EXPECT_EQ(0, q.wait_exit());
  std::remove(path.c_str());
}

// The files quorv creates are its owner's, and a datagram cannot write lines of its own into
// the trace or control bytes into the trace and the dump.
TEST(QuorvHost, TraceDumpAndLogAreTheOwnersAndHoldNoRawPeerBytes) {
  const std::string trace = temp_path("trace.txt"), dump = temp_path("dump.txt"), log = temp_path("conn.log");
  for (const std::string& f : {trace, dump, log}) std::remove(f.c_str());
  UdpEcho echo;
  ASSERT_TRUE(echo.ok());
  const int port = free_udp_port();
  ::setenv("QUORV_TRACE", trace.c_str(), 1);
  ::setenv("QUORV_DUMP", dump.c_str(), 1);
  const mode_t old_mask = ::umask(022);
  Quorv q({"--log", log, "udp", std::to_string(port), "127.0.0.1", std::to_string(echo.port())});
  ::unsetenv("QUORV_TRACE");
  ::unsetenv("QUORV_DUMP");
  ASSERT_TRUE(q.says("udp 0.0.0.0:" + std::to_string(port))) << q.err();
  ::umask(old_mask);

  const std::string forged = "<12/31/2026 23:59:59>:port forwarding[x] has been successfully started.";
  const std::string payload = "hi\n" + forged + "\n\x1b]0;owned\x07\x1b[2J\x0b\x0c" + std::string(1, '\0') + "end";
  UdpPeer client;
  Datagram d;
  ASSERT_TRUE(client.send_to(port, payload));
  ASSERT_TRUE(client.receive(&d, 10s));
  q.signal(SIGTERM);
  EXPECT_EQ(0, q.wait_exit());

  for (const std::string& f : {trace, dump, log}) {
    SCOPED_TRACE(f);
    struct stat st {};
    ASSERT_EQ(0, ::stat(f.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
  }
  const std::string traced = read_file(trace);
  EXPECT_NE(std::string::npos, traced.find("buff is hi\\x0a<12/31/2026 23:59:59>:port forwarding[x] has been "
                                           "successfully started.\\x0a\\x1b]0;owned\\x07\\x1b[2J\\x0b\\x0c\n"))
      << traced;
  EXPECT_EQ(std::string::npos, traced.find("\n" + forged)) << traced;
  const std::string dumped = read_file(dump);
  EXPECT_NE(std::string::npos, dumped.find("\t\t\thi.<12/31/20\n")) << dumped;
  for (const std::string& text : {traced, dumped}) {
    for (char c : text) EXPECT_TRUE((c >= 0x20 && c <= 0x7e) || c == '\t' || c == '\n') << int(c);
  }
  for (const std::string& f : {trace, dump, log}) std::remove(f.c_str());
}

// A user without a runtime directory is told at start that quorv status will not reach the
// host; --control none asks for no socket and hears nothing of it.
TEST(QuorvHost, WarnsAtStartWhenThereWillBeNoControlSocket) {
  std::vector<std::string> as_user;
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "as root, and no setpriv to run quorv as nobody";
    as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = runtime ? runtime : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  TcpServer echo(TcpServer::echo);
  for (const bool none : {false, true}) {
    SCOPED_TRACE(none ? "--control none" : "no --control");
    const int port = free_tcp_port();
    std::vector<std::string> args{"tcp", std::to_string(port), "127.0.0.1", std::to_string(echo.port())};
    if (none) args.insert(args.begin(), {"--control", "none"});
    Quorv q(args, as_user);
    ASSERT_TRUE(q.says("tcp 0.0.0.0:" + std::to_string(port))) << q.err();
    q.signal(SIGTERM);
    EXPECT_EQ(0, q.wait_exit());
    EXPECT_EQ(none ? ""
                   : "quorv: warning: no control socket: no runtime directory ($XDG_RUNTIME_DIR); quorv status will "
                     "not reach this host (give --control PATH, or --control none)\n",
              q.err());
  }
  if (runtime) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

// A flood of new UDP source addresses past the default udp-max-sessions pushes out its own
// sessions: a client that comes after it gets in, rather than waiting for the flood's sessions
// to expire. quorv runs with 256 descriptors (room for 192 UDP sessions, a default cap of 96),
// so the flood is a few hundred clients.
TEST(QuorvHost, NewUdpClientsGetInAfterAFlood) {
  UdpEcho echo;
  ASSERT_TRUE(echo.ok());
  const int port = free_udp_port();
  const std::string sock = temp_path("flood.sock");
  Quorv q({"--control", sock, "udp", std::to_string(port), "127.0.0.1", std::to_string(echo.port())},
          {"/bin/sh", "-c", "ulimit -n 256 && exec \"$0\" \"$@\""});
  ASSERT_TRUE(q.says("udp 0.0.0.0:" + std::to_string(port))) << q.err();
  auto active = [&] {
    const std::string text = status_of({"status", "--control", sock});
    const size_t at = text.find(": active ");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 9);
  };
  {
    std::vector<UdpPeer> flood(400);
    Datagram d;
    for (size_t i = 0; i < flood.size(); ++i) {
      ASSERT_TRUE(flood[i].send_to(port, "flood"));
      // Paced, so that the rule's receive queue never overflows and every datagram counts.
      if (i % 25 == 24) flood[i].receive(&d, 2s);
    }
  }
  // The sessions past the cap end on their loop's next turn.
  int n = -1;
  EXPECT_TRUE(eventually([&] { return (n = active()) >= 0 && n <= 96; }, 30s)) << "active sessions: " << n;
  UdpPeer late;
  Datagram d;
  ASSERT_TRUE(late.send_to(port, "late"));
  EXPECT_TRUE(late.receive(&d, 10s)) << "a new client was kept out after the flood";
  q.signal(SIGTERM);
  EXPECT_EQ(0, q.wait_exit());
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
  Fd v6 = tcp_connect_to("::1", port);
  ASSERT_TRUE(v6);
  EXPECT_TRUE(echoes(v6.get(), 8));
  Fd v4 = tcp_connect_to("127.0.0.1", port);  // dual-stack, but not on the allow list
  ASSERT_TRUE(v4);
  EXPECT_TRUE(wait_closed(v4.get(), 10s));
  EXPECT_EQ(1, echo.accepted());

  write_file(conf, "tcp 127.0.0.1:" + p + " 127.0.0.1 " + std::to_string(echo.port()) + "\n");
  q.signal(SIGHUP);
  ASSERT_TRUE(q.says("stopped tcp [::]:" + p + to + "\n")) << q.err();
  ASSERT_TRUE(q.says("tcp 127.0.0.1:" + p + to + "\n")) << q.err();
  Fd moved = tcp_connect_to("127.0.0.1", port);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(echoes(moved.get(), 9));
  EXPECT_FALSE(tcp_connect_to("::1", port));
  q.signal(SIGTERM);
  EXPECT_EQ(0, q.wait_exit());
  std::remove(conf.c_str());
}

}  // namespace
}  // namespace quorv::test
