// quorv-upnp: drives the library's gateway client from the command line. Finds the gateway
// (or takes its description URL), reads the description, then runs one command. Exit
// status 0 on success, 1 with the client's message on standard error otherwise. Text that
// came from the gateway is shown with control and non-ASCII bytes escaped (\x1b).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "check.h"
#include "platform/route.h"
#include "upnp/pinhole.h"
#include "upnp/upnp_nat.h"
#include "util/address.h"
#include "util/ascii.h"

namespace {

constexpr int kDefaultAttempts = 3;

void usage(FILE* out) {
  std::fprintf(out,
               "usage: quorv-upnp [--attempts N] [--url DESCRIPTION_URL] COMMAND [ARGUMENTS]\n"
               "\n"
               "Commands:\n"
               "  discover                 print the description URL, service type and control URL\n"
               "  list                     list the gateway's port mappings\n"
               "  add [--replace] EXTERNAL_PORT INTERNAL_CLIENT INTERNAL_PORT tcp|udp [DESCRIPTION]\n"
               "                           forward EXTERNAL_PORT of the gateway to INTERNAL_CLIENT:INTERNAL_PORT\n"
               "                           (this machine's address on the router's network, not loopback);\n"
               "                           a mapping of the port to another client or port is left alone\n"
               "                           unless --replace is given\n"
               "  del EXTERNAL_PORT tcp|udp\n"
               "                           remove the mapping of EXTERNAL_PORT\n"
               "  external-ip              print the gateway's external IPv4 address\n"
               "  pinhole-add PORT tcp|udp [LEASE]\n"
               "                           open an IPv6 pinhole to PORT of this machine's global address\n"
               "                           (default lease 3600 s, at most 86400) and print its ID\n"
               "  pinhole-del ID           close the IPv6 pinhole ID\n"
               "  check [--json] [--via pcp|nat-pmp|upnp] [tcp|udp] [PORT]\n"
               "                           diagnose the router: default gateway, PCP, NAT-PMP, UPnP\n"
               "                           devices, the external address and its class; with PORT, make\n"
               "                           one mapping as quorv --open-router would (or over the\n"
               "                           protocol given), then remove it\n"
               "\n"
               "Options:\n"
               "  --attempts N             SSDP answer waits (up to 1 s each) and connect attempts (default %d)\n"
               "  --url DESCRIPTION_URL    use this device description instead of searching by SSDP\n"
               "  --help                   show this text\n"
               "  --version                print the version of quorv-upnp and the library\n"
               "\n"
               "Exit status 0 on success; 1 with a message on standard error otherwise. check: 0\n"
               "reachable from the internet, 3 not reachable, 4 no router answered.\n",
               kDefaultAttempts);
}

// One line saying what is wrong and where to read more; the whole usage would bury it.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "quorv-upnp: %s (quorv-upnp --help for more)\n", quorv::ascii_printable(message).c_str());
  return 1;
}

// "EXTERNAL_PORT 0 is not 1-65535"
std::string bad_port(const char* name, const char* text) { return std::string(name) + " " + text + " is not 1-65535"; }

// What the router is to forward to must be an address it can reach: this machine's on the
// router's network. A name is not looked up (the router takes addresses only).
std::string internal_client_problem(const std::string& client) {
  uint32_t address = 0;
  if (client == "localhost" || (quorv::parse_ipv4(client, address) && (address >> 24) == 127)) {
    return "INTERNAL_CLIENT " + client +
           " is loopback: the router cannot forward to it; give this machine's address on the router's network";
  }
  if (!quorv::parse_ipv4(client, address)) return "INTERNAL_CLIENT " + client + " is not an IPv4 address";
  if (address == 0) return "INTERNAL_CLIENT 0.0.0.0 is no host: give this machine's address on the router's network";
  return std::string();
}

bool parse_number(const char* text, long low, long high, long* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

// "tcp" or "udp", in either case, as the upper-case protocol name gateways expect.
bool parse_protocol(const char* text, std::string* out) {
  if (strcasecmp(text, "tcp") == 0) {
    *out = "TCP";
  } else if (strcasecmp(text, "udp") == 0) {
    *out = "UDP";
  } else {
    return false;
  }
  return true;
}

// One line of text from the gateway, made safe for a terminal.
std::string shown(const std::string& text) {
  std::string_view t = text;
  if (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  return quorv::ascii_printable(t);
}

// The client's message, and the gateway's UPnP error on a second line when it sent one.
int failed(const quorv::UpnpNat& nat) {
  std::fprintf(stderr, "%s\n", shown(nat.last_error).c_str());
  if (!nat.last_fault.empty()) std::fprintf(stderr, "%s\n", shown(nat.last_fault).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  long attempts = kDefaultAttempts;
  const char* url = nullptr;
  bool replace = false;
  std::vector<const char*> args;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (std::strcmp(a, "--version") == 0) {
      std::printf("quorv-upnp %s\n", QUORV_VERSION);  // the library's parts are linked in: one version
      return 0;
    }
    if (std::strcmp(a, "--attempts") == 0) {
      if (i + 1 >= argc || !parse_number(argv[i + 1], 0, 1000, &attempts)) {
        return usage_error("--attempts needs a number from 0 to 1000");
      }
      ++i;
    } else if (std::strcmp(a, "--url") == 0) {
      if (i + 1 >= argc) return usage_error("--url needs a description URL");
      url = argv[++i];
    } else if ((std::strcmp(a, "--json") == 0 || std::strcmp(a, "--via") == 0) && !args.empty() &&
               std::strcmp(args[0], "check") == 0) {
      args.push_back(a);
    } else if (std::strcmp(a, "--replace") == 0 && !args.empty() && std::strcmp(args[0], "add") == 0) {
      replace = true;
    } else if (a[0] == '-' && a[1] == '-' && (args.empty() || std::strcmp(args[0], "check") != 0)) {
      return usage_error(std::string("unknown option ") + a);
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) return usage_error("no command given");

  const std::string command = args[0];
  size_t extra = args.size() - 1;
  long external_port = 0;
  long internal_port = 0;
  std::string protocol;
  std::string description = "quorv-upnp";
  long lease = 0;
  long pinhole_id = 0;
  if (command == "check") {
    quorv::CheckRequest check;
    check.attempts = static_cast<int>(attempts);
    for (size_t i = 1; i < args.size(); ++i) {
      long port = 0;
      if (std::strcmp(args[i], "--json") == 0) {
        check.json = true;
      } else if (std::strcmp(args[i], "--via") == 0 && i + 1 < args.size() &&
                 (std::strcmp(args[i + 1], "pcp") == 0 || std::strcmp(args[i + 1], "nat-pmp") == 0 ||
                  std::strcmp(args[i + 1], "upnp") == 0)) {
        check.via = args[++i];
      } else if (parse_protocol(args[i], &protocol)) {
        check.protocol = protocol == "UDP" ? "udp" : "tcp";
      } else if (parse_number(args[i], 1, 65535, &port)) {
        check.port = static_cast<int>(port);
      } else {
        return usage_error("check takes --json, --via pcp|nat-pmp|upnp, tcp|udp and a PORT");
      }
    }
    return quorv::run_check(check, stdout);
  }
  if (command == "discover" || command == "list" || command == "external-ip") {
    if (extra != 0) return usage_error(command + " takes no arguments");
  } else if (command == "add") {
    if (extra != 4 && extra != 5) return usage_error("add needs EXTERNAL_PORT INTERNAL_CLIENT INTERNAL_PORT tcp|udp");
    if (!parse_number(args[1], 1, 65535, &external_port)) return usage_error(bad_port("EXTERNAL_PORT", args[1]));
    if (!parse_number(args[3], 1, 65535, &internal_port)) return usage_error(bad_port("INTERNAL_PORT", args[3]));
    if (!parse_protocol(args[4], &protocol)) return usage_error("the protocol is tcp or udp");
    if (extra == 5) description = args[5];
  } else if (command == "del") {
    if (extra != 2) return usage_error("del needs EXTERNAL_PORT tcp|udp");
    if (!parse_number(args[1], 1, 65535, &external_port)) return usage_error(bad_port("EXTERNAL_PORT", args[1]));
    if (!parse_protocol(args[2], &protocol)) return usage_error("the protocol is tcp or udp");
  } else if (command == "pinhole-add") {
    if (extra != 2 && extra != 3) return usage_error("pinhole-add needs PORT tcp|udp [LEASE]");
    if (!parse_number(args[1], 1, 65535, &internal_port)) return usage_error(bad_port("PORT", args[1]));
    if (!parse_protocol(args[2], &protocol)) return usage_error("the protocol is tcp or udp");
    lease = 3600;
    if (extra == 3 && !parse_number(args[3], 1, quorv::kMaxPinholeLease, &lease)) {
      return usage_error("LEASE is 1 to 86400 seconds");
    }
  } else if (command == "pinhole-del") {
    if (extra != 1 || !parse_number(args[1], 0, 65535, &pinhole_id)) return usage_error("pinhole-del needs an ID");
  } else {
    return usage_error("unknown command " + command);
  }
  if (command == "add") {
    std::string problem = internal_client_problem(args[2]);
    if (!problem.empty()) return usage_error(problem);
  }

  quorv::UpnpNat& nat = quorv::g_upnp_nat;
  nat.init(static_cast<int32_t>(attempts));
  // The router of the default route is the one whose mappings reach this machine: its
  // answer is taken before any other device's.
  quorv::default_gateway(nat.preferred_host);
  if (url != nullptr) {
    nat.describe_url = url;
    if (!nat.get_description() || !nat.parser_description()) return failed(nat);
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
        std::fprintf(stderr, "the device's control URL %s is unusable: %s\n", shown(nat.control_url).c_str(),
                     problem.c_str());
        return 1;
      }
    }
  } else if (!nat.discovery()) {  // a found gateway's description is already read and walked
    return failed(nat);
  }

  if (command == "pinhole-add" || command == "pinhole-del") {
    // The gateway opens pinholes only to the address that asks, over IPv6: the request
    // goes to the IPv6 router from this machine's global address.
    std::string gateway6, ifname;
    if (nat.firewall_control_url.empty()) {
      std::fprintf(stderr, "the gateway offers no IPv6 firewall control (WANIPv6FirewallControl)\n");
      return 1;
    }
    if (!quorv::default_gateway_v6(gateway6, ifname)) {
      std::fprintf(stderr, "this machine has no IPv6 default route\n");
      return 1;
    }
    const std::string global = quorv::choose_global_ipv6(quorv::local_ipv6_addresses(), ifname);
    if (global.empty()) {
      std::fprintf(stderr, "this machine has no global IPv6 address\n");
      return 1;
    }
    nat.firewall_host = gateway6;
    nat.pinhole_source = global;
    if (command == "pinhole-del") {
      if (!nat.delete_pinhole(static_cast<uint16_t>(pinhole_id))) return failed(nat);
      return 0;
    }
    uint16_t id = 0;
    if (!nat.add_pinhole(global, static_cast<uint16_t>(internal_port), protocol == "UDP" ? 17 : 6,
                         static_cast<uint32_t>(lease), id)) {
      return failed(nat);
    }
    std::printf("pinhole %u: [%s]:%ld %s for %ld s\n", id, global.c_str(), internal_port, protocol == "UDP" ? "udp" : "tcp",
                lease);
    return 0;
  }
  if (command == "discover") {
    std::printf("description URL: %s\nservice type: %s\ncontrol URL: %s\n", shown(nat.describe_url).c_str(),
                shown(nat.service_type).c_str(), shown(nat.control_url).c_str());
  } else if (command == "list") {
    if (!nat.get_port_mappings()) return failed(nat);
    std::fputs(nat.last_error.c_str(), stdout);  // "Totally N mapping entries."
  } else if (command == "add") {
    const std::string client = args[2];
    const uint16_t external = static_cast<uint16_t>(external_port);
    const std::string mapping = std::to_string(external_port) + "/" + protocol;
    std::string held_client;
    uint16_t held_port = 0;
    if (nat.get_specific_port_mapping(external, protocol, held_client, held_port) &&
        (held_client != client || held_port != internal_port)) {
      const std::string held = shown(held_client) + ":" + std::to_string(held_port);
      if (!replace) {
        std::fprintf(stderr, "quorv-upnp: external port %s already goes to %s; add --replace to replace it\n",
                     mapping.c_str(), held.c_str());
        return 1;
      }
      if (!nat.del_port_mapping(external, protocol)) return failed(nat);
      std::printf("removed %s -> %s\n", mapping.c_str(), held.c_str());
    }
    if (!nat.add_port_mapping(description, client, external, static_cast<uint16_t>(internal_port), protocol)) {
      return failed(nat);
    }
    std::printf("mapped %s -> %s:%ld (%s)\n", mapping.c_str(), client.c_str(), internal_port,
                quorv::ascii_printable(description).c_str());
  } else if (command == "del") {
    if (!nat.del_port_mapping(static_cast<uint16_t>(external_port), protocol)) return failed(nat);
  } else {
    std::string address;
    if (!nat.get_external_ip(address)) return failed(nat);
    std::printf("%s\n", shown(address).c_str());
  }
  return 0;
}
