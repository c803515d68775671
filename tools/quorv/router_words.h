// The words of `quorv --open-router` and `quorv-upnp check`: what became of a rule on the
// router (its state and reason codes, as the library reports them) turned into the verdict
// lines people act on. Every word of a verdict is here; the library gives codes.
#pragma once

#include <quorv_host.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace quorv {

enum class Verdict {
  kReachable,      // mapped, and the external address is public
  kNotReachable,   // mapped behind a private address, refused, or mismatched
  kNoRouter,       // nothing answered
};

// One router event as the words need it (from a qv_event, or the router component's own).
struct RouterNews {
  int state = 0;     // qv_router_state
  int protocol = 0;  // qv_router_protocol that mapped (or last answered)
  int reason = 0;    // qv_router_reason
  bool ipv6 = false;
  std::string external_address;
  int external_port = 0;
  std::string router_address;
  bool unfiltered = false;
  std::string detail;
  std::string earlier;
};

RouterNews news_of(const qv_event& e);

// "PCP", "NAT-PMP", "UPnP" or "none".
const char* protocol_name(int protocol);

// The verdict class of a verdict event (QV_ROUTER_REACHABLE or QV_ROUTER_NOT_REACHABLE).
Verdict verdict_of(const RouterNews& e);

// The words of a verdict event, after the rule's "tcp 1234 ": "reachable at 1.2.3.4:1234",
// "not reachable from the internet: <why>"; port and listen_address are the rule's.
std::string verdict_words(const RouterNews& e, uint16_t port, const std::string& listen_address);

// Prints what becomes of each rule's opening on the router: its verdict line to out when it
// comes ("tcp 1234 reachable at ..."), a line again when a router restart made it anew, and
// warnings ("quorv: ...") to err. Events may come on any thread; the host's thread waits
// here for the answers it needs, so the lines come in the order of the rules.
class VerdictPrinter {
 public:
  VerdictPrinter(FILE* out, FILE* err);
  ~VerdictPrinter();
  VerdictPrinter(const VerdictPrinter&) = delete;
  VerdictPrinter& operator=(const VerdictPrinter&) = delete;

  // A new opening of the rule "tcp PORT" (udp for "udp PORT") that listens on listen_address;
  // its key for event().
  uint64_t add(bool udp, uint16_t port, const std::string& listen_address, bool ipv6);
  // Waits (bounded) for the opening's verdict, or with removal for its removal.
  Verdict wait(uint64_t id, bool removal);
  void forget(uint64_t id);
  void forget_all();
  // The key of the opening not removed for these, or 0.
  uint64_t find(bool udp, uint16_t port, const std::string& listen_address, bool ipv6) const;
  // The worst verdict of the openings that have one (kReachable when none has).
  Verdict worst() const;
  // The protocol of the latest IPv4 verdict: "PCP", "NAT-PMP", "UPnP" or "none".
  std::string protocol_name() const;
  // What the router said about the opening id.
  void event(uint64_t id, const RouterNews& e);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorv
