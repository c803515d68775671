// UDP forwarding: the datagram loop of a UDP rule and the reply thread of each session.
#pragma once

#include "engine/records.h"

namespace quorv {

// Runs the datagram loop on rule->listen_socket (bound, non-blocking) until a stop request
// names the rule's port; the caller then runs the teardown.
void udp_rule_loop(ForwardRule* rule);

}  // namespace quorv
