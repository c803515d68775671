// Every duration of the forwarding engine, in one place. The shipped library always uses
// the defaults below; tests may shorten them so that the suite stays fast.
#pragma once

#include <atomic>

namespace quorv {

struct Durations {
  int stop_wait_ms = 2000;           // quorv_stop returns after this long
  int teardown_wait_ms = 3000;       // a stopping rule lets sessions run on this long
  int idle_turn_ms = 1000;           // longest wait of a rule loop for its socket; sweep period
  int tcp_recv_timeout_us = 1000000; // a relay's wait for readability per turn
  int send_timeout_us = 30000000;    // each wait for writability of a send
  int udp_recv_timeout_us = 5000000; // passed to the rule loop's datagram receive
  int udp_reply_recv_timeout_us = 1000000;
  int udp_idle_step_ms = 1000;       // one idle step of a UDP session
  int udp_idle_limit_ms = 300000;    // a UDP session expires when its idle time reaches this
  // Keep-alive of a TCP session's sockets: a peer that vanished is given up after
  // idle + interval * count seconds of silence (10 minutes); one that answers, never.
  int keepalive_idle_s = 300;
  int keepalive_interval_s = 30;
  int keepalive_count = 10;
};

// The durations in force. Cheap to call: relaxed atomic loads.
Durations durations();

// Tests only: replace the durations for everything started afterwards.
void set_durations_for_testing(const Durations& d);

}  // namespace quorv
