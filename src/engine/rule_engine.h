// Adding and removing rules: the engine's own interface, on which the exports and the hosts
// are built. A rule has no thread: it is bound on the caller's thread, then lives on one event
// loop (its listening socket or datagram socket); its stop is a message to that loop, its
// grace a timer there, and it is freed where its last session ends.
//
// Threads: add_rule, remove_rule and read_rule may be called from any
// thread, at the same time, for different rules or the same one. A RuleListener is called on
// a loop thread with no lock of the engine held.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/connection_log.h"
#include "engine/rule_options.h"
#include "engine/rule_view.h"

namespace quorv {

// What a running rule tells its owner. Called on a loop thread: must be quick, must not block,
// must not call remove_rule/read_rule for the same rule re-entrantly (the owner queues the event).
class RuleListener {
 public:
  // sessions false: session_ended is not wanted, and a rule without a log then makes no
  // record when a session ends.
  explicit RuleListener(bool sessions = true) : sessions_(sessions) {}
  virtual ~RuleListener() = default;
  bool wants_sessions() const { return sessions_; }
  // Every ended session and every client turned away: the same record the connection log gets.
  virtual void session_ended(const LogRecord& /*record*/) {}
  // After remove_rule: the listening socket is closed, the port is free again.
  virtual void listener_closed() {}
  // The rule's last session has ended and the rule is freed; nothing of it remains (no
  // descriptor, no loop client). The last call for the rule.
  virtual void rule_gone() {}

 private:
  const bool sessions_;
};

struct RuleSetup {
  bool tcp = true;
  int listen_port = 0;       // the value as given (the exports pass any int)
  std::string dest_host;     // as given (names the rule in the trace)
  int dest_port = 0;
  RuleOptions options;       // listen address, v6only, resolved dest_addresses, access, limits, log, counters ...
  FILE* dump_file = nullptr; // the rule owns and closes it (even when it does not start); nullptr: no dump
};

enum class AddError { kNone, kAddressInUse, kPermission, kBadAddress, kNoMemory, kOther };

struct ForwardRule;

// Binds and listens on the calling thread (so the caller learns at once whether the port
// opened), then puts the socket on one loop (the loops start with the first rule). nullptr,
// with *error and *system_error (the socket error code, 0 when none) when the rule could not
// be made: nothing is shown to the user and nothing is traced. On success traces
// "port forwarding[NAME] has been successfully started.".
ForwardRule* add_rule(RuleSetup setup, std::shared_ptr<RuleListener> listener, AddError* error, int* system_error);

// Stops the rule: its loop closes the listening socket at once (then listener_closed);
// sessions go on until they end by themselves or grace_ms passes (a timer on the loop), then
// the rest are ended; once none is left the rule is freed (then rule_gone). A rule with no
// session is freed at once. A second call for the same rule does nothing, also once the rule
// is gone. Never blocks. After it the caller may use `rule` only in read_rule and
// remove_rule, until rule_gone.
void remove_rule(ForwardRule* rule, int grace_ms);

// The rule's counters and, with max_listed > 0, up to that many of its live sessions.
// Valid from add_rule until rule_gone (a rule already gone reads as not running, all zero).
// Never makes a loop wait: the counters are read as the loops write them; the list is
// gathered by each loop between its events while the caller waits (so on a loop's own thread
// nothing is listed).
RuleFigures read_rule(ForwardRule* rule, size_t max_listed);

// Options that change under a running rule: those its home loop alone reads, so that the
// loop applies them between its events and no other thread sees them half made. Each is
// left as it is unless given.
struct RuleUpdate {
  bool access_set = false;
  std::vector<AccessEntry> access;  // who may connect (the first entry that holds a client decides)
  int max_sessions = -1;            // sessions at once (0: as many as the descriptors allow)
  int udp_max_sessions = -1;        // UDP: past it the least recently used session makes room
  int udp_timeout_ms = -1;          // UDP: silence that ends a session (0: the default)
};

// Applies update on the rule's home loop, which then calls done there (quick, no waiting):
// the new values hold for every client that comes afterwards. false, with nothing changed and
// done not called, when the rule is stopping or gone, or without memory. Never blocks.
bool update_rule(ForwardRule* rule, RuleUpdate update, std::function<void()> done);

}  // namespace quorv
