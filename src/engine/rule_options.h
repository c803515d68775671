// What a host can say about a rule beyond the four values of quorv_start. The exports start
// every rule with the defaults, which behave exactly as quorv_start always has; the quorv
// host fills in what its rules file and command line ask for.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/counters.h"
#include "engine/rule_view.h"
#include "util/address.h"

namespace quorv {

class ConnectionLog;

struct RuleOptions {
  // The rule's counters; a host that wants to read them passes its own, otherwise the rule
  // makes them.
  std::shared_ptr<RuleCounters> counters;
  // Filled in by the rule while it runs, for a host that shows its live sessions (none: the
  // rule has no view).
  std::shared_ptr<RuleView> view;
  // Where the rule listens, its address families and who may connect.
  // The local address to listen on, IPv4 or IPv6 text without brackets; empty: every IPv4
  // address, as quorv_start always listens.
  std::string listen_address;
  // An IPv6 listen address takes IPv4 clients as well unless this is set.
  bool v6only = false;
  // The destination's addresses in the order to try: a TCP session whose connect fails
  // moves on to the next, a UDP session takes the first it can send to. Empty: dest_host.
  std::vector<std::string> dest_addresses;
  // Who may use the rule: the first entry that holds the client's address decides, a client
  // that none holds is admitted. Empty: everyone.
  std::vector<AccessEntry> access;
  // Limits, timeouts and the connection log an operator sets. 0 leaves each as it always was:
  // no limit beyond the descriptors, the system's connect timeout, no idle timeout, UDP
  // sessions expire after 300 s of silence.
  std::shared_ptr<ConnectionLog> log;  // one line per ended session; nullptr: no log
  int max_sessions = 0;        // sessions at once; the smaller of this and the descriptor room
  int max_per_client = 0;      // sessions at once per client address
  int rate_per_client = 0;     // new sessions per second per client address
  int connect_timeout_ms = 0;  // TCP: the destination must answer within it
  int idle_timeout_ms = 0;     // TCP: a session without traffic either way ends after it
  int udp_timeout_ms = 0;      // UDP: a session without traffic either way expires after it
  int udp_max_sessions = 0;    // UDP: past it, the least recently used session makes room
};

}  // namespace quorv
