// The running rules of the quorv host and the one place where a rule is started or stopped
// through the library (a per-rule action, such as a gateway mapping, belongs in start_rule
// and stop_rule).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/rule_options.h"
#include "rules.h"
#include "status.h"

namespace quorv {
class ConnectionLog;
class UpnpForwarder;
struct ForwardRule;
}

namespace quorv::host {

class Forwarder {
 public:
  // upnp, when given, opens the router's port of each rule started and closes it on stop.
  // log, when given, gets a line for every session of every rule started while it lives.
  Forwarder(bool quiet, UpnpForwarder* upnp, std::weak_ptr<ConnectionLog> log = {})
      : quiet_(quiet), upnp_(upnp), log_(std::move(log)) {}

  // Starts one resolved rule: checks that its port can be opened (to say why not), adds the
  // rule, which holds its port when that returns, and prints the rule. False, with the reason
  // on standard error, when it did not start.
  bool start_rule(const Rule& rule);

  // Stops one running rule (its handle, so a TCP and a UDP rule on one port are two rules)
  // and, with wait_for_port, waits until the rule has let its port go (up to 20 s) so that a
  // rule started next on that port can open it; prints the rule. Safe to run for different
  // rules on several threads at once.
  void stop_rule(const Rule& rule, bool wait_for_port);

  // Stops rules at the same time (each stop takes seconds) and forgets them.
  void stop_rules(std::vector<Rule> rules, bool wait_for_port);  // a copy: may be running()

  // Makes the running set equal wanted: rules that are gone stop, new ones start, rules
  // with the same forwarding are left alone and keep their sessions. Returns false when a
  // rule could not be started (it is left out; the others run).
  bool apply(const std::vector<Rule>& wanted);

  const std::vector<Rule>& running() const { return running_; }

  // The running rules with their counters and, up to max_listed per rule, their live
  // sessions. Any thread.
  std::vector<RuleStatus> status(size_t max_listed) const;

 private:
  // The router's openings for a rule: the IPv4 mapping, the IPv6 pinhole, or both.
  void open_on_router(const Rule& rule);
  void close_on_router(const Rule& rule);
  void say(const std::string& line);

  // A started rule's counters and view, which the status reads while the rule runs, and its
  // handle, valid until it is removed.
  struct Watched {
    Rule rule;
    std::shared_ptr<RuleCounters> counters;
    std::shared_ptr<RuleView> view;
    ForwardRule* handle;
  };
  mutable std::mutex watched_lock_;
  std::vector<Watched> watched_;  // under watched_lock_

  const bool quiet_;
  UpnpForwarder* const upnp_;
  // The host owns the log; its rules hold it while they run, so the host knows they are gone.
  const std::weak_ptr<ConnectionLog> log_;
  std::mutex out_lock_;
  std::vector<Rule> running_;
};

}  // namespace quorv::host
