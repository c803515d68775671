/*
 * Holds both ends of the status exchange: the command that sends a request line to a running host
 * and prints the reply, and the service inside the host that answers it. StatusService first opens
 * its sockets, then serve hands them to a ControlServer whose callbacks read the forwarder's
 * figures and format them. Until serve is called the service owns the sockets itself, and its
 * destructor closes whatever was never handed over.
 */
#include "status_command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_platform.h"
#include "status.h"

namespace quorv::host {
namespace {

void status_usage(FILE* out) {
  // The temporary string behind c_str() lives until the whole call ends, so the pointer stays
  // valid while fprintf reads it.
  std::fprintf(out,
               "usage: quorv status [--sessions] [--json] [--control PATH]\n"
               "\n"
               "Asks the running quorv for its rules: one line per rule with its listen address and\n"
               "destination, active and total sessions, bytes each way (and datagrams for UDP), clients\n"
               "denied and limited, and failed connects to the destination.\n"
               "  --sessions      also list each live session: client, age in seconds, bytes\n"
               "  --json          one JSON document instead of lines\n"
               "  --control PATH  the host's control socket (default: %s)\n",
               default_control_path().empty() ? "none without a runtime directory" : default_control_path().c_str());
}

}  // namespace

// Options start at argv[2], after the program name and the subcommand. Returns 0 for help or a
// normal reply, 1 when no host answers or the reply begins with "error:", and 2 for wrong usage.
int run_status_command(int argc, char** argv) {
  StatusRequest request;
  std::string path = default_control_path();
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sessions") {
      request.sessions = true;
    } else if (a == "--json") {
      request.json = true;
    } else if (a == "--control" && i + 1 < argc) {
      // A final --control with no value fails the bounds test above and is reported as an unknown
      // option.
      path = argv[++i];
    } else if (a == "-h" || a == "--help") {
      status_usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "quorv status: unknown option %s\nquorv status --help for more\n", a.c_str());
      return 2;
    }
  }
  // Tested after the loop, so that --control can stand in for a missing default.
  if (path.empty()) {
    std::fprintf(stderr, "quorv status: no runtime directory ($XDG_RUNTIME_DIR); give --control PATH\n");
    return 2;
  }
  std::string answer, why;
  if (!ask_control_socket(path, status_request_line(request), &answer, &why)) {
    std::fprintf(stderr, "quorv status: no quorv answers at %s: %s\n", path.c_str(), why.c_str());
    return 1;
  }
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  return answer.rfind("error:", 0) == 0 ? 1 : 0;
}

bool parse_metrics_address(const std::string& text, std::string* address, int* port) {
  std::string port_text = text;
  *address = "127.0.0.1";
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find("]:");
    if (close == std::string::npos) return false;
    *address = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
    *address = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  char* end = nullptr;
  const long p = std::strtol(port_text.c_str(), &end, 10);
  // The end test rejects trailing characters such as "80x"; a number too big for long is clamped
  // by strtol and then fails the range test.
  if (port_text.empty() || *end != '\0' || p < 1 || p > 65535 || address->empty()) return false;
  *port = static_cast<int>(p);
  return true;
}

StatusService::~StatusService() {
  // The path goes while our socket still listens there: a host starting now finds it
  // answering and leaves it alone, so this never removes another host's new socket.
  if (!path_.empty()) remove_control_socket(path_);
  server_.reset();  // closes the sockets it took over
  // Still set only if serve did not pass the socket on; serve clears both members, which prevents
  // a second close here.
  if (control_ != kNoSocket) zantra_socket_close(control_);
  if (metrics_ != kNoSocket) zantra_socket_close(metrics_);
}

// A metrics address that cannot be used is an error and returns false, while a control socket that
// cannot be opened costs a warning and the host carries on.
bool StatusService::open(const std::string& control_path, const std::string& metrics, std::string* error) {
  if (!metrics.empty()) {
    std::string address, why;
    int port = 0;
    if (!parse_metrics_address(metrics, &address, &port)) {
      *error = "--metrics " + metrics + ": not PORT or ADDRESS:PORT";
      return false;
    }
    if (!open_tcp_listener(address, port, &metrics_, &why)) {
      *error = "--metrics " + metrics + ": cannot listen: " + why;
      return false;
    }
  }
  if (control_path == "none") return true;
  const std::string path = control_path.empty() ? default_control_path() : control_path;
  if (path.empty()) {
    // No runtime directory, and no socket asked for: say so now, not when status fails.
    std::fprintf(stderr,
                 "quorv: warning: no control socket: no runtime directory ($XDG_RUNTIME_DIR); quorv status will "
                 "not reach this host (give --control PATH, or --control none)\n");
    return true;
  }
  std::string why;
  if (!open_control_socket(path, &control_, &why)) {
    std::fprintf(stderr, "quorv: control socket %s: %s; quorv status will not reach this host\n", path.c_str(),
                 why.c_str());
    return true;
  }
  // Recorded only after the socket opened, because the destructor removes whatever path is stored
  // here.
  path_ = path;
  return true;
}

void StatusService::serve(const Forwarder& forwarder) {
  if (control_ == kNoSocket && metrics_ == kNoSocket) return;
  // The callbacks keep this pointer, so the forwarder must outlive the server.
  const Forwarder* f = &forwarder;
  server_ = std::make_unique<ControlServer>(
      [f](const std::string& line) {
        StatusRequest r;
        if (!parse_status_request(line, &r)) return std::string();
        // A limit of 0 asks for no session list when the request did not want one.
        return format_status(f->status(r.sessions ? kMaxListedSessions : 0), r);
      },
      [f] { return format_metrics(f->status(0)); });
  const zantra_socket_t control = control_, metrics = metrics_;
  control_ = metrics_ = kNoSocket;  // the server's now, whatever start says
  if (!server_->start(control, metrics)) {
    std::fprintf(stderr, "quorv: cannot serve the status (no thread or poller)\n");
    // Not fatal: the host goes on without status. path_ stays set, so the destructor still removes
    // the socket's path.
    server_.reset();
  }
}

}  // namespace quorv::host
