// Stop requests and the rule teardown.
//
// quorv_stop posts a request for a listen port; a rule loop looks at the pending requests
// from time to time and, when one names its port, takes it and leaves its loop. Requests
// are kept in a list so that two stops issued close together for two ports both take effect;
// each request stops one rule, and requests for one port while it is pending are one request.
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

// Number of pending requests (tests).
int pending_stop_requests();

// The teardown that ends every rule thread: waits teardown_wait_ms while sessions go on,
// asks every session thread to stop and waits for them, closes every socket, frees the
// sessions, closes the dump file when the dump is on, closes listen_socket and frees the rule.
void rule_teardown(ForwardRule* rule);

}  // namespace quorv
