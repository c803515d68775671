// Starting a rule the way quorv_start does, with options the three exports do not carry, and
// the stop request of quorv_stop without its wait. Tests and tools use them to drive the
// exports' path with options.
#pragma once

#include "engine/rule_options.h"

namespace quorv {

// quorv_start with options, without its checks of the destination and the ports: 0 once the
// rule exists or its port could not be opened (shown to the user), -1 otherwise. The rule
// answers stop requests for its port (post_stop_request).
int start_rule(const char* protocol, int listen_port, const char* dest_host, int dest_port,
               const RuleOptions& options);

// quorv_stop without the wait: every rule started by start_rule that listens on port stops,
// its sessions going on for teardown_wait_ms (engine/stop.h).
void post_stop_request(int port);

}  // namespace quorv
