// TCP forwarding: the accept loop of a TCP rule, and each session on an event loop.
#pragma once

#include "engine/records.h"

namespace quorv {

// Runs the accept loop on a non-blocking listening socket until a stop request names the
// rule's port or accept fails for good. Closes the listening socket before it returns; the
// caller then runs the teardown.
void tcp_rule_loop(ForwardRule* rule, zantra_socket_t listener);

// Frees the finished sessions of a TCP rule (the idle sweep), keeping the others in order.
void tcp_sweep_sessions(ForwardRule* rule);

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
