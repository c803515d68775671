// UDP forwarding: the datagram loop of a UDP rule and each session on an event loop.
//
// An event loop receives every client datagram on rule->listen_socket and passes it on
// through the client's session: a datagram socket of its own, connected to the destination.
// The event loop that holds the session sends what the destination answers back to the client
// from rule->listen_socket, and ends the session after a while without traffic either way.
#pragma once

#include "engine/records.h"

namespace quorv {

// Puts rule->listen_socket (bound) on an event loop and waits until a stop request names the
// rule's port; the caller then runs the teardown. On the stop the loop releases the port at
// once: listen_socket becomes kNoSocket and the number, now a dead socket, moves to
// rule->retired_socket for the teardown to close once no session is left on a loop.
void udp_rule_loop(ForwardRule* rule);

// Hands a session (dest_socket connected, session_lock made) to loop, the one that receives
// for its rule, which relays the destination's datagrams to the client until the session
// expires, its socket fails, the send to the client fails, or the teardown ends it. At its end
// the loop closes dest_socket and marks the session closed under session_lock, so a send that
// holds that lock and sees the session open never uses a closed socket. false when it could
// not be handed over (out of memory): the caller still owns the session.
bool udp_start_session(ForwardSession* session, EventLoop& loop);

}  // namespace quorv
