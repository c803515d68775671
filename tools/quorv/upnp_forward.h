// UpnpForwarder: makes the host's rules reachable from outside the router, or says exactly
// why not. It asks the router of the default route over PCP (stepping down to NAT-PMP) and,
// at the same time, looks for a UPnP gateway; the first protocol that answers, in the order
// PCP, NAT-PMP, UPnP, maps each rule. One verdict line per rule tells whether the internet
// can reach it. A thread of its own renews the leases, watches the router for a restart and
// maps again; every mapping made here is removed by close_all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pcp/pcp_client.h"
#include "upnp/upnp_nat.h"

namespace quorv {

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
  // Which protocols are asked. Without PCP, NAT-PMP is asked straight away; without
  // NAT-PMP, a router that speaks only NAT-PMP counts as none.
  bool pcp = true;
  bool natpmp = true;
  bool upnp = true;  // false: no SSDP search (tests against a fake router on loopback)
};

inline constexpr uint32_t kPermanentStandIn = 7200;

enum class Verdict {
  kReachable,      // mapped, and the external address is public
  kNotReachable,   // mapped behind a private address, refused, or mismatched
  kNoRouter,       // nothing answered
};

class UpnpForwarder {
 public:
  UpnpForwarder(RouterOptions options, FILE* out, FILE* err);
  // Stops the renewal thread. Leaves the mappings on the router: close_all removes them.
  ~UpnpForwarder();
  UpnpForwarder(const UpnpForwarder&) = delete;
  UpnpForwarder& operator=(const UpnpForwarder&) = delete;

  // Maps the router's port to this machine's port of the same number ("tcp" or "udp") and
  // prints the verdict line: "tcp 1234 reachable at 1.2.3.4:1234", or
  // "tcp 1234 not reachable from the internet: <why>". Finds the router on the first call.
  // Blocks for the exchanges (bounded: well under a second when the router answers, a few
  // seconds when nothing does).
  // A rule that listens on IPv6 (listen_address "::", or one IPv6 address, without
  // brackets) gets an IPv6 pinhole instead: the router lets the internet reach this
  // machine's global address (for "::" the one of the IPv6 default route's interface) at
  // the port, over PCP where the router speaks it over IPv6, else over UPnP's
  // WANIPv6FirewallControl. Its line: "tcp 1234 reachable at [2001:db8::2]:1234" once the
  // router confirmed the pinhole, or "tcp 1234 not reachable from the internet over IPv6:
  // <why>". An empty or IPv4 listen_address maps over IPv4 as above.
  Verdict open(const std::string& protocol, int port, const std::string& listen_address = "");
  // Removes the mapping or pinhole that open made for this rule, if it made one.
  void close(const std::string& protocol, int port, const std::string& listen_address = "");
  // Removes every mapping made here; one the router will not remove is reported.
  void close_all();

  // The worst verdict of the rules opened so far (kReachable when none was).
  Verdict worst() const;
  // What the router search found, for a diagnosis: "PCP", "NAT-PMP", "UPnP" or "none".
  std::string protocol_name() const;
  std::string gateway() const;

 private:
  enum class Via { kNone, kPcp, kNatPmp, kUpnp };
  struct Mapping {
    Transport transport = Transport::kTcp;
    uint16_t port = 0;           // this machine's port, and the external port asked for
    uint16_t external_port = 0;  // as the router gave it
    uint32_t lease = 0;          // granted; 0: without an end (UPnP only)
    RouterMapping router;        // PCP/NAT-PMP: the mapping as the router answered
    std::chrono::steady_clock::time_point renew_at;
    Verdict verdict = Verdict::kNoRouter;
    bool ipv6 = false;            // a pinhole; external_port is port once the router made it
    std::string listen_address;   // IPv6: as the rule gave it ("::" or one address)
    std::string internal_address; // IPv6: the global address the pinhole leads to
    uint16_t pinhole_id = 0;      // IPv6 over UPnP: the gateway's UniqueID
  };
  using Clock = std::chrono::steady_clock;

  // Finds the router once: PCP/NAT-PMP and UPnP at the same time. Holds mutex_.
  void search();
  void join_searches();
  // Maps m (first time or again) and returns its verdict line. Holds mutex_.
  std::string map(Mapping& m);
  std::string map_pcp(Mapping& m);
  std::string map_upnp(Mapping& m);
  // IPv6: finds the IPv6 router and this machine's global address once. Holds mutex_.
  void search6();
  std::string map_v6(Mapping& m);
  std::string map_pcp6(Mapping& m);
  std::string map_pinhole(Mapping& m);
  uint32_t pinhole_lease() const;
  std::string no_router_reason() const;
  void remove(const Mapping& m);
  void schedule(Mapping& m);
  void say(const std::string& line);
  void warn(const std::string& line);
  void renew_loop();
  // Listens on port 5350 for the router's restart announcement (PCP ANNOUNCE, NAT-PMP's
  // address announcement, sent to 224.0.0.1 when it starts) and has the mappings checked
  // at once. Started when PCP or NAT-PMP is chosen; without the port (another program has
  // it) the periodic check alone notices a restart.
  void listen_for_announcements();
  // Whether the router still holds our mappings; false when it lost them.
  bool router_kept_mappings();
  void map_all_again(const char* why);

  const RouterOptions options_;
  FILE* const out_;
  FILE* const err_;

  mutable std::mutex mutex_;  // guards everything below; held across the exchanges
  std::condition_variable wake_;
  bool stopping_ = false;
  bool searched_ = false;
  Via via_ = Via::kNone;
  std::string gateway_;
  std::unique_ptr<PcpClient> pcp_;
  std::string pcp_failure_;
  UpnpNat nat_;
  // The two searches run on threads of their own; each owns its client (pcp_, nat_) until
  // it has said it is done under search_mutex_.
  std::mutex search_mutex_;
  std::condition_variable search_done_;
  bool pcp_done_ = false;
  bool pcp_ok_ = false;
  bool upnp_done_ = false;
  bool upnp_found_ = false;
  std::thread pcp_search_;
  std::thread upnp_search_;
  bool router_silent_ = false;
  std::vector<Mapping> mappings_;
  // IPv6 pinholes: a router of their own (the IPv6 default route's), asked only on the
  // host's thread and the renewal thread under mutex_.
  bool searched6_ = false;
  Via via6_ = Via::kNone;
  std::string gateway6_;   // with its zone when link-local
  std::string global6_;    // this machine's global address; empty: none
  std::string no_pinhole_reason_;
  bool firewall_off_ = false;  // UPnP says its IPv6 firewall lets everything in
  std::unique_ptr<PcpClient> pcp6_;
  UpnpNat nat6_;
  Clock::time_point next_check_;
  std::mt19937 random_;
  std::thread renewer_;
  std::atomic<bool> stop_listening_{false};
  std::thread listener_;
};

}  // namespace quorv
