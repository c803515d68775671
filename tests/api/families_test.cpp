// Rules across address families, with real peers on the loopback addresses of both: IPv4 to
// IPv6 and back, a listen address per rule, the allow/deny list, a destination whose first
// address refuses, and what the trace and the dump show of an IPv6 client.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <quorv.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/start.h"
#include "engine/stop.h"
#include "support/net.h"
#include "support/process.h"
#include "util/durations.h"
#include "util/trace.h"

using namespace std::chrono_literals;
using quorv::test::Fd;
using quorv::test::tcp_connect_to;

namespace {

std::mutex g_lines_lock;
std::vector<std::string> g_lines;
void collect(const char* line) {
  std::lock_guard<std::mutex> g(g_lines_lock);
  g_lines.push_back(line);
}
bool traced(const std::string& part) {
  std::lock_guard<std::mutex> g(g_lines_lock);
  for (const std::string& l : g_lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// A socket of the address's family bound to it (port 0: the kernel picks), with the port.
Fd bound(const char* address, int type, int port, int* bound_port) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = type;
  addrinfo* at = nullptr;
  if (getaddrinfo(address, std::to_string(port).c_str(), &hints, &at) != 0) return Fd();
  Fd s(::socket(at->ai_family, type | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(s.get(), at->ai_addr, at->ai_addrlen) != 0) s.reset();
  freeaddrinfo(at);
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (s && bound_port) {
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    *bound_port = ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                               : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  }
  return s;
}

// A server of one protocol at one address: echoes what it gets (TCP: each connection in
// turn, to its end) and counts the connections or datagrams that reached it.
class Echo {
 public:
  Echo(const char* address, bool tcp) : tcp_(tcp) {
    sock_ = bound(address, tcp ? SOCK_STREAM : SOCK_DGRAM, 0, &port_);
    if (tcp) ::listen(sock_.get(), 16);
    thread_ = std::thread([this] { run(); });
  }
  ~Echo() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  int arrivals() const { return arrivals_.load(); }

 private:
  void run() {
    char buf[65536];
    while (!stop_) {
      pollfd p{sock_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (!tcp_) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(sock_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        ++arrivals_;
        ::sendto(sock_.get(), buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        continue;
      }
      Fd c(::accept(sock_.get(), nullptr, nullptr));
      if (!c) continue;
      ++arrivals_;
      while (!stop_) {
        pollfd q{c.get(), POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
        if (n <= 0 || !quorv::test::send_all(c.get(), buf, static_cast<size_t>(n))) break;
      }
    }
  }

  const bool tcp_;
  Fd sock_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> arrivals_{0};
  std::thread thread_;
};

// One datagram to address:port and its answer, tried a few times (the rule may not be bound
// yet, and the first tries may go nowhere). The client socket is the caller's.
bool udp_round_trip(const Fd& client, const char* address, int port, const std::string& text, int tries = 50) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* at = nullptr;
  if (getaddrinfo(address, std::to_string(port).c_str(), &hints, &at) != 0) return false;
  bool ok = false;
  for (int i = 0; i < tries && !ok; ++i) {
    ::sendto(client.get(), text.data(), text.size(), 0, at->ai_addr, at->ai_addrlen);
    pollfd p{client.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    std::vector<char> buf(65536);
    ssize_t n = ::recv(client.get(), buf.data(), buf.size(), 0);
    ok = n == static_cast<ssize_t>(text.size()) && std::string(buf.data(), static_cast<size_t>(n)) == text;
  }
  freeaddrinfo(at);
  return ok;
}

Fd udp_client(const char* address) { return bound(address, SOCK_DGRAM, 0, nullptr); }

bool tcp_round_trip(const char* address, int port, const std::string& text) {
  Fd c;
  if (!quorv::test::eventually([&] { return static_cast<bool>(c = tcp_connect_to(address, port)); }, 5s)) return false;
  std::string back(text.size(), '\0');
  return quorv::test::send_all(c.get(), text.data(), text.size()) &&
         quorv::test::recv_exact(c.get(), back.data(), back.size(), 10s) && back == text;
}

class Families : public ::testing::Test {
 protected:
  void SetUp() override {
    quorv::Durations d;
    d.idle_turn_ms = 50;
    d.teardown_wait_ms = 0;
    quorv::set_durations_for_testing(d);
    quorv::set_trace_sink_for_testing(collect);
    base_threads_ = quorv::test::settled_thread_count();
    ASSERT_EQ(0, quorv_init("test"));
  }
  void TearDown() override {
    // Every rule stopped and its threads gone before the next case or the process's end.
    for (int port : ports_) quorv::post_stop_request(port);
    EXPECT_TRUE(quorv::test::eventually([this] { return quorv::test::thread_count() <= base_threads_; }, 20s));
    quorv::set_trace_sink_for_testing(nullptr);
    // Taken after the rules' last lines: the lines' end at exit comes after their writes.
    std::lock_guard<std::mutex> g(g_lines_lock);
    g_lines.clear();
  }
  // Starts a rule on a port that was free; 0 when it could not start.
  int start(const char* protocol, const char* dest, int dest_port, quorv::RuleOptions options = {}) {
    int port = std::string(protocol) == "tcp" ? quorv::test::free_tcp_port() : quorv::test::free_udp_port();
    if (quorv::start_rule(protocol, port, dest, dest_port, options) != 0) return 0;
    ports_.push_back(port);
    return port;
  }
  std::vector<int> ports_;
  int base_threads_ = 0;
};

quorv::RuleOptions listening_at(const char* address) {
  quorv::RuleOptions o;
  o.listen_address = address;
  return o;
}

struct Road {
  const char* name;
  const char* listen;  // the rule's listen address ("" all IPv4)
  const char* client;  // where the client comes from and connects to
  const char* dest;    // the destination server's address
};
const Road kRoads[] = {
    {"IPv4 to IPv6", "", "127.0.0.1", "::1"},
    {"IPv6 to IPv4", "::1", "::1", "127.0.0.1"},
    {"IPv6 to IPv6", "::1", "::1", "::1"},
    {"IPv4 client of a dual-stack rule", "::", "127.0.0.1", "::1"},
};

TEST_F(Families, TcpRelaysEveryWayBetweenTheFamilies) {
  for (const Road& r : kRoads) {
    SCOPED_TRACE(r.name);
    Echo server(r.dest, true);
    int port = start("tcp", r.dest, server.port(), listening_at(r.listen));
    ASSERT_NE(0, port);
    EXPECT_TRUE(tcp_round_trip(r.client, port, quorv::test::random_bytes(100000, 7)));
  }
}

TEST_F(Families, UdpRelaysEveryWayBetweenTheFamilies) {
  for (const Road& r : kRoads) {
    SCOPED_TRACE(r.name);
    Echo server(r.dest, false);
    int port = start("udp", r.dest, server.port(), listening_at(r.listen));
    ASSERT_NE(0, port);
    Fd client = udp_client(r.client);
    EXPECT_TRUE(udp_round_trip(client, r.client, port, "first"));
    EXPECT_TRUE(udp_round_trip(client, r.client, port, std::string(60000, 'x'), 1));  // the same session, whole
  }
}

TEST_F(Families, IPv6OnlyRuleTurnsIPv4ClientsAway) {
  Echo server("127.0.0.1", true);
  quorv::RuleOptions o = listening_at("::");
  o.v6only = true;
  int port = start("tcp", "127.0.0.1", server.port(), o);
  ASSERT_NE(0, port);
  EXPECT_TRUE(tcp_round_trip("::1", port, "over IPv6"));
  EXPECT_FALSE(tcp_connect_to("127.0.0.1", port));
}

// A rule for the machine itself is not on its other addresses (127.0.0.2 is another local
// address of the loopback device).
TEST_F(Families, ListenAddressIsTheOnlyAddress) {
  Echo server("127.0.0.1", true);
  int port = start("tcp", "127.0.0.1", server.port(), listening_at("127.0.0.1"));
  ASSERT_NE(0, port);
  EXPECT_TRUE(tcp_round_trip("127.0.0.1", port, "here"));
  EXPECT_FALSE(tcp_connect_to("127.0.0.2", port));
  EXPECT_FALSE(tcp_connect_to("::1", port));
}

// The list of a rule: IPv6 loopback allowed, everything else denied. The IPv4 client is turned
// away before the destination hears of it, counted, and traced; the IPv6 one is served.
TEST_F(Families, DeniedClientsNeverReachTheDestination) {
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    Echo server("127.0.0.1", tcp);
    quorv::RuleOptions o = listening_at("::");
    quorv::AccessEntry allow{true, {}}, deny{false, {}};
    ASSERT_TRUE(quorv::parse_block("::1", allow.block));
    ASSERT_TRUE(quorv::parse_block("all", deny.block));
    o.access = {allow, deny};
    o.counters = std::make_shared<quorv::RuleCounters>();
    int port = start(tcp ? "tcp" : "udp", "127.0.0.1", server.port(), o);
    ASSERT_NE(0, port);

    if (tcp) {
      EXPECT_TRUE(tcp_round_trip("::1", port, "allowed"));
      Fd denied;
      ASSERT_TRUE(quorv::test::eventually([&] { return static_cast<bool>(denied = tcp_connect_to("127.0.0.1", port)); }, 5s));
      EXPECT_TRUE(quorv::test::wait_closed(denied.get(), 5s));  // closed at once, nothing sent
    } else {
      Fd allowed = udp_client("::1");
      EXPECT_TRUE(udp_round_trip(allowed, "::1", port, "allowed"));
      Fd denied = udp_client("127.0.0.1");
      EXPECT_FALSE(udp_round_trip(denied, "127.0.0.1", port, "denied", 3));
    }
    EXPECT_TRUE(quorv::test::eventually([&] { return o.counters->denied.load() >= 1; }, 5s));
    EXPECT_EQ(1, server.arrivals());  // only the allowed client's connection / datagram
    EXPECT_EQ(1u, o.counters->sessions.load());
    EXPECT_TRUE(traced("connection from [127.0.0.1:"));
  }
}

// A destination whose first address refuses: the session connects to the next one.
TEST_F(Families, ConnectMovesOnToTheNextAddress) {
  Echo server("127.0.0.1", true);  // nothing listens on ::1 at that port
  quorv::RuleOptions o;
  o.dest_addresses = {"::1", "127.0.0.1"};
  o.counters = std::make_shared<quorv::RuleCounters>();
  int port = start("tcp", "::1", server.port(), o);
  ASSERT_NE(0, port);
  EXPECT_TRUE(tcp_round_trip("127.0.0.1", port, "second address"));
  EXPECT_EQ(1, server.arrivals());
}

// The trace and the dump of a session whose client is IPv6 and destination IPv4.
TEST_F(Families, TraceAndDumpShowIPv6Sides) {
  char path[] = "/tmp/quorv-families-dump-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::setenv("QUORV_DUMP", path, 1);
  Echo server("127.0.0.1", true);
  int port = start("tcp", "127.0.0.1", server.port(), listening_at("::1"));
  ::unsetenv("QUORV_DUMP");
  ASSERT_NE(0, port);
  EXPECT_TRUE(tcp_round_trip("::1", port, "hello"));
  const std::string dest = "to [127.0.0.1:" + std::to_string(server.port()) + "] has started";
  EXPECT_TRUE(quorv::test::eventually([&] { return traced("session of from [[::1]:") && traced(dest); }, 5s));
  std::string dump;
  EXPECT_TRUE(quorv::test::eventually(
      [&] {
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        dump = all.str();
        return dump.find(">:[127.0.0.1]=====================>[::1]\n") != std::string::npos;
      },
      5s))
      << dump;
  EXPECT_NE(std::string::npos, dump.find(">:[::1]=====================>[127.0.0.1]\n")) << dump;
  EXPECT_NE(std::string::npos, dump.find("68 65 6c 6c 6f ")) << dump;
  ::unlink(path);
}

}  // namespace
