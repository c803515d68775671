// The words of `quorv --open-router`: the router component's events turned into today's
// verdict lines and warnings, and the waits that make the host's output come in rule order.
#include "upnp_forward.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "util/ascii.h"

namespace quorv {
namespace {

using Clock = std::chrono::steady_clock;

// The router answers or gives up well within this (its searches and exchanges are bounded);
// the limit only keeps a host from hanging on a fault of ours.
constexpr auto kAnswerLimit = std::chrono::seconds(120);

const char kBehindTail[] =
    ": the network provider's NAT or another router stands in front of it; ask for a public address or forward "
    "the port on the outer router too";
const char kLocalOnly[] = "; the rule is reachable on the local network only";

std::string transport_name(Transport t) { return t == Transport::kUdp ? "udp" : "tcp"; }

std::string behind(const std::string& address) {
  return "the router's own internet address " + address + " is private" + kBehindTail;
}

// What the protocols asked before the one that decided said: "PCP NOT_AUTHORIZED", or
// "PCP: no answer from 10.254.0.1:5351" where the client's words do not name it.
std::string earlier_words(const RouterEvent& e) {
  std::string words;
  for (const RouterRefusal& r : e.earlier) {
    const std::string name = describe(r.protocol);
    if (!words.empty()) words += ", ";
    words += r.detail.rfind(name + " ", 0) == 0 ? r.detail : name + ": " + r.detail;
  }
  return words;
}

std::string ipv4_words(const RouterEvent& e, uint16_t port, const std::string& listen_address) {
  const std::string earlier = earlier_words(e);
  if (e.state == RouterState::kReachable) {
    std::string line = "reachable at " + e.external_address + ":" + std::to_string(e.external_port);
    if (e.external_port != port) {
      line += " (the router gave external port " + std::to_string(e.external_port) + ": " + std::to_string(port) +
              " is taken)";
    }
    if (!earlier.empty()) line += " (" + earlier + ", then mapped over " + describe(e.protocol) + ")";
    return line;
  }
  if (!earlier.empty() && (e.reason == RouterReason::kRefused || e.reason == RouterReason::kConflict)) {
    return "not reachable from the internet: the router refused the mapping (" + earlier + ", then " + e.detail + ")";
  }
  std::string why;
  switch (e.reason) {
    case RouterReason::kNoRouter:
      if (e.protocol == RouterProtocol::kUpnp) {
        why = "the UPnP gateway stopped answering (" + e.detail + ")";
      } else if (e.protocol != RouterProtocol::kNone) {
        why = "the router " + e.router_address + " stopped answering (" + e.detail + ")";
      } else if (e.router_address.empty()) {
        why = std::string("this machine has no default route, and no UPnP gateway answered") + kLocalOnly;
      } else {
        why = "no router answered PCP, NAT-PMP or UPnP (default gateway " + e.router_address +
              (e.detail.empty() ? "" : ": " + e.detail) + ")" + kLocalOnly;
      }
      break;
    case RouterReason::kPrivateAddress:
    case RouterReason::kCarrierGradeNat:
      if (!e.external_address.empty()) {
        why = behind(e.external_address);
      } else if (e.external_port != 0) {
        why = std::string("the router reports no internet address of its own") + kBehindTail;
      } else {
        why = "the router refused (" + e.detail + "), as routers do whose own internet address is not public" +
              kBehindTail;
      }
      break;
    case RouterReason::kAddressMismatch:
      why = "the router sees this machine under another address (" + e.detail +
            "): a NAT stands between this machine and the router; forward the port on that NAT too, or connect this "
            "machine to the router directly";
      break;
    case RouterReason::kNotForwardable:
      why = "listens on " + ascii_printable(listen_address) + " only: the router cannot forward to it";
      if (!e.detail.empty()) why += " (it forwards to this machine's " + e.detail + ")";
      break;
    case RouterReason::kOther: why = ascii_printable(listen_address) + " is not an IPv4 address"; break;
    default:
      why = "the router refused the mapping (" + e.detail + ")";
      break;
  }
  if (!earlier.empty()) why += " (after " + earlier + ")";
  return "not reachable from the internet: " + why;
}

std::string ipv6_words(const RouterEvent& e, const std::string& listen_address) {
  if (e.state == RouterState::kReachable) {
    return "reachable at [" + e.external_address + "]:" + std::to_string(e.external_port) +
           (e.unfiltered ? " (the router's IPv6 firewall lets everything in)" : "");
  }
  std::string why;
  switch (e.reason) {
    case RouterReason::kOther: why = ascii_printable(listen_address) + " is not an IPv6 address"; break;
    case RouterReason::kNotForwardable:
      why = "it listens on " + ascii_printable(listen_address) + ", which is not a global address";
      break;
    case RouterReason::kNoGlobalIpv6: why = "this machine has no global IPv6 address"; break;
    case RouterReason::kNoIpv6Route: why = std::string("this machine has no IPv6 default route") + kLocalOnly; break;
    case RouterReason::kNoPinholes:
      why = "the router " + e.router_address + " opens no IPv6 pinholes (" + e.detail + ")" + kLocalOnly;
      break;
    case RouterReason::kNoRouter:
      why = e.protocol == RouterProtocol::kUpnp ? "the UPnP gateway stopped answering (" + e.detail + ")"
                                                 : "the router " + e.router_address + " stopped answering (" +
                                                       e.detail + ")";
      break;
    default: why = "the router refused the pinhole (" + e.detail + ")"; break;
  }
  return "not reachable from the internet over IPv6: " + why;
}

}  // namespace

Verdict verdict_of(const RouterEvent& e) {
  if (e.state == RouterState::kReachable) return Verdict::kReachable;
  switch (e.reason) {
    case RouterReason::kNoRouter:
    case RouterReason::kNoIpv6Route:
    case RouterReason::kNoPinholes: return Verdict::kNoRouter;
    default: return Verdict::kNotReachable;
  }
}

std::string verdict_words(const RouterEvent& e, uint16_t port, const std::string& listen_address) {
  return e.ipv6 ? ipv6_words(e, listen_address) : ipv4_words(e, port, listen_address);
}

// Receives the events on the router's thread and prints them; the host's thread waits here
// for the answers it needs.
class UpnpForwarder::Printer : public RouterListener {
 public:
  struct Rule {
    Transport transport = Transport::kTcp;
    uint16_t port = 0;
    std::string listen_address;
    bool ipv6 = false;
    bool answered = false;  // a verdict came
    bool removed = false;
    bool lost = false;      // the router lost it; the next verdict says it is mapped again
    Verdict verdict = Verdict::kNoRouter;
  };

  Printer(FILE* out, FILE* err) : out_(out), err_(err) {}

  uint64_t add(Transport t, uint16_t port, const std::string& listen_address, bool ipv6) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = ++last_id_;
    rules_[id] = Rule{t, port, listen_address, ipv6};
    return id;
  }

  // Waits for id's verdict (or its removal when `removal`), bounded.
  Verdict wait(uint64_t id, bool removal) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kAnswerLimit, [&] {
      auto it = rules_.find(id);
      return it == rules_.end() || (removal ? it->second.removed : it->second.answered);
    });
    auto it = rules_.find(id);
    return it == rules_.end() ? Verdict::kNoRouter : it->second.verdict;
  }

  void forget(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.erase(id);
  }
  void forget_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
  }

  // The id of the rule open for these, or 0.
  uint64_t find(Transport t, uint16_t port, const std::string& listen_address, bool ipv6) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, r] : rules_) {
      // Two rules may share protocol and port on different IPv6 addresses.
      if (!r.removed && r.transport == t && r.port == port && r.ipv6 == ipv6 &&
          (!ipv6 || r.listen_address == listen_address)) {
        return id;
      }
    }
    return 0;
  }

  Verdict worst() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Verdict w = Verdict::kReachable;
    for (const auto& [id, r] : rules_) {
      if (r.answered) w = std::max(w, r.verdict);
    }
    return w;
  }

  std::string protocol_name() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return describe(protocol_);
  }

  void router_event(const RouterEvent& e) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = rules_.find(e.id);
    if (it == rules_.end()) return;
    Rule& r = it->second;
    const std::string head = transport_name(r.transport) + " " + std::to_string(r.port);
    switch (e.state) {
      case RouterState::kPending:
      case RouterState::kMapped:
      case RouterState::kRestored: return;
      case RouterState::kLost: {
        const bool first = std::none_of(rules_.begin(), rules_.end(), [](const auto& p) { return p.second.lost; });
        if (first) {
          warn("the router lost our mappings (restarted, or purged its table); mapping again");
          lost_at_ = Clock::now();
        }
        r.lost = true;
        return;
      }
      case RouterState::kReachable:
      case RouterState::kNotReachable: {
        std::string line = head + " " + verdict_words(e, r.port, r.listen_address);
        if (r.lost) {
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lost_at_).count();
          line += " (mapped again in " + std::to_string(ms) + " ms)";
          r.lost = false;
        }
        std::fprintf(out_, "%s\n", line.c_str());
        std::fflush(out_);
        r.verdict = verdict_of(e);
        r.answered = true;
        if (!e.ipv6) protocol_ = e.protocol;
        break;
      }
      case RouterState::kRemoved:
        if (e.reason != RouterReason::kNone) {
          warn(std::string("could not remove the router's ") + (e.ipv6 ? "IPv6 pinhole" : "mapping") + " of " + head +
               ": " + e.detail);
        }
        r.removed = true;
        break;
    }
    changed_.notify_all();
  }

 private:
  void warn(const std::string& line) {
    std::fprintf(err_, "quorv: %s\n", line.c_str());
    std::fflush(err_);
  }

  FILE* const out_;
  FILE* const err_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint64_t, Rule> rules_;
  uint64_t last_id_ = 0;
  Clock::time_point lost_at_;
  RouterProtocol protocol_ = RouterProtocol::kNone;
};

namespace {

bool is_ipv6_listen(const std::string& listen_address) { return listen_address.find(':') != std::string::npos; }
Transport transport_of(const std::string& protocol) { return protocol == "udp" ? Transport::kUdp : Transport::kTcp; }

}  // namespace

UpnpForwarder::UpnpForwarder(RouterOptions options, FILE* out, FILE* err)
    : printer_(std::make_shared<Printer>(out, err)), router_(std::make_unique<Router>(std::move(options), printer_)) {}

UpnpForwarder::~UpnpForwarder() = default;

Verdict UpnpForwarder::open(const std::string& protocol, int port, const std::string& listen_address) {
  const Transport t = transport_of(protocol);
  const uint16_t p = static_cast<uint16_t>(port);
  const uint64_t id = printer_->add(t, p, listen_address, is_ipv6_listen(listen_address));
  router_->open(id, t, p, listen_address);
  return printer_->wait(id, false);
}

void UpnpForwarder::close(const std::string& protocol, int port, const std::string& listen_address) {
  const uint64_t id =
      printer_->find(transport_of(protocol), static_cast<uint16_t>(port), listen_address, is_ipv6_listen(listen_address));
  if (id == 0) return;
  router_->close(id);
  printer_->wait(id, true);
  printer_->forget(id);
}

void UpnpForwarder::close_all() {
  router_->close_all();
  printer_->forget_all();
}

Verdict UpnpForwarder::worst() const { return printer_->worst(); }

std::string UpnpForwarder::protocol_name() const { return printer_->protocol_name(); }

}  // namespace quorv
