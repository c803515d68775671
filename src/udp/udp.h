// UDP forwarding: a UDP rule's datagram socket on its loop and each session on the same loop.
//
// The rule's home loop receives every client datagram on rule->listen_socket and passes it on
// through the client's session: a datagram socket of its own, connected to the destination.
// The same loop relays what the destination answers back to the client from rule->listen_socket,
// and ends the session after a while without traffic either way. Every session of a UDP rule
// lives on its home loop, so the rule's socket, its sessions and their order of use are that
// loop's alone.
#pragma once

#include "engine/records.h"

namespace quorv {

class UdpSessionIndex;

// Puts rule->listen_socket (bound) on the rule's home loop (rule->home_loop) until the rule is
// stopped, which closes the socket there. false without memory: the caller still owns the
// socket.
bool udp_start_rule(ForwardRule* rule);

// Hands a session (dest_socket connected) to loop, the rule's home loop, which relays the
// destination's datagrams to the client until the session expires, its socket fails, the
// send to the client fails, or the rule ends it. At its end the session leaves index and is
// freed. false when it could not be handed over (out of memory): the caller still owns the
// session. Called on loop's own thread: the session starts at once.
bool udp_start_session(ForwardSession* session, EventLoop& loop, UdpSessionIndex* index);

// The client of a session sent something through it (its home loop): the idle time starts over.
void udp_session_used(ForwardSession* session);

// Ends a session now (on its loop), for why.
void udp_end_session(ForwardSession* session, SessionEnd why);

}  // namespace quorv
