// The helpers of process.h that need nothing from the platform: waits built on thread_count()
// and on a condition.
#include <algorithm>
#include <thread>

#include "support/process.h"

namespace quorv::test {

int settled_thread_count() {
  std::thread([] {}).join();
  int least = thread_count();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    least = std::min(least, thread_count());
  }
  return least;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quorv::test
