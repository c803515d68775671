// A RouterListener that keeps every event, for tests to wait on and compare.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "router/router.h"

namespace quorv::test {

class EventRecorder : public RouterListener {
 public:
  // Called on the router's thread after each event is kept (a test's call back into it).
  std::function<void(const RouterEvent&)> also;

  void router_event(const RouterEvent& e) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(e);
    }
    changed_.notify_all();
    if (also) also(e);
  }

  // The states of id's events so far, in order.
  std::vector<RouterState> states(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RouterState> out;
    for (const RouterEvent& e : events_) {
      if (e.id == id) out.push_back(e.state);
    }
    return out;
  }

  // Waits (up to `limit`) for id's `count`-th event in `state`, and returns it (a default
  // event when it did not come).
  RouterEvent wait_for(uint64_t id, RouterState state, int count = 1,
                       std::chrono::seconds limit = std::chrono::seconds(30)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    RouterEvent found;
    changed_.wait_for(lock, limit, [&] {
      int seen = 0;
      for (const RouterEvent& e : events_) {
        if (e.id == id && e.state == state && ++seen == count) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RouterEvent> events_;
};

}  // namespace quorv::test
