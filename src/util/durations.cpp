/*
 * Holds one process-wide set of durations, filled from the defaults in Durations on first use.
 * Readers receive a plain copy, so values they already took do not change when a test stores new
 * ones.
 */
#include "util/durations.h"

namespace quorv {
namespace {

// Each field is atomic on its own, not the set: a read that overlaps a store may mix old and new
// values.
struct Stored {
  std::atomic<int> stop_wait_ms;
  std::atomic<int> teardown_wait_ms;
  std::atomic<int> idle_turn_ms;
  std::atomic<int> send_timeout_us;
  std::atomic<int> udp_idle_limit_ms;
  std::atomic<int> keepalive_idle_s;
  std::atomic<int> keepalive_interval_s;
  std::atomic<int> keepalive_count;
};

Stored& stored() {
  static Stored s = [] {
    Durations d;
    // Initialised by position: the order must match Stored, and as every field is an int, the
    // compiler would not notice a swap.
    return Stored{d.stop_wait_ms,      d.teardown_wait_ms, d.idle_turn_ms,         d.send_timeout_us,
                  d.udp_idle_limit_ms, d.keepalive_idle_s, d.keepalive_interval_s, d.keepalive_count};
  }();
  return s;
}

}  // namespace

Durations durations() {
  const Stored& s = stored();
  // Relaxed order suffices because no other data is published through these numbers.
  constexpr auto r = std::memory_order_relaxed;
  return Durations{s.stop_wait_ms.load(r),      s.teardown_wait_ms.load(r), s.idle_turn_ms.load(r),
                   s.send_timeout_us.load(r),   s.udp_idle_limit_ms.load(r), s.keepalive_idle_s.load(r),
                   s.keepalive_interval_s.load(r), s.keepalive_count.load(r)};
}

void set_durations_for_testing(const Durations& d) {
  Stored& s = stored();
  constexpr auto r = std::memory_order_relaxed;
  s.stop_wait_ms.store(d.stop_wait_ms, r);
  s.teardown_wait_ms.store(d.teardown_wait_ms, r);
  s.idle_turn_ms.store(d.idle_turn_ms, r);
  s.send_timeout_us.store(d.send_timeout_us, r);
  s.udp_idle_limit_ms.store(d.udp_idle_limit_ms, r);
  s.keepalive_idle_s.store(d.keepalive_idle_s, r);
  s.keepalive_interval_s.store(d.keepalive_interval_s, r);
  s.keepalive_count.store(d.keepalive_count, r);
}

}  // namespace quorv
