// Who may use a rule: the allow/deny list of its options, checked once per client before
// anything of it reaches the destination.
#pragma once

#include "engine/records.h"

namespace quorv {

// Whether the rule lets this client in. A client turned away is counted in the rule's denied
// counter and traced; the caller then closes it (TCP) or drops its datagram (UDP).
bool admitted(const ForwardRule& rule, const char* client_address, int client_port);

}  // namespace quorv
