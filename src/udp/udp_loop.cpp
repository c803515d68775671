// Placeholder until the datagram loop lands: waits for the stop request only.
#include "engine/stop.h"
#include "udp/udp.h"
#include "util/durations.h"

namespace quorv {

void udp_rule_loop(ForwardRule* rule) {
  const int port = decimal_value(rule->listen_port);
  while (!take_stop_request(port)) platform::sleep_ms(durations().idle_turn_ms);
  zantra_socket_t s = rule->listen_socket.exchange(kNoSocket);
  if (s != kNoSocket) zantra_socket_close(s);
}

}  // namespace quorv
