#include "engine/stop.h"

#include <algorithm>

#include "util/durations.h"

namespace quorv {
namespace {

struct StopRequests {
  // Held only for a look at the requests, never while sleeping or doing socket work.
  std::mutex g_engine_lock;
  std::vector<int> ports;  // pending requests, oldest first
};

// Made on first use and never destroyed: rule threads may still look at it while the host
// process runs its exit-time destructors.
StopRequests& requests() {
  static StopRequests* r = new StopRequests;
  return *r;
}

}  // namespace

void post_stop_request(int port) {
  StopRequests& r = requests();
  std::lock_guard<std::mutex> guard(r.g_engine_lock);
  // A second request for a port that is already pending is the same request: kept twice, it
  // would stop the next rule started on that port as well.
  if (std::find(r.ports.begin(), r.ports.end(), port) == r.ports.end()) r.ports.push_back(port);
}

bool take_stop_request(int port) {
  StopRequests& r = requests();
  std::lock_guard<std::mutex> guard(r.g_engine_lock);
  auto it = std::find(r.ports.begin(), r.ports.end(), port);
  if (it == r.ports.end()) return false;
  r.ports.erase(it);
  return true;
}

int pending_stop_requests() {
  StopRequests& r = requests();
  std::lock_guard<std::mutex> guard(r.g_engine_lock);
  return static_cast<int>(r.ports.size());
}

void rule_teardown(ForwardRule* rule) {
  platform::sleep_ms(durations().teardown_wait_ms);

  // Ask every thread to leave and wake those blocked on a socket, then wait for all of them
  // before anything is closed or freed.
  for (ForwardSession* s : rule->sessions) {
    s->stop_requested.store(true, std::memory_order_release);
    session_shutdown_sockets(s);
  }
  for (ForwardSession* s : rule->sessions) free_session(s);
  rule->sessions.clear();

  if (decimal_value(rule->dump_switch) != 0 && rule->dump_file != nullptr) {
    std::fclose(rule->dump_file);
    rule->dump_file = nullptr;
  }
  zantra_socket_t listen = rule->listen_socket.exchange(kNoSocket);
  if (listen != kNoSocket) zantra_socket_close(listen);
  if (rule->retired_socket != kNoSocket) {
    zantra_socket_close(rule->retired_socket);
    rule->retired_socket = kNoSocket;
  }
  delete rule;
}

}  // namespace quorv
