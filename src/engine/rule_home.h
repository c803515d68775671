// The loop client that holds a rule's socket (a TCP listener or a UDP rule's datagram socket)
// and the rule's life on its home loop: the stop that closes the socket, the grace timer, the
// end of the sessions left when it runs out, and the free once nothing holds the rule.
//
// Only the home loop's thread touches a RuleHome. Other threads reach it through posts
// (remove_rule, unpin_rule); the rule's sessions on other loops through unpin_rule too.
#pragma once

#include "engine/records.h"

namespace quorv {

class RuleHome : public LoopClient {
 public:
  // The client is its own owner: ending the rule's sessions (stop_owner(rule)) leaves it be.
  RuleHome(ForwardRule* rule, EventLoop& loop) : LoopClient(this), rule_(rule), loop_(loop) {}

  void on_tick(LoopClock::time_point now) final;
  void on_stop() final {}

  // The stop (home loop): closes the socket and tells the listener, starts the grace, and
  // frees the rule at once when no session is left. Once only.
  void begin_stop();
  // Frees the rule when it is stopping and no session or pin holds it (home loop).
  void check_gone();

 protected:
  // Closes the rule's socket (the port is free again); no-op once closed.
  virtual void close_socket() = 0;
  // Every tick while the rule serves.
  virtual void serve_tick(LoopClock::time_point /*now*/) {}

  ForwardRule* const rule_;
  EventLoop& loop_;

 private:
  // Ends what is left of the rule's sessions on every loop, once.
  void cut();
  // Runs step as a task of this loop, once at a time (the next tick tries again without
  // memory for it).
  void later(void (RuleHome::*step)());

  bool stop_begun_ = false;
  bool step_posted_ = false;
  bool cut_ = false;
  bool gone_ = false;
  LoopClock::time_point deadline_{};
};

// Hands a rule's home to its loop (rule->home_loop). false without memory: the caller still
// owns the rule and closes its socket itself.
bool adopt_rule_home(ForwardRule* rule, std::unique_ptr<RuleHome> home);

// The home loop, told that a pin was given back or the last session ended: frees the rule if
// nothing holds it any more.
void rule_home_check(ForwardRule* rule);

// Asks the home loop to stop the rule (remove_rule): once per rule; never blocks.
void request_rule_stop(ForwardRule* rule, int grace_ms);

}  // namespace quorv
