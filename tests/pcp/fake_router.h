// A router on loopback that answers PCP/NAT-PMP datagrams as a test tells it: for cases that
// a real daemon cannot show (an address behind carrier-grade NAT that it maps anyway, an
// ADDRESS_MISMATCH, an epoch that drifts, an answer with the wrong nonce).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "pcp/pcp_message.h"

namespace quorv::test {

using Bytes = std::vector<uint8_t>;

class FakeRouter {
 public:
  // Called on the router's thread for each datagram; what it returns is sent back in order.
  using Handler = std::function<std::vector<Bytes>(const Bytes& request)>;
  explicit FakeRouter(Handler handler);
  ~FakeRouter();  // stops and joins the thread, closes the socket
  uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }
  // Every request received so far.
  std::vector<Bytes> received();

 private:
  void run();
  Handler handler_;
  zantra_socket_t socket_ = kNoSocket;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex lock_;
  std::vector<Bytes> received_;
  std::thread thread_;
};

// Answers built from a request: the PCP ones copy its nonce, protocol and internal port.
Bytes pcp_answer(const Bytes& request, uint8_t result, uint32_t epoch, uint32_t lifetime, uint32_t external_address,
                 uint16_t external_port);
Bytes natpmp_answer(const Bytes& request, uint16_t result, uint32_t epoch, uint32_t external_address,
                    uint16_t external_port, uint32_t lifetime);
// A NAT-PMP-only router's answer to a PCP request: version 0, "unsupported version".
Bytes natpmp_unsupported_version(const Bytes& request, uint32_t epoch);

// A router that speaks `version` (2: PCP, 0: NAT-PMP only), reports external_address, maps
// every port to itself plus port_shift, and reports the epoch that epoch() returns.
FakeRouter::Handler simple_router(uint8_t version, uint32_t external_address, std::function<uint32_t()> epoch,
                                  uint16_t port_shift = 0);

}  // namespace quorv::test
