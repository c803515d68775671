// The router component: one thread (the worker) owns the PCP/NAT-PMP and UPnP clients and
// every mapping, takes the callers' requests from a queue, renews the leases, watches the
// router for a restart and maps again, and reports each change as an event. Two short-lived
// search threads find the router; one more listens for its restart announcements.
#include "router/router.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "platform/route.h"
#include "upnp/upnp_nat.h"
#include "util/address.h"
#include "util/ascii.h"

namespace quorv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kDescription[] = "quorv";
// A router that says the external port is taken gets this many other ports to choose from.
constexpr int kPortTries = 8;
// After the first answer of the preferred protocol's rival, how long the preferred one may
// still take to win: it is not given up for a few milliseconds.
constexpr auto kFirstMoment = std::chrono::milliseconds(300);
// A router that stopped answering is asked again this soon, so that its return is noticed.
constexpr auto kSilentRetry = std::chrono::seconds(2);
// Where routers announce a restart (to 224.0.0.1, which every host receives).
constexpr int kAnnouncePort = 5350;
// close_all waits this long at most: each removal is itself bounded (a silent router costs
// the client's waits, 3.75 s by default), but many of them add up.
constexpr auto kCloseAllLimit = std::chrono::seconds(30);
constexpr int kIanaTcp = 6;
constexpr int kIanaUdp = 17;

std::string upnp_protocol(Transport t) { return t == Transport::kUdp ? "UDP" : "TCP"; }

// A rule's listen address names IPv6 when it has a colon ("::", "2001:db8::2", "::1").
bool is_ipv6_listen(const std::string& listen_address) { return listen_address.find(':') != std::string::npos; }

// The PCP client sends from `source`, the client address that a request must name.
void use_source(PcpClient& client, const std::string& source) {
  if (client.source == source) return;
  client.forget();
  client.source = source;
}

std::string upnp_reason(const UpnpNat& nat) {
  std::string_view e = nat.last_error;
  if (!e.empty() && e.back() == '\n') e.remove_suffix(1);
  std::string r = ascii_printable(e);
  if (!nat.last_fault.empty()) r += " (UPnP " + ascii_printable(nat.last_fault) + ")";
  return r;
}

// "718 ConflictInMappingEntry" into its code and name.
void note_upnp_fault(RouterEvent& e, const std::string& fault) {
  if (fault.empty()) return;
  e.router_code = std::atoi(fault.c_str());
  const size_t space = fault.find(' ');
  e.router_text = space == std::string::npos ? std::string() : ascii_printable(fault.substr(space + 1));
}

RouterReason not_public(uint32_t address) {
  return classify_address(address) == AddressClass::kCarrierGradeNat ? RouterReason::kCarrierGradeNat
                                                                     : RouterReason::kPrivateAddress;
}

int64_t unix_seconds_from_now(uint32_t seconds) {
  if (seconds == 0) return 0;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return now + seconds;
}

std::string joined(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "; " + b;
}

bool has(const std::vector<RouterProtocol>& order, RouterProtocol p) {
  return std::find(order.begin(), order.end(), p) != order.end();
}

// Whether UPnP comes before PCP and NAT-PMP in the order.
bool upnp_first(const std::vector<RouterProtocol>& order) {
  for (RouterProtocol p : order) {
    if (p == RouterProtocol::kUpnp) return true;
    if (p == RouterProtocol::kPcp || p == RouterProtocol::kNatPmp) return false;
  }
  return false;
}

// Whether a new mapping's outcome is one the other protocol family may do better: a refusal
// of this protocol, or its silence. Not a fact about the network (a private or shared
// external address, a NAT in between): every protocol would meet the same.
bool moves_on(const RouterEvent& e) {
  if (e.state != RouterState::kNotReachable || e.external_port != 0) return false;
  return e.reason == RouterReason::kRefused || e.reason == RouterReason::kConflict ||
         e.reason == RouterReason::kNoRouter;
}

// An IPv4 rule on every address (empty, "0.0.0.0") takes what the router forwards to this
// machine; one on a single address only when it is that one.
bool listens_on_all_ipv4(const std::string& listen_address) {
  return listen_address.empty() || listen_address == "0.0.0.0";
}

bool on_loopback(const std::string& listen_address) {
  uint32_t a = 0;
  return parse_ipv4(listen_address, a) && (a >> 24) == 127;
}

// Whether the router's state concerns m: not a pinhole (the IPv6 router's), not a rule it
// cannot forward to.
bool routed(const RouterEvent& verdict, bool ipv6) {
  return !ipv6 && verdict.reason != RouterReason::kNotForwardable && verdict.reason != RouterReason::kOther;
}

bool pcp_family(RouterProtocol p) { return p == RouterProtocol::kPcp || p == RouterProtocol::kNatPmp; }

// Verdict classes, as a change of them is worth an event at a renewal.
int verdict_class(const RouterEvent& e) {
  if (e.state == RouterState::kReachable) return 0;
  switch (e.reason) {
    case RouterReason::kNoRouter:
    case RouterReason::kNoIpv6Route:
    case RouterReason::kNoPinholes: return 2;
    default: return 1;
  }
}

}  // namespace

class Router::Worker {
 public:
  Worker(RouterOptions options, std::shared_ptr<RouterListener> listener);
  ~Worker();

  void open(uint64_t id, Transport transport, uint16_t port, const std::string& listen_address, uint16_t suggested);
  void close(uint64_t id);
  void close_all();

 private:
  struct Done {
    bool done = false;
  };
  struct Command {
    enum class Kind { kOpen, kClose, kCloseAll } kind = Kind::kOpen;
    uint64_t id = 0;
    Transport transport = Transport::kTcp;
    uint16_t port = 0;
    uint16_t suggested = 0;
    std::string listen_address;
    std::shared_ptr<Done> done;  // kCloseAll: set when it is finished
  };
  struct Mapping {
    uint64_t id = 0;
    Transport transport = Transport::kTcp;
    uint16_t port = 0;           // this machine's port
    uint16_t suggested = 0;      // the external port asked for
    uint16_t external_port = 0;  // as the router gave it; 0: nothing mapped (nothing to renew or remove)
    uint32_t lease = 0;          // granted; 0: without an end (UPnP only)
    RouterMapping router;        // PCP/NAT-PMP: the mapping as the router answered
    Clock::time_point renew_at;
    RouterEvent verdict;          // the latest verdict event
    bool ipv6 = false;            // a pinhole; external_port is port once the router made it
    std::string listen_address;   // as the rule gave it
    std::string internal_address; // IPv6: the global address the pinhole leads to
    uint16_t pinhole_id = 0;      // IPv6 over UPnP: the gateway's UniqueID
    RouterProtocol via = RouterProtocol::kNone;  // IPv4: the protocol that mapped it (or last asked)
  };

  void post(Command c);
  void run();
  void handle(Command& c);
  void emit(const RouterEvent& e);
  RouterEvent event(const Mapping& m, RouterState state, RouterProtocol protocol) const;

  // Finds the router once: PCP/NAT-PMP and UPnP at the same time.
  void search();
  void join_searches();
  // Waits for the search of one protocol family to end and says whether it found the router
  // speaking it; the client is ours from then on.
  bool speaks(bool pcp);
  // Maps m (first time or again) and returns its verdict event: a new mapping with the
  // preferred protocol, then, if that refused, with the other one; a renewal with m.via.
  RouterEvent map(Mapping& m);
  // Maps m, schedules its upkeep and emits the grant as `granted` (mapped, or restored after
  // a restart of the router) when a port was granted, then the verdict.
  void map_and_report(Mapping& m, RouterState granted);
  RouterEvent map_via(Mapping& m);
  RouterEvent map_pcp(Mapping& m);
  RouterEvent map_upnp(Mapping& m);
  RouterEvent verdict_for(const Mapping& m, uint32_t address);
  RouterEvent no_router(const Mapping& m) const;
  // IPv6: finds the IPv6 router and this machine's global address once.
  void search6();
  RouterEvent map_v6(Mapping& m);
  RouterEvent map_pcp6(Mapping& m);
  RouterEvent map_pinhole(Mapping& m);
  uint32_t pinhole_lease() const;
  // Removes what m holds on the router; the kRemoved event, with a reason when it failed.
  RouterEvent remove(const Mapping& m);
  void schedule(Mapping& m);
  void upkeep();
  // Listens on port 5350 for the router's restart announcement (PCP ANNOUNCE, NAT-PMP's
  // address announcement, sent to 224.0.0.1 when it starts) and has the mappings checked
  // at once. Started when PCP or NAT-PMP is chosen; without the port (another program has
  // it) the periodic check alone notices a restart.
  void listen_for_announcements();
  // Whether the router still holds our mappings; false when it lost them.
  bool router_kept_mappings();
  void map_all_again();

  const RouterOptions options_;
  const std::shared_ptr<RouterListener> listener_;

  // The queue between the callers and the worker.
  std::mutex queue_mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;  // a kCloseAll's Done was set
  std::deque<Command> commands_;
  bool stopping_ = false;
  bool check_now_ = false;  // the router announced a restart

  // Everything below is the worker's alone (the search threads: see search_mutex_).
  bool searched_ = false;
  RouterProtocol via_ = RouterProtocol::kNone;
  std::string gateway_;  // set before the announcement listener starts, never after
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
  bool pcp_ours_ = false;   // the PCP search is joined: pcp_ is the worker's
  bool upnp_ours_ = false;  // the UPnP search is joined: nat_ is the worker's
  bool router_silent_ = false;
  std::vector<Mapping> mappings_;
  // IPv6 pinholes: a router of their own (the IPv6 default route's).
  bool searched6_ = false;
  RouterProtocol via6_ = RouterProtocol::kNone;
  std::string gateway6_;  // with its zone when link-local
  std::string global6_;   // this machine's global address; empty: none
  RouterReason no_pinhole_reason_ = RouterReason::kNoIpv6Route;
  std::string no_pinhole_detail_;
  bool firewall_off_ = false;  // UPnP says its IPv6 firewall lets everything in
  std::unique_ptr<PcpClient> pcp6_;
  UpnpNat nat6_;
  Clock::time_point next_check_;
  std::mt19937 random_;
  std::atomic<bool> stop_listening_{false};
  std::thread announcements_;
  std::thread thread_;  // last: started when everything above is ready
};

Router::Worker::Worker(RouterOptions options, std::shared_ptr<RouterListener> listener)
    : options_(std::move(options)), listener_(std::move(listener)), random_(std::random_device{}()) {
  next_check_ = Clock::now() + std::chrono::seconds(std::max<uint32_t>(1, options_.check_seconds));
  thread_ = std::thread([this] { run(); });
}

Router::Worker::~Worker() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    Command c;
    c.kind = Command::Kind::kCloseAll;
    commands_.push_back(std::move(c));
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  stop_listening_ = true;
  if (announcements_.joinable()) {
    // A datagram to the listener's own port ends its wait at once (no sender but the router
    // counts, so it is otherwise ignored); shutting a socket down does not wake a wait on
    // every system.
    zantra_socket_t s = kNoSocket;
    if (zantra_socket_udp_create(&s) == kSocketOk) {
      int length = 1;
      zantra_socket_udp_send(s, "x", &length, 0, "127.0.0.1", kAnnouncePort);
      zantra_socket_close(s);
    }
    announcements_.join();
  }
  join_searches();
}

void Router::Worker::post(Command c) {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    commands_.push_back(std::move(c));
  }
  wake_.notify_all();
}

void Router::Worker::open(uint64_t id, Transport transport, uint16_t port, const std::string& listen_address,
                          uint16_t suggested) {
  Command c;
  c.kind = Command::Kind::kOpen;
  c.id = id;
  c.transport = transport;
  c.port = port;
  c.suggested = suggested;
  c.listen_address = listen_address;
  post(std::move(c));
}

void Router::Worker::close(uint64_t id) {
  Command c;
  c.kind = Command::Kind::kClose;
  c.id = id;
  post(std::move(c));
}

void Router::Worker::close_all() {
  Command c;
  c.kind = Command::Kind::kCloseAll;
  if (std::this_thread::get_id() == thread_.get_id()) {
    post(std::move(c));  // from an event: waiting here would wait for ourselves
    return;
  }
  auto done = std::make_shared<Done>();
  c.done = done;
  std::unique_lock<std::mutex> lock(queue_mutex_);
  commands_.push_back(std::move(c));
  wake_.notify_all();
  finished_.wait_for(lock, kCloseAllLimit, [&] { return done->done; });
}

void Router::Worker::emit(const RouterEvent& e) {
  if (listener_) listener_->router_event(e);
}

RouterEvent Router::Worker::event(const Mapping& m, RouterState state, RouterProtocol protocol) const {
  RouterEvent e;
  e.id = m.id;
  e.state = state;
  e.protocol = protocol;
  e.ipv6 = m.ipv6;
  return e;
}

void Router::Worker::run() {
  for (;;) {
    Clock::time_point due = next_check_;
    for (const Mapping& m : mappings_) {
      if (m.external_port != 0) due = std::min(due, m.renew_at);
    }
    Command c;
    bool have = false;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      // Woken early by a request or the router's announcement.
      wake_.wait_until(lock, due, [&] { return stopping_ || !commands_.empty() || check_now_; });
      if (!commands_.empty()) {
        c = std::move(commands_.front());
        commands_.pop_front();
        have = true;
      } else if (stopping_) {
        return;
      }
      if (check_now_) {
        check_now_ = false;
        next_check_ = Clock::now();
      }
    }
    if (have) {
      handle(c);
    } else {
      upkeep();
    }
  }
}

void Router::Worker::handle(Command& c) {
  switch (c.kind) {
    case Command::Kind::kOpen: {
      auto same = std::find_if(mappings_.begin(), mappings_.end(), [&](const Mapping& m) { return m.id == c.id; });
      if (same != mappings_.end()) {
        emit(remove(*same));
        mappings_.erase(same);
      }
      Mapping m;
      m.id = c.id;
      m.transport = c.transport;
      m.port = c.port;
      m.suggested = c.suggested != 0 ? c.suggested : c.port;
      m.ipv6 = is_ipv6_listen(c.listen_address);
      m.listen_address = c.listen_address;
      emit(event(m, RouterState::kPending, RouterProtocol::kNone));
      if (m.ipv6) {
        if (!searched6_) search6();
      } else if (!searched_ && !on_loopback(m.listen_address)) {
        search();  // a rule on loopback is not the router's business at all
      }
      map_and_report(m, RouterState::kMapped);
      // Kept also when nothing was mapped (external_port 0): a restart of the router maps it again.
      mappings_.push_back(std::move(m));
      return;
    }
    case Command::Kind::kClose: {
      auto it = std::find_if(mappings_.begin(), mappings_.end(), [&](const Mapping& m) { return m.id == c.id; });
      if (it == mappings_.end()) return;
      const RouterEvent removed = remove(*it);
      mappings_.erase(it);
      emit(removed);
      return;
    }
    case Command::Kind::kCloseAll: {
      std::vector<Mapping> all;
      all.swap(mappings_);
      for (const Mapping& m : all) emit(remove(m));
      if (c.done) {
        {
          std::lock_guard<std::mutex> lock(queue_mutex_);
          c.done->done = true;
        }
        finished_.notify_all();
      }
      return;
    }
  }
}

void Router::Worker::listen_for_announcements() {
  zantra_socket_t s = kNoSocket;
  if (zantra_socket_udp_bind(&s, nullptr, kAnnouncePort) != kSocketOk) {
    if (s != kNoSocket) zantra_socket_close(s);
    return;
  }
  zantra_socket_set_blocking(s, 0);
  uint8_t buffer[kMaxPcpMessage + 4];
  while (!stop_listening_) {
    // The destructor wakes the wait with a datagram; the limit only bounds a lost one.
    if (zantra_socket_wait(s, 1, 1000000) != kSocketOk) continue;
    int n = sizeof buffer;
    char sender[16] = {};
    int sender_port = 0;
    if (zantra_socket_udp_recv(s, buffer, &n, 0, sender, &sender_port) != kSocketOk) continue;
    RouterAnswer a;
    // Only our router's word counts: anyone on the network can send to this port.
    if (gateway_ != sender || !decode_router_answer(buffer, static_cast<size_t>(n), a).empty() || a.opcode != 0) {
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      check_now_ = true;
    }
    wake_.notify_all();
  }
  zantra_socket_close(s);
}

void Router::Worker::join_searches() {
  if (pcp_search_.joinable()) pcp_search_.join();
  if (upnp_search_.joinable()) upnp_search_.join();
}

void Router::Worker::search() {
  searched_ = true;
  gateway_ = options_.gateway;
  if (gateway_.empty()) default_gateway(gateway_);
  const bool want_pcp = has(options_.order, RouterProtocol::kPcp);
  const bool want_natpmp = has(options_.order, RouterProtocol::kNatPmp);
  const bool want_upnp = has(options_.order, RouterProtocol::kUpnp);
  if (!gateway_.empty() && (want_pcp || want_natpmp)) {
    pcp_ = std::make_unique<PcpClient>(gateway_, options_.pcp_port);
    pcp_->waits_ms = options_.pcp_waits_ms;
    if (!want_pcp) pcp_->protocol = RouterProtocol::kNatPmp;
    pcp_search_ = std::thread([this, want_natpmp] {
      bool ok = pcp_->probe();
      if (ok && !want_natpmp && pcp_->protocol == RouterProtocol::kNatPmp) {
        ok = false;
        pcp_->last_error = "the router speaks only NAT-PMP";
      }
      std::lock_guard<std::mutex> l(search_mutex_);
      pcp_ok_ = ok;
      pcp_done_ = true;
      search_done_.notify_all();
    });
  } else {
    pcp_done_ = true;
  }
  if (want_upnp) {
    nat_.init(options_.attempts);
    nat_.preferred_host = gateway_;
    upnp_search_ = std::thread([this] {
      bool found = nat_.discovery() && !nat_.local_address.empty();
      std::lock_guard<std::mutex> l(search_mutex_);
      upnp_found_ = found;
      upnp_done_ = true;
      search_done_.notify_all();
    });
  } else {
    upnp_done_ = true;
  }
  std::unique_lock<std::mutex> l(search_mutex_);
  const bool upnp_preferred = upnp_first(options_.order);
  bool& first_done = upnp_preferred ? upnp_done_ : pcp_done_;
  bool& first_ok = upnp_preferred ? upnp_found_ : pcp_ok_;
  bool& second_done = upnp_preferred ? pcp_done_ : upnp_done_;
  bool& second_ok = upnp_preferred ? pcp_ok_ : upnp_found_;
  search_done_.wait(l, [&] { return first_done || (second_done && second_ok); });
  if (!first_done) {
    // The other protocol answered first; the preferred one still has a moment to answer.
    search_done_.wait_for(l, kFirstMoment, [&] { return first_done && first_ok; });
  }
  if (!(first_done && first_ok)) search_done_.wait(l, [&] { return second_done; });
  const bool pcp_chosen = pcp_done_ && pcp_ok_ && (!upnp_preferred || !(upnp_done_ && upnp_found_));
  if (pcp_chosen) {
    via_ = pcp_->protocol;
    l.unlock();
    pcp_search_.join();
    pcp_ours_ = true;
    announcements_ = std::thread([this] { listen_for_announcements(); });  // gateway_ is set for good
    return;
  }
  if (pcp_done_ && pcp_) pcp_failure_ = pcp_->last_error;
  via_ = upnp_done_ && upnp_found_ ? RouterProtocol::kUpnp : RouterProtocol::kNone;
  l.unlock();
  // A PCP search still waiting for an answer ends on its own and is joined when a refusal
  // over UPnP asks for it, or at the end; it owns pcp_ until then.
  if (upnp_search_.joinable()) upnp_search_.join();
  upnp_ours_ = true;
}

bool Router::Worker::speaks(bool pcp) {
  std::unique_lock<std::mutex> l(search_mutex_);
  if (pcp) {
    search_done_.wait(l, [this] { return pcp_done_; });
    const bool ok = pcp_ok_;
    l.unlock();
    if (pcp_search_.joinable()) pcp_search_.join();
    pcp_ours_ = pcp_ != nullptr;
    return ok && pcp_ours_;
  }
  search_done_.wait(l, [this] { return upnp_done_; });
  const bool found = upnp_found_;
  l.unlock();
  if (upnp_search_.joinable()) upnp_search_.join();
  upnp_ours_ = true;
  return found;
}

RouterEvent Router::Worker::no_router(const Mapping& m) const {
  RouterEvent e = event(m, RouterState::kNotReachable, RouterProtocol::kNone);
  e.reason = RouterReason::kNoRouter;
  e.router_address = gateway_;
  e.detail = pcp_failure_;
  return e;
}

void Router::Worker::map_and_report(Mapping& m, RouterState granted) {
  m.verdict = map(m);
  schedule(m);
  if (m.external_port != 0) {
    RouterEvent grant = m.verdict;
    grant.state = granted;
    grant.reason = RouterReason::kNone;
    emit(grant);
  }
  emit(m.verdict);
}

RouterEvent Router::Worker::map(Mapping& m) {
  if (m.ipv6) return map_v6(m);
  if (m.external_port != 0) return map_via(m);  // a renewal, with the protocol that made it
  if (!listens_on_all_ipv4(m.listen_address)) {
    RouterEvent e = event(m, RouterState::kNotReachable, RouterProtocol::kNone);
    uint32_t a = 0;
    if (!parse_ipv4(m.listen_address, a)) {
      e.reason = RouterReason::kOther;
      return e;
    }
    if ((a >> 24) == 127) {
      // The router would forward to this machine's address on its network, where nothing
      // of the rule listens: no mapping that would only look like one.
      e.reason = RouterReason::kNotForwardable;
      return e;
    }
  }
  m.via = via_;
  RouterEvent e = map_via(m);
  if (m.via == RouterProtocol::kNone || !moves_on(e)) return e;
  // A router (or something on the network answering for it) may refuse over one protocol
  // what it grants over the other: NOT_AUTHORIZED to PCP, say, with UPnP mapping fine.
  const bool other_is_pcp = m.via == RouterProtocol::kUpnp;
  if (!speaks(other_is_pcp)) return e;
  RouterRefusal refusal{e.protocol, e.reason, e.router_code, e.router_text, e.detail};
  m.via = other_is_pcp ? pcp_->protocol : RouterProtocol::kUpnp;
  RouterEvent next = map_via(m);
  next.earlier.push_back(std::move(refusal));
  return next;
}

RouterEvent Router::Worker::map_via(Mapping& m) {
  if (m.external_port == 0 && !listens_on_all_ipv4(m.listen_address) && m.via != RouterProtocol::kNone) {
    // The router forwards to this machine's address towards it: a rule on another of its
    // addresses would never see the clients.
    const std::string& ours = m.via == RouterProtocol::kUpnp ? nat_.local_address : pcp_->local_address;
    if (!ours.empty() && ours != m.listen_address) {
      RouterEvent e = event(m, RouterState::kNotReachable, m.via);
      e.reason = RouterReason::kNotForwardable;
      e.router_address = gateway_;
      e.detail = ours;
      return e;
    }
  }
  switch (m.via) {
    case RouterProtocol::kPcp:
    case RouterProtocol::kNatPmp:
      if (!announcements_.joinable()) {
        announcements_ = std::thread([this] { listen_for_announcements(); });  // gateway_ is set for good
      }
      return map_pcp(m);
    case RouterProtocol::kUpnp: return map_upnp(m);
    case RouterProtocol::kNone: break;
  }
  m.external_port = 0;
  return no_router(m);
}

// Reachable for a public address; otherwise which kind of address the router has.
RouterEvent Router::Worker::verdict_for(const Mapping& m, uint32_t address) {
  RouterEvent e = event(m, RouterState::kReachable, m.via);
  e.router_address = gateway_;
  e.external_port = m.external_port;
  e.lease_end = unix_seconds_from_now(m.lease);
  if (address != 0) e.external_address = format_ipv4(address);
  if (classify_address(address) != AddressClass::kPublic) {
    e.state = RouterState::kNotReachable;
    e.reason = not_public(address);
  }
  return e;
}

RouterEvent Router::Worker::map_pcp(Mapping& m) {
  const bool pcp = m.via == RouterProtocol::kPcp;
  const uint32_t lease = options_.lease_seconds != 0 ? options_.lease_seconds : kPermanentStandIn;
  const bool renewal = m.external_port != 0;
  RouterMapping r;
  bool ok = pcp_->map(m.transport, m.port, renewal ? m.external_port : m.suggested, lease, r,
                      renewal ? &m.router.nonce : nullptr);
  if (!ok && pcp_->answered && pcp && pcp_->last_result == kPcpCannotProvideExternal) {
    // The port asked for is taken: any other will do, and the event says which.
    ok = pcp_->map(m.transport, m.port, 0, lease, r, renewal ? &m.router.nonce : nullptr);
  }
  if (!ok) {
    m.external_port = 0;
    RouterEvent e = event(m, RouterState::kNotReachable, m.via);
    e.router_address = gateway_;
    e.detail = pcp_->last_error;
    if (!pcp_->answered) {
      e.reason = RouterReason::kNoRouter;
      return e;
    }
    const uint16_t result = pcp_->last_result;
    e.router_code = result;
    e.router_text = pcp ? pcp_result_text(result) : natpmp_result_text(result);
    if (pcp && result == kPcpAddressMismatch) {
      e.reason = RouterReason::kAddressMismatch;
    } else if ((pcp && result == kPcpNoResources) ||
               (!pcp && (result == kNatPmpNetworkFailure || result == kNatPmpOutOfResources))) {
      // What routers answer when their own internet side has no public address.
      e.reason = RouterReason::kPrivateAddress;
      if (pcp_->external_address != 0 && classify_address(pcp_->external_address) != AddressClass::kPublic) {
        e.reason = not_public(pcp_->external_address);
        e.external_address = format_ipv4(pcp_->external_address);
      }
    } else if (pcp && result == kPcpCannotProvideExternal) {
      e.reason = RouterReason::kConflict;
    } else {
      e.reason = RouterReason::kRefused;
    }
    return e;
  }
  m.router = r;
  m.external_port = r.external_port;
  m.lease = r.lifetime;
  return verdict_for(m, r.external_address);
}

RouterEvent Router::Worker::map_upnp(Mapping& m) {
  const std::string protocol = upnp_protocol(m.transport);
  uint32_t lease = m.external_port != 0 ? m.lease : options_.lease_seconds;
  uint16_t external = m.external_port != 0 ? m.external_port : m.suggested;
  bool ok = false;
  for (int tries = 0; tries < kPortTries + 1 && !ok; ++tries) {
    ok = nat_.add_port_mapping(kDescription, nat_.local_address, external, m.port, protocol, lease);
    if (ok) break;
    if (nat_.last_fault.rfind("725", 0) == 0 && lease != 0) {
      lease = 0;  // OnlyPermanentLeasesSupported: the router takes only mappings without an end
      continue;
    }
    if (nat_.last_fault.rfind("718", 0) != 0) break;  // not ConflictInMappingEntry
    // Taken by another client: the next port up, kept above the well-known ones.
    external = static_cast<uint16_t>(external >= 65535 ? 1024 : external + 1);
  }
  if (!ok) {
    const std::string fault = nat_.last_fault;  // the next action clears it
    m.external_port = 0;
    RouterEvent e = event(m, RouterState::kNotReachable, RouterProtocol::kUpnp);
    e.router_address = gateway_;
    e.detail = fault.empty() ? upnp_reason(nat_) : "UPnP " + ascii_printable(fault);
    note_upnp_fault(e, fault);
    if (fault.empty() &&
        (nat_.last_exchange != HttpOutcome::kComplete || nat_.last_error.rfind("Fail to connect", 0) == 0)) {
      e.reason = RouterReason::kNoRouter;
      return e;
    }
    if (fault.rfind("501", 0) == 0) {
      // ActionFailed: what a router says when its own internet side is not public.
      e.reason = RouterReason::kPrivateAddress;
      std::string address;
      uint32_t a = 0;
      if (nat_.get_external_ip(address) && parse_ipv4(address, a) && a != 0 &&
          classify_address(a) != AddressClass::kPublic) {
        e.reason = not_public(a);
        e.external_address = format_ipv4(a);
      }
      return e;
    }
    e.reason = fault.rfind("718", 0) == 0 ? RouterReason::kConflict : RouterReason::kRefused;
    return e;
  }
  m.external_port = external;
  m.lease = lease;
  std::string address;
  uint32_t a = 0;
  if (!nat_.get_external_ip(address) || !parse_ipv4(address, a)) a = 0;
  return verdict_for(m, a);
}

void Router::Worker::schedule(Mapping& m) {
  if (m.lease == 0) {
    m.renew_at = Clock::time_point::max();
    return;
  }
  // At a random point between half and three quarters of the lease: clients that started
  // together do not all come back at once, and a quarter is left for a slow router.
  std::uniform_int_distribution<int64_t> pick(int64_t{m.lease} * 500, int64_t{m.lease} * 750);
  m.renew_at = Clock::now() + std::chrono::milliseconds(pick(random_));
}

RouterEvent Router::Worker::remove(const Mapping& m) {
  RouterEvent e = event(m, RouterState::kRemoved, m.ipv6 ? via6_ : m.via);
  e.external_port = m.external_port;
  if (m.external_port == 0) return e;
  bool ok = true;
  bool answered = true;
  if (m.ipv6) {
    if (via6_ == RouterProtocol::kUpnp) {
      nat6_.pinhole_source = m.internal_address;
      ok = nat6_.delete_pinhole(m.pinhole_id);
      answered = !nat6_.last_fault.empty();
      e.detail = upnp_reason(nat6_);
    } else if (via6_ == RouterProtocol::kPcp) {
      use_source(*pcp6_, m.internal_address);
      ok = pcp6_->unmap(m.router);
      answered = pcp6_->answered;
      e.detail = pcp6_->last_error;
    }
  } else if (m.via == RouterProtocol::kUpnp) {
    ok = nat_.del_port_mapping(m.external_port, upnp_protocol(m.transport));
    answered = !nat_.last_fault.empty();
    e.detail = upnp_reason(nat_);
  } else if (pcp_family(m.via)) {
    ok = pcp_->unmap(m.router);
    answered = pcp_->answered;
    e.detail = pcp_->last_error;
  }
  if (ok) {
    e.detail.clear();
  } else {
    e.reason = answered ? RouterReason::kRefused : RouterReason::kNoRouter;
  }
  return e;
}

bool Router::Worker::router_kept_mappings() {
  router_silent_ = false;
  const bool pcp_used =
      pcp_ours_ && (pcp_family(via_) || std::any_of(mappings_.begin(), mappings_.end(), [](const Mapping& m) {
                      return !m.ipv6 && pcp_family(m.via);
                    }));
  if (pcp_used) {
    // An ANNOUNCE (PCP) or address request (NAT-PMP) costs one datagram each way and
    // carries the router's epoch.
    pcp_->probe();
    if (!pcp_->answered) {
      router_silent_ = true;
    } else if (pcp_->epoch_lost) {
      return false;
    }
  }
  if (!upnp_ours_) return true;
  for (const Mapping& m : mappings_) {
    // A pinhole is the IPv6 router's: a lost one shows at its renewal.
    if (m.external_port == 0 || m.ipv6 || m.via != RouterProtocol::kUpnp) continue;
    std::string client;
    uint16_t internal_port = 0;
    if (nat_.get_specific_port_mapping(m.external_port, upnp_protocol(m.transport), client, internal_port)) {
      if (client != nat_.local_address || internal_port != m.port) return false;  // someone else's now
      continue;
    }
    if (!nat_.last_fault.empty()) return false;  // the router answered: it holds no such entry
    // The control URL does not answer: a restarted router may serve it on another port.
    if (nat_.discovery() && !nat_.local_address.empty()) return false;
    router_silent_ = true;
    return true;
  }
  return true;
}

void Router::Worker::map_all_again() {
  for (const Mapping& m : mappings_) {
    if (routed(m.verdict, m.ipv6)) emit(event(m, RouterState::kLost, m.via));
  }
  for (Mapping& m : mappings_) {
    if (!routed(m.verdict, m.ipv6)) continue;
    m.external_port = 0;  // a new mapping, not a renewal
    map_and_report(m, RouterState::kRestored);
  }
  // Only a client whose search has ended is ours: with UPnP chosen, a PCP search that never
  // answered may still own it.
  if (pcp_ours_) pcp_->epoch_lost = false;
}

void Router::Worker::upkeep() {
  if (!(searched_ || searched6_) || mappings_.empty()) {
    next_check_ = Clock::now() + std::chrono::seconds(std::max<uint32_t>(1, options_.check_seconds));
    return;
  }
  if (Clock::now() >= next_check_) {
    const bool kept = router_kept_mappings();
    next_check_ = Clock::now() + (router_silent_ ? std::chrono::seconds(kSilentRetry)
                                                 : std::chrono::seconds(std::max<uint32_t>(1, options_.check_seconds)));
    if (!kept) {
      map_all_again();
      return;
    }
  }
  for (Mapping& m : mappings_) {
    if (m.external_port == 0 || Clock::now() < m.renew_at) continue;
    const uint16_t before = m.external_port;
    RouterEvent e = map(m);
    if (verdict_class(e) == 2 && before != 0) {
      // The router did not answer the renewal: the mapping may well still be there, so
      // it stays ours (and is removed at the end); asked again soon.
      m.external_port = before;
      m.renew_at = Clock::now() + kSilentRetry;
      continue;
    }
    schedule(m);
    if (m.external_port != 0) {
      RouterEvent granted = e;
      granted.state = RouterState::kMapped;
      granted.reason = RouterReason::kNone;
      emit(granted);
    }
    const bool changed = m.external_port != before || verdict_class(e) != verdict_class(m.verdict);
    m.verdict = e;
    if (changed) emit(e);
  }
}

// --- IPv6 pinholes ---------------------------------------------------------------------

void Router::Worker::search6() {
  searched6_ = true;
  std::string ifname;
  if (!default_gateway_v6(gateway6_, ifname)) gateway6_.clear();
  global6_ = choose_global_ipv6(local_ipv6_addresses(), ifname);
  if (gateway6_.empty()) {
    no_pinhole_reason_ = RouterReason::kNoIpv6Route;
    return;
  }
  std::string pcp_why;
  if (has(options_.order, RouterProtocol::kPcp)) {
    pcp6_ = std::make_unique<PcpClient>(gateway6_, options_.pcp_port);
    pcp6_->waits_ms = options_.pcp_waits_ms;
    pcp6_->source = global6_;
    if (pcp6_->probe() && pcp6_->protocol == RouterProtocol::kPcp) {
      via6_ = RouterProtocol::kPcp;
      return;
    }
    pcp_why = pcp6_->protocol == RouterProtocol::kNatPmp ? "it speaks NAT-PMP, which has no IPv6"
                                                          : "PCP: " + pcp6_->last_error;
  }
  std::string upnp_why;
  if (has(options_.order, RouterProtocol::kUpnp)) {
    // The gateway is found as for IPv4 (its description URL is an IPv4 one); its pinhole
    // actions then go to the IPv6 router over IPv6, from the address they open.
    nat6_.init(options_.attempts);
    std::string gateway4 = options_.gateway;
    if (gateway4.empty()) default_gateway(gateway4);
    nat6_.preferred_host = gateway4;
    if (!nat6_.discovery()) {
      upnp_why = "no UPnP gateway answered";
    } else if (nat6_.firewall_control_url.empty()) {
      upnp_why = "the UPnP gateway has no IPv6 firewall control";
    } else {
      nat6_.firewall_host = gateway6_;
      nat6_.pinhole_source = global6_;
      bool enabled = false;
      bool allowed = false;
      if (!nat6_.get_firewall_status(enabled, allowed)) {
        upnp_why = "UPnP: " + upnp_reason(nat6_);
      } else if (enabled && !allowed) {
        upnp_why = "its IPv6 firewall lets no pinholes in (UPnP InboundPinholeAllowed 0)";
      } else {
        via6_ = RouterProtocol::kUpnp;
        firewall_off_ = !enabled;
        return;
      }
    }
  }
  no_pinhole_reason_ = RouterReason::kNoPinholes;
  no_pinhole_detail_ = joined(pcp_why, upnp_why);
}

uint32_t Router::Worker::pinhole_lease() const {
  // A pinhole always has an end, at most a day away; it is renewed before.
  if (options_.lease_seconds == 0 || options_.lease_seconds > kMaxPinholeLease) return kMaxPinholeLease;
  return options_.lease_seconds;
}

RouterEvent Router::Worker::map_v6(Mapping& m) {
  RouterEvent e = event(m, RouterState::kNotReachable, via6_);
  e.router_address = gateway6_;
  std::string address = global6_;
  Ipv6Bytes listen{};
  if (!parse_ipv6(m.listen_address.substr(0, m.listen_address.find('%')), listen)) {
    m.external_port = 0;
    e.reason = RouterReason::kOther;
    return e;
  }
  if (listen != Ipv6Bytes{}) {
    if (!is_global_ipv6(listen)) {
      m.external_port = 0;
      e.reason = RouterReason::kNotForwardable;
      return e;
    }
    address = format_ipv6(listen);
  }
  if (address.empty()) {
    m.external_port = 0;
    e.reason = RouterReason::kNoGlobalIpv6;
    return e;
  }
  m.internal_address = address;
  switch (via6_) {
    case RouterProtocol::kPcp: return map_pcp6(m);
    case RouterProtocol::kUpnp: return map_pinhole(m);
    default: break;
  }
  m.external_port = 0;
  e.reason = no_pinhole_reason_;
  e.detail = no_pinhole_detail_;
  return e;
}

RouterEvent Router::Worker::map_pcp6(Mapping& m) {
  PcpClient& c = *pcp6_;
  use_source(c, m.internal_address);
  const uint32_t lease = options_.lease_seconds != 0 ? options_.lease_seconds : kPermanentStandIn;
  const bool renewal = m.external_port != 0;
  RouterMapping r;
  RouterEvent e = event(m, RouterState::kNotReachable, RouterProtocol::kPcp);
  e.router_address = gateway6_;
  if (!c.map(m.transport, m.port, m.port, lease, r, renewal ? &m.router.nonce : nullptr)) {
    m.external_port = 0;
    e.detail = c.last_error;
    if (!c.answered) {
      e.reason = RouterReason::kNoRouter;
      return e;
    }
    e.reason = RouterReason::kRefused;
    e.router_code = c.last_result;
    e.router_text = pcp_result_text(c.last_result);
    return e;
  }
  m.router = r;
  // A firewall translates nothing: the pinhole is our own address and port.
  m.external_port = r.external_port != 0 ? r.external_port : m.port;
  m.lease = r.lifetime;
  e.state = RouterState::kReachable;
  e.external_address = m.internal_address;
  e.external_port = m.external_port;
  e.lease_end = unix_seconds_from_now(m.lease);
  return e;
}

RouterEvent Router::Worker::map_pinhole(Mapping& m) {
  RouterEvent e = event(m, RouterState::kReachable, RouterProtocol::kUpnp);
  e.router_address = gateway6_;
  e.external_address = m.internal_address;
  e.external_port = m.port;
  if (firewall_off_) {
    m.external_port = 0;  // nothing made, nothing to renew or remove
    e.unfiltered = true;
    return e;
  }
  nat6_.pinhole_source = m.internal_address;
  const uint32_t lease = pinhole_lease();
  e.lease_end = unix_seconds_from_now(lease);
  if (m.external_port != 0) {
    if (nat6_.update_pinhole(m.pinhole_id, lease)) {
      m.lease = lease;
      return e;
    }
    // A refusal (NoSuchEntry after a restart) gets a new pinhole; silence is kept below.
  }
  uint16_t id = 0;
  const bool refused_update = m.external_port != 0 && !nat6_.last_fault.empty();
  if ((m.external_port == 0 || refused_update) &&
      nat6_.add_pinhole(m.internal_address, m.port, m.transport == Transport::kUdp ? kIanaUdp : kIanaTcp, lease, id)) {
    m.pinhole_id = id;
    m.external_port = m.port;
    m.lease = lease;
    return e;
  }
  const std::string fault = nat6_.last_fault;
  m.external_port = 0;
  e = event(m, RouterState::kNotReachable, RouterProtocol::kUpnp);
  e.router_address = gateway6_;
  e.detail = fault.empty() ? upnp_reason(nat6_) : "UPnP " + ascii_printable(fault);
  note_upnp_fault(e, fault);
  if (fault.empty() &&
      (nat6_.last_exchange != HttpOutcome::kComplete || nat6_.last_error.rfind("Fail to connect", 0) == 0)) {
    e.reason = RouterReason::kNoRouter;
    return e;
  }
  e.reason = RouterReason::kRefused;
  return e;
}

// --- Router ------------------------------------------------------------------------------

Router::Router(RouterOptions options, std::shared_ptr<RouterListener> listener)
    : worker_(std::make_unique<Worker>(std::move(options), std::move(listener))) {}

Router::~Router() = default;

void Router::open(uint64_t id, Transport transport, uint16_t port, const std::string& listen_address,
                  uint16_t suggested_external_port) {
  worker_->open(id, transport, port, listen_address, suggested_external_port);
}

void Router::close(uint64_t id) { worker_->close(id); }

void Router::close_all() { worker_->close_all(); }

std::string earlier_detail(const RouterEvent& e) {
  std::string words;
  for (const RouterRefusal& r : e.earlier) {
    const std::string name = describe(r.protocol);
    if (!words.empty()) words += ", ";
    words += r.detail.rfind(name + " ", 0) == 0 ? r.detail : name + ": " + r.detail;
  }
  return words;
}

}  // namespace quorv
