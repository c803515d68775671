// UDP forwarding: the datagram loop of a UDP rule and the reply thread of each session.
//
// The rule thread receives every client datagram on rule->listen_socket and passes it on
// through the client's session: a datagram socket of its own, connected to the destination.
// Each session's reply thread sends what the destination answers back to the client from
// rule->listen_socket, and ends the session after a run of idle steps without traffic.
#pragma once

#include "engine/records.h"

namespace quorv {

// Runs the datagram loop on rule->listen_socket (bound, non-blocking) until a stop request
// names the rule's port; the caller then runs the teardown. On its stop the loop releases
// the port at once: listen_socket becomes kNoSocket and the number, now a dead socket, moves
// to rule->retired_socket for the teardown to close once the reply threads are joined.
void udp_rule_loop(ForwardRule* rule);

// Thread procedure of a session, run on a thread of the rule's pool and joined by the rule
// thread (its sweep, or the teardown) exactly once. Relays the
// destination's datagrams to the client until the session expires, its socket fails, the
// send to the client fails, or the teardown asks it to stop. At its end it marks the
// session closed (under session_lock) before it closes dest_socket, so the rule loop, which
// sends only while holding that lock and seeing the session open, never uses a closed
// socket.
void* udp_reply_thread(void* session);

}  // namespace quorv
