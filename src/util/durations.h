// Every duration of the forwarding engine, in one place. The shipped library always uses
// the defaults below; tests may shorten them so that the suite stays fast.
#pragma once

#include <atomic>

namespace quorv {

struct Durations {
  int stop_wait_ms = 2000;           // quorv_stop returns after this long
  int teardown_wait_ms = 3000;       // a rule stopped by quorv_stop lets sessions run on this long
  int idle_turn_ms = 1000;           // the loops' tick: how often time limits are looked at
  int send_timeout_us = 30000000;    // a TCP send that makes no progress for this long ends its session
  int udp_idle_limit_ms = 300000;    // a UDP session expires after this long without traffic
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
