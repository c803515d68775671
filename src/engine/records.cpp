#include "engine/records.h"

#include <algorithm>
#include <cstdlib>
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

void free_session(ForwardSession* s) {
  s->rule->options.counters->add_ended(s->counters);
  for (auto* field : {&s->dest_socket, &s->client_socket}) {
    zantra_socket_t fd = field->load(std::memory_order_acquire);
    if (fd != kNoSocket) zantra_socket_close(fd);
  }
  delete s->session_lock;
  delete s;
}

}  // namespace quorv
