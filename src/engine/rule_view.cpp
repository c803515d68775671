/*
 * Reads one rule's figures while its loops keep working. read_rule pins the rule, adds the
 * per-loop shares to the rule's own counters and, when a list is wanted, posts a task to the
 * rule's loops and waits until the last has answered. The pin must outlast that wait, because the
 * tasks walk the rule's session lists. RuleView guards just the pointer, so a read that comes too
 * late finds no rule to pin and falls back on the totals.
 */
#include "engine/rule_view.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "engine/records.h"
#include "util/text.h"

namespace quorv {
namespace {

uint64_t get(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }

// The live sessions gathered from every loop: each loop walks its own share of the rule
// between its events and hands its part over here; the reader waits, no loop does.
struct Gathering {
  std::mutex lock;
  std::condition_variable done;
  size_t left = 0;  // loops still to answer
  std::vector<SessionFigures> live;  // under lock
};

// Runs on loop i's thread, so the walk needs no lock; g->lock is taken just for the hand-over of
// the finished part.
void list_share(ForwardRule* rule, size_t i, size_t max_listed, Gathering* g) {
  std::vector<SessionFigures> part;
  const auto now = std::chrono::steady_clock::now();
  try {
    for (const ForwardSession* s = rule->shares[i].first; s != nullptr && part.size() < max_listed; s = s->next) {
      const SessionCounters& c = s->counters;
      SessionFigures& one = part.emplace_back();
      copy_text(one.client_address, s->client_address);
      one.client_port = s->client_port;
      one.age_seconds = std::chrono::duration<double>(now - c.started).count();
      one.bytes_to_dest = get(c.bytes_to_dest);
      one.bytes_to_client = get(c.bytes_to_client);
      one.datagrams_to_dest = get(c.datagrams_to_dest);
      one.datagrams_to_client = get(c.datagrams_to_client);
    }
  } catch (...) {
    // Short of memory: this loop's part stays shorter.
  }
  std::lock_guard<std::mutex> guard(g->lock);
  try {
    g->live.insert(g->live.end(), part.begin(), part.end());
  } catch (...) {
  }
  // Reached even when a copy ran out of memory: a loop that did not count itself off would leave
  // the reader waiting for good.
  --g->left;
  g->done.notify_all();
}

void list_sessions(ForwardRule* rule, size_t max_listed, RuleFigures* f) {
  // A loop's own thread cannot wait for the loops: it lists nothing.
  if (EventLoop::current() != nullptr) return;
  auto g = std::make_shared<Gathering>();
  const std::vector<EventLoop*>& loops = rule->loops.loops();
  // Set before the first post, since a loop may answer while others are still being asked.
  g->left = loops.size();
  for (EventLoop* loop : loops) {
    const size_t i = loop->index();
    bool posted = false;
    try {
      posted = loop->post([rule, i, max_listed, g](EventLoop&) { list_share(rule, i, max_listed, g.get()); });
    } catch (...) {
    }
    // A loop that took no message will not answer, so it is counted off here.
    if (!posted) {
      std::lock_guard<std::mutex> guard(g->lock);
      --g->left;
    }
  }
  std::unique_lock<std::mutex> guard(g->lock);
  g->done.wait(guard, [&] { return g->left == 0; });
  f->live = std::move(g->live);
  // Each loop may hand over max_listed sessions: with 3 loops and a limit of 10, up to 30 arrive
  // and 10 stay.
  if (f->live.size() > max_listed) f->live.resize(max_listed);
}

}  // namespace

RuleFigures rule_totals(const RuleCounters& c) {
  RuleFigures f;
  f.sessions = get(c.sessions);
  f.bytes_to_dest = get(c.bytes_to_dest);
  f.bytes_to_client = get(c.bytes_to_client);
  f.datagrams_to_dest = get(c.datagrams_to_dest);
  f.datagrams_to_client = get(c.datagrams_to_client);
  f.denied = get(c.denied);
  f.limited = get(c.limited);
  f.connect_failures = get(c.connect_failures);
  f.dropped = get(c.dropped);
  return f;
}

RuleFigures read_rule(ForwardRule* rule, size_t max_listed) {
  if (rule == nullptr || !pin_rule(rule)) return RuleFigures{};  // gone: not running
  RuleFigures f = rule_totals(*rule->options.counters);
  f.running = true;
  for (size_t i = 0; i < rule->share_count; ++i) {
    const RuleShare& share = rule->shares[i];
    f.bytes_to_dest += get(share.bytes_to_dest);
    f.bytes_to_client += get(share.bytes_to_client);
    f.datagrams_to_dest += get(share.datagrams_to_dest);
    f.datagrams_to_client += get(share.datagrams_to_client);
  }
  f.active = static_cast<uint64_t>(std::max(0, rule->live_sessions.load(std::memory_order_acquire)));
  if (max_listed > 0) {
    list_sessions(rule, max_listed, &f);
    // Count and list are read at different moments, so the list can be the longer; the test keeps
    // the unsigned difference from wrapping.
    f.unlisted = f.active > f.live.size() ? f.active - f.live.size() : 0;
  }
  unpin_rule(rule);
  return f;
}

void RuleView::attach(ForwardRule* rule) {
  std::lock_guard<std::mutex> hold(lock_);
  rule_ = rule;
}

void RuleView::detach() {
  std::lock_guard<std::mutex> hold(lock_);
  rule_ = nullptr;
}

RuleFigures RuleView::read(const RuleCounters& totals, size_t max_listed) const {
  ForwardRule* rule;
  {
    std::lock_guard<std::mutex> hold(lock_);
    rule = rule_;
  }
  if (rule != nullptr) {
    RuleFigures f = read_rule(rule, max_listed);
    // The rule may be freed after the pointer was copied; pin_rule then fails and the totals
    // answer.
    if (f.running) return f;
  }
  return rule_totals(totals);
}

}  // namespace quorv
