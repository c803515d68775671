// `quorv status` (the client) and the host's side of it: the control socket and the metrics
// port, served on a thread of their own while the rules run.
#pragma once

#include <memory>
#include <string>

#include "control_server.h"
#include "forwarder.h"

namespace quorv::host {

// `quorv status [--sessions] [--json] [--control PATH]`: argv[1] is "status". Returns the
// exit status: 0 with the answer on standard output, 1 when no host answers, 2 for a wrong
// option.
int run_status_command(int argc, char** argv);

// "PORT" (on 127.0.0.1), "ADDRESS:PORT" or "[IPV6]:PORT" as an address and a port; false when
// it is none of these.
bool parse_metrics_address(const std::string& text, std::string* address, int* port);

class StatusService {
 public:
  StatusService() = default;
  ~StatusService();  // stops serving and removes the control socket
  StatusService(const StatusService&) = delete;
  StatusService& operator=(const StatusService&) = delete;

  // Opens the control socket at control_path (empty: the default; "none": no socket) and,
  // when metrics is not empty, the metrics port. A control socket that cannot be opened is
  // reported on standard error and left out (the rules still run); a metrics port that cannot
  // be opened is an error (false, the reason in *error): the operator asked for it.
  bool open(const std::string& control_path, const std::string& metrics, std::string* error);

  // Starts answering with the figures of forwarder's rules (which must outlive this object).
  void serve(const Forwarder& forwarder);

 private:
  std::string path_;  // the control socket we made, removed at the end
  zantra_socket_t control_ = kNoSocket;
  zantra_socket_t metrics_ = kNoSocket;
  std::unique_ptr<ControlServer> server_;
};

}  // namespace quorv::host
