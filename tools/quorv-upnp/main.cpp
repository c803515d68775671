// quorv-upnp: drives the library's gateway client (quorv_host.h, qv_gateway_*) from the
// command line. Finds the gateway (or takes its description URL), reads the description,
// then runs one command. Exit status 0 on success, 1 with the client's message on standard
// error otherwise. Text that came from the gateway is shown with control and non-ASCII bytes
// escaped (\x1b). Every word printed is here; the library gives codes and the gateway's texts.
#include <quorv_host.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <memory>
#include <vector>

#include "check.h"
#include "util/address.h"
#include "util/ascii.h"

namespace {

// Used both as the starting value in main and in the help text, so the two can't drift apart.
constexpr int kDefaultAttempts = 3;

// The whole text is one printf format with a single %d for the default attempts, so a literal
// percent sign added to it must be doubled.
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
  // The message may quote a word from the command line, which is why it is escaped like the
  // gateway's texts. The result is the exit status, so a caller can return this call directly.
  std::fprintf(stderr, "quorv-upnp: %s (quorv-upnp --help for more)\n", quorv::ascii_printable(message).c_str());
  return 1;
}

// "EXTERNAL_PORT 0 is not 1-65535"
std::string bad_port(const char* name, const char* text) { return std::string(name) + " " + text + " is not 1-65535"; }

// What the router is to forward to must be an address it can reach: this machine's on the
// router's network. A name is not looked up (the router takes addresses only).
std::string internal_client_problem(const std::string& client) {
  uint32_t address = 0;
  // The first octet sits in the top byte: 0x7f000001 >> 24 is 0x7f, or 127, so the whole 127 block
  // counts as loopback. This test comes before the general one because "localhost" is not an IPv4
  // address and would get the less helpful message.
  if (client == "localhost" || (quorv::parse_ipv4(client, address) && (address >> 24) == 127)) {
    return "INTERNAL_CLIENT " + client +
           " is loopback: the router cannot forward to it; give this machine's address on the router's network";
  }
  if (!quorv::parse_ipv4(client, address)) return "INTERNAL_CLIENT " + client + " is not an IPv4 address";
  // All zeros parses as a valid address, so it needs a test of its own.
  if (address == 0) return "INTERNAL_CLIENT 0.0.0.0 is no host: give this machine's address on the router's network";
  // An empty string means there is no problem; main tests for that.
  return std::string();
}

// Takes a whole decimal number between low and high, both included. "80x" is refused because text
// is left over, and "" because nothing was read. On failure *out keeps its old value.
bool parse_number(const char* text, long low, long high, long* out) {
  char* end = nullptr;
  // Base 10 is fixed, so "010" is ten and not octal eight. A number too large for long comes back
  // as the largest or smallest long, which the range test then refuses with the bounds used here.
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

// "tcp" or "udp", in either case, as the upper-case protocol name gateways expect.
bool parse_protocol(const char* text, std::string* out) {
  // A word that is neither leaves *out alone, so the check command can try a word as a protocol
  // first and then as a port.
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
  // The view lets one closing newline be dropped without copying the text. Just one goes: a
  // further newline is escaped and so stays visible.
  std::string_view t = text;
  if (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  return quorv::ascii_printable(t);
}

// The client's message, and the gateway's UPnP error on a second line when it sent one.
int failed(const qv_gateway* gateway) {
  // Both texts are read from the handle, so this has to run while the gateway is still alive. It
  // gives back 1 for main to return.
  std::fprintf(stderr, "%s\n", shown(qv_gateway_text(gateway, QV_GATEWAY_ERROR)).c_str());
  const std::string fault = qv_gateway_text(gateway, QV_GATEWAY_FAULT);
  if (!fault.empty()) std::fprintf(stderr, "%s\n", shown(fault).c_str());
  return 1;
}

// Lets unique_ptr free the handle on each way out of main once it owns it.
struct GatewayFree {
  void operator()(qv_gateway* g) const { qv_gateway_free(g); }
};

}  // namespace

// Goes through the options, then checks the command's arguments, and just then creates the gateway
// client and searches. A mistyped port or an unknown command therefore ends before the network is
// touched. The check command branches off early to run_check and makes no gateway handle here.
int main(int argc, char** argv) {
  long attempts = kDefaultAttempts;
  const char* url = nullptr;
  bool replace = false;
  // Holds the command and its arguments, with the options taken out (check keeps its own). The
  // pointers lead into argv, which lasts as long as the program.
  std::vector<const char*> args;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // Acts as soon as it is met, even after a command, so "add --help" prints the text and does
    // not complain about missing arguments.
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (std::strcmp(a, "--version") == 0) {
      std::printf("quorv-upnp %s\n", QUORV_VERSION);  // the project's version (the interface's own is qv_version_string())
      return 0;
    }
    if (std::strcmp(a, "--attempts") == 0) {
      // The bound on i is tested first, so argv is not read past its last argument. The value is
      // skipped below, or it would be taken for the command.
      if (i + 1 >= argc || !parse_number(argv[i + 1], 0, 1000, &attempts)) {
        return usage_error("--attempts needs a number from 0 to 1000");
      }
      ++i;
    } else if (std::strcmp(a, "--url") == 0) {
      if (i + 1 >= argc) return usage_error("--url needs a description URL");
      url = argv[++i];
    } else if ((std::strcmp(a, "--json") == 0 || std::strcmp(a, "--via") == 0) && !args.empty() &&
               std::strcmp(args[0], "check") == 0) {
      // These count as options just after the word check. They are kept in args because their
      // order matters to the loop below: --via needs the word that follows it.
      args.push_back(a);
    } else if (std::strcmp(a, "--replace") == 0 && !args.empty() && std::strcmp(args[0], "add") == 0) {
      // Accepted anywhere after add, and not put into args, so the argument count stays the same
      // with and without it.
      replace = true;
    } else if (a[0] == '-' && a[1] == '-' && (args.empty() || std::strcmp(args[0], "check") != 0)) {
      // An unknown double-dash word after check is let through, and check's own loop reports it
      // with the words it accepts.
      return usage_error(std::string("unknown option ") + a);
    } else {
      // A word with a single dash lands here as an argument; "-5" as a port is then refused by the
      // range test.
      args.push_back(a);
    }
  }
  if (args.empty()) return usage_error("no command given");

  const std::string command = args[0];
  // Counts the arguments after the command. The branches below test it before they index args,
  // which keeps args[1] to args[5] within bounds.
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
    // The words may come in any order, and a later port or protocol replaces an earlier one.
    for (size_t i = 1; i < args.size(); ++i) {
      long port = 0;
      if (std::strcmp(args[i], "--json") == 0) {
        check.json = true;
      } else if (std::strcmp(args[i], "--via") == 0 && i + 1 < args.size() &&
                 (std::strcmp(args[i + 1], "pcp") == 0 || std::strcmp(args[i + 1], "nat-pmp") == 0 ||
                  std::strcmp(args[i + 1], "upnp") == 0)) {
        // Reached when one of the three known names follows; the increment consumes it. A --via
        // without such a name fits none of the tests below and ends in the usage error.
        check.via = args[++i];
      } else if (parse_protocol(args[i], &protocol)) {
        // parse_protocol gives upper case, while run_check compares with lower-case "udp".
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
    // The port goes into internal_port because a pinhole opens this machine's own port and there
    // is no translated external one.
    if (!parse_number(args[1], 1, 65535, &internal_port)) return usage_error(bad_port("PORT", args[1]));
    if (!parse_protocol(args[2], &protocol)) return usage_error("the protocol is tcp or udp");
    // Stands when no LEASE is given; parse_number overwrites it just on success.
    lease = 3600;
    if (extra == 3 && !parse_number(args[3], 1, QV_GATEWAY_MAX_PINHOLE_LEASE, &lease)) {
      return usage_error("LEASE is 1 to 86400 seconds");
    }
  } else if (command == "pinhole-del") {
    // The count is tested first, so args[1] exists when it is parsed. An ID of 0 is allowed.
    if (extra != 1 || !parse_number(args[1], 0, 65535, &pinhole_id)) return usage_error("pinhole-del needs an ID");
  } else {
    return usage_error("unknown command " + command);
  }
  if (command == "add") {
    // The argument count was checked in the branch above, so args[2] is there.
    std::string problem = internal_client_problem(args[2]);
    if (!problem.empty()) return usage_error(problem);
  }

  qv_gateway_config config;
  QV_INIT(config);
  config.attempts = static_cast<int>(attempts);
  // Stays null without --url, and the device is then searched for.
  config.url = url;
  qv_gateway* made = nullptr;
  if (qv_gateway_new(&config, &made) != QV_OK) {
    std::fprintf(stderr, "quorv-upnp: the library refused its configuration\n");
    return 1;
  }
  // Owns the handle from here on, so the returns below need no freeing of their own. The plain
  // pointer beside it is for the calls and must not be freed.
  const std::unique_ptr<qv_gateway, GatewayFree> owner(made);
  qv_gateway* const gateway = owner.get();
  const int found = qv_gateway_find(gateway);
  // Kept apart from the other failures because its message also names the control URL that was
  // turned down.
  if (found == QV_ERR_UNSAFE_DEVICE) {
    std::fprintf(stderr, "the device's control URL %s is unusable: %s\n",
                 shown(qv_gateway_text(gateway, QV_GATEWAY_CONTROL_URL)).c_str(),
                 qv_gateway_text(gateway, QV_GATEWAY_ERROR));
    return 1;
  }
  if (found != QV_OK) return failed(gateway);

  // A pinhole's preconditions, as the library found them missing.
  auto pinhole_failed = [&](int rc) {
    // Three codes get their wording here; the rest fall back on the client's own text.
    switch (rc) {
      case QV_ERR_NO_PINHOLES:
        std::fprintf(stderr, "the gateway offers no IPv6 firewall control (WANIPv6FirewallControl)\n");
        return 1;
      case QV_ERR_NO_IPV6_ROUTE: std::fprintf(stderr, "this machine has no IPv6 default route\n"); return 1;
      case QV_ERR_NO_GLOBAL_IPV6: std::fprintf(stderr, "this machine has no global IPv6 address\n"); return 1;
      default: return failed(gateway);
    }
  };
  // The interface calls get the lower-case name, while the upper-case one is used in texts such as
  // "8080/TCP". Commands without a protocol leave it at "tcp" and do not use it.
  const char* proto = protocol == "UDP" ? "udp" : "tcp";
  if (command == "pinhole-del") {
    const int rc = qv_gateway_pinhole_delete(gateway, static_cast<int>(pinhole_id));
    return rc == QV_OK ? 0 : pinhole_failed(rc);
  }
  if (command == "pinhole-add") {
    int id = 0;
    const char* global = "";
    const int rc = qv_gateway_pinhole_add(gateway, proto, static_cast<int>(internal_port), static_cast<uint32_t>(lease),
                                          &id, &global);
    if (rc != QV_OK) return pinhole_failed(rc);
    // The brackets keep the colons of the IPv6 address apart from the one before the port.
    std::printf("pinhole %d: [%s]:%ld %s for %ld s\n", id, global, internal_port, proto, lease);
    return 0;
  }
  if (command == "discover") {
    std::printf("description URL: %s\nservice type: %s\ncontrol URL: %s\n",
                shown(qv_gateway_text(gateway, QV_GATEWAY_DESCRIPTION_URL)).c_str(),
                shown(qv_gateway_text(gateway, QV_GATEWAY_SERVICE_TYPE)).c_str(),
                shown(qv_gateway_text(gateway, QV_GATEWAY_CONTROL_URL)).c_str());
  } else if (command == "list") {
    size_t count = 0;
    // The result is kept and not acted on until the entries are printed. The count starts at 0, so
    // a listing that fails before setting it prints none.
    const int rc = qv_gateway_list(gateway, &count);
    // The entries read are shown even when the listing broke off after them.
    for (size_t i = 0; i < count; ++i) {
      qv_gateway_entry e;
      QV_INIT(e);
      if (qv_gateway_entry_at(gateway, i, &e) != QV_OK) break;
      const std::string line = std::string(e.external_port) + "/" + e.protocol + "[" + e.description + "]-->" +
                               e.internal_client + ":" + e.internal_port;
      // The entry's texts come from the gateway: nothing in them may act on a terminal.
      std::printf("mapping[%zu]:%s\r\n\n", i, quorv::ascii_printable(line).c_str());
    }
    // Standard output may be buffered when it goes to a pipe or file; flushing puts the entries
    // ahead of an error message on standard error.
    std::fflush(stdout);
    if (rc != QV_OK) return failed(gateway);
    std::printf("Totally %zu mapping entries.\n", count);
  } else if (command == "add") {
    // As a std::string, the client is compared with the held one by its text and not by pointer.
    const std::string client = args[2];
    const std::string mapping = std::to_string(external_port) + "/" + protocol;
    qv_gateway_mapping held;
    QV_INIT(held);
    // The port is looked up first so that a mapping to somewhere else is not replaced unasked.
    // Port 8080 going to the same client but to 81 instead of 80 counts as different. The same
    // target, or a lookup that fails, goes straight on to the add.
    if (qv_gateway_get(gateway, static_cast<int>(external_port), proto, &held) == QV_OK &&
        (held.internal_client != client || held.internal_port != internal_port)) {
      // Made before the delete, because the message after it still names the old target.
      const std::string held_text = shown(held.internal_client) + ":" + std::to_string(held.internal_port);
      if (!replace) {
        std::fprintf(stderr, "quorv-upnp: external port %s already goes to %s; add --replace to replace it\n",
                     mapping.c_str(), held_text.c_str());
        return 1;
      }
      // The old mapping has to be gone before the new one is asked for; if removing it fails, the
      // add is not tried.
      if (qv_gateway_delete(gateway, static_cast<int>(external_port), proto) != QV_OK) return failed(gateway);
      std::printf("removed %s -> %s\n", mapping.c_str(), held_text.c_str());
    }
    // The fields point into client, description and proto, which all outlive the add call.
    qv_gateway_mapping m;
    QV_INIT(m);
    m.protocol = proto;
    m.external_port = static_cast<int>(external_port);
    m.internal_client = client.c_str();
    m.internal_port = static_cast<int>(internal_port);
    m.description = description.c_str();
    m.lease_seconds = QV_GATEWAY_DEFAULT_LEASE;
    if (qv_gateway_add(gateway, &m) != QV_OK) return failed(gateway);
    std::printf("mapped %s -> %s:%ld (%s)\n", mapping.c_str(), client.c_str(), internal_port,
                quorv::ascii_printable(description).c_str());
  } else if (command == "del") {
    // Success prints nothing; the exit status alone tells it.
    if (qv_gateway_delete(gateway, static_cast<int>(external_port), proto) != QV_OK) return failed(gateway);
  } else {
    // The argument checks let no other command come this far, so this branch is external-ip. A new
    // command needs its own branch before this one, or it would print the address.
    const char* address = "";
    if (qv_gateway_external_address(gateway, &address) != QV_OK) return failed(gateway);
    std::printf("%s\n", shown(address).c_str());
  }
  return 0;
}
