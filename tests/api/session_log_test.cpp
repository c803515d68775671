// The connection log and the operator's limits with real peers on loopback: how each session
// ended is its line, bytes exact; what a limit turns away is logged and counted.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <quorv.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/start.h"
#include "engine/connection_log.h"
#include "engine/counters.h"
#include "engine/rule_options.h"
#include "support/log_line.h"
#include "support/net.h"
#include "support/process.h"
#include "udp/udp_peer.h"
#include "util/durations.h"

namespace quorv::test {
namespace {

using namespace std::chrono_literals;

class MemoryOutput final : public LogOutput {
 public:
  void write(const char* line, size_t n) override {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.emplace_back(line, n);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

using Line = LogLine;

bool parse(const std::string& text, Line* l) { return parse_log_line(text, l); }

// A rule started with a log of its own and the given options; stopped (and gone) at the end.
class LoggedRule {
 public:
  LoggedRule(const char* protocol, int dest_port, RuleOptions options = {})
      : tcp_(std::string(protocol) == "tcp"), port_(tcp_ ? free_tcp_port() : free_udp_port()), dest_port_(dest_port) {
    out_ = new MemoryOutput;
    log_ = std::make_shared<ConnectionLog>(std::unique_ptr<LogOutput>(out_), LogFormat::kText);
    counters_ = std::make_shared<RuleCounters>();
    options.log = log_;
    options.counters = counters_;
    started_ = quorv::start_rule(protocol, port_, "127.0.0.1", dest_port, options) == 0 &&
               eventually([&] { return tcp_ ? tcp_port_listening_here(port_) : udp_port_held_here(port_); }, 10s);
  }
  ~LoggedRule() { stop(); }
  LoggedRule(const LoggedRule&) = delete;
  LoggedRule& operator=(const LoggedRule&) = delete;

  // Stops the rule and waits until it is gone, with every line of its sessions written.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    quorv_stop(port_);
    EXPECT_TRUE(eventually([&] { return log_.use_count() == 1; }, 30s)) << "the rule did not end";
    log_->drain(10s);
  }
  bool started() const { return started_; }
  int port() const { return port_; }
  const RuleCounters& counters() const { return *counters_; }
  std::vector<std::string> lines() const { return out_->lines(); }
  // The first line whose client port is client_port, within a time limit.
  bool line_of(int client_port, Line* l, std::chrono::milliseconds limit = 20s) const {
    return eventually(
        [&] {
          for (const std::string& text : out_->lines()) {
            Line parsed;
            EXPECT_TRUE(parse(text, &parsed)) << text;
            if (parsed.client_port == client_port) {
              *l = parsed;
              return true;
            }
          }
          return false;
        },
        limit);
  }
  // Checks the fixed fields of a line of this rule.
  void expect_rule_fields(const Line& l) const {
    EXPECT_EQ(tcp_ ? "tcp" : "udp", l.protocol);
    EXPECT_EQ("127.0.0.1", l.client);
    EXPECT_EQ("0.0.0.0", l.listen);  // a rule without a listen address takes every IPv4 address
    EXPECT_EQ(port_, l.listen_port);
    EXPECT_EQ("127.0.0.1", l.dest);
    EXPECT_EQ(dest_port_, l.dest_port);
  }

 private:
  bool tcp_;
  int port_;
  int dest_port_;
  MemoryOutput* out_;
  std::shared_ptr<ConnectionLog> log_;
  std::shared_ptr<RuleCounters> counters_;
  bool started_ = false;
  bool stopped_ = false;
};

int local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A TCP connection to 127.0.0.1:port from the loopback address source (all of 127/8 is local).
Fd connect_from(const char* source, int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to = loopback(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return Fd();
  }
  return fd;
}

bool round_trip(int fd, const std::string& text) {
  std::string got(text.size(), '\0');
  return send_all(fd, text.data(), text.size()) && recv_exact(fd, got.data(), got.size(), 10s) && got == text;
}

class SessionLog : public ::testing::Test {
 protected:
  void SetUp() override {
    Durations d;
    d.idle_turn_ms = 50;  // ticks of 50 ms: time limits of a fraction of a second are met closely
    d.stop_wait_ms = 10;
    d.teardown_wait_ms = 0;
    set_durations_for_testing(d);
    ASSERT_EQ(0, quorv_init("test"));
  }
};

TEST_F(SessionLog, HowEachTcpSessionEndedIsItsLine) {
  TcpServer echo(TcpServer::echo);
  TcpServer banner([](int fd) {
    send_all(fd, "banner!", 7);
    shutdown_both(fd);
  });
  SilentTcpDestination silent = silent_tcp_destination();
  const int closed_port = free_tcp_port();  // nothing listens there
  RuleOptions connect_timeout;
  connect_timeout.connect_timeout_ms = 300;
  RuleOptions idle_timeout;
  idle_timeout.idle_timeout_ms = 300;
  RuleOptions deny_all;
  AccessEntry everyone;
  everyone.allow = false;
  ASSERT_TRUE(parse_block("all", everyone.block));
  deny_all.access.push_back(everyone);

  struct Case {
    const char* name;
    int dest_port;
    RuleOptions options;
    // Drives one client through the rule; its local port.
    std::function<int(LoggedRule&)> client;
    const char* end;
    uint64_t to_dest, to_client;
    double least_duration;
  };
  const Case cases[] = {
      {"the client closes", echo.port(), {},
       [](LoggedRule& r) {
         Fd c = tcp_connect(r.port());
         EXPECT_TRUE(round_trip(c.get(), "hello"));
         return local_port(c.get());
       },
       "client-closed", 5, 5, 0},
      {"the destination closes", banner.port(), {},
       [](LoggedRule& r) {
         Fd c = tcp_connect(r.port());
         std::string got;
         EXPECT_TRUE(recv_to_eof(c.get(), &got, 10s));
         EXPECT_EQ("banner!", got);
         return local_port(c.get());
       },
       "destination-closed", 0, 7, 0},
      {"the destination refuses", closed_port, {},
       [](LoggedRule& r) {
         Fd c = tcp_connect(r.port());
         EXPECT_TRUE(wait_closed(c.get(), 10s));
         return local_port(c.get());
       },
       "connect-failed", 0, 0, 0},
      {"the destination never answers", silent.port, connect_timeout,
       [](LoggedRule& r) {
         Fd c = tcp_connect(r.port());
         EXPECT_TRUE(wait_closed(c.get(), 10s));
         return local_port(c.get());
       },
       "connect-timeout", 0, 0, 0.3},
      {"the session falls silent", echo.port(), idle_timeout,
       [](LoggedRule& r) {
         Fd c = tcp_connect(r.port());
         EXPECT_TRUE(round_trip(c.get(), "x"));
         EXPECT_TRUE(wait_closed(c.get(), 10s));
         return local_port(c.get());
       },
       "idle-timeout", 1, 1, 0.3},
      {"the client resets", echo.port(), {},
       [](LoggedRule& r) {
         Fd c = tcp_connect(r.port());
         EXPECT_TRUE(round_trip(c.get(), "abc"));
         const int port = local_port(c.get());
         reset_connection(c);
         return port;
       },
       "reset", 3, 3, 0},
      {"the client is denied", echo.port(), deny_all,
       [&echo](LoggedRule& r) {
         const int accepted = echo.accepted();
         Fd c = tcp_connect(r.port());
         EXPECT_TRUE(wait_closed(c.get(), 10s));
         EXPECT_EQ(accepted, echo.accepted()) << "the destination saw the denied client";
         return local_port(c.get());
       },
       "denied", 0, 0, 0},
      {"the rule stops", echo.port(), {},
       [](LoggedRule& r) {
         Fd c = tcp_connect(r.port());
         EXPECT_TRUE(round_trip(c.get(), "four"));
         r.stop();
         EXPECT_TRUE(wait_closed(c.get(), 10s));
         return local_port(c.get());
       },
       "stopped", 4, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedRule rule("tcp", c.dest_port, c.options);
    ASSERT_TRUE(rule.started());
    const int client_port = c.client(rule);
    Line l;
    ASSERT_TRUE(rule.line_of(client_port, &l)) << ::testing::PrintToString(rule.lines());
    rule.expect_rule_fields(l);
    EXPECT_EQ(c.end, l.end);
    EXPECT_EQ(c.to_dest, l.to_dest);
    EXPECT_EQ(c.to_client, l.to_client);
    EXPECT_EQ(0u, l.datagrams_to_dest + l.datagrams_to_client);
    EXPECT_GE(l.duration, c.least_duration);
    rule.stop();
    EXPECT_EQ(1u, rule.lines().size()) << "one line per session";
    const bool failed_connect = std::string(c.end).rfind("connect-", 0) == 0;
    EXPECT_EQ(failed_connect ? 1u : 0u, rule.counters().connect_failures.load());
  }
}

TEST_F(SessionLog, UdpSessionExpiresOrStopsWithItsDatagrams) {
  for (const bool expire : {true, false}) {
    SCOPED_TRACE(expire ? "expiry" : "stop");
    UdpPeer dest, client;
    RuleOptions options;
    options.udp_timeout_ms = expire ? 300 : 0;
    LoggedRule rule("udp", dest.port(), options);
    ASSERT_TRUE(rule.started());
    Datagram got;
    ASSERT_TRUE(client.send_to(rule.port(), "q"));
    ASSERT_TRUE(client.send_to(rule.port(), "qq"));
    ASSERT_TRUE(dest.receive(&got, 5s));
    ASSERT_TRUE(dest.receive(&got, 5s));
    ASSERT_TRUE(dest.send_to(got.from_port, "answer"));
    ASSERT_TRUE(client.receive(&got, 5s));
    if (!expire) rule.stop();
    Line l;
    ASSERT_TRUE(rule.line_of(client.port(), &l)) << ::testing::PrintToString(rule.lines());
    rule.expect_rule_fields(l);
    EXPECT_EQ(expire ? "idle-timeout" : "stopped", l.end);
    EXPECT_EQ(3u, l.to_dest);
    EXPECT_EQ(6u, l.to_client);
    EXPECT_EQ(2u, l.datagrams_to_dest);
    EXPECT_EQ(1u, l.datagrams_to_client);
    if (expire) {
      EXPECT_GE(l.duration, 0.3);
    }
  }
}

// The limits per rule and per client address turn away the next client only: the sessions
// held go on, another address is served, and a place that frees up is taken again.
TEST_F(SessionLog, LimitsTurnAwayTheNextClientOnly) {
  TcpServer echo(TcpServer::echo);
  struct Case {
    const char* name;
    RuleOptions options;
    const char* other_source;  // served although the first address is over its limit; or none
  };
  RuleOptions per_rule, per_client, rate;
  per_rule.max_sessions = 2;
  per_client.max_per_client = 2;
  rate.rate_per_client = 2;
  const Case cases[] = {{"sessions per rule", per_rule, nullptr},
                        {"sessions per client address", per_client, "127.0.0.2"},
                        {"new sessions per second per client address", rate, "127.0.0.3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedRule rule("tcp", echo.port(), c.options);
    ASSERT_TRUE(rule.started());
    // Back to back, so that the rate's bucket has no time to fill again in between.
    Fd first = tcp_connect(rule.port());
    Fd second = tcp_connect(rule.port());
    Fd third = tcp_connect(rule.port());
    EXPECT_TRUE(wait_closed(third.get(), 10s)) << "over the limit: closed at once";
    ASSERT_TRUE(round_trip(first.get(), "1"));
    ASSERT_TRUE(round_trip(second.get(), "2"));
    Line l;
    ASSERT_TRUE(rule.line_of(local_port(third.get()), &l));
    EXPECT_EQ("limit", l.end);
    EXPECT_EQ(0u, l.to_dest + l.to_client);
    EXPECT_EQ(1u, rule.counters().limited.load());
    EXPECT_TRUE(round_trip(first.get(), "still"));
    EXPECT_TRUE(round_trip(second.get(), "served"));
    if (c.other_source != nullptr) {
      Fd other = connect_from(c.other_source, rule.port());
      EXPECT_TRUE(round_trip(other.get(), "another address"));
    }
    if (c.options.rate_per_client == 0) {
      // A session that ends gives its place back.
      const int first_port = local_port(first.get());
      first.reset();
      ASSERT_TRUE(rule.line_of(first_port, &l));
      Fd again = tcp_connect(rule.port());
      EXPECT_TRUE(round_trip(again.get(), "again"));
    }
  }
}

// A UDP rule capped at 100 sessions, from 150 source ports: every client is answered, the
// least recently used session makes room each time (counted and logged as limit), the rule
// holds 100 session sockets, and an evicted client's next datagram starts a new session.
TEST_F(SessionLog, UdpCapEvictsTheLeastRecentlyUsedSession) {
  constexpr int kCap = 100, kClients = 150;
  UdpPeer dest;
  std::vector<std::unique_ptr<UdpPeer>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<UdpPeer>());
  RuleOptions options;
  options.udp_max_sessions = kCap;
  LoggedRule rule("udp", dest.port(), options);
  ASSERT_TRUE(rule.started());
  const int base_descriptors = open_descriptor_count();

  std::vector<int> session_port(kClients);
  auto exchange = [&](int i) {
    Datagram got;
    const std::string text = "client " + std::to_string(i);
    if (!clients[i]->send_to(rule.port(), text) || !dest.receive(&got, 5s) || got.data != text) return -1;
    if (!dest.send_to(got.from_port, "answer " + std::to_string(i))) return -1;
    Datagram answer;
    if (!clients[i]->receive(&answer, 5s) || answer.data != "answer " + std::to_string(i)) return -1;
    return got.from_port;
  };
  for (int i = 0; i < kClients; ++i) {
    session_port[i] = exchange(i);
    ASSERT_GT(session_port[i], 0) << "client " << i << " was not answered";
  }
  EXPECT_EQ(static_cast<uint64_t>(kClients - kCap), rule.counters().limited.load());
  EXPECT_TRUE(eventually([&] { return open_descriptor_count() == base_descriptors + kCap; }, 10s))
      << open_descriptor_count() - base_descriptors << " session sockets";

  // The last client still has its session; the first one's was evicted, so it gets a new one
  // (and client 50, now the least recently used, makes room for it).
  EXPECT_EQ(session_port[kClients - 1], exchange(kClients - 1));
  const int renewed = exchange(0);
  EXPECT_GT(renewed, 0);
  EXPECT_NE(session_port[0], renewed);
  EXPECT_EQ(static_cast<uint64_t>(kClients - kCap + 1), rule.counters().limited.load());
  Line l;
  ASSERT_TRUE(rule.line_of(clients[kClients - kCap]->port(), &l));
  EXPECT_EQ("limit", l.end);
  EXPECT_EQ(1u, l.datagrams_to_dest);
  EXPECT_EQ(1u, l.datagrams_to_client);
  rule.stop();
  size_t limit_lines = 0;
  for (const std::string& text : rule.lines()) limit_lines += text.find(" end=limit") != std::string::npos;
  EXPECT_EQ(static_cast<size_t>(kClients - kCap + 1), limit_lines);
  EXPECT_EQ(static_cast<size_t>(kClients + 1), rule.lines().size());
}

}  // namespace
}  // namespace quorv::test
