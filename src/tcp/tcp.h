// TCP forwarding: a TCP rule's listening socket on its loop, and each session on an event loop.
#pragma once

#include "engine/records.h"

namespace quorv {

// Puts a TCP rule's non-blocking listening socket on its home loop (rule->home_loop), which
// accepts each client and hands its session to a loop, until the rule is stopped (it then
// closes the socket). false without memory: the caller still owns the socket.
bool tcp_start_rule(ForwardRule* rule, zantra_socket_t listener);

// Sets the options every socket of a TCP session carries: no Nagle delay and keep-alive. Also
// set on a listening socket before it listens, whose clients then start with them where the
// system passes options on (zantra_socket_accept_keeps_options).
void tcp_prepare_session_socket(zantra_socket_t fd);
// Only the keep-alive part of it.
void tcp_set_keepalive(zantra_socket_t fd);

// Hands a session whose client_socket holds the accepted client to one of the rule's event
// loops, which connects to the destination and relays both directions; from here on the loop
// owns both sockets. false when it could not be handed over (out of memory): the caller still
// owns the client socket.
bool tcp_start_session(ForwardSession* session);

// Tests only: called on the loop once a session's destination socket exists, just before it
// connects (nullptr: nothing is called).
void set_before_connect_hook_for_testing(void (*hook)(ForwardSession* session));
// Tests: blocks a direction moves on one wake (0: the default), so that a few blocks outlast a
// wake.
void set_turns_per_wake_for_testing(int turns);

}  // namespace quorv
