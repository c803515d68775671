// Stop requests and the rule teardown.
//
// quorv_stop posts a request for a listen port; a rule loop looks at the pending requests
// from time to time and, when one names its port, takes it and leaves its loop. Requests
// are kept in a list so that two stops issued close together for two ports both take effect;
// each request stops one rule, and requests for one port while it is pending are one request.
// A request for a port whose rule is already winding down (and no other rule listens there)
// belongs to that stop: kept, it would stop the next rule started on the port.
#pragma once

#include "engine/records.h"

namespace quorv {

// Adds a request for port (any 32-bit value; compared with a rule's full listen_port), unless
// one for that port is already pending.
void post_stop_request(int port);

// The stop check of a rule loop: if a pending request names port, removes that one request
// and returns true; the caller then closes its listening socket and leaves its loop.
// Otherwise changes nothing (requests for other ports stay pending).
bool take_stop_request(int port);

// The same for a running rule: on true the rule is winding down, and requests for its port
// that come before its teardown ends are part of this stop.
bool take_stop_request(ForwardRule* rule);

// A rule loop calls this once its socket is bound: the rule now listens on its port.
void rule_listening(ForwardRule* rule);

// Number of pending requests (tests).
int pending_stop_requests();

// The teardown that ends every rule thread: waits teardown_wait_ms while sessions go on,
// asks the loops to end every session of the rule and waits for them, frees the sessions,
// closes the dump file when the dump is on, closes listen_socket and frees the rule.
void rule_teardown(ForwardRule* rule);

}  // namespace quorv
