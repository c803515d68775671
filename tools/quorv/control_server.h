// The host's own thread that answers `quorv status` on the control socket and Prometheus on
// the metrics port. It never touches a relay: it reads the rules' figures through their views
// (a short walk under each rule's session lock) and does all its socket work on its own
// non-blocking sockets, watched by a poller of its own.
//
// Bounded, and kept for the owner: the control socket and the metrics port have clients of
// their own (kMaxControlClients, kMaxMetricsClients, and kMaxMetricsPerPeer from one address),
// so a crowd on the metrics port cannot keep `quorv status` out. A client has kRequestLimit to
// send its whole request (a few KiB at most) and kClientLimit to take the answer. When a new
// client finds no room, the oldest one still waiting for its request makes room (it has been
// silent the longest); when every client is being answered, the new one is told "busy".
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/poller.h"
#include "net/socket.h"

namespace quorv::host {

class ControlServer {
 public:
  // Answers one request line of the control socket ("" when the line is not a request).
  using ControlAnswer = std::function<std::string(const std::string& line)>;
  // The metrics page.
  using MetricsPage = std::function<std::string()>;

  static constexpr size_t kMaxControlClients = 16;
  static constexpr size_t kMaxMetricsClients = 64;
  static constexpr size_t kMaxMetricsPerPeer = 4;
  static constexpr size_t kMaxRequest = 8192;
  static constexpr std::chrono::milliseconds kRequestLimit{1500};
  static constexpr std::chrono::seconds kClientLimit{10};

  ControlServer(ControlAnswer control, MetricsPage metrics);
  ~ControlServer();  // stops the thread and closes every socket
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Takes over the listening sockets (kNoSocket for one not served) and starts the thread.
  // False when the thread or its poller could not be had; the sockets are closed then.
  bool start(zantra_socket_t control_listener, zantra_socket_t metrics_listener);

 private:
  struct Client;
  void run();
  void accept_from(zantra_socket_t listener, bool http);
  // Makes room for a new client of the kind (and, for the metrics port, of peer); false
  // when every client in the way is being answered.
  bool make_room(bool http, const std::string& peer);
  void say_busy(zantra_socket_t fd, bool http);
  void on_client(Client* c, const ZantraPollEvent& e);
  bool answer(Client* c);  // false: close without an answer
  void drop(Client* c);

  ControlAnswer control_;
  MetricsPage metrics_;
  ZantraPoller poller_;
  zantra_socket_t control_listener_ = kNoSocket;  // owned
  zantra_socket_t metrics_listener_ = kNoSocket;  // owned
  std::vector<std::unique_ptr<Client>> clients_;  // the thread's alone
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace quorv::host
