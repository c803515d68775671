// A UDP rule started through the exports for the length of a test, on a port that was free.
// Its destructor stops it and waits until its threads are gone, so no test leaves a rule
// running behind it.
#pragma once

#include <quorv.h>

#include <chrono>
#include <thread>

#include "support/process.h"
#include "udp/udp_peer.h"

namespace quorv::test {

class RunningRule {
 public:
  // Counts this process's threads and descriptors first: create the peers before the rule.
  RunningRule(const char* dest_host, int dest_port)
      : base_threads_(settled_thread_count()), base_descriptors_(descriptor_count()), port_(free_udp_port()) {
    started_ = quorv_init("test") == 0 && quorv_start("udp", port_, dest_host, dest_port) == 0 &&
               eventually([this] { return udp_port_held_here(port_); }, std::chrono::seconds(5));
  }
  ~RunningRule() {
    if (!stopped_) stop();
    eventually([this] { return thread_count() <= base_threads_; }, std::chrono::seconds(20));
  }
  RunningRule(const RunningRule&) = delete;
  RunningRule& operator=(const RunningRule&) = delete;

  bool started() const { return started_; }
  int port() const { return port_; }

  // quorv_stop: posts the request and returns after the stop wait.
  void stop() {
    stopped_ = true;
    quorv_stop(port_);
  }

  // After a stop: the rule's socket has let the port go and every thread and descriptor of the
  // rule is gone.
  bool fully_gone(std::chrono::milliseconds limit) const {
    return eventually(
        [this] {
          return !udp_port_held_here(port_) && thread_count() == base_threads_ &&
                 descriptor_count() == base_descriptors_;
        },
        limit);
  }

 private:
  int base_threads_;
  int base_descriptors_;
  int port_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace quorv::test
