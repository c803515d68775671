// A one-way word from a loop's thread to another thread that waits for it: raised once, waited
// for with a time limit. The rule's thread waits on one while the loop owns its listening
// socket, and learns from it that the socket is closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorv {

class OneShot {
 public:
  void raise() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      raised_ = true;
    }
    changed_.notify_all();
  }

  // true once raised; false when ms passed first.
  bool wait_for(int ms) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return raised_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool raised_ = false;  // under lock_
};

}  // namespace quorv
