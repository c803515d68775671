// Stop requests by port, for the rules the exports start (quorv_stop names a port, not a rule).
//
// A request stops every rule listening on its port, TCP and UDP alike. When none listens
// there it waits, and stops the next rule started on the port; two requests for one port
// while it waits are one request. A request for a port whose rules are all stopping already
// belongs to that stop: kept, it would stop the next rule started on the port.
#pragma once

#include <vector>

#include "engine/records.h"

namespace quorv {

// A request for port (any 32-bit value; compared with a rule's full listen_port). Returns
// the rules listening there, now marked stopping, for the caller to stop; when there are
// none the request waits as described above. May throw std::bad_alloc.
std::vector<ForwardRule*> request_stop(int port);

// A rule now listens on its port and answers requests for it. true when a waiting request
// was taken for it: it is marked stopping, and the caller stops it.
bool rule_listening(ForwardRule* rule);

// If a request for port waits, removes it and returns true (tests; the exports use
// rule_listening).
bool take_stop_request(int port);

// Number of waiting requests (tests).
int pending_stop_requests();

// The rule is being freed: requests for its port wait for the next rule again.
void stop_rule_gone(ForwardRule* rule);

}  // namespace quorv
