// A host's window onto one running rule: its counters with the figures of its live sessions
// added, and a list of those sessions (client, age, bytes), read while the rule's loops run.
//
// The host makes a RuleView and passes it in RuleOptions::view; the rule fills it in when its
// thread starts and empties it before the rule is freed, both under the view's lock, so a
// reader never sees a rule that is gone. A reader holds the view's lock and then the rule's
// sessions_lock for one walk of the session list (no socket work, no waiting on a loop).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/counters.h"

namespace quorv {

struct ForwardRule;

struct SessionFigures {
  char client_address[20] = {};
  int client_port = 0;
  double age_seconds = 0;
  uint64_t bytes_to_dest = 0;
  uint64_t bytes_to_client = 0;
  uint64_t datagrams_to_dest = 0;
  uint64_t datagrams_to_client = 0;
};

struct RuleFigures {
  bool running = false;  // the rule's thread holds the view (it listens, or is winding down)
  uint64_t active = 0;   // sessions that have not ended yet
  uint64_t sessions = 0;
  uint64_t bytes_to_dest = 0;
  uint64_t bytes_to_client = 0;
  uint64_t datagrams_to_dest = 0;
  uint64_t datagrams_to_client = 0;
  uint64_t denied = 0;
  uint64_t limited = 0;
  uint64_t connect_failures = 0;
  std::vector<SessionFigures> live;  // when asked for, at most max_listed of the active sessions
  uint64_t unlisted = 0;             // active sessions left out of live
};

class RuleView {
 public:
  // The rule's figures: totals of its ended sessions (taken from `totals`, the counters the
  // host passed in RuleOptions, while the rule is not running) plus its live sessions, each
  // counted exactly once; with max_listed > 0 also the live sessions themselves.
  RuleFigures read(const RuleCounters& totals, size_t max_listed) const;

  // The rule's side: its thread attaches the rule when it starts and detaches it before the
  // rule is freed.
  void attach(ForwardRule* rule);
  void detach();

  // Whether the rule's socket took its port: the rule's thread says it once, right after its
  // bind; the host waits for that word instead of binding the port itself to look, which
  // could take the port from a rule binding it at that moment.
  enum class Listen { kPending, kListening, kFailed };
  void listened(bool ok);
  // kPending when the word did not come within limit.
  Listen wait_listening(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex lock_;
  ForwardRule* rule_ = nullptr;  // under lock_
  mutable std::condition_variable listen_changed_;
  Listen listen_ = Listen::kPending;  // under lock_
};

}  // namespace quorv
