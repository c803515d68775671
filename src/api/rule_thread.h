// The thread of one rule: opens its socket, runs the loop of its protocol, then the teardown.
#pragma once

namespace quorv {

// Thread procedure; owns the ForwardRule it is given and frees it at its end.
void* rule_thread(void* rule);

// Starts the socket layer the way quorv_init does; false after showing the failure.
bool start_socket_layer();

}  // namespace quorv
