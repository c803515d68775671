// TCP forwarding: the accept loop of a TCP rule and the two relay threads of each session.
#pragma once

#include "engine/records.h"

namespace quorv {

// Runs the accept loop on a non-blocking listening socket until a stop request names the
// rule's port or accept fails for good. Closes the listening socket before it returns; the
// caller then runs the teardown.
void tcp_rule_loop(ForwardRule* rule, zantra_socket_t listener);

// Frees the finished sessions of a TCP rule (the idle sweep), keeping the others in order.
void tcp_sweep_sessions(ForwardRule* rule);

// Sets the options every socket of a TCP session carries: no Nagle delay, keep-alive, and the
// relay's time limits for a read and a send. Also set on a listening socket, whose clients
// then start with them where the system passes options on (zantra_socket_accept_keeps_options).
void tcp_prepare_session_socket(zantra_socket_t fd);

// Thread procedures of a session. tcp_session_thread connects to the destination, starts
// tcp_reverse_thread and relays client -> destination; tcp_reverse_thread relays
// destination -> client.
void* tcp_session_thread(void* session);
void* tcp_reverse_thread(void* session);

// Tests only: called by a session thread once its destination socket exists, just before it
// connects (nullptr: nothing is called).
void set_before_connect_hook_for_testing(void (*hook)(ForwardSession* session));

}  // namespace quorv
