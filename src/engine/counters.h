// Traffic counters of rules and sessions, read by a host's status view while the loops write
// them. A session's counters have one writer each (the loop or thread that moves that
// direction), so they are bumped with a plain load and store, never a locked add on the
// relay's path; a rule's totals take a session's figures once, when it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorv {

// Adds n to a counter that only the calling thread writes.
inline void bump(std::atomic<uint64_t>& counter, uint64_t n = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

struct SessionCounters {
  std::atomic<uint64_t> bytes_to_dest{0};      // from the client, delivered to the destination
  std::atomic<uint64_t> bytes_to_client{0};    // from the destination, delivered to the client
  std::atomic<uint64_t> datagrams_to_dest{0};  // UDP only
  std::atomic<uint64_t> datagrams_to_client{0};
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// A rule's figures: what it started and turned away, counted as it happens, and the bytes and
// datagrams of all its sessions, which the loops count per loop while the rule runs and move
// in here when it is freed. Shared: a host may keep them after the rule is gone.
struct RuleCounters {
  std::atomic<uint64_t> sessions{0};  // sessions started
  std::atomic<uint64_t> bytes_to_dest{0};
  std::atomic<uint64_t> bytes_to_client{0};
  std::atomic<uint64_t> datagrams_to_dest{0};
  std::atomic<uint64_t> datagrams_to_client{0};
  std::atomic<uint64_t> denied{0};            // turned away by an allow/deny list
  std::atomic<uint64_t> limited{0};           // turned away (or evicted) by a limit
  std::atomic<uint64_t> connect_failures{0};  // TCP: the destination could not be reached
  std::atomic<uint64_t> dropped{0};  // UDP: datagrams given up because a socket had no room
};

}  // namespace quorv
