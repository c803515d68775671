#include "engine/stop.h"

#include <algorithm>
#include <mutex>

namespace quorv {
namespace {

struct StopRequests {
  // Held only for a look at the lists, never across a call out of this file.
  std::mutex lock;
  std::vector<int> ports;                // waiting requests, oldest first
  std::vector<ForwardRule*> listening;   // rules that answer requests and have taken none
  std::vector<ForwardRule*> stopping;    // rules that took theirs and are not freed yet
};

enum StopState { kNotListening = 0, kListening = 1, kStopping = 2 };

// Made on first use and never destroyed: loops may free rules while the host process runs
// its exit-time destructors.
StopRequests& requests() {
  static StopRequests* r = new StopRequests;
  return *r;
}

int port_of(const ForwardRule* rule) { return decimal_value(rule->listen_port); }

void erase_one(std::vector<ForwardRule*>& v, ForwardRule* rule) {
  auto it = std::find(v.begin(), v.end(), rule);
  if (it != v.end()) v.erase(it);
}

bool take(std::vector<int>& ports, int port) {
  auto it = std::find(ports.begin(), ports.end(), port);
  if (it == ports.end()) return false;
  ports.erase(it);
  return true;
}

}  // namespace

std::vector<ForwardRule*> request_stop(int port) {
  StopRequests& r = requests();
  std::lock_guard<std::mutex> guard(r.lock);
  std::vector<ForwardRule*> found;
  for (ForwardRule* rule : r.listening) {
    if (port_of(rule) == port) found.push_back(rule);  // may throw: nothing changed yet
  }
  if (found.empty()) {
    const bool winding_down =
        std::any_of(r.stopping.begin(), r.stopping.end(), [port](const ForwardRule* s) { return port_of(s) == port; });
    if (!winding_down && std::find(r.ports.begin(), r.ports.end(), port) == r.ports.end()) r.ports.push_back(port);
    return found;
  }
  for (ForwardRule* rule : found) {
    erase_one(r.listening, rule);
    r.stopping.push_back(rule);  // no allocation fails here: reserved when it started listening
    rule->stop_state = kStopping;
  }
  return found;
}

bool rule_listening(ForwardRule* rule) {
  StopRequests& r = requests();
  std::lock_guard<std::mutex> guard(r.lock);
  r.stopping.reserve(r.stopping.size() + r.listening.size() + 1);  // may throw: nothing changed yet
  if (take(r.ports, port_of(rule))) {
    r.stopping.push_back(rule);
    rule->stop_state = kStopping;
    return true;
  }
  r.listening.push_back(rule);
  rule->stop_state = kListening;
  return false;
}

void stop_rule_gone(ForwardRule* rule) {
  StopRequests& r = requests();
  std::lock_guard<std::mutex> guard(r.lock);
  if (rule->stop_state == kNotListening) return;
  erase_one(rule->stop_state == kListening ? r.listening : r.stopping, rule);
  rule->stop_state = kNotListening;
}

bool take_stop_request(int port) {
  StopRequests& r = requests();
  std::lock_guard<std::mutex> guard(r.lock);
  return take(r.ports, port);
}

int pending_stop_requests() {
  StopRequests& r = requests();
  std::lock_guard<std::mutex> guard(r.lock);
  return static_cast<int>(r.ports.size());
}

}  // namespace quorv
