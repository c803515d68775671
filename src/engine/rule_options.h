// What a host can say about a rule beyond the four values of quorv_start. The exports start
// every rule with the defaults, which behave exactly as quorv_start always has; the quorv
// host fills in what its rules file and command line ask for.
#pragma once

#include <memory>

#include "engine/counters.h"
#include "engine/rule_view.h"

namespace quorv {

struct RuleOptions {
  // The rule's counters; a host that wants to read them passes its own, otherwise the rule
  // makes them.
  std::shared_ptr<RuleCounters> counters;
  // Filled in by the rule while it runs, for a host that shows its live sessions (none: the
  // rule has no view).
  std::shared_ptr<RuleView> view;
  // Where the rule listens, its address families and who may connect.
  // Limits, timeouts and the connection log an operator sets.
};

}  // namespace quorv
