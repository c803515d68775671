// A host's window onto one running rule: its counters with the figures of its live sessions
// added, and a list of those sessions (client, age, bytes), read while the rule's loops run.
//
// The host makes a RuleView and passes it in RuleOptions::view; add_rule attaches the rule,
// and the rule's free detaches it, moving the rule's figures into the host's counters in the
// same step, so a reader sees each byte once: in the rule while it runs, in the counters after.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/counters.h"
#include "net/socket.h"

namespace quorv {

struct ForwardRule;

struct SessionFigures {
  char client_address[kAddressTextSize] = {};  // bare, without brackets: IPv4 or IPv6 text
  int client_port = 0;
  double age_seconds = 0;
  uint64_t bytes_to_dest = 0;
  uint64_t bytes_to_client = 0;
  uint64_t datagrams_to_dest = 0;
  uint64_t datagrams_to_client = 0;
};

struct RuleFigures {
  bool running = false;  // the rule exists (it listens, or is winding down)
  uint64_t active = 0;   // sessions that have not ended yet
  uint64_t sessions = 0;
  uint64_t bytes_to_dest = 0;
  uint64_t bytes_to_client = 0;
  uint64_t datagrams_to_dest = 0;
  uint64_t datagrams_to_client = 0;
  uint64_t denied = 0;
  uint64_t limited = 0;
  uint64_t connect_failures = 0;
  uint64_t dropped = 0;  // UDP: datagrams given up because a socket had no room for them
  std::vector<SessionFigures> live;  // when asked for, at most max_listed of the active sessions
  uint64_t unlisted = 0;             // active sessions left out of live
};

// The figures of a rule (engine/rule_engine.h explains when it may be called).
RuleFigures read_rule(ForwardRule* rule, size_t max_listed);
// The figures that counters hold (a rule's totals once it is gone): not running, none live.
RuleFigures rule_totals(const RuleCounters& counters);

class RuleView {
 public:
  // The rule's figures (read_rule) while it runs; once it is gone, the totals of the counters
  // the host passed in RuleOptions (`totals`).
  RuleFigures read(const RuleCounters& totals, size_t max_listed) const;

  // The rule's side: add_rule attaches it, its free detaches it.
  void attach(ForwardRule* rule);
  void detach();

 private:
  mutable std::mutex lock_;  // held for a pointer's read or write only
  ForwardRule* rule_ = nullptr;
};

}  // namespace quorv
