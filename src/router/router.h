// Router: opens a host's rules on the home router (PCP, NAT-PMP, UPnP; IPv6 pinholes over PCP
// or UPnP) and reports what became of each as events with codes, never as words: the tools
// turn them into their lines. Every exchange runs on the router's own thread; the caller is
// never kept waiting except by close_all and the destructor, which wait a bounded time for
// the mappings to go.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/socket.h"
#include "pcp/pcp_client.h"  // RouterProtocol, kPcpServerPort

namespace quorv {

enum class RouterState : uint8_t {
  kPending,       // taken; the router is being found or asked
  kMapped,        // the router granted (or renewed) a mapping or pinhole: protocol, address, port, lease
  kReachable,     // the verdict: the internet reaches the rule at external_address:external_port
  kNotReachable,  // the verdict: it does not; reason says why (a mapping may still exist: external_port)
  kLost,          // the router lost the mapping (it restarted, or purged its table); asked again at once
  kRestored,      // mapped again after kLost, with the new grant; a verdict event follows
  kRemoved,       // the mapping is gone (close); a reason other than kNone: the router did not remove it
};

enum class RouterReason : uint8_t {
  kNone,
  kNoRouter,         // nothing answered, or the router stopped answering
  kRefused,          // the router said no (router_code, router_text, detail)
  kConflict,         // the port is taken on the router, and every other port tried too
  kPrivateAddress,   // the router's own internet address is not public (or it does not tell one)
  kCarrierGradeNat,  // it is in the provider's shared space (100.64.0.0/10)
  kAddressMismatch,  // the router sees this machine under another address: a NAT in between
  kNotForwardable,   // the rule listens on loopback or on an address the router does not forward to;
                     // nothing is mapped
  kNoGlobalIpv6,     // IPv6: this machine has no global address
  kNoIpv6Route,      // IPv6: this machine has no IPv6 default route
  kNoPinholes,       // IPv6: the router opens no pinholes (detail: what each protocol said)
  kOther,            // the rule's listen address is not an address of its family
};

// What one protocol said before the next was asked: a refusal, or silence after the router
// had answered the search.
struct RouterRefusal {
  RouterProtocol protocol = RouterProtocol::kNone;
  RouterReason reason = RouterReason::kNone;
  int router_code = 0;
  std::string router_text;
  std::string detail;  // as in RouterEvent
};

// One change of one mapping. Every field but id and state is filled as far as it is known
// at that moment; a verdict event (kReachable, kNotReachable) carries everything.
struct RouterEvent {
  uint64_t id = 0;  // the caller's key given to open()
  RouterState state = RouterState::kPending;
  RouterProtocol protocol = RouterProtocol::kNone;  // the protocol that mapped (or last answered)
  bool ipv6 = false;                                // an IPv6 pinhole rather than a mapping
  std::string external_address;                     // as granted ("1.2.3.4", "2001:db8::2"); empty: none
  uint16_t external_port = 0;                       // as granted (may differ from the one asked for); 0: none
  int64_t lease_end = 0;                            // unix seconds; 0: no end
  RouterReason reason = RouterReason::kNone;
  int router_code = 0;      // the router's own result code (PCP/NAT-PMP result, UPnP error) when it refused
  std::string router_text;  // its name ("NO_RESOURCES", "Network Failure", "ActionFailed")
  std::string router_address;  // the router asked (the default gateway, or the IPv6 one); empty: none
  bool unfiltered = false;     // IPv6: the router's firewall lets everything in; no pinhole was needed
  // What a diagnosis needs beyond the codes, as the protocol clients said it: the router's
  // answer ("PCP NO_RESOURCES", "UPnP 718 ConflictInMappingEntry"), why nothing answered
  // ("no answer from 10.0.0.1:5351"), or what each protocol said, "; " between them. With
  // kNotForwardable for an address other than loopback: this machine's address that the
  // router forwards to.
  std::string detail;
  // The protocols that refused before `protocol` was asked, in the order asked: PCP (or
  // NAT-PMP) and UPnP are alternatives, and a refusal by one moves on to the other when the
  // router speaks both. Empty when the first one asked decided.
  std::vector<RouterRefusal> earlier;
};

// What the protocols asked before the one that decided said, ", " between them: "PCP
// NOT_AUTHORIZED", or "PCP: no answer from 10.254.0.1:5351" where the client's words do not
// name the protocol. Empty when the first protocol asked decided.
std::string earlier_detail(const RouterEvent& e);

// Receives the events, on the router's own thread and with no lock of the router held: it may
// call open, close and close_all (from here they only post), but must be quick, and must not
// destroy the Router (its destructor joins this thread).
class RouterListener {
 public:
  virtual ~RouterListener() = default;
  virtual void router_event(const RouterEvent& e) = 0;
};

// Mappings made without an end (PCP and NAT-PMP have none) are asked for with this lease
// and renewed.
inline constexpr uint32_t kPermanentStandIn = 7200;

struct RouterOptions {
  // Lease asked for: finite by default, so that a mapping of a program that died goes away
  // by itself. 0 asks UPnP for a mapping without an end (PCP and NAT-PMP have none: they
  // get kPermanentStandIn and are renewed).
  uint32_t lease_seconds = 3600;
  int32_t attempts = 3;  // UPnP: waits of the search, connection attempts
  // How often the router is asked whether it still holds the mappings (its epoch, or the
  // UPnP entry); a restart is noticed within this time.
  uint32_t check_seconds = 30;
  std::string gateway;  // empty: the default route's next hop
  uint16_t pcp_port = kPcpServerPort;
  std::vector<int> pcp_waits_ms = {250, 500, 1000, 2000};
  // The protocols asked, the preferred first; one left out is never asked. PCP and NAT-PMP
  // are one family (a router that answers PCP is asked over PCP, one that answers only
  // NAT-PMP over NAT-PMP); without kPcp, NAT-PMP is asked straight away; without kNatPmp, a
  // router that speaks only NAT-PMP counts as none; without kUpnp there is no SSDP search.
  std::vector<RouterProtocol> order = {RouterProtocol::kPcp, RouterProtocol::kNatPmp, RouterProtocol::kUpnp};
};

class Router {
 public:
  // Starts the router's thread; the router is found at the first open.
  Router(RouterOptions options, std::shared_ptr<RouterListener> listener);
  // Removes every mapping it made (close_all's bounded wait), then stops and joins its
  // threads. Not from the router's own thread (an event): that would wait for itself.
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Asks that the router forward port (of this machine, transport) to this machine: kPending
  // at once on the router's thread, then kMapped (when granted) and a verdict; later kMapped
  // at each renewal (and a verdict when it changed), kLost, kRestored and a verdict around a
  // router restart. listen_address is the rule's: empty, "0.0.0.0" or one IPv4 address for
  // an IPv4 mapping (loopback, or an address other than the one the router forwards to, is
  // not mapped: kNotReachable, kNotForwardable); "::" or one IPv6 address (no brackets) for
  // an IPv6 pinhole to this machine's global address. suggested_external_port 0: the same
  // number as port. An id already open is closed first. Never blocks.
  void open(uint64_t id, Transport transport, uint16_t port, const std::string& listen_address,
            uint16_t suggested_external_port = 0);
  // Removes that mapping, if one was made, and forgets the id: kRemoved. Never blocks; an id
  // not open gets no event.
  void close(uint64_t id);
  // Removes every mapping: one kRemoved per open id. Returns when done, or after 30 s with
  // the removals still going on. From the router's own thread (an event) it only posts the
  // removals and returns.
  void close_all();

 private:
  class Worker;
  std::unique_ptr<Worker> worker_;
};

}  // namespace quorv
