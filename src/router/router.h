// STUB (replaced at merge)
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "pcp/pcp_message.h"
namespace quorv {
enum class RouterProtocol : uint8_t { kNone, kPcp, kNatPmp, kUpnp };
enum class RouterState : uint8_t { kPending, kMapped, kReachable, kNotReachable, kLost, kRestored, kRemoved };
enum class RouterReason : uint8_t { kNone, kNoRouter, kRefused, kConflict, kPrivateAddress, kCarrierGradeNat,
  kAddressMismatch, kNotForwardable, kNoGlobalIpv6, kNoIpv6Route, kNoPinholes, kOther };
struct RouterEvent {
  uint64_t id = 0; RouterState state = RouterState::kPending; RouterProtocol protocol = RouterProtocol::kNone;
  bool ipv6 = false; std::string external_address; uint16_t external_port = 0; int64_t lease_end = 0;
  RouterReason reason = RouterReason::kNone; int router_code = 0; std::string router_text; std::string detail;
};
class RouterListener { public: virtual ~RouterListener() = default; virtual void router_event(const RouterEvent& e) = 0; };
struct RouterOptions { uint32_t lease_seconds = 3600; uint32_t check_seconds = 30; std::string gateway;
  std::vector<RouterProtocol> order = {RouterProtocol::kPcp, RouterProtocol::kNatPmp, RouterProtocol::kUpnp}; };
class Router {
 public:
  Router(RouterOptions options, std::shared_ptr<RouterListener> listener);
  ~Router();
  void open(uint64_t id, Transport transport, uint16_t port, const std::string& listen_address, uint16_t suggested_external_port = 0);
  void close(uint64_t id);
  void close_all();
};
}
