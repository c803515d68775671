// What a host can say about a rule beyond the four values of quorv_start. The exports start
// every rule with the defaults, which behave exactly as quorv_start always has; the quorv
// host fills in what its rules file and command line ask for.
#pragma once

namespace quorv {

struct RuleOptions {
  // Where the rule listens, its address families and who may connect.
  // Limits, timeouts and the connection log an operator sets.
};

}  // namespace quorv
