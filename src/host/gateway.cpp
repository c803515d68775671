// The host interface's gateway-by-hand and diagnosis calls (quorv_host.h): one UPnP gateway
// driven request by request over UpnpNat, and a report of what the router answers. Unlike the
// rest of the interface these wait on the caller's thread; every wait is the clients' own
// bounded one. The words a person reads stay with the caller: only codes and the clients'
// and gateway's own texts come back.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "pcp/pcp_client.h"
#include "platform/route.h"
#include "router/router.h"
#include "upnp/ssdp.h"
#include "upnp/upnp_nat.h"
#include "util/address.h"

// A gateway handle keeps a UpnpNat and copies of the texts handed to the host, and a diagnosis
// handle keeps the results of one finished run. gateway_find has to succeed before add, delete,
// get, list or a pinhole call goes out; until then they return QV_ERR_STATE. Those calls check
// their arguments first, clear the old error texts, send the request and turn a failure into
// QV_ERR_REFUSED through refused. diagnose probes PCP, NAT-PMP and UPnP on parallel threads, joins
// them, then may open one trial mapping through a Router; the qv_diagnosis accessors only read
// what it stored. Strings handed out point into the handles, so they end with them.
struct qv_gateway {
  quorv::UpnpNat nat;
  int attempts = 0;
  std::string url;  // empty: search
  bool found = false;
  std::string error;
  std::string fault;
  std::string protocol;  // of the latest request, as gateways write it
  std::string client;    // qv_gateway_get's answer
  std::string external;
  std::string pinhole_address;
};

namespace {

// A caller's struct of an older, shorter layout is read as far as it goes, the rest zero;
// anything shorter than the first release's layout cannot be a caller's.
template <typename T>
bool read_in(const T* in, size_t first_size, T* out) {
  // Zeroing comes first so that members beyond a short caller's size, and the whole struct after a
  // false return, read as 0 or null.
  std::memset(out, 0, sizeof *out);
  if (in == nullptr || in->size < first_size) return false;
  // The smaller size wins both ways: a caller's struct of 48 bytes against our 40 has 40 copied,
  // so a longer layout cannot overrun out.
  std::memcpy(out, in, std::min(in->size, sizeof *out));
  return true;
}

// Writes only as much of value as the caller's struct holds (out->size).
template <typename T>
int write_out(T* out, T value) {
  // The size member itself must fit, since it is written back with the rest.
  if (out == nullptr || out->size < sizeof(size_t)) return QV_ERR_INVALID;
  const size_t n = std::min(out->size, sizeof value);
  // The caller learns how many bytes are filled: with 24 bytes of room for a 40-byte value, 24 are
  // copied and size reads 24.
  value.size = n;
  std::memcpy(out, &value, n);
  return QV_OK;
}

const char* or_empty(const std::string& s) { return s.c_str(); }

// "tcp"/"udp" in either case as gateways write it; empty for anything else.
std::string gateway_protocol(const char* text) {
  if (text == nullptr) return std::string();
  std::string p(text);
  // Plain ASCII arithmetic, so the process locale has no say: 'u' - 'a' + 'A' gives 'U', and "Udp"
  // becomes "UDP".
  for (char& c : p) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return p == "TCP" || p == "UDP" ? p : std::string();
}

// Callers test this before narrowing to uint16_t; without it 65537 would wrap to 1 and the request
// would touch another port's mapping.
bool is_port(int port) { return port >= 1 && port <= 65535; }

// The client's message without its line end (it ends each one with "\n").
std::string one_line(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Keeps the client's message and the gateway's fault in the handle for qv_gateway_text, and
// returns the code so that a failed request can end with it in one statement.
int refused(qv_gateway* g) {
  g->error = one_line(g->nat.last_error);
  g->fault = g->nat.last_fault;
  return QV_ERR_REFUSED;
}

// Run before a request goes out, so that the texts read after a success are not left from an
// earlier failure. Calls turned away by their argument checks do not get here and leave the old
// texts.
void clear_texts(qv_gateway* g) {
  g->error.clear();
  g->fault.clear();
}

int gateway_find(qv_gateway* g) {
  clear_texts(g);
  // Withdrawn before the search: if it fails, a gateway found earlier no longer counts and
  // requests get QV_ERR_STATE until a later search succeeds.
  g->found = false;
  quorv::UpnpNat& nat = g->nat;
  nat.init(g->attempts);
  // The router of the default route is the one whose mappings reach this machine: its
  // answer is taken before any other device's.
  nat.preferred_host.clear();
  // The result is not checked: with no default route known the search still goes ahead.
  quorv::default_gateway(nat.preferred_host);
  // A named description URL replaces the search: the description is fetched, then parsed, and
  // parsing is skipped when the fetch fails.
  if (!g->url.empty()) {
    nat.describe_url = g->url;
    if (!nat.get_description() || !nat.parser_description()) {
      g->error = one_line(nat.last_error);
      g->fault = nat.last_fault;
      return QV_ERR_NO_ROUTER;
    }
    // The device named is trusted with its description, not with sending this machine's
    // requests elsewhere: its control URL must be on its own host (loopback only when the
    // device itself is on loopback, as a test's is).
    std::string host, path;
    uint16_t port = 0;
    uint32_t address = 0;
    if (quorv::parseUrl(nat.describe_url, host, port, path)) {
      const bool loopback = quorv::parse_ipv4(host, address) && (address >> 24) == 127;
      std::string problem = quorv::device_url_problem(nat.control_url, host, loopback);
      if (!problem.empty()) {
        // The problem text is ours, not the gateway's, so fault stays empty; found is still false,
        // so no request can follow to that control URL.
        g->error = problem;
        return QV_ERR_UNSAFE_DEVICE;
      }
    }
  } else if (!nat.discovery()) {  // a found gateway's description is already read and walked
    g->error = one_line(nat.last_error);
    g->fault = nat.last_fault;
    return QV_ERR_NO_ROUTER;
  }
  // Set last, after the description is read and, for a named URL, its control URL checked.
  g->found = true;
  return QV_OK;
}

// The gateway takes pinhole requests only from the pinhole's own address, over IPv6: the
// request goes to the IPv6 router from this machine's global address.
int pinhole_ready(qv_gateway* g) {
  // Runs before each pinhole add and delete, so the route and the source address are those of this
  // moment and not of the time of the search. The checks go from the gateway to the machine, and
  // the code returned names the first thing that is lacking.
  std::string gateway6, ifname;
  if (g->nat.firewall_control_url.empty()) return QV_ERR_NO_PINHOLES;
  if (!quorv::default_gateway_v6(gateway6, ifname)) return QV_ERR_NO_IPV6_ROUTE;
  // The interface name of the default IPv6 route goes into the choice, so that the source address
  // can fit the route the request takes.
  const std::string global = quorv::choose_global_ipv6(quorv::local_ipv6_addresses(), ifname);
  if (global.empty()) return QV_ERR_NO_GLOBAL_IPV6;
  g->nat.firewall_host = gateway6;
  g->nat.pinhole_source = global;
  // A copy of its own in the handle, because qv_gateway_pinhole_add passes out a pointer to it.
  g->pinhole_address = global;
  return QV_OK;
}

}  // namespace


QV_API int qv_gateway_new(const qv_gateway_config* config, qv_gateway** out) {
  if (out == nullptr) return QV_ERR_INVALID;
  *out = nullptr;
  qv_gateway_config c;
  if (!read_in(config, sizeof(qv_gateway_config), &c)) return QV_ERR_INVALID;
  // 0 is let through and handed to UpnpNat::init as it is.
  if (c.attempts < 0 || c.attempts > 1000) return QV_ERR_RANGE;
  // The URL is copied, so the caller's string may go once this returns. *out is set only when the
  // handle is complete; if memory runs out on the way, the unique_ptr frees the handle and *out
  // stays null.
  QV_GUARD({
    auto g = std::make_unique<qv_gateway>();
    g->attempts = c.attempts;
    if (c.url != nullptr) g->url = c.url;
    *out = g.release();
    return QV_OK;
  })
}

// Null is allowed, as delete ignores it. Texts and addresses got from the handle must not be used
// afterwards.
QV_API void qv_gateway_free(qv_gateway* gateway) { delete gateway; }

QV_API int qv_gateway_find(qv_gateway* gateway) {
  if (gateway == nullptr) return QV_ERR_INVALID;
  QV_GUARD(return gateway_find(gateway);)
}

// The pointer leads into the handle's own string, so it holds only until a later call changes that
// text or the handle is freed; a host that needs it longer copies it. A null handle or an unknown
// number gives "", not null.
QV_API const char* qv_gateway_text(const qv_gateway* gateway, int which) {
  if (gateway == nullptr) return "";
  switch (which) {
    case QV_GATEWAY_ERROR: return or_empty(gateway->error);
    case QV_GATEWAY_FAULT: return or_empty(gateway->fault);
    case QV_GATEWAY_DESCRIPTION_URL: return or_empty(gateway->nat.describe_url);
    case QV_GATEWAY_SERVICE_TYPE: return or_empty(gateway->nat.service_type);
    case QV_GATEWAY_CONTROL_URL: return or_empty(gateway->nat.control_url);
    case QV_GATEWAY_FIREWALL_URL: return or_empty(gateway->nat.firewall_control_url);
    default: return "";
  }
}

QV_API int qv_gateway_add(qv_gateway* gateway, const qv_gateway_mapping* mapping) {
  qv_gateway_mapping m;
  if (gateway == nullptr || !read_in(mapping, sizeof(qv_gateway_mapping), &m)) return QV_ERR_INVALID;
  // gateway_protocol turns null and unknown words alike into an empty string, so one test covers
  // both.
  if (m.internal_client == nullptr || gateway_protocol(m.protocol).empty()) return QV_ERR_INVALID;
  if (!is_port(m.external_port) || !is_port(m.internal_port)) return QV_ERR_RANGE;
  // The control URL that the request goes to is known only after a successful qv_gateway_find.
  if (!gateway->found) return QV_ERR_STATE;
  QV_GUARD({
    clear_texts(gateway);
    gateway->protocol = gateway_protocol(m.protocol);
    if (!gateway->nat.add_port_mapping(m.description == nullptr ? "" : m.description, m.internal_client,
                                       static_cast<uint16_t>(m.external_port), static_cast<uint16_t>(m.internal_port),
                                       gateway->protocol, m.lease_seconds)) {
      return refused(gateway);
    }
    return QV_OK;
  })
}

QV_API int qv_gateway_delete(qv_gateway* gateway, int external_port, const char* protocol) {
  if (gateway == nullptr || gateway_protocol(protocol).empty()) return QV_ERR_INVALID;
  // Checked ahead of the cast below, which would otherwise turn an out-of-range number into some
  // other valid port and delete that mapping.
  if (!is_port(external_port)) return QV_ERR_RANGE;
  if (!gateway->found) return QV_ERR_STATE;
  QV_GUARD({
    clear_texts(gateway);
    gateway->protocol = gateway_protocol(protocol);
    if (!gateway->nat.del_port_mapping(static_cast<uint16_t>(external_port), gateway->protocol)) {
      return refused(gateway);
    }
    return QV_OK;
  })
}

QV_API int qv_gateway_get(qv_gateway* gateway, int external_port, const char* protocol, qv_gateway_mapping* out) {
  // The caller's struct is checked before anything is sent, so the router is not asked for an
  // answer that could not be written.
  if (gateway == nullptr || out == nullptr || out->size < sizeof(size_t) || gateway_protocol(protocol).empty()) {
    return QV_ERR_INVALID;
  }
  if (!is_port(external_port)) return QV_ERR_RANGE;
  if (!gateway->found) return QV_ERR_STATE;
  // The answer's protocol and internal_client point at strings in the handle, which is why both
  // are kept there: as locals they would be gone on return. The next get overwrites them. Only the
  // client and the internal port come from the gateway; the lease stays 0 and the description is
  // "". A refusal leaves *out as it was.
  QV_GUARD({
    clear_texts(gateway);
    gateway->protocol = gateway_protocol(protocol);
    uint16_t internal_port = 0;
    if (!gateway->nat.get_specific_port_mapping(static_cast<uint16_t>(external_port), gateway->protocol,
                                                gateway->client, internal_port)) {
      return refused(gateway);
    }
    qv_gateway_mapping m;
    std::memset(&m, 0, sizeof m);
    m.protocol = gateway->protocol.c_str();
    m.external_port = external_port;
    m.internal_client = gateway->client.c_str();
    m.internal_port = internal_port;
    m.description = "";
    return write_out(out, m);
  })
}

QV_API int qv_gateway_list(qv_gateway* gateway, size_t* count) {
  if (gateway == nullptr || count == nullptr) return QV_ERR_INVALID;
  *count = 0;
  if (!gateway->found) return QV_ERR_STATE;
  // The count is taken whether or not the listing succeeded, so it matches what
  // qv_gateway_entry_at can reach even when the result is QV_ERR_REFUSED.
  QV_GUARD({
    clear_texts(gateway);
    const bool ok = gateway->nat.get_port_mappings();
    *count = gateway->nat.mapping_entries.size();
    return ok ? QV_OK : refused(gateway);
  })
}

QV_API int qv_gateway_entry_at(const qv_gateway* gateway, size_t i, qv_gateway_entry* out) {
  if (gateway == nullptr) return QV_ERR_INVALID;
  // The bound is the list as it stands now, so an index from before another qv_gateway_list may no
  // longer fit. On an empty list even 0 gives QV_ERR_RANGE.
  if (i >= gateway->nat.mapping_entries.size()) return QV_ERR_RANGE;
  const quorv::PortMappingEntry& e = gateway->nat.mapping_entries[i];
  qv_gateway_entry v;
  std::memset(&v, 0, sizeof v);
  // Borrowed from mapping_entries, so these pointers do not outlast a change to that list. The
  // ports are texts here, unlike the numbers in qv_gateway_get.
  v.protocol = e.protocol.c_str();
  v.external_port = e.external_port.c_str();
  v.internal_client = e.internal_client.c_str();
  v.internal_port = e.internal_port.c_str();
  v.description = e.description.c_str();
  return write_out(out, v);
}

QV_API int qv_gateway_external_address(qv_gateway* gateway, const char** address) {
  if (gateway == nullptr || address == nullptr) return QV_ERR_INVALID;
  *address = "";
  if (!gateway->found) return QV_ERR_STATE;
  // The address is kept in the handle and cleared first, so a refusal leaves *address at "" and a
  // later call ends the life of an earlier pointer.
  QV_GUARD({
    clear_texts(gateway);
    gateway->external.clear();
    if (!gateway->nat.get_external_ip(gateway->external)) return refused(gateway);
    *address = gateway->external.c_str();
    return QV_OK;
  })
}

QV_API int qv_gateway_pinhole_add(qv_gateway* gateway, const char* protocol, int port, uint32_t lease_seconds,
                                  int* id, const char** address) {
  if (gateway == nullptr || id == nullptr || address == nullptr || gateway_protocol(protocol).empty()) {
    return QV_ERR_INVALID;
  }
  *id = -1;
  *address = "";
  // *id is already -1 here, a value no pinhole can have: ids are 16 bits wide and 0 counts as one.
  // A lease of 0 is turned away rather than taken as endless.
  if (!is_port(port) || lease_seconds < 1 || lease_seconds > QV_GATEWAY_MAX_PINHOLE_LEASE) return QV_ERR_RANGE;
  if (!gateway->found) return QV_ERR_STATE;
  // 17 and 6 are the IP protocol numbers of UDP and TCP. When pinhole_ready fails, its own code is
  // returned and no request is sent, so the error texts stay empty.
  QV_GUARD({
    clear_texts(gateway);
    const int ready = pinhole_ready(gateway);
    if (ready != QV_OK) return ready;
    uint16_t unique_id = 0;
    if (!gateway->nat.add_pinhole(gateway->pinhole_address, static_cast<uint16_t>(port),
                                  gateway_protocol(protocol) == "UDP" ? 17 : 6, lease_seconds, unique_id)) {
      return refused(gateway);
    }
    *id = unique_id;
    *address = gateway->pinhole_address.c_str();
    return QV_OK;
  })
}

QV_API int qv_gateway_pinhole_delete(qv_gateway* gateway, int id) {
  if (gateway == nullptr) return QV_ERR_INVALID;
  // Also catches the -1 that a failed qv_gateway_pinhole_add leaves in *id, which the cast would
  // turn into 65535.
  if (id < 0 || id > 65535) return QV_ERR_RANGE;
  if (!gateway->found) return QV_ERR_STATE;
  // The source address is worked out afresh, so it may differ from the one the pinhole was made
  // with if this machine's addresses have changed since.
  QV_GUARD({
    clear_texts(gateway);
    const int ready = pinhole_ready(gateway);
    if (ready != QV_OK) return ready;
    if (!gateway->nat.delete_pinhole(static_cast<uint16_t>(id))) return refused(gateway);
    return QV_OK;
  })
}

// ---- diagnosis ----------------------------------------------------------------------------

namespace {

// answered and ok are separate because a router may reply and still not grant what was asked. Only
// the NAT-PMP probe fills external.
struct Probe {
  bool answered = false;
  bool ok = false;
  uint32_t epoch = 0;
  std::string external;
  std::string error;
};

struct Device {
  std::string url;
  std::string host;
};

// The router answers or gives up well within this (its searches and exchanges are bounded);
// the limit only keeps a caller from hanging on a fault of ours.
constexpr auto kVerdictLimit = std::chrono::seconds(120);

// The first verdict of the one mapping a diagnosis makes; the router's own thread reports it.
class VerdictCatcher final : public quorv::RouterListener {
 public:
  void router_event(const quorv::RouterEvent& re) override {
    // States other than these two are progress and not a verdict, so the waiting thread sleeps on.
    if (re.state != quorv::RouterState::kReachable && re.state != quorv::RouterState::kNotReachable) return;
    std::lock_guard<std::mutex> hold(lock_);
    // Later verdicts are dropped; otherwise a change of state after the first could replace the
    // one being reported.
    if (caught_) return;
    quorv::host_api::Event& e = verdict_;
    e.type = QV_EVENT_ROUTER;
    quorv::host_api::fill_router_fields(re, &e);
    caught_ = true;
    changed_.notify_all();
  }

  // Waits (bounded) for the verdict; false when none came.
  bool wait(quorv::host_api::Event* out) {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate is tested before sleeping, so a verdict that came before this call is not
    // missed, and a spurious wake-up does not end the wait.
    changed_.wait_for(hold, kVerdictLimit, [&] { return caught_; });
    if (caught_) *out = verdict_;
    return caught_;
  }

 private:
  // Guards caught_ and verdict_, which the router's thread writes and the diagnosing thread reads.
  std::mutex lock_;
  std::condition_variable changed_;
  bool caught_ = false;
  quorv::host_api::Event verdict_;
};

}  // namespace

// Each probe thread writes members of its own, so no lock is needed while they run, and diagnose
// reads nothing of theirs until they are joined. Once handed out, the record does not change, so
// pointers from the accessors hold until qv_diagnosis_free.
struct qv_diagnosis {
  std::string gateway;
  Probe pcp, natpmp;
  bool upnp_found = false;
  std::vector<Device> devices;
  std::vector<quorv::SsdpRefusal> passed_over;
  std::string chosen, control_url, service_type, upnp_external, upnp_error, firewall_control_url;
  // Two flags, so that qv_diagnosis_mapping can tell "no mapping was asked for" (QV_ERR_STATE)
  // from "asked, but no verdict in time" (QV_ERR_NO_ROUTER).
  bool mapping_asked = false;
  bool verdict_came = false;
  quorv::host_api::Event verdict;
};

namespace {

std::string host_of(const std::string& url) {
  std::string host, path;
  uint16_t port = 0;
  return quorv::parseUrl(url, host, port, path) ? host : "";
}

int diagnose(const qv_diagnosis_config& c, const std::vector<quorv::RouterProtocol>& order, qv_diagnosis* d) {
  std::string gateway = c.gateway != nullptr ? c.gateway : "";
  // May leave the name empty; then the PCP and NAT-PMP probes are skipped, as they need an address
  // to ask, while the UPnP search still runs.
  if (gateway.empty()) quorv::default_gateway(gateway);
  d->gateway = gateway;

  // Every question goes out at once; each client's waits are its own and bounded. The
  // threads are joined on every way out, a failed start of a later one included.
  struct Probes {
    std::vector<std::thread> threads;
    // Destroying a std::thread that is still joinable ends the process, and the threads write
    // through d, which the caller frees when an exception passes.
    ~Probes() {
      for (std::thread& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } started;
  std::vector<std::thread>& probes = started.threads;
  if (!gateway.empty()) {
    probes.emplace_back([d, gateway] {
      quorv::PcpClient client(gateway);
      Probe& p = d->pcp;
      // The client can end up speaking NAT-PMP instead; that counts here as neither ok nor
      // answered, and the error text says what happened.
      p.ok = client.probe() && client.protocol == quorv::RouterProtocol::kPcp;
      p.answered = client.answered && client.protocol != quorv::RouterProtocol::kNatPmp;
      p.epoch = client.last_epoch;
      if (!p.ok) {
        p.error = client.protocol == quorv::RouterProtocol::kNatPmp ? "the router answered: unsupported version"
                                                                     : client.last_error;
      }
    });
    probes.emplace_back([d, gateway] {
      quorv::PcpClient client(gateway);
      client.protocol = quorv::RouterProtocol::kNatPmp;  // its address request, whatever else it speaks
      Probe& p = d->natpmp;
      p.ok = client.probe();
      p.answered = client.answered;
      p.epoch = client.last_epoch;
      if (client.external_address != 0) p.external = quorv::format_ipv4(client.external_address);
      if (!p.ok || client.external_address == 0) p.error = client.last_error;
    });
  }
  probes.emplace_back([d, gateway, attempts = c.attempts] {
    quorv::UpnpNat nat;
    nat.init(attempts);
    nat.preferred_host = gateway;
    d->upnp_found = nat.discovery();
    // Devices and refusals are recorded before the result is looked at, so the report shows who
    // replied even when no gateway could be used.
    for (const std::string& url : nat.discovered) d->devices.push_back(Device{url, host_of(url)});
    d->passed_over = nat.passed_over;
    if (!d->upnp_found) {
      d->upnp_error = one_line(nat.last_error);
      return;
    }
    d->chosen = nat.describe_url;
    d->control_url = nat.control_url;
    d->service_type = nat.service_type;
    d->firewall_control_url = nat.firewall_control_url;
    // A gateway that will not tell its address still counts as found; the address is just empty,
    // and upnp_error is not set for it.
    if (!nat.get_external_ip(d->upnp_external)) d->upnp_external.clear();
  });
  // The results must be complete before the mapping starts. The joined threads are no longer
  // joinable, so the destructor above passes over them.
  for (std::thread& t : probes) t.join();

  // Port 0 asks for the probes alone; nothing is opened on the router.
  if (c.port != 0) {
    d->mapping_asked = true;
    quorv::RouterOptions o;
    o.gateway = gateway;
    o.attempts = c.attempts;
    // A lease of 0 in the config becomes 120 seconds.
    o.lease_seconds = c.lease_seconds != 0 ? c.lease_seconds : 120;
    // An empty order comes from a config with all protocols zero; the Router's default order then
    // stands.
    if (!order.empty()) o.order = order;
    auto catcher = std::make_shared<VerdictCatcher>();
    quorv::Router router(std::move(o), catcher);
    // A null protocol means TCP; qv_diagnose has already refused words other than "tcp" and "udp".
    const bool udp = c.protocol != nullptr && std::strcmp(c.protocol, "udp") == 0;
    router.open(1, udp ? quorv::Transport::kUdp : quorv::Transport::kTcp, static_cast<uint16_t>(c.port), "");
    d->verdict_came = catcher->wait(&d->verdict);
    router.close_all();  // only a mapping that was made is removed; its removal is waited for
  }
  // Probes that fail are findings, not errors: they are in the record, and the call still
  // succeeds.
  return QV_OK;
}

}  // namespace

QV_API int qv_diagnose(const qv_diagnosis_config* config, qv_diagnosis** out) {
  if (out == nullptr) return QV_ERR_INVALID;
  *out = nullptr;
  qv_diagnosis_config c;
  if (!read_in(config, sizeof(qv_diagnosis_config), &c)) return QV_ERR_INVALID;
  // Lower case only, unlike the gateway calls: "TCP" is refused here.
  if (c.protocol != nullptr && std::strcmp(c.protocol, "tcp") != 0 && std::strcmp(c.protocol, "udp") != 0) {
    return QV_ERR_INVALID;
  }
  std::vector<quorv::RouterProtocol> order;
  if (!quorv::host_api::router_order(c.protocols, &order)) return QV_ERR_INVALID;
  if (c.attempts < 0 || c.attempts > 1000 || c.port < 0 || c.port > 65535) return QV_ERR_RANGE;
  // *out is set only after the whole run; an exception on the way frees the record and leaves *out
  // null.
  QV_GUARD({
    auto d = std::make_unique<qv_diagnosis>();
    const int rc = diagnose(c, order, d.get());
    if (rc != QV_OK) return rc;
    *out = d.release();
    return QV_OK;
  })
}

QV_API void qv_diagnosis_free(qv_diagnosis* diagnosis) { delete diagnosis; }

QV_API const char* qv_diagnosis_gateway(const qv_diagnosis* diagnosis) {
  return diagnosis == nullptr ? "" : diagnosis->gateway.c_str();
}

QV_API int qv_diagnosis_probe_of(const qv_diagnosis* diagnosis, int protocol, qv_diagnosis_probe* out) {
  if (diagnosis == nullptr) return QV_ERR_INVALID;
  // UPnP has an accessor of its own, because its report has a different shape.
  if (protocol != QV_ROUTER_PCP && protocol != QV_ROUTER_NATPMP) return QV_ERR_UNSUPPORTED;
  const Probe& p = protocol == QV_ROUTER_PCP ? diagnosis->pcp : diagnosis->natpmp;
  qv_diagnosis_probe v;
  std::memset(&v, 0, sizeof v);
  v.answered = p.answered ? 1 : 0;
  v.ok = p.ok ? 1 : 0;
  v.epoch = p.epoch;
  v.external_address = p.external.c_str();
  v.error = p.error.c_str();
  return write_out(out, v);
}

QV_API int qv_diagnosis_upnp_of(const qv_diagnosis* diagnosis, qv_diagnosis_upnp* out) {
  if (diagnosis == nullptr) return QV_ERR_INVALID;
  const qv_diagnosis& d = *diagnosis;
  qv_diagnosis_upnp v;
  std::memset(&v, 0, sizeof v);
  // With found at 0 the chosen URL, service and address are all "", while error and the two counts
  // still tell what happened.
  v.found = d.upnp_found ? 1 : 0;
  v.chosen = d.chosen.c_str();
  v.service_type = d.service_type.c_str();
  v.control_url = d.control_url.c_str();
  v.external_address = d.upnp_external.c_str();
  v.firewall_control_url = d.firewall_control_url.c_str();
  v.error = d.upnp_error.c_str();
  // These two counts are the bounds for the indexes of qv_diagnosis_device_at and
  // qv_diagnosis_refusal_at.
  v.devices = d.devices.size();
  v.passed_over = d.passed_over.size();
  return write_out(out, v);
}

QV_API int qv_diagnosis_device_at(const qv_diagnosis* diagnosis, size_t i, qv_diagnosis_device* out) {
  if (diagnosis == nullptr) return QV_ERR_INVALID;
  if (i >= diagnosis->devices.size()) return QV_ERR_RANGE;
  qv_diagnosis_device v;
  std::memset(&v, 0, sizeof v);
  v.url = diagnosis->devices[i].url.c_str();
  // Empty when the device's URL could not be parsed.
  v.host = diagnosis->devices[i].host.c_str();
  return write_out(out, v);
}

QV_API int qv_diagnosis_refusal_at(const qv_diagnosis* diagnosis, size_t i, qv_diagnosis_refusal* out) {
  if (diagnosis == nullptr) return QV_ERR_INVALID;
  if (i >= diagnosis->passed_over.size()) return QV_ERR_RANGE;
  const quorv::SsdpRefusal& r = diagnosis->passed_over[i];
  qv_diagnosis_refusal v;
  std::memset(&v, 0, sizeof v);
  v.from = r.from.c_str();
  v.url = r.url.c_str();
  v.why = r.why.c_str();
  return write_out(out, v);
}

QV_API int qv_diagnosis_mapping(const qv_diagnosis* diagnosis, qv_event* out) {
  if (diagnosis == nullptr || out == nullptr || out->size < sizeof(size_t)) return QV_ERR_INVALID;
  if (!diagnosis->mapping_asked) return QV_ERR_STATE;
  if (!diagnosis->verdict_came) return QV_ERR_NO_ROUTER;
  // The event's texts stay in the diagnosis, so they must be read before it is freed.
  diagnosis->verdict.fill(out, out->size);
  return QV_OK;
}
