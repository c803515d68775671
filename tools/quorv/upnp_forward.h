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
  Verdict open(const std::string& protocol, int port);
  // Removes the mapping that open made for this rule, if it made one.
  void close(const std::string& protocol, int port);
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
  };
  using Clock = std::chrono::steady_clock;

  // Finds the router once: PCP/NAT-PMP and UPnP at the same time. Holds mutex_.
  void search();
  void join_searches();
  // Maps m (first time or again) and returns its verdict line. Holds mutex_.
  std::string map(Mapping& m);
  std::string map_pcp(Mapping& m);
  std::string map_upnp(Mapping& m);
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
  Clock::time_point next_check_;
  std::mt19937 random_;
  std::thread renewer_;
  std::atomic<bool> stop_listening_{false};
  std::thread listener_;
};

}  // namespace quorv
