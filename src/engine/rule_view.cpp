#include "engine/rule_view.h"

#include <chrono>
#include <cstring>

#include "engine/records.h"
#include "util/text.h"

namespace quorv {
namespace {

uint64_t get(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }

void add_totals(RuleFigures* f, const RuleCounters& c) {
  f->sessions = get(c.sessions);
  f->bytes_to_dest = get(c.bytes_to_dest);
  f->bytes_to_client = get(c.bytes_to_client);
  f->datagrams_to_dest = get(c.datagrams_to_dest);
  f->datagrams_to_client = get(c.datagrams_to_client);
  f->denied = get(c.denied);
  f->limited = get(c.limited);
  f->connect_failures = get(c.connect_failures);
}

// Whether a session's loop has let it go: a TCP session's client socket, a UDP session's
// destination socket is cleared then (the UDP one under session_lock, which a reader must not
// wait for: the rule loop may hold it while it waits for room to send).
bool ended(const ForwardSession* s, bool tcp) {
  return (tcp ? s->client_socket : s->dest_socket).load(std::memory_order_acquire) == kNoSocket;
}

}  // namespace

void RuleView::attach(ForwardRule* rule) {
  std::lock_guard<std::mutex> hold(lock_);
  rule_ = rule;
}

void RuleView::detach() {
  std::lock_guard<std::mutex> hold(lock_);
  rule_ = nullptr;
}

void RuleView::listened(bool ok) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (listen_ == Listen::kPending) listen_ = ok ? Listen::kListening : Listen::kFailed;
  }
  listen_changed_.notify_all();
}

RuleView::Listen RuleView::wait_listening(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> hold(lock_);
  listen_changed_.wait_for(hold, limit, [this] { return listen_ != Listen::kPending; });
  return listen_;
}

RuleFigures RuleView::read(const RuleCounters& totals, size_t max_listed) const {
  RuleFigures f;
  std::lock_guard<std::mutex> hold(lock_);
  if (rule_ == nullptr) {
    add_totals(&f, totals);
    return f;
  }
  f.running = true;
  ForwardRule* rule = rule_;
  const bool tcp = std::strcmp(rule->protocol, "TCP") == 0;
  const auto now = std::chrono::steady_clock::now();
  // A session's figures move into the totals when it is freed, and sessions are freed only
  // under this lock: the totals and the list read here hold each session exactly once.
  std::lock_guard<std::mutex> guard(rule->sessions_lock);
  add_totals(&f, *rule->options.counters);
  for (const ForwardSession* s : rule->sessions) {
    const SessionCounters& c = s->counters;
    f.bytes_to_dest += get(c.bytes_to_dest);
    f.bytes_to_client += get(c.bytes_to_client);
    f.datagrams_to_dest += get(c.datagrams_to_dest);
    f.datagrams_to_client += get(c.datagrams_to_client);
    if (ended(s, tcp)) continue;
    ++f.active;
    if (f.live.size() >= max_listed) {
      ++f.unlisted;
      continue;
    }
    SessionFigures& one = f.live.emplace_back();
    copy_text(one.client_address, s->client_address);
    one.client_port = s->client_port;
    one.age_seconds = std::chrono::duration<double>(now - c.started).count();
    one.bytes_to_dest = get(c.bytes_to_dest);
    one.bytes_to_client = get(c.bytes_to_client);
    one.datagrams_to_dest = get(c.datagrams_to_dest);
    one.datagrams_to_client = get(c.datagrams_to_client);
  }
  return f;
}

}  // namespace quorv
