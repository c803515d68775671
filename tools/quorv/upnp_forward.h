// UpnpForwarder: makes the host's rules reachable from outside the router. For each rule it
// asks the gateway to forward the same external port and protocol to this machine, keeps
// the leases alive on a thread of its own, and removes exactly the mappings it made.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "upnp/upnp_nat.h"

namespace quorv {

class UpnpForwarder {
 public:
  // lease_seconds 0 asks for mappings without an end; otherwise each mapping is asked for
  // again when half its lease has passed. Messages go to out (one line per rule opened)
  // and err (warnings and refusals).
  UpnpForwarder(uint32_t lease_seconds, int32_t attempts, FILE* out, FILE* err);
  // Stops the renewal thread. Leaves the mappings on the gateway: close_all removes them.
  ~UpnpForwarder();
  UpnpForwarder(const UpnpForwarder&) = delete;
  UpnpForwarder& operator=(const UpnpForwarder&) = delete;

  // Forwards the gateway's port to this machine's port of the same number; protocol is
  // "tcp" or "udp". Finds the gateway on the first call. Prints
  // "tcp 1234 reachable at 1.2.3.4:1234", or why the rule stays local. Blocks for the
  // exchanges with the gateway (bounded; a few seconds when there is none).
  void open(const std::string& protocol, int port);
  // Removes the mapping that open made for this rule, if it made one.
  void close(const std::string& protocol, int port);
  // Removes every mapping made here; a mapping the gateway will not remove is reported.
  void close_all();

 private:
  struct Mapping {
    std::string protocol;  // "TCP" or "UDP", as the gateway names them
    uint16_t port;
  };

  // Discovery and description, once. Holds mutex_.
  bool ready();
  void remove(const Mapping& m);
  void renew_loop();

  const uint32_t lease_seconds_;
  const int32_t attempts_;
  FILE* const out_;
  FILE* const err_;

  std::mutex mutex_;  // guards everything below; held across the exchanges with the gateway
  std::condition_variable wake_;
  bool stopping_ = false;
  bool searched_ = false;
  bool found_ = false;
  UpnpNat nat_;
  std::vector<Mapping> mappings_;
  std::thread renewer_;
};

}  // namespace quorv
