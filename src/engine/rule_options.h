// What a host can say about a rule beyond the four values of quorv_start. The exports start
// every rule with the defaults, which behave exactly as quorv_start always has; the quorv
// host fills in what its rules file and command line ask for.
#pragma once

#include <memory>

#include "engine/counters.h"

namespace quorv {

struct RuleOptions {
  // The rule's counters; a host that wants to read them passes its own, otherwise the rule
  // makes them.
  std::shared_ptr<RuleCounters> counters;
  // Where the rule listens, its address families and who may connect.
  // Limits, timeouts and the connection log an operator sets.
};

}  // namespace quorv
