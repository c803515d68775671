#include "engine/records.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "engine/stop.h"
#include "platform/limits.h"
#include "util/address.h"
#include "util/trace.h"

namespace quorv {

std::atomic<int> g_initialized{0};

int decimal_value(const char* text) {
  return static_cast<int>(std::strtol(text, nullptr, 10));  // leading digits, optional sign, else 0
}

namespace {

std::atomic<int> g_session_limit_for_testing{0};

// Descriptors kept for the host and the library itself: listening sockets, the loops' own,
// files, and the host's.
constexpr long kReservedDescriptors = 64;

}  // namespace

int session_limit(bool tcp) {
  if (int fixed = g_session_limit_for_testing.load(std::memory_order_relaxed)) return fixed;
  const long limit = platform::descriptor_limit();
  if (limit <= 0) return 0;
  const long room = limit > 2 * kReservedDescriptors ? limit - kReservedDescriptors : limit / 2;
  const long sessions = tcp ? room / 2 : room;
  return static_cast<int>(std::min<long>(std::max<long>(sessions, 1), 1L << 30));
}

void prepare_limits(ForwardRule* rule, bool tcp) {
  const RuleOptions& o = rule->options;
  rule->max_sessions = session_limit(tcp);
  if (o.max_sessions > 0 && (rule->max_sessions == 0 || o.max_sessions < rule->max_sessions)) {
    rule->max_sessions = o.max_sessions;
  }
  if (o.max_per_client > 0 || o.rate_per_client > 0) {
    rule->client_limits = std::make_unique<ClientLimits>(o.max_per_client, o.rate_per_client);  // may throw
  }
}

void set_session_limit_for_testing(int limit) { g_session_limit_for_testing.store(limit, std::memory_order_relaxed); }

const char* dest_address(const ForwardRule& rule, size_t i) {
  const std::vector<std::string>& list = rule.options.dest_addresses;
  if (list.empty()) return i == 0 ? rule.dest_host : nullptr;
  return i < list.size() ? list[i].c_str() : nullptr;
}

void trace_session(const ForwardSession* s, const char* event) {
  const ForwardRule* rule = s->rule;
  char client[kEndpointTextSize];
  char dest[kEndpointTextSize];
  trace_event("port forwarding[%s],session of from [%s] to [%s] has %s.\n", rule->name,
              format_endpoint(client, s->client_address, s->client_port),
              format_endpoint(dest, rule->dest_host, decimal_value(rule->dest_port)), event);
}

ForwardRule* new_rule() {
  ForwardRule* rule = new (std::nothrow) ForwardRule();
  if (rule != nullptr && !rule->loops.ok()) {
    delete rule;
    return nullptr;
  }
  if (rule != nullptr) {
    rule->options.counters = std::shared_ptr<RuleCounters>(new (std::nothrow) RuleCounters());
    if (!rule->options.counters) {
      delete rule;
      return nullptr;
    }
  }
  return rule;
}

ForwardSession* new_session(ForwardRule* rule) {
  ForwardSession* s = new (std::nothrow) ForwardSession();
  if (s) s->rule = rule;
  return s;
}

namespace {

// The address a rule listens on, as its log lines name it.
const char* listen_address(const ForwardRule& rule) {
  // Without an address of its own a rule listens on every IPv4 address, TCP and UDP alike.
  return rule.options.listen_address.empty() ? "0.0.0.0" : rule.options.listen_address.c_str();
}

LogRecord record_of(const ForwardRule& rule, const char* address, int port, SessionEnd why) {
  LogRecord r;
  r.time = std::chrono::system_clock::now();
  r.protocol = std::strcmp(rule.protocol, "TCP") == 0 ? "tcp" : "udp";
  r.client = address;
  r.client_port = port;
  r.listen = listen_address(rule);
  r.listen_port = decimal_value(rule.listen_port);
  r.dest = rule.dest_host;
  r.dest_port = rule.dest_port;
  r.end = why;
  return r;
}

}  // namespace

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void log_refused(const ForwardRule& rule, const char* address, int port, SessionEnd why) {
  if (rule.options.log) rule.options.log->add(record_of(rule, address, port, why));
}

bool admit_client(ForwardRule* rule, const char* address, int port) {
  if (!rule->client_limits) return true;
  switch (rule->client_limits->admit(address, ClientLimits::Clock::now())) {
    case ClientLimits::Verdict::kAdmitted:
      return true;
    case ClientLimits::Verdict::kOverLimit:
      rule->options.counters->limited.fetch_add(1, std::memory_order_relaxed);
      log_refused(*rule, address, port, SessionEnd::kLimit);
      return false;
    case ClientLimits::Verdict::kNoMemory:
      break;
  }
  log_refused(*rule, address, port, SessionEnd::kNoMemory);
  return false;
}

void release_client(ForwardRule* rule, const char* address) {
  if (rule->client_limits) rule->client_limits->release(address);
}

void session_ended(ForwardSession* s, SessionEnd why) {
  if (s->end != SessionEnd::kNone) return;
  s->end = why == SessionEnd::kNone ? SessionEnd::kReset : why;
  ForwardRule& rule = *s->rule;
  if (s->end == SessionEnd::kConnectFailed || s->end == SessionEnd::kConnectTimeout) {
    rule.options.counters->connect_failures.fetch_add(1, std::memory_order_relaxed);
  }
  if (s->admitted) {
    rule.client_limits->release(s->client_address);
    s->admitted = false;
  }
  if (!rule.options.log) return;
  LogRecord r = record_of(rule, s->client_address, s->client_port, s->end);
  const SessionCounters& c = s->counters;
  r.bytes_to_dest = c.bytes_to_dest.load(std::memory_order_relaxed);
  r.bytes_to_client = c.bytes_to_client.load(std::memory_order_relaxed);
  r.datagrams_to_dest = c.datagrams_to_dest.load(std::memory_order_relaxed);
  r.datagrams_to_client = c.datagrams_to_client.load(std::memory_order_relaxed);
  r.duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - c.started);
  rule.options.log->add(r);
}

void free_session(ForwardSession* s) {
  session_ended(s, SessionEnd::kNoMemory);  // a no-op for a session its loop ended
  s->rule->options.counters->add_ended(s->counters);
  for (auto* field : {&s->dest_socket, &s->client_socket}) {
    zantra_socket_t fd = field->load(std::memory_order_acquire);
    if (fd != kNoSocket) zantra_socket_close(fd);
  }
  delete s->session_lock;
  delete s;
}

}  // namespace quorv
