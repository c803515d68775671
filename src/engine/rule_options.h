// What a host can say about a rule beyond the four values of quorv_start. The exports start
// every rule with the defaults, which behave exactly as quorv_start always has; the quorv
// host fills in what its rules file and command line ask for.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/counters.h"
#include "util/address.h"

namespace quorv {

struct RuleOptions {
  // The rule's counters; a host that wants to read them passes its own, otherwise the rule
  // makes them.
  std::shared_ptr<RuleCounters> counters;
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
  // Limits, timeouts and the connection log an operator sets.
};

}  // namespace quorv
