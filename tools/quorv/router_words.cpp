// The words of the verdict lines (router_words.h).
#include "router_words.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "util/ascii.h"

namespace quorv {
namespace {

using Clock = std::chrono::steady_clock;

// The router answers or gives up well within this (its searches and exchanges are bounded);
// the limit only keeps a host from hanging on a fault of ours.
constexpr auto kAnswerLimit = std::chrono::seconds(120);

// Starts with its own colon so that it can follow any clause naming the symptom; three branches of
// ipv4_words end in it, one of them through behind().
const char kBehindTail[] =
    ": the network provider's NAT or another router stands in front of it; ask for a public address or forward "
    "the port on the outer router too";
// Added only where no router took part or it opens no pinholes. A gateway that answered once and
// then went silent gets its own words without this tail.
const char kLocalOnly[] = "; the rule is reachable on the local network only";


std::string behind(const std::string& address) {
  return "the router's own internet address " + address + " is private" + kBehindTail;
}

// Success returns first, then a refusal that followed an earlier attempt, and the switch explains
// the rest. The text in earlier appears at most once, in a form that suits the branch.
std::string ipv4_words(const RouterNews& e, uint16_t port, const std::string& listen_address) {
  const std::string& earlier = e.earlier;
  if (e.state == QV_ROUTER_REACHABLE) {
    std::string line = "reachable at " + e.external_address + ":" + std::to_string(e.external_port);
    // With rule port 8080 and external port 8081 the line ends "(the router gave external port
    // 8081: 8080 is taken)"; with equal ports nothing is added.
    if (e.external_port != port) {
      line += " (the router gave external port " + std::to_string(e.external_port) + ": " + std::to_string(port) +
              " is taken)";
    }
    if (!earlier.empty()) line += " (" + earlier + ", then mapped over " + protocol_name(e.protocol) + ")";
    return line;
  }
  // Must stay ahead of the switch: these two reasons have no case there, so they would reach the
  // default and put the earlier attempt after the later one instead of in the order they happened.
  if (!earlier.empty() && (e.reason == QV_REASON_REFUSED || e.reason == QV_REASON_CONFLICT)) {
    return "not reachable from the internet: the router refused the mapping (" + earlier + ", then " + e.detail + ")";
  }
  std::string why;
  switch (e.reason) {
    case QV_REASON_NO_ROUTER:
      // The protocol tells whether anything had ever answered: with one set, a known router went
      // silent; with QV_ROUTER_NONE, nothing was found. Only then does an empty router_address
      // mean that there is no default route.
      if (e.protocol == QV_ROUTER_UPNP) {
        why = "the UPnP gateway stopped answering (" + e.detail + ")";
      } else if (e.protocol != QV_ROUTER_NONE) {
        why = "the router " + e.router_address + " stopped answering (" + e.detail + ")";
      } else if (e.router_address.empty()) {
        why = std::string("this machine has no default route, and no UPnP gateway answered") + kLocalOnly;
      } else {
        why = "no router answered PCP, NAT-PMP or UPnP (default gateway " + e.router_address +
              (e.detail.empty() ? "" : ": " + e.detail) + ")" + kLocalOnly;
      }
      break;
    case QV_REASON_PRIVATE_ADDRESS:
    case QV_REASON_CARRIER_GRADE_NAT:
      // Goes from the strongest evidence to the weakest: an address to quote, then a port given
      // without an address, then neither, where the refusal text in detail is all there is to
      // show.
      if (!e.external_address.empty()) {
        why = behind(e.external_address);
      } else if (e.external_port != 0) {
        why = std::string("the router reports no internet address of its own") + kBehindTail;
      } else {
        why = "the router refused (" + e.detail + "), as routers do whose own internet address is not public" +
              kBehindTail;
      }
      break;
    case QV_REASON_ADDRESS_MISMATCH:
      why = "the router sees this machine under another address (" + e.detail +
            "): a NAT stands between this machine and the router; forward the port on that NAT too, or connect this "
            "machine to the router directly";
      break;
    case QV_REASON_NOT_FORWARDABLE:
      // listen_address is text from the rule, so it goes through ascii_printable before it becomes
      // part of a line for the terminal.
      why = "listens on " + ascii_printable(listen_address) + " only: the router cannot forward to it";
      if (!e.detail.empty()) why += " (it forwards to this machine's " + e.detail + ")";
      break;
    case QV_REASON_OTHER: why = ascii_printable(listen_address) + " is not an IPv4 address"; break;
    default:
      why = "the router refused the mapping (" + e.detail + ")";
      break;
  }
  if (!earlier.empty()) why += " (after " + earlier + ")";
  return "not reachable from the internet: " + why;
}

// Takes no rule port because no external port is compared with it here, and e.earlier is not used.
// The address is put in brackets so that its colons stay apart from the one before the port.
std::string ipv6_words(const RouterNews& e, const std::string& listen_address) {
  if (e.state == QV_ROUTER_REACHABLE) {
    return "reachable at [" + e.external_address + "]:" + std::to_string(e.external_port) +
           (e.unfiltered ? " (the router's IPv6 firewall lets everything in)" : "");
  }
  std::string why;
  switch (e.reason) {
    case QV_REASON_OTHER: why = ascii_printable(listen_address) + " is not an IPv6 address"; break;
    case QV_REASON_NOT_FORWARDABLE:
      why = "it listens on " + ascii_printable(listen_address) + ", which is not a global address";
      break;
    case QV_REASON_NO_GLOBAL_IPV6: why = "this machine has no global IPv6 address"; break;
    case QV_REASON_NO_IPV6_ROUTE: why = std::string("this machine has no IPv6 default route") + kLocalOnly; break;
    case QV_REASON_NO_PINHOLES:
      why = "the router " + e.router_address + " opens no IPv6 pinholes (" + e.detail + ")" + kLocalOnly;
      break;
    case QV_REASON_NO_ROUTER:
      why = e.protocol == QV_ROUTER_UPNP ? "the UPnP gateway stopped answering (" + e.detail + ")"
                                                 : "the router " + e.router_address + " stopped answering (" +
                                                       e.detail + ")";
      break;
    default: why = "the router refused the pinhole (" + e.detail + ")"; break;
  }
  return "not reachable from the internet over IPv6: " + why;
}

}  // namespace

// Turns the event's integer flags into bools and copies its texts into strings that RouterNews
// owns, so the result stays valid whatever happens to the event.
RouterNews news_of(const qv_event& e) {
  RouterNews n;
  n.state = e.router_state;
  n.protocol = e.router_protocol;
  n.reason = e.router_reason;
  n.ipv6 = e.ipv6 != 0;
  n.external_address = e.external_address;
  n.external_port = e.external_port;
  n.router_address = e.router_address;
  n.unfiltered = e.unfiltered != 0;
  n.detail = e.detail;
  n.earlier = e.earlier;
  return n;
}

// Returns string literals, so the pointer never expires; a code outside the three protocols also
// gives "none".
const char* protocol_name(int protocol) {
  switch (protocol) {
    case QV_ROUTER_PCP: return "PCP";
    case QV_ROUTER_NATPMP: return "NAT-PMP";
    case QV_ROUTER_UPNP: return "UPnP";
    default: return "none";
  }
}

// The state is tested before the reason, so a reachable event counts as reachable whatever reason
// it carries. kNoRouter also covers a missing IPv6 route and a router that opens no pinholes.
Verdict verdict_of(const RouterNews& e) {
  if (e.state == QV_ROUTER_REACHABLE) return Verdict::kReachable;
  switch (e.reason) {
    case QV_REASON_NO_ROUTER:
    case QV_REASON_NO_IPV6_ROUTE:
    case QV_REASON_NO_PINHOLES: return Verdict::kNoRouter;
    default: return Verdict::kNotReachable;
  }
}

std::string verdict_words(const RouterNews& e, uint16_t port, const std::string& listen_address) {
  return e.ipv6 ? ipv6_words(e, listen_address) : ipv4_words(e, port, listen_address);
}


// One mutex guards all the state. add() hands out a key, event() updates the entry under that key
// and wakes the waiters, and wait() sleeps until the flag it needs is set; entries stay in the map
// until they are forgotten.
class VerdictPrinter::Impl {
 public:
  // add() fills this by position, so the first four fields must keep their order.
  struct Rule {
    bool udp = false;
    uint16_t port = 0;
    std::string listen_address;
    bool ipv6 = false;
    bool answered = false;  // a verdict came
    // Set even when the router could not remove the opening, so that a wait for removal still
    // ends; find() passes over such entries.
    bool removed = false;
    bool lost = false;      // the router lost it; the next verdict says it is mapped again
    // Starts as kNoRouter, which is therefore what wait() returns when the time runs out before a
    // first verdict.
    Verdict verdict = Verdict::kNoRouter;
  };

  Impl(FILE* out, FILE* err) : out_(out), err_(err) {}

  uint64_t add(bool udp, uint16_t port, const std::string& listen_address, bool ipv6) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Incremented before use, so keys start at 1 and 0 stays free for "not found" in find().
    const uint64_t id = ++last_id_;
    rules_[id] = Rule{udp, port, listen_address, ipv6};
    return id;
  }

  // Waits for id's verdict (or its removal when `removal`), bounded.
  Verdict wait(uint64_t id, bool removal) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The lock is released while waiting and the map may change meanwhile, so the id is looked up
    // anew on each check and again afterwards, with no iterator kept across the wait.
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
  uint64_t find(bool udp, uint16_t port, const std::string& listen_address, bool ipv6) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The map is ordered by key, so the oldest opening that matches wins. For IPv4 the listen
    // address is not compared.
    for (const auto& [id, r] : rules_) {
      // Two rules may share protocol and port on different IPv6 addresses.
      if (!r.removed && r.udp == udp && r.port == port && r.ipv6 == ipv6 &&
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
      // std::max works because Verdict is declared from best to worst; reordering the enum would
      // change the result. Openings without a verdict are skipped so that their kNoRouter default
      // does not count.
      if (r.answered) w = std::max(w, r.verdict);
    }
    return w;
  }

  std::string protocol_name() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Needs the qualified name: inside the class, protocol_name means this member and hides the
    // free function.
    return quorv::protocol_name(protocol_);
  }

  // The lock is held while printing too, so lines from several threads cannot interleave. An event
  // for a forgotten id is dropped. Cases that return change nothing a waiter looks at; those that
  // break go on to wake the waiters.
  void event(uint64_t id, const RouterNews& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = rules_.find(id);
    if (it == rules_.end()) return;
    Rule& r = it->second;
    const std::string head = std::string(r.udp ? "udp" : "tcp") + " " + std::to_string(r.port);
    switch (e.state) {
      case QV_ROUTER_PENDING:
      case QV_ROUTER_MAPPED:
      case QV_ROUTER_RESTORED: return;
      case QV_ROUTER_LOST: {
        // Must be computed before r.lost is set below, or this rule would count itself and the
        // warning would never appear. When a restart loses three rules, only the first event warns
        // and starts the clock.
        const bool first = std::none_of(rules_.begin(), rules_.end(), [](const auto& p) { return p.second.lost; });
        if (first) {
          warn("the router lost our mappings (restarted, or purged its table); mapping again");
          lost_at_ = Clock::now();
        }
        r.lost = true;
        return;
      }
      case QV_ROUTER_REACHABLE:
      case QV_ROUTER_NOT_REACHABLE: {
        std::string line = head + " " + verdict_words(e, r.port, r.listen_address);
        // The time runs from the first loss of the group, not from this rule's own: if another
        // rule was lost 200 ms earlier, those 200 ms are included.
        if (r.lost) {
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lost_at_).count();
          line += " (mapped again in " + std::to_string(ms) + " ms)";
          r.lost = false;
        }
        std::fprintf(out_, "%s\n", line.c_str());
        std::fflush(out_);
        // Set after the line is written and under the same lock, so a thread that returns from
        // wait() with this verdict knows its line is already out.
        r.verdict = verdict_of(e);
        r.answered = true;
        if (!e.ipv6) protocol_ = e.protocol;
        break;
      }
      case QV_ROUTER_REMOVED:
        if (e.reason != QV_REASON_NONE) {
          warn(std::string("could not remove the router's ") + (e.ipv6 ? "IPv6 pinhole" : "mapping") + " of " + head +
               ": " + e.detail);
        }
        r.removed = true;
        break;
    }
    // Threads may be waiting for different ids or for removals; waking just one could pick a
    // thread whose condition still fails and leave the right one asleep.
    changed_.notify_all();
  }

 private:
  // Called from event() with mutex_ held, so it must not lock it again.
  void warn(const std::string& line) {
    std::fprintf(err_, "quorv: %s\n", line.c_str());
    std::fflush(err_);
  }

  // Both streams belong to the caller; nothing here closes them.
  FILE* const out_;
  FILE* const err_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint64_t, Rule> rules_;
  uint64_t last_id_ = 0;
  // Means something only while at least one rule has lost set.
  Clock::time_point lost_at_;
  int protocol_ = QV_ROUTER_NONE;
};

VerdictPrinter::VerdictPrinter(FILE* out, FILE* err) : impl_(std::make_unique<Impl>(out, err)) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that class.
VerdictPrinter::~VerdictPrinter() = default;
uint64_t VerdictPrinter::add(bool udp, uint16_t port, const std::string& listen_address, bool ipv6) {
  return impl_->add(udp, port, listen_address, ipv6);
}
Verdict VerdictPrinter::wait(uint64_t id, bool removal) { return impl_->wait(id, removal); }
void VerdictPrinter::forget(uint64_t id) { impl_->forget(id); }
void VerdictPrinter::forget_all() { impl_->forget_all(); }
uint64_t VerdictPrinter::find(bool udp, uint16_t port, const std::string& listen_address, bool ipv6) const {
  return impl_->find(udp, port, listen_address, ipv6);
}
Verdict VerdictPrinter::worst() const { return impl_->worst(); }
std::string VerdictPrinter::protocol_name() const { return impl_->protocol_name(); }
void VerdictPrinter::event(uint64_t id, const RouterNews& e) { impl_->event(id, e); }

}  // namespace quorv
