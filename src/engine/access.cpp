/*
 * Checks a client's address against the rule's access list, and on a refusal counts, traces and
 * logs it before telling the caller.
 */
#include "engine/access.h"

#include "util/address.h"
#include "util/trace.h"

namespace quorv {

bool admitted(const ForwardRule& rule, const char* client_address, int client_port) {
  if (access_admits(rule.options.access, client_address)) return true;
  // Relaxed order is enough: nothing here is published through this count.
  rule.options.counters->denied.fetch_add(1, std::memory_order_relaxed);
  char client[kEndpointTextSize];
  trace_event("port forwarding[%s],connection from [%s] denied.\n", rule.name,
              format_endpoint(client, client_address, client_port));
  log_refused(rule, client_address, client_port, SessionEnd::kDenied);
  return false;
}

}  // namespace quorv
