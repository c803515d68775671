// `quorv-upnp check` over the host interface's diagnosis (qv_diagnose): the library asks the
// router and reports codes and the clients' own texts; the lines and the JSON are made here.
#include "check.h"

#include <quorv_host.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "router_words.h"
#include "util/address.h"
#include "util/ascii.h"

namespace quorv {
namespace {

// The IPv6 firewall service a gateway names for pinholes.
constexpr char kFirewallService[] = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1";

std::string json_string(const std::string& text) {
  std::string r = "\"";
  // The unsigned type matters: as a signed char the byte 0xe9 would be negative, and %04x would
  // print it widened as ffffffe9, which is too long for b.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      r += '\\';
      r += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      // An escape is a backslash, a u and four digits, since c is at most 0xff; with the
      // terminating zero that is 7 of the 8 bytes.
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      r += b;
    } else {
      r += static_cast<char>(c);
    }
  }
  return r + "\"";
}

// Line ends are taken off before the escaping. The other way round, a newline at the end would
// already be visible escape text and would stay in the line.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return ascii_printable(text);
}

// What came of asking over PCP or NAT-PMP. The defaults stand for a router that said nothing, and
// an external of 0 is read as "no address" by the code below.
struct Probe {
  bool answered = false;
  bool ok = false;
  uint32_t epoch = 0;
  uint32_t external = 0;
  std::string error;
};

// A device the search found. The host is compared as text with the default gateway and with the
// sender of a refusal.
struct Device {
  std::string url;
  std::string host;  // empty: none could be read from the URL
};

struct Refusal {
  std::string from;
  std::string url;
  std::string why;
};

// The UPnP part of the diagnosis, held in strings of its own. Apart from error, the texts are kept
// as they came, so that URLs and hosts can be compared exactly; they are escaped when they are
// printed or put into JSON.
struct UpnpProbe {
  bool found = false;
  std::vector<Device> devices;
  std::string chosen;
  std::string control_url;
  std::string service_type;
  std::string external;  // as the gateway reports it
  std::string error;
  std::string firewall_control_url;  // IPv6 pinholes; empty: the gateway offers none
  std::vector<Refusal> passed_over;  // answers and devices not used, and why
};

// Whether a refusal is about the device d: the device's own (an answer from another host
// may name the same URL, and is refused for that, not the device).
bool about_device(const Refusal& r, const Device& d) { return r.url == d.url && !d.host.empty() && d.host == r.from; }

// Reads one protocol's result out of the diagnosis. If the library has none to give, the default
// Probe goes back, which the output shows as not answered.
Probe probe_of(const qv_diagnosis* d, int protocol) {
  Probe p;
  qv_diagnosis_probe v;
  QV_INIT(v);
  if (qv_diagnosis_probe_of(d, protocol, &v) != QV_OK) return p;
  p.answered = v.answered != 0;
  p.ok = v.ok != 0;
  p.epoch = v.epoch;
  parse_ipv4(v.external_address, p.external);
  p.error = v.error;
  return p;
}

// The summary is read first because its two counts, devices and passed_over, bound the loops that
// fetch the lists. If it can't be read, the default result stands: no gateway found and empty
// lists.
UpnpProbe upnp_of(const qv_diagnosis* d) {
  UpnpProbe u;
  qv_diagnosis_upnp v;
  QV_INIT(v);
  if (qv_diagnosis_upnp_of(d, &v) != QV_OK) return u;
  u.found = v.found != 0;
  u.chosen = v.chosen;
  u.control_url = v.control_url;
  u.service_type = v.service_type;
  u.external = v.external_address;
  // Trimmed and escaped here, unlike its neighbours, because the text output prints this one as it
  // stands.
  u.error = trimmed(v.error);
  u.firewall_control_url = v.firewall_control_url;
  for (size_t i = 0; i < v.devices; ++i) {
    qv_diagnosis_device dv;
    QV_INIT(dv);
    // An entry that can't be fetched is left out, so the vector may be shorter than the count.
    if (qv_diagnosis_device_at(d, i, &dv) == QV_OK) u.devices.push_back(Device{dv.url, dv.host});
  }
  for (size_t i = 0; i < v.passed_over; ++i) {
    qv_diagnosis_refusal r;
    QV_INIT(r);
    if (qv_diagnosis_refusal_at(d, i, &r) == QV_OK) u.passed_over.push_back(Refusal{r.from, r.url, r.why});
  }
  return u;
}

struct DiagnosisFree {
  void operator()(qv_diagnosis* d) const { qv_diagnosis_free(d); }
};

// The address a verdict line names ("reachable at A:P", "own internet address A is"), for
// a router that did not tell its address when asked; empty when it names none.
std::string address_in_verdict(const std::string& line) {
  // The two phrases are tried in turn. The space before "reachable" keeps "unreachable at" from
  // matching.
  for (const char* before : {" reachable at ", "own internet address "}) {
    size_t at = line.find(before);
    if (at == std::string::npos) continue;
    at += std::strlen(before);
    // The address is the run of digits and dots after the phrase, so in "reachable at A:8080" it
    // ends at the colon and the port stays out. A full stop that closes the sentence is caught in
    // the run too and is dropped below.
    size_t end = line.find_first_not_of("0123456789.", at);
    uint32_t address = 0;
    std::string text = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!text.empty() && text.back() == '.') text.pop_back();
    // A run that is no IPv4 address, such as the empty one before a bracketed IPv6 address, is
    // passed over and the next phrase gets its turn.
    if (parse_ipv4(text, address)) return text;
  }
  return std::string();
}

// The verdict calls every address that is not public "private"; a diagnosis names the
// provider's shared space for what it is.
std::string named_class(std::string line, const std::string& address) {
  uint32_t a = 0;
  // The address is part of the text searched for, so a line that calls some other address private
  // is left as it is.
  const std::string private_text = "address " + address + " is private";
  size_t at = line.find(private_text);
  if (at != std::string::npos && parse_ipv4(address, a) && classify_address(a) == AddressClass::kCarrierGradeNat) {
    line.replace(at, private_text.size(), "address " + address + " is carrier-grade NAT (the provider's shared space)");
  }
  return line;
}


}  // namespace

// Asks once through qv_diagnose, copies the results out, settles the address and the verdict, and
// then writes either JSON or text. Both forms use the same values, and the exit status comes from
// the same verdict, so a change to the verdict belongs before the output starts.
int run_check(const CheckRequest& request, FILE* out) {
  // The steady clock is not moved when the system time is set, so the duration can't jump or go
  // negative.
  const auto start = std::chrono::steady_clock::now();
  qv_diagnosis_config config;
  QV_INIT(config);
  config.attempts = request.attempts;
  // The pointer belongs to the request's own string, which outlives the call below.
  config.gateway = request.gateway.empty() ? nullptr : request.gateway.c_str();
  config.port = request.port;
  // Anything but "udp" counts as TCP here.
  config.protocol = request.protocol == "udp" ? "udp" : "tcp";
  config.lease_seconds = 120;  // a stray one, if removing fails, goes away by itself
  // Asking for PCP also lists NAT-PMP as second choice, so the output takes the protocol's name
  // from the mapping's result and not from the request. With an empty via the list stays as
  // QV_INIT left it.
  if (request.via == "pcp") {
    config.protocols[0] = QV_ROUTER_PCP;
    config.protocols[1] = QV_ROUTER_NATPMP;
  } else if (request.via == "nat-pmp") {
    config.protocols[0] = QV_ROUTER_NATPMP;
  } else if (request.via == "upnp") {
    config.protocols[0] = QV_ROUTER_UPNP;
  }
  qv_diagnosis* made = nullptr;
  const int rc = qv_diagnose(&config, &made);
  // Nothing has been written to out at this point, so with --json a failure here gives no JSON,
  // just the message on standard error and status 4.
  if (rc != QV_OK) {
    std::fprintf(stderr, "quorv-upnp: check: %s\n", qv_strerror(rc));
    return 4;
  }
  const std::unique_ptr<qv_diagnosis, DiagnosisFree> diagnosis(made);
  const std::string gateway = qv_diagnosis_gateway(made);
  const Probe pcp = probe_of(made, QV_ROUTER_PCP);
  const Probe natpmp = probe_of(made, QV_ROUTER_NATPMP);
  const UpnpProbe upnp = upnp_of(made);

  // The router's own word on its address: NAT-PMP's answer, else the UPnP gateway's.
  std::string external;
  // A NAT-PMP answer without an address (external 0) does not block the UPnP one. PCP has no part
  // in this choice.
  if (natpmp.ok && natpmp.external != 0) {
    external = format_ipv4(natpmp.external);
  } else if (!upnp.external.empty()) {
    external = upnp.external;
  }
  uint32_t told = 0;
  // Taken from the router's direct answer, before the mapping's verdict can supply an address. An
  // empty or unreadable address gives kNone, which counts as not public.
  const AddressClass told_class = parse_ipv4(external, told) ? classify_address(told) : AddressClass::kNone;

  std::string line, via;
  Verdict verdict = Verdict::kNoRouter;
  // This is the verdict when no port is given: a router that answers with a private address, or
  // with none, gives kNotReachable and status 3, while silence keeps kNoRouter and status 4.
  if (pcp.ok || natpmp.ok || upnp.found) {
    verdict = told_class == AddressClass::kPublic ? Verdict::kReachable : Verdict::kNotReachable;
  }
  if (request.port != 0) {
    // The mapping's verdict in the words `quorv --open-router` prints for a rule.
    qv_event e;
    QV_INIT(e);
    // With a port, the mapping alone decides. The verdict is set back first, so when no mapping
    // result can be read the status is 4 even if the address looked public.
    via = protocol_name(QV_ROUTER_NONE);
    verdict = Verdict::kNoRouter;
    if (qv_diagnosis_mapping(made, &e) == QV_OK) {
      const RouterNews news = news_of(e);
      line = trimmed(request.protocol + " " + std::to_string(request.port) + " " +
                     verdict_words(news, static_cast<uint16_t>(request.port), ""));
      verdict = verdict_of(news);
      // For IPv6 news, via keeps the name of QV_ROUTER_NONE set above.
      if (!news.ipv6) via = protocol_name(news.protocol);
    }
  }
  // A router that would not tell its address when asked may have named it in the verdict.
  std::string external_from;  // empty: the router said it when asked
  if (external.empty()) {
    // The verdict is already settled, so an address found here changes what is shown and its
    // class, but not the exit status.
    external = address_in_verdict(line);
    if (!external.empty()) external_from = "as the mapping's answer names it";
  }
  uint32_t address = 0;
  const AddressClass cls = parse_ipv4(external, address) ? classify_address(address) : AddressClass::kNone;
  // Has to follow the step above: the rewording looks for the address in the line, and external
  // may have been filled just now.
  line = named_class(line, external);
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

  if (request.json) {
    // The epoch appears when the probe was ok. An error is written whenever it was not, and
    // otherwise just when there is a text, as for a NAT-PMP answer whose address is null. PCP
    // passes false and so has no address key.
    auto probe_json = [](const Probe& p, bool with_address) {
      std::string j = "{\"answered\": " + std::string(p.answered ? "true" : "false");
      if (p.ok) {
        j += ", \"epoch\": " + std::to_string(p.epoch);
        if (with_address) {
          j += ", \"external_address\": " + (p.external != 0 ? json_string(format_ipv4(p.external)) : "null");
        }
        if (!p.error.empty()) j += ", \"error\": " + json_string(p.error);
      } else {
        j += ", \"error\": " + json_string(p.error);
      }
      return j + "}";
    };
    // The object is put together by hand: json_string quotes the texts, while null, true, false
    // and numbers go in bare, so a reader can tell a missing gateway from an empty string.
    std::string j = "{\"gateway\": " + (gateway.empty() ? std::string("null") : json_string(gateway));
    j += ", \"pcp\": " + probe_json(pcp, false);
    j += ", \"natpmp\": " + probe_json(natpmp, true);
    j += ", \"upnp\": {\"devices\": [";
    for (size_t i = 0; i < upnp.devices.size(); ++i) {
      if (i > 0) j += ", ";
      const Device& d = upnp.devices[i];
      j += "{\"url\": " + json_string(d.url) + ", \"default_gateway\": " + (d.host == gateway ? "true" : "false") +
           ", \"chosen\": " + (d.url == upnp.chosen ? "true" : "false") + "}";
    }
    j += "], \"passed_over\": [";
    for (size_t i = 0; i < upnp.passed_over.size(); ++i) {
      const Refusal& r = upnp.passed_over[i];
      if (i > 0) j += ", ";
      j += "{\"from\": " + json_string(r.from) + ", \"url\": " + json_string(r.url) + ", \"why\": " +
           json_string(r.why) + "}";
    }
    j += "]";
    // The keys depend on the outcome: service, URLs and address when a gateway was found,
    // otherwise the error alone. The upnp object stays open until after this choice.
    if (upnp.found) {
      j += ", \"service_type\": " + json_string(upnp.service_type) + ", \"control_url\": " + json_string(upnp.control_url) +
           ", \"external_address\": " + json_string(upnp.external) + ", \"ipv6_firewall_control_url\": " +
           (upnp.firewall_control_url.empty() ? std::string("null") : json_string(upnp.firewall_control_url));
    } else {
      j += ", \"error\": " + json_string(upnp.error);
    }
    j += "}, \"external_address\": " + (external.empty() ? std::string("null") : json_string(external));
    j += ", \"address_class\": " + json_string(describe(cls));
    // The mapping key exists just when a port was asked for, and its "reachable" agrees with the
    // exit status.
    if (request.port != 0) {
      j += ", \"mapping\": {\"protocol\": " + json_string(request.protocol) + ", \"port\": " +
           std::to_string(request.port) + ", \"via\": " + json_string(via) + ", \"reachable\": " +
           (verdict == Verdict::kReachable ? "true" : "false") + ", \"verdict\": " + json_string(line) + "}";
    }
    j += ", \"milliseconds\": " + std::to_string(ms) + "}\n";
    std::fputs(j.c_str(), out);
  } else {
    std::fprintf(out, "default gateway: %s\n", gateway.empty() ? "none (no default route)" : gateway.c_str());
    if (pcp.ok) {
      std::fprintf(out, "PCP: version 2, epoch %u\n", pcp.epoch);
    } else {
      std::fprintf(out, "PCP: no (%s)\n", gateway.empty() ? "no gateway to ask" : pcp.error.c_str());
    }
    if (natpmp.ok && natpmp.external != 0) {
      std::fprintf(out, "NAT-PMP: version 0, epoch %u, external address %s\n", natpmp.epoch,
                   format_ipv4(natpmp.external).c_str());
    } else if (natpmp.ok) {
      std::fprintf(out, "NAT-PMP: version 0, epoch %u, no external address (%s)\n", natpmp.epoch,
                   natpmp.error.c_str());
    } else {
      std::fprintf(out, "NAT-PMP: no (%s)\n", gateway.empty() ? "no gateway to ask" : natpmp.error.c_str());
    }
    for (const Device& d : upnp.devices) {
      std::string why;
      for (const Refusal& r : upnp.passed_over) {
        // When several refusals concern the same device, the last one is shown.
        if (about_device(r, d)) why = ", passed over: " + ascii_printable(r.why);
      }
      std::fprintf(out, "UPnP device: %s%s%s%s\n", ascii_printable(d.url).c_str(),
                   d.host == gateway ? " (the default gateway)" : "", d.url == upnp.chosen ? ", used" : "",
                   why.c_str());
    }
    // Answers refused before any request went to them.
    for (const Refusal& r : upnp.passed_over) {
      auto its_device = [&](const Device& d) { return about_device(r, d); };
      // A refusal that belongs to a listed device has its place on that device's line above.
      if (std::any_of(upnp.devices.begin(), upnp.devices.end(), its_device)) continue;
      std::fprintf(out, "UPnP answer from %s refused%s%s: %s\n", ascii_printable(r.from).c_str(),
                   r.url.empty() ? "" : " for ", ascii_printable(r.url).c_str(), ascii_printable(r.why).c_str());
    }
    if (upnp.found) {
      std::fprintf(out, "UPnP: %s at %s, external address %s\n", ascii_printable(upnp.service_type).c_str(),
                   ascii_printable(upnp.control_url).c_str(),
                   upnp.external.empty() ? "none" : ascii_printable(upnp.external).c_str());
      if (upnp.firewall_control_url.empty()) {
        std::fprintf(out, "UPnP IPv6 pinholes: no (the gateway has no %s)\n", kFirewallService);
      } else {
        std::fprintf(out, "UPnP IPv6 pinholes: %s at %s\n", kFirewallService,
                     ascii_printable(upnp.firewall_control_url).c_str());
      }
    } else {
      std::fprintf(out, "UPnP: no (%s)\n", upnp.error.c_str());
    }
    // An address taken from the verdict line is marked as such, so the reader can see that the
    // router did not give it when asked.
    if (external.empty()) {
      std::fprintf(out, "external address: unknown (the router did not tell it)\n");
    } else if (!external_from.empty()) {
      std::fprintf(out, "external address: %s (%s), %s\n", ascii_printable(external).c_str(), describe(cls),
                   external_from.c_str());
    } else {
      std::fprintf(out, "external address: %s (%s)\n", ascii_printable(external).c_str(), describe(cls));
    }
    // Only a mapping that was made is removed; a refused one left nothing behind.
    if (request.port != 0) {
      std::fprintf(out, "mapping via %s: %s%s\n", via.c_str(), line.c_str(),
                   verdict == Verdict::kReachable ? "; removed again" : "");
    }
    std::fprintf(out, "checked in %lld ms\n", ms);
  }
  std::fflush(out);
  // There is no default case, so a compiler can warn when a new Verdict has no status; the return
  // after the switch covers a value outside the enumeration.
  switch (verdict) {
    case Verdict::kReachable: return 0;
    case Verdict::kNotReachable: return 3;
    case Verdict::kNoRouter: return 4;
  }
  return 4;
}

}  // namespace quorv
