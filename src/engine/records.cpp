#include "engine/records.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>

#include "engine/rule_home.h"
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
std::atomic<long> g_descriptor_limit_for_testing{0};

// Descriptors kept for the host and the library itself: listening sockets, the loops' own,
// files, and the host's.
constexpr long kReservedDescriptors = 64;

}  // namespace

int session_limit(bool tcp) {
  if (int fixed = g_session_limit_for_testing.load(std::memory_order_relaxed)) return fixed;
  long limit = g_descriptor_limit_for_testing.load(std::memory_order_relaxed);
  if (limit == 0) limit = platform::descriptor_limit();
  if (limit <= 0) return 0;
  const long room = limit > 2 * kReservedDescriptors ? limit - kReservedDescriptors : limit / 2;
  long sessions = room;
  if (tcp) {
    // Two sockets per session, and while it moves bulk data up to two pipes of two
    // descriptors each, as long as the rule's pool has pipes to give.
    const long pipes = zantra_pipe_pool_descriptors();
    sessions = std::min(room / 6, pipes / 4);
    if (room > pipes) sessions = std::max(sessions, (room - pipes) / 2);
  }
  return static_cast<int>(std::min<long>(std::max<long>(sessions, 1), 1L << 30));
}

int session_cap(int asked, bool tcp) {
  const int room = session_limit(tcp);
  return asked > 0 && (room == 0 || asked < room) ? asked : room;
}

void prepare_limits(ForwardRule* rule, bool tcp) {
  const RuleOptions& o = rule->options;
  rule->max_sessions = session_cap(o.max_sessions, tcp);
  if (o.max_per_client > 0 || o.rate_per_client > 0) {
    rule->client_limits = std::make_unique<ClientLimits>(o.max_per_client, o.rate_per_client);  // may throw
  }
}

void set_session_limit_for_testing(int limit) { g_session_limit_for_testing.store(limit, std::memory_order_relaxed); }

void set_descriptor_limit_for_testing(long limit) {
  g_descriptor_limit_for_testing.store(limit, std::memory_order_relaxed);
}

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
  std::unique_ptr<ForwardRule> rule(new (std::nothrow) ForwardRule());
  if (!rule || !rule->loops.ok()) return nullptr;
  rule->options.counters = std::shared_ptr<RuleCounters>(new (std::nothrow) RuleCounters());
  if (!rule->options.counters) return nullptr;
  rule->share_count = rule->loops.loops().size();
  rule->shares.reset(new (std::nothrow) RuleShare[rule->share_count]);
  if (!rule->shares) return nullptr;
  return rule.release();
}

ForwardSession* new_session(ForwardRule* rule) {
  ForwardSession* s = new (std::nothrow) ForwardSession();
  if (s) s->rule = rule;
  return s;
}

void link_session(RuleShare& share, ForwardSession* s) {
  s->prev = share.last;
  s->next = nullptr;
  if (share.last != nullptr) {
    share.last->next = s;
  } else {
    share.first = s;
  }
  share.last = s;
  s->linked = true;
}

void unlink_session(RuleShare& share, ForwardSession* s) {
  if (!s->linked) return;
  if (s->prev != nullptr) {
    s->prev->next = s->next;
  } else {
    share.first = s->next;
  }
  if (s->next != nullptr) {
    s->next->prev = s->prev;
  } else {
    share.last = s->prev;
  }
  s->prev = s->next = nullptr;
  s->linked = false;
}

void touch_session(RuleShare& share, ForwardSession* s) {
  if (!s->linked || share.last == s) return;
  unlink_session(share, s);
  link_session(share, s);
}

void count_to_dest(ForwardSession* s, uint64_t bytes, uint64_t datagrams) {
  RuleShare& share = share_of(s);
  bump(s->counters.bytes_to_dest, bytes);
  bump(share.bytes_to_dest, bytes);
  if (datagrams == 0) return;
  bump(s->counters.datagrams_to_dest, datagrams);
  bump(share.datagrams_to_dest, datagrams);
}

void count_to_client(ForwardSession* s, uint64_t bytes, uint64_t datagrams) {
  RuleShare& share = share_of(s);
  bump(s->counters.bytes_to_client, bytes);
  bump(share.bytes_to_client, bytes);
  if (datagrams == 0) return;
  bump(s->counters.datagrams_to_client, datagrams);
  bump(share.datagrams_to_client, datagrams);
}

namespace {

// The address a rule listens on, as its log lines name it.
const char* listen_address(const ForwardRule& rule) {
  // Without an address of its own a rule listens on every IPv4 address, TCP and UDP alike.
  return rule.options.listen_address.empty() ? "0.0.0.0" : rule.options.listen_address.c_str();
}

// Whether an ended session or a refused client is recorded: for the log, or for the owner.
bool recorded(const ForwardRule& rule) { return rule.options.log || (rule.listener && rule.listener->wants_sessions()); }

// Hands r to the log and the owner, whichever wants it.
void record(const ForwardRule& rule, const LogRecord& r) {
  if (rule.options.log) rule.options.log->add(r);
  if (rule.listener && rule.listener->wants_sessions()) rule.listener->session_ended(r);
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

void log_refused(const ForwardRule& rule, const char* address, int port, SessionEnd why) {
  if (recorded(rule)) record(rule, record_of(rule, address, port, why));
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
  if (!recorded(rule)) return;
  LogRecord r = record_of(rule, s->client_address, s->client_port, s->end);
  const SessionCounters& c = s->counters;
  r.bytes_to_dest = c.bytes_to_dest.load(std::memory_order_relaxed);
  r.bytes_to_client = c.bytes_to_client.load(std::memory_order_relaxed);
  r.datagrams_to_dest = c.datagrams_to_dest.load(std::memory_order_relaxed);
  r.datagrams_to_client = c.datagrams_to_client.load(std::memory_order_relaxed);
  r.duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - c.started);
  record(rule, r);
}

void free_session(ForwardSession* s) {
  session_ended(s, SessionEnd::kNoMemory);  // a no-op for a session its loop ended
  for (auto* field : {&s->dest_socket, &s->client_socket}) {
    zantra_socket_t fd = field->load(std::memory_order_relaxed);
    if (fd != kNoSocket) zantra_socket_close(fd);
  }
  delete s;
}

void finish_session(ForwardSession* s) {
  ForwardRule* rule = s->rule;
  unlink_session(share_of(s), s);
  trace_session(s, "stopped");
  free_session(s);
  // The count off live_sessions is the last touch of a running rule. Once the rule is
  // stopping, the loop that ends its last session tells the home loop, holding a pin so
  // that the rule outlives the message.
  rule->pins.fetch_add(1, std::memory_order_acq_rel);
  if (rule->live_sessions.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
      rule->stopping.load(std::memory_order_seq_cst)) {
    unpin_rule(rule);
  } else {
    rule->pins.fetch_sub(1, std::memory_order_acq_rel);
  }
}

namespace {

struct Registry {
  std::mutex lock;  // held for a look-up, never across a call out of the engine
  std::unordered_set<ForwardRule*> rules;
};

// Never destroyed: loops may free rules while the host runs its exit-time destructors.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

bool register_rule(ForwardRule* rule) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  try {
    r.rules.insert(rule);
  } catch (...) {
    return false;
  }
  return true;
}

bool pin_rule(ForwardRule* rule) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  if (r.rules.count(rule) == 0) return false;
  rule->pins.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void unpin_rule(ForwardRule* rule) {
  // The pin goes with the message: the home loop gives it back and looks at the rule there.
  // Without memory for the message the pin is given back here, and the home loop's next tick
  // looks instead.
  bool posted = false;
  try {
    posted = rule->home_loop->post([rule](EventLoop&) {
      rule->pins.fetch_sub(1, std::memory_order_acq_rel);
      rule_home_check(rule);
    });
  } catch (...) {
  }
  if (!posted) rule->pins.fetch_sub(1, std::memory_order_acq_rel);
}

bool unregister_rule(ForwardRule* rule) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  if (rule->pins.load(std::memory_order_acquire) != 0) return false;
  r.rules.erase(rule);
  RuleCounters& c = *rule->options.counters;
  for (size_t i = 0; i < rule->share_count; ++i) {
    const RuleShare& share = rule->shares[i];
    c.bytes_to_dest.fetch_add(share.bytes_to_dest.load(std::memory_order_relaxed), std::memory_order_relaxed);
    c.bytes_to_client.fetch_add(share.bytes_to_client.load(std::memory_order_relaxed), std::memory_order_relaxed);
    c.datagrams_to_dest.fetch_add(share.datagrams_to_dest.load(std::memory_order_relaxed), std::memory_order_relaxed);
    c.datagrams_to_client.fetch_add(share.datagrams_to_client.load(std::memory_order_relaxed),
                                    std::memory_order_relaxed);
  }
  if (rule->options.view) rule->options.view->detach();
  return true;
}

}  // namespace quorv
