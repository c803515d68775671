#include "engine/stop.h"

#include <algorithm>

#include "util/durations.h"

namespace quorv {
namespace {

struct StopRequests {
  // Held only for a look at the requests, never while sleeping or doing socket work.
  std::mutex g_engine_lock;
  std::vector<int> ports;  // pending requests, oldest first
  std::vector<int> listening;  // the port of every rule that listens and has taken no stop
  std::vector<int> stopping;   // the port of every rule that took its stop and is winding down
};

enum StopState { kNotListening = 0, kListening = 1, kStopping = 2 };

bool has(const std::vector<int>& v, int port) { return std::find(v.begin(), v.end(), port) != v.end(); }

void erase_one(std::vector<int>& v, int port) {
  auto it = std::find(v.begin(), v.end(), port);
  if (it != v.end()) v.erase(it);
}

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
  // A second request for a port that is already pending is the same request, and so is one
  // for a port whose rule is winding down: kept, either would stop the next rule started there.
  if (has(r.ports, port)) return;
  if (has(r.stopping, port) && !has(r.listening, port)) return;
  r.ports.push_back(port);
}

bool take_stop_request(ForwardRule* rule) {
  StopRequests& r = requests();
  const int port = decimal_value(rule->listen_port);
  std::lock_guard<std::mutex> guard(r.g_engine_lock);
  auto it = std::find(r.ports.begin(), r.ports.end(), port);
  if (it == r.ports.end()) return false;
  r.ports.erase(it);
  if (rule->stop_state == kListening) erase_one(r.listening, port);
  r.stopping.push_back(port);  // no allocation fails here: listening had room for it
  rule->stop_state = kStopping;
  return true;
}

void rule_listening(ForwardRule* rule) {
  StopRequests& r = requests();
  const int port = decimal_value(rule->listen_port);
  std::lock_guard<std::mutex> guard(r.g_engine_lock);
  r.listening.push_back(port);
  r.stopping.reserve(r.stopping.size() + r.listening.size());
  rule->stop_state = kListening;
}

// The rule is gone: requests for its port wait for the next rule again.
void rule_gone(ForwardRule* rule) {
  if (rule->stop_state == kNotListening) return;
  StopRequests& r = requests();
  const int port = decimal_value(rule->listen_port);
  std::lock_guard<std::mutex> guard(r.g_engine_lock);
  erase_one(rule->stop_state == kListening ? r.listening : r.stopping, port);
  rule->stop_state = kNotListening;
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

  // Ask every loop to end the rule's sessions, and wait until none is left on a loop. The
  // loops are asked again now and then: one that had no memory for the request, or a session
  // that a loop still accepted while the request was on its way to another loop.
  {
    std::lock_guard<std::mutex> guard(rule->sessions_lock);
    for (ForwardSession* s : rule->sessions) s->stop_requested.store(true, std::memory_order_release);
  }
  constexpr int kAskAgainTurns = 50;  // of 2 ms
  for (int turn = 0;; ++turn) {
    if (turn % kAskAgainTurns == 0) {
      for (EventLoop* loop : rule->loops.loops()) loop->stop_owner(rule);  // asking twice does no harm
    }
    if (rule->live_sessions.load(std::memory_order_acquire) == 0 &&
        !rule->listener_on_loop.load(std::memory_order_acquire)) {
      break;
    }
    platform::sleep_ms(2);
  }
  {
    // Under the lock: a host reading the rule's figures sees each session either in the
    // list or in the totals, never in both or neither.
    std::lock_guard<std::mutex> guard(rule->sessions_lock);
    for (ForwardSession* s : rule->sessions) free_session(s);
    rule->sessions.clear();
  }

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
  rule_gone(rule);
  if (rule->options.view) rule->options.view->detach();
  delete rule;
}

}  // namespace quorv
