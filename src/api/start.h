// Starting a rule from inside the library's own programs: the same start as quorv_start,
// with options the three exports do not carry. Tools link the internal libraries for this
// instead of the shared library gaining exports.
#pragma once

#include "engine/rule_options.h"

namespace quorv {

// quorv_start with options: 0 when the rule's thread was started, -1 otherwise (the same
// checks as quorv_start).
int start_rule(const char* protocol, int listen_port, const char* dest_host, int dest_port,
               const RuleOptions& options);

}  // namespace quorv
