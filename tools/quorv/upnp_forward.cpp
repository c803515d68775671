// The router side of `quorv --open-router` (`--upnp`): one PCP/NAT-PMP client and one UPnP
// client, used under one lock by the host's thread (open, close) and by the renewal thread.
#include "upnp_forward.h"

#include <algorithm>

#include "util/address.h"
#include "platform/route.h"
#include "util/ascii.h"

namespace quorv {
namespace {

constexpr char kDescription[] = "quorv";
// A router that says the external port is taken gets this many other ports to choose from.
constexpr int kPortTries = 8;
// After the first answer of the UPnP search, how long a PCP/NAT-PMP answer may still take
// to win: the preferred protocols are not given up for a few milliseconds.
constexpr auto kFirstMoment = std::chrono::milliseconds(300);
// A router that stopped answering is asked again this soon, so that its return is noticed.
constexpr auto kSilentRetry = std::chrono::seconds(2);
// Where routers announce a restart (to 224.0.0.1, which every host receives).
constexpr int kAnnouncePort = 5350;

const char kBehindTail[] =
    ": the network provider's NAT or another router stands in front of it; ask for a public address or forward "
    "the port on the outer router too";

std::string transport_name(Transport t) { return t == Transport::kUdp ? "udp" : "tcp"; }
std::string upnp_protocol(Transport t) { return t == Transport::kUdp ? "UDP" : "TCP"; }

std::string behind(const std::string& address) {
  return "the router's own internet address " + address + " is private" + kBehindTail;
}

// A refusal that routers give when their own internet side has no public address.
std::string refused_as_private(const std::string& code) {
  return "the router refused (" + code + "), as routers do whose own internet address is not public" + kBehindTail;
}

std::string mismatch(const std::string& code) {
  return "the router sees this machine under another address (" + code +
         "): a NAT stands between this machine and the router; forward the port on that NAT too, or connect this "
         "machine to the router directly";
}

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

}  // namespace

UpnpForwarder::UpnpForwarder(RouterOptions options, FILE* out, FILE* err)
    : options_(std::move(options)), out_(out), err_(err), random_(std::random_device{}()) {
  next_check_ = Clock::now() + std::chrono::seconds(std::max<uint32_t>(1, options_.check_seconds));
  renewer_ = std::thread([this] { renew_loop(); });
}

UpnpForwarder::~UpnpForwarder() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (renewer_.joinable()) renewer_.join();
  stop_listening_ = true;
  if (listener_.joinable()) {
    // A datagram to the listener's own port ends its wait at once (no sender but the router
    // counts, so it is otherwise ignored); shutting a socket down does not wake a wait on
    // every system.
    zantra_socket_t s = kNoSocket;
    if (zantra_socket_udp_create(&s) == kSocketOk) {
      int length = 1;
      zantra_socket_udp_send(s, "x", &length, 0, "127.0.0.1", kAnnouncePort);
      zantra_socket_close(s);
    }
    listener_.join();
  }
  join_searches();
}

void UpnpForwarder::listen_for_announcements() {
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
      std::lock_guard<std::mutex> lock(mutex_);
      next_check_ = Clock::now();
    }
    wake_.notify_all();
  }
  zantra_socket_close(s);
}

void UpnpForwarder::join_searches() {
  if (pcp_search_.joinable()) pcp_search_.join();
  if (upnp_search_.joinable()) upnp_search_.join();
}

void UpnpForwarder::say(const std::string& line) {
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
}

void UpnpForwarder::warn(const std::string& line) {
  std::fprintf(err_, "quorv: %s\n", line.c_str());
  std::fflush(err_);
}

void UpnpForwarder::search() {
  searched_ = true;
  gateway_ = options_.gateway;
  if (gateway_.empty()) default_gateway(gateway_);
  if (!gateway_.empty() && (options_.pcp || options_.natpmp)) {
    pcp_ = std::make_unique<PcpClient>(gateway_, options_.pcp_port);
    pcp_->waits_ms = options_.pcp_waits_ms;
    if (!options_.pcp) pcp_->protocol = RouterProtocol::kNatPmp;
    pcp_search_ = std::thread([this] {
      bool ok = pcp_->probe();
      if (ok && !options_.natpmp && pcp_->protocol == RouterProtocol::kNatPmp) {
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
  if (options_.upnp) {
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
  search_done_.wait(l, [this] { return pcp_done_ || (upnp_done_ && upnp_found_) || (pcp_done_ && upnp_done_); });
  if (!pcp_done_) {
    // UPnP answered first; PCP or NAT-PMP still has a moment to answer and be preferred.
    search_done_.wait_for(l, kFirstMoment, [this] { return pcp_done_ && pcp_ok_; });
  }
  if (pcp_done_ && pcp_ok_) {
    via_ = pcp_->protocol == RouterProtocol::kPcp ? Via::kPcp : Via::kNatPmp;
    l.unlock();
    pcp_search_.join();
    listener_ = std::thread([this] { listen_for_announcements(); });  // gateway_ is set for good
    return;
  }
  search_done_.wait(l, [this] { return upnp_done_; });
  if (pcp_done_ && pcp_) pcp_failure_ = pcp_->last_error;
  via_ = upnp_found_ ? Via::kUpnp : Via::kNone;
  l.unlock();
  // A PCP search still waiting for an answer that will not be used ends on its own and is
  // joined at the end; it owns pcp_ until then.
  if (upnp_search_.joinable()) upnp_search_.join();
}

std::string UpnpForwarder::no_router_reason() const {
  if (gateway_.empty()) {
    return "this machine has no default route, and no UPnP gateway answered; the rule is reachable on the local "
           "network only";
  }
  return "no router answered PCP, NAT-PMP or UPnP (default gateway " + gateway_ +
         (pcp_failure_.empty() ? "" : ": " + pcp_failure_) + "); the rule is reachable on the local network only";
}

Verdict UpnpForwarder::open(const std::string& protocol, int port, const std::string& listen_address) {
  std::lock_guard<std::mutex> lock(mutex_);
  Mapping m;
  m.ipv6 = is_ipv6_listen(listen_address);
  if (m.ipv6) {
    m.listen_address = listen_address;
    if (!searched6_) search6();
  } else if (!searched_) {
    search();
  }
  m.transport = protocol == "udp" ? Transport::kUdp : Transport::kTcp;
  m.port = static_cast<uint16_t>(port);
  say(map(m));
  schedule(m);
  // Kept also when nothing was mapped (external_port 0): its verdict makes the exit status.
  mappings_.push_back(m);
  wake_.notify_all();
  return m.verdict;
}

std::string UpnpForwarder::map(Mapping& m) {
  const std::string head = transport_name(m.transport) + " " + std::to_string(m.port);
  if (m.ipv6) return head + " " + map_v6(m);
  std::string line;
  switch (via_) {
    case Via::kPcp:
    case Via::kNatPmp: line = map_pcp(m); break;
    case Via::kUpnp: line = map_upnp(m); break;
    case Via::kNone:
      m.verdict = Verdict::kNoRouter;
      m.external_port = 0;
      line = "not reachable from the internet: " + no_router_reason();
      break;
  }
  return head + " " + line;
}

// "reachable at A:P" for a public A; otherwise why not, in the words the user acts on.
static std::string verdict_for(uint32_t address, uint16_t port, uint16_t external_port, Verdict& verdict) {
  const AddressClass c = classify_address(address);
  if (c == AddressClass::kPublic) {
    verdict = Verdict::kReachable;
    std::string line = "reachable at " + format_ipv4(address) + ":" + std::to_string(external_port);
    if (external_port != port) {
      line += " (the router gave external port " + std::to_string(external_port) + ": " + std::to_string(port) +
              " is taken)";
    }
    return line;
  }
  verdict = Verdict::kNotReachable;
  if (c == AddressClass::kNone) {
    return "not reachable from the internet: the router reports no internet address of its own" +
           std::string(kBehindTail);
  }
  return "not reachable from the internet: " + behind(format_ipv4(address));
}

std::string UpnpForwarder::map_pcp(Mapping& m) {
  const bool pcp = via_ == Via::kPcp;
  const uint32_t lease = options_.lease_seconds != 0 ? options_.lease_seconds : kPermanentStandIn;
  const bool renewal = m.external_port != 0;
  RouterMapping r;
  bool ok = pcp_->map(m.transport, m.port, renewal ? m.external_port : m.port, lease, r,
                      renewal ? &m.router.nonce : nullptr);
  if (!ok && pcp_->answered && pcp && pcp_->last_result == kPcpCannotProvideExternal) {
    // The port asked for is taken: any other will do, and the line says which.
    ok = pcp_->map(m.transport, m.port, 0, lease, r, renewal ? &m.router.nonce : nullptr);
  }
  if (!ok) {
    m.verdict = Verdict::kNotReachable;
    m.external_port = 0;
    const std::string code = pcp_->last_error;
    if (!pcp_->answered) {
      m.verdict = Verdict::kNoRouter;
      return "not reachable from the internet: the router " + gateway_ + " stopped answering (" + code + ")";
    }
    if (pcp && pcp_->last_result == kPcpAddressMismatch) return "not reachable from the internet: " + mismatch(code);
    if ((pcp && pcp_->last_result == kPcpNoResources) ||
        (!pcp && (pcp_->last_result == kNatPmpNetworkFailure || pcp_->last_result == kNatPmpOutOfResources))) {
      if (pcp_->external_address != 0 && classify_address(pcp_->external_address) != AddressClass::kPublic) {
        return "not reachable from the internet: " + behind(format_ipv4(pcp_->external_address));
      }
      return "not reachable from the internet: " + refused_as_private(code);
    }
    return "not reachable from the internet: the router refused the mapping (" + code + ")";
  }
  m.router = r;
  m.external_port = r.external_port;
  m.lease = r.lifetime;
  return verdict_for(r.external_address, m.port, m.external_port, m.verdict);
}

std::string UpnpForwarder::map_upnp(Mapping& m) {
  const std::string protocol = upnp_protocol(m.transport);
  uint32_t lease = m.external_port != 0 ? m.lease : options_.lease_seconds;
  uint16_t external = m.external_port != 0 ? m.external_port : m.port;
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
    const std::string code = fault.empty() ? upnp_reason(nat_) : "UPnP " + ascii_printable(fault);
    m.verdict = Verdict::kNotReachable;
    m.external_port = 0;
    if (fault.empty() &&
        (nat_.last_exchange != HttpOutcome::kComplete || nat_.last_error.rfind("Fail to connect", 0) == 0)) {
      m.verdict = Verdict::kNoRouter;
      return "not reachable from the internet: the UPnP gateway stopped answering (" + code + ")";
    }
    if (fault.rfind("501", 0) == 0) {
      // ActionFailed: what a router says when its own internet side is not public.
      std::string address;
      uint32_t a = 0;
      if (nat_.get_external_ip(address) && parse_ipv4(address, a) && a != 0 &&
          classify_address(a) != AddressClass::kPublic) {
        return "not reachable from the internet: " + behind(address);
      }
      return "not reachable from the internet: " + refused_as_private(code);
    }
    return "not reachable from the internet: the router refused the mapping (" + code + ")";
  }
  m.external_port = external;
  m.lease = lease;
  std::string address;
  uint32_t a = 0;
  if (!nat_.get_external_ip(address) || !parse_ipv4(address, a)) a = 0;
  return verdict_for(a, m.port, m.external_port, m.verdict);
}

void UpnpForwarder::schedule(Mapping& m) {
  if (m.lease == 0) {
    m.renew_at = Clock::time_point::max();
    return;
  }
  // At a random point between half and three quarters of the lease: clients that started
  // together do not all come back at once, and a quarter is left for a slow router.
  std::uniform_int_distribution<int64_t> pick(int64_t{m.lease} * 500, int64_t{m.lease} * 750);
  m.renew_at = Clock::now() + std::chrono::milliseconds(pick(random_));
}

void UpnpForwarder::remove(const Mapping& m) {
  if (m.external_port == 0) return;
  bool ok = true;
  std::string why;
  if (m.ipv6) {
    if (via6_ == Via::kUpnp) {
      nat6_.pinhole_source = m.internal_address;
      ok = nat6_.delete_pinhole(m.pinhole_id);
      why = upnp_reason(nat6_);
    } else if (via6_ == Via::kPcp) {
      use_source(*pcp6_, m.internal_address);
      ok = pcp6_->unmap(m.router);
      why = pcp6_->last_error;
    }
    if (!ok) {
      warn("could not remove the router's IPv6 pinhole of " + transport_name(m.transport) + " " +
           std::to_string(m.port) + ": " + why);
    }
    return;
  }
  if (via_ == Via::kUpnp) {
    ok = nat_.del_port_mapping(m.external_port, upnp_protocol(m.transport));
    why = upnp_reason(nat_);
  } else if (pcp_ && via_ != Via::kNone) {
    ok = pcp_->unmap(m.router);
    why = pcp_->last_error;
  }
  if (!ok) {
    warn("could not remove the router's mapping of " + transport_name(m.transport) + " " + std::to_string(m.port) +
         ": " + why);
  }
}

void UpnpForwarder::close(const std::string& protocol, int port, const std::string& listen_address) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Transport t = protocol == "udp" ? Transport::kUdp : Transport::kTcp;
  const bool ipv6 = is_ipv6_listen(listen_address);
  // Two rules may share protocol and port on different IPv6 addresses.
  auto it = std::find_if(mappings_.begin(), mappings_.end(), [&](const Mapping& m) {
    return m.transport == t && m.port == port && m.ipv6 == ipv6 && (!ipv6 || m.listen_address == listen_address);
  });
  if (it == mappings_.end()) return;
  remove(*it);
  mappings_.erase(it);
}

void UpnpForwarder::close_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Mapping& m : mappings_) remove(m);
  mappings_.clear();
}

Verdict UpnpForwarder::worst() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Verdict w = Verdict::kReachable;
  for (const Mapping& m : mappings_) w = std::max(w, m.verdict);
  return w;
}

std::string UpnpForwarder::protocol_name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (via_) {
    case Via::kPcp: return "PCP";
    case Via::kNatPmp: return "NAT-PMP";
    case Via::kUpnp: return "UPnP";
    case Via::kNone: return "none";
  }
  return "none";
}

std::string UpnpForwarder::gateway() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return gateway_;
}

bool UpnpForwarder::router_kept_mappings() {
  router_silent_ = false;
  if (via_ == Via::kPcp || via_ == Via::kNatPmp) {
    // An ANNOUNCE (PCP) or address request (NAT-PMP) costs one datagram each way and
    // carries the router's epoch.
    pcp_->probe();
    if (!pcp_->answered) {
      router_silent_ = true;
      return true;
    }
    if (pcp_->epoch_lost) return false;
    return true;
  }
  if (via_ != Via::kUpnp) return true;
  for (const Mapping& m : mappings_) {
    // A pinhole is the IPv6 router's: a lost one shows at its renewal.
    if (m.external_port == 0 || m.ipv6) continue;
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

void UpnpForwarder::map_all_again(const char* why) {
  const Clock::time_point start = Clock::now();
  warn(std::string(why) + "; mapping again");
  for (Mapping& m : mappings_) {
    if (m.ipv6) continue;  // IPv6 pinholes are not this router's mappings
    m.external_port = 0;  // a new mapping, not a renewal
    std::string line = map(m);
    schedule(m);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    say(line + " (mapped again in " + std::to_string(ms) + " ms)");
  }
  // Only a PCP/NAT-PMP router's client is ours here: with UPnP chosen, a PCP search that
  // never answered may still own it.
  if (via_ == Via::kPcp || via_ == Via::kNatPmp) pcp_->epoch_lost = false;
}

void UpnpForwarder::renew_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  auto due = [this] {
    Clock::time_point d = next_check_;
    for (const Mapping& m : mappings_) {
      if (m.external_port != 0) d = std::min(d, m.renew_at);
    }
    return d;
  };
  for (;;) {
    const Clock::time_point deadline = due();
    // Woken early when something became due sooner: an announcement, a new mapping.
    if (wake_.wait_until(lock, deadline, [&] { return stopping_ || due() < deadline; })) {
      if (stopping_) return;
      continue;
    }
    if (!(searched_ || searched6_) || mappings_.empty()) {
      next_check_ = Clock::now() + std::chrono::seconds(std::max<uint32_t>(1, options_.check_seconds));
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (now >= next_check_) {
      const bool kept = router_kept_mappings();
      next_check_ = Clock::now() + (router_silent_ ? std::chrono::seconds(kSilentRetry)
                                                   : std::chrono::seconds(std::max<uint32_t>(1, options_.check_seconds)));
      if (!kept) {
        map_all_again("the router lost our mappings (restarted, or purged its table)");
        continue;
      }
    }
    for (Mapping& m : mappings_) {
      if (m.external_port == 0 || Clock::now() < m.renew_at) continue;
      const uint16_t before = m.external_port;
      const Verdict was = m.verdict;
      std::string line = map(m);
      if (m.verdict == Verdict::kNoRouter && before != 0) {
        // The router did not answer the renewal: the mapping may well still be there, so
        // it stays ours (and is removed at the end); asked again soon.
        m.external_port = before;
        m.renew_at = Clock::now() + kSilentRetry;
        continue;
      }
      schedule(m);
      if (m.external_port != before || m.verdict != was) say(line);
    }
  }
}

// --- IPv6 pinholes ---------------------------------------------------------------------

namespace {

constexpr char kNoV6[] = "not reachable from the internet over IPv6: ";
constexpr int kIanaTcp = 6;
constexpr int kIanaUdp = 17;

std::string reachable_v6(const std::string& address, uint16_t port) {
  return "reachable at [" + address + "]:" + std::to_string(port);
}

std::string joined(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "; " + b;
}

}  // namespace

void UpnpForwarder::search6() {
  searched6_ = true;
  std::string ifname;
  if (!default_gateway_v6(gateway6_, ifname)) gateway6_.clear();
  global6_ = choose_global_ipv6(local_ipv6_addresses(), ifname);
  if (gateway6_.empty()) {
    no_pinhole_reason_ = "this machine has no IPv6 default route; the rule is reachable on the local network only";
    return;
  }
  std::string pcp_why;
  if (options_.pcp) {
    pcp6_ = std::make_unique<PcpClient>(gateway6_, options_.pcp_port);
    pcp6_->waits_ms = options_.pcp_waits_ms;
    pcp6_->source = global6_;
    if (pcp6_->probe() && pcp6_->protocol == RouterProtocol::kPcp) {
      via6_ = Via::kPcp;
      return;
    }
    pcp_why = pcp6_->protocol == RouterProtocol::kNatPmp ? "it speaks NAT-PMP, which has no IPv6"
                                                          : "PCP: " + pcp6_->last_error;
  }
  std::string upnp_why;
  if (options_.upnp) {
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
        via6_ = Via::kUpnp;
        firewall_off_ = !enabled;
        return;
      }
    }
  }
  no_pinhole_reason_ = "the router " + gateway6_ + " opens no IPv6 pinholes (" + joined(pcp_why, upnp_why) +
                       "); the rule is reachable on the local network only";
}

uint32_t UpnpForwarder::pinhole_lease() const {
  // A pinhole always has an end, at most a day away; it is renewed before.
  if (options_.lease_seconds == 0 || options_.lease_seconds > kMaxPinholeLease) return kMaxPinholeLease;
  return options_.lease_seconds;
}

std::string UpnpForwarder::map_v6(Mapping& m) {
  m.verdict = Verdict::kNotReachable;
  std::string address = global6_;
  Ipv6Bytes listen{};
  if (!parse_ipv6(m.listen_address.substr(0, m.listen_address.find('%')), listen)) {
    m.external_port = 0;
    return kNoV6 + ascii_printable(m.listen_address) + " is not an IPv6 address";
  }
  if (listen != Ipv6Bytes{}) {
    if (!is_global_ipv6(listen)) {
      m.external_port = 0;
      return kNoV6 + std::string("it listens on ") + ascii_printable(m.listen_address) +
             ", which is not a global address";
    }
    address = format_ipv6(listen);
  }
  if (address.empty()) {
    m.external_port = 0;
    return kNoV6 + std::string("this machine has no global IPv6 address");
  }
  m.internal_address = address;
  switch (via6_) {
    case Via::kPcp: return map_pcp6(m);
    case Via::kUpnp: return map_pinhole(m);
    default: break;
  }
  m.verdict = Verdict::kNoRouter;
  m.external_port = 0;
  return kNoV6 + no_pinhole_reason_;
}

std::string UpnpForwarder::map_pcp6(Mapping& m) {
  PcpClient& c = *pcp6_;
  use_source(c, m.internal_address);
  const uint32_t lease = options_.lease_seconds != 0 ? options_.lease_seconds : kPermanentStandIn;
  const bool renewal = m.external_port != 0;
  RouterMapping r;
  if (!c.map(m.transport, m.port, m.port, lease, r, renewal ? &m.router.nonce : nullptr)) {
    m.external_port = 0;
    if (!c.answered) {
      m.verdict = Verdict::kNoRouter;
      return kNoV6 + std::string("the router ") + gateway6_ + " stopped answering (" + c.last_error + ")";
    }
    m.verdict = Verdict::kNotReachable;
    return kNoV6 + std::string("the router refused the pinhole (") + c.last_error + ")";
  }
  m.router = r;
  // A firewall translates nothing: the pinhole is our own address and port.
  m.external_port = r.external_port != 0 ? r.external_port : m.port;
  m.lease = r.lifetime;
  m.verdict = Verdict::kReachable;
  return reachable_v6(m.internal_address, m.external_port);
}

std::string UpnpForwarder::map_pinhole(Mapping& m) {
  if (firewall_off_) {
    m.external_port = 0;  // nothing made, nothing to renew or remove
    m.verdict = Verdict::kReachable;
    return reachable_v6(m.internal_address, m.port) + " (the router's IPv6 firewall lets everything in)";
  }
  nat6_.pinhole_source = m.internal_address;
  const uint32_t lease = pinhole_lease();
  if (m.external_port != 0) {
    if (nat6_.update_pinhole(m.pinhole_id, lease)) {
      m.lease = lease;
      m.verdict = Verdict::kReachable;
      return reachable_v6(m.internal_address, m.port);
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
    m.verdict = Verdict::kReachable;
    return reachable_v6(m.internal_address, m.port);
  }
  const std::string fault = nat6_.last_fault;
  const std::string code = fault.empty() ? upnp_reason(nat6_) : "UPnP " + ascii_printable(fault);
  m.external_port = 0;
  if (fault.empty() &&
      (nat6_.last_exchange != HttpOutcome::kComplete || nat6_.last_error.rfind("Fail to connect", 0) == 0)) {
    m.verdict = Verdict::kNoRouter;
    return kNoV6 + std::string("the UPnP gateway stopped answering (") + code + ")";
  }
  m.verdict = Verdict::kNotReachable;
  return kNoV6 + std::string("the router refused the pinhole (") + code + ")";
}

}  // namespace quorv
