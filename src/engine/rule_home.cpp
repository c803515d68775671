#include "engine/rule_home.h"

#include <algorithm>
#include <chrono>

#include "engine/stop.h"

namespace quorv {

void RuleHome::on_tick(LoopClock::time_point now) {
  if (gone_) return;
  // The stop and the cut end sessions of this loop, which the tick may be about to visit: they
  // run as a task of their own, after the tick.
  if (!stop_begun_) {
    // A stop whose message found no memory is taken here.
    if (rule_->remove_requested.load(std::memory_order_acquire)) {
      later(&RuleHome::begin_stop);
    } else {
      serve_tick(now);
    }
    return;
  }
  if (!cut_ && now >= deadline_) later(&RuleHome::cut);
  check_gone();  // also catches a last session whose word could not be posted
}

void RuleHome::later(void (RuleHome::*step)()) {
  if (step_posted_) return;
  // The task holds a pin: the rule stays until it has run.
  rule_->pins.fetch_add(1, std::memory_order_acq_rel);
  bool posted = false;
  try {
    posted = loop_.post([this, step](EventLoop&) {
      step_posted_ = false;
      (this->*step)();
      rule_->pins.fetch_sub(1, std::memory_order_acq_rel);
      check_gone();
    });
  } catch (...) {
  }
  if (posted) {
    step_posted_ = true;
  } else {
    rule_->pins.fetch_sub(1, std::memory_order_acq_rel);  // the next tick tries again
  }
}

void RuleHome::begin_stop() {
  if (stop_begun_ || gone_) return;
  stop_begun_ = true;
  // Sessions that end from now on tell this loop when they are the last.
  rule_->stopping.store(true, std::memory_order_seq_cst);
  close_socket();
  if (rule_->listener) rule_->listener->listener_closed();
  const int grace = std::max(0, rule_->grace_ms.load(std::memory_order_acquire));
  deadline_ = LoopClock::now() + std::chrono::milliseconds(grace);
  if (grace == 0 || rule_->live_sessions.load(std::memory_order_acquire) == 0) {
    cut();
  } else {
    loop_.tick_by(deadline_);
  }
  check_gone();
}

void RuleHome::cut() {
  if (cut_) return;
  rule_->cutting.store(true, std::memory_order_release);
  bool all = true;
  for (EventLoop* loop : rule_->loops.loops()) {
    if (loop == &loop_) {
      loop->end_clients_of(rule_);
    } else if (!loop->stop_owner(rule_)) {
      all = false;  // no memory for the message: the next tick asks again (twice does no harm)
    }
  }
  cut_ = all;
}

void RuleHome::check_gone() {
  if (gone_ || !stop_begun_) return;
  if (rule_->live_sessions.load(std::memory_order_acquire) != 0) return;
  if (rule_->pins.load(std::memory_order_acquire) != 0) return;
  if (!unregister_rule(rule_)) return;  // a reader pinned it just now
  gone_ = true;
  ForwardRule* rule = rule_;
  std::shared_ptr<RuleListener> listener = std::move(rule->listener);
  loop_.retire(this);
  stop_rule_gone(rule);
  if (rule->dump_file != nullptr) std::fclose(rule->dump_file);
  rule->dump_file = nullptr;
  delete rule;  // may end the loops when it held the last lease
  if (listener) listener->rule_gone();
}

bool adopt_rule_home(ForwardRule* rule, std::unique_ptr<RuleHome> home) {
  rule->home = home.get();
  if (rule->home_loop->adopt(std::move(home))) return true;
  rule->home = nullptr;
  return false;
}

void rule_home_check(ForwardRule* rule) { rule->home->check_gone(); }

void request_rule_stop(ForwardRule* rule, int grace_ms) {
  if (rule->remove_requested.load(std::memory_order_acquire)) return;
  rule->grace_ms.store(grace_ms, std::memory_order_release);
  // The message holds a pin: the home's tick may take the stop first (it sees the request)
  // and must not free the rule before the message has run.
  rule->pins.fetch_add(1, std::memory_order_acq_rel);
  if (rule->remove_requested.exchange(true, std::memory_order_acq_rel)) {
    rule->pins.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  RuleHome* home = rule->home;
  bool posted = false;
  try {
    posted = rule->home_loop->post([rule, home](EventLoop&) {
      home->begin_stop();
      rule->pins.fetch_sub(1, std::memory_order_acq_rel);
      home->check_gone();
    });
  } catch (...) {
  }
  // Without memory for the message the home's next tick takes the stop.
  if (!posted) rule->pins.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace quorv
