// quorv: a command-line host for the forwarding library. Starts each rule given on the
// command line through the library's exports, runs until SIGINT or SIGTERM (Ctrl-C or
// Ctrl-Break on Windows), then stops the rules and exits. With --upnp the router's port of
// each rule is opened too (upnp_forward.h).
#include <quorv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include "host.h"
#include "upnp_forward.h"

namespace {

struct Rule {
  std::string protocol;
  int listen_port;
  std::string dest_host;
  int dest_port;
};

void usage(FILE* out) {
  std::fprintf(out,
               "usage: quorv [--upnp [--upnp-lease SECONDS]] PROTOCOL LISTEN_PORT DEST_HOST DEST_PORT [...]\n"
               "\n"
               "Forwards each local port to a fixed destination until interrupted.\n"
               "  PROTOCOL     tcp or udp\n"
               "  LISTEN_PORT  local port, listened on at all local addresses\n"
               "  DEST_HOST    destination IPv4 address, dotted quad (no name lookup)\n"
               "  DEST_PORT    destination port\n"
               "\n"
               "Example: quorv tcp 1234 127.0.0.1 80 udp 4321 127.0.0.1 5678\n"
               "\n"
               "  --upnp       ask the router (UPnP gateway) to forward each rule's port to this\n"
               "               machine; prints \"tcp 1234 reachable at ADDRESS:1234\" per rule and\n"
               "               removes the mappings it made on exit\n"
               "  --upnp-lease SECONDS  lease asked for and renewed at half time (default 0: no end)\n"
               "\n"
               "SIGINT (Ctrl-C) or SIGTERM stops every rule and exits with status 0.\n"
               "A port that cannot be opened is reported as \"listen on port N error!\".\n"
               "Environment: QUORV_TRACE=stderr|FILE traces rule and session events;\n"
               "QUORV_DUMP=FILE appends a listing of all relayed traffic to FILE.\n");
}

bool parse_port(const char* text, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 65535) return false;
  *out = static_cast<int>(v);
  return true;
}

// Takes --upnp and --upnp-lease SECONDS out of argv. False on a bad lease.
bool take_upnp_options(int& argc, char** argv, bool* upnp, long* lease) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--upnp") == 0) {
      *upnp = true;
    } else if (std::strcmp(argv[i], "--upnp-lease") == 0) {
      char* end = nullptr;
      if (i + 1 >= argc) return false;
      *lease = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || *lease < 0 || *lease > 2147483647) return false;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool upnp = false;
  long upnp_lease = 0;
  if (!take_upnp_options(argc, argv, &upnp, &upnp_lease)) {
    std::fprintf(stderr, "quorv: --upnp-lease needs a number of seconds\n");
    return 2;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  if (argc < 5 || (argc - 1) % 4 != 0) {
    usage(stderr);
    return 2;
  }
  std::vector<Rule> rules;
  for (int i = 1; i < argc; i += 4) {
    Rule r{argv[i], 0, argv[i + 2], 0};
    if (!parse_port(argv[i + 1], &r.listen_port) || !parse_port(argv[i + 3], &r.dest_port)) {
      std::fprintf(stderr, "quorv: bad port in rule %d\n", (i - 1) / 4 + 1);
      return 2;
    }
    rules.push_back(r);
  }

  quorv::host::prepare();

  if (quorv_init("quorv") == -1) {
    std::fprintf(stderr, "quorv: quorv_init failed\n");
    return 1;
  }
  for (const Rule& r : rules) {
    if (quorv_start(r.protocol.c_str(), r.listen_port, r.dest_host.c_str(), r.dest_port) == -1) {
      std::fprintf(stderr, "quorv: cannot start rule %s %d %s %d\n", r.protocol.c_str(), r.listen_port,
                   r.dest_host.c_str(), r.dest_port);
      return 1;
    }
  }
  std::unique_ptr<quorv::UpnpForwarder> forwarder;
  if (upnp) {
    forwarder = std::make_unique<quorv::UpnpForwarder>(static_cast<uint32_t>(upnp_lease), 3, stdout, stderr);
    for (const Rule& r : rules) forwarder->open(r.protocol, r.listen_port);
  }

  quorv::host::wait_for_stop();
  if (forwarder) forwarder->close_all();

  // Stop all rules at once: each quorv_stop takes two seconds.
  std::vector<std::thread> stoppers;
  for (const Rule& r : rules) stoppers.emplace_back([port = r.listen_port] { quorv_stop(port); });
  for (std::thread& t : stoppers) t.join();
  return 0;
}
