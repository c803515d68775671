// The accept loop of a TCP rule.
#include <chrono>
#include <new>

#include "engine/stop.h"
#include "tcp/tcp.h"
#include "util/durations.h"
#include "util/text.h"
#include "util/trace.h"

namespace quorv {
namespace {

constexpr int kAcceptRetryPauseMs = 50;  // after running out of descriptors or memory

using Clock = std::chrono::steady_clock;

void start_session(ForwardRule* rule, zantra_socket_t client, const char* address, int port) {
  // Past the rule's limit a client is turned away at once, and the rule goes on serving
  // the sessions it has.
  if (rule->max_sessions > 0 && rule->live_sessions.load(std::memory_order_relaxed) >= rule->max_sessions) {
    zantra_socket_close(client);
    return;
  }
  ForwardSession* s = new_session(rule);
  if (s == nullptr) {
    zantra_socket_close(client);
    return;
  }
  s->client_socket.store(client, std::memory_order_relaxed);
  copy_text(s->client_address, address);
  s->client_port = port;
  try {
    rule->sessions.push_back(s);
  } catch (const std::bad_alloc&) {
    // No room in the list: this client is turned away, the rule goes on.
    zantra_socket_close(client);
    delete s;
    return;
  }
  if (!tcp_start_session(s)) {
    // No loop will ever touch the session: close the client here, the sweep frees it.
    zantra_socket_close(client);
    s->client_socket.store(kNoSocket, std::memory_order_release);
    return;
  }
  trace_event("port forwarding[%s],session of from [%s:%d] to [%s:%s] has started.\n", rule->name,
              s->client_address, s->client_port, rule->dest_host, rule->dest_port);
}

}  // namespace

void tcp_sweep_sessions(ForwardRule* rule) {
  auto& sessions = rule->sessions;
  size_t kept = 0;
  for (ForwardSession* s : sessions) {
    if (s->client_socket.load(std::memory_order_acquire) != kNoSocket) {
      sessions[kept++] = s;
      continue;
    }
    trace_event("port forwarding[%s],session of from [%s:%d] to [%s:%s] has stopped.\n", rule->name,
                s->client_address, s->client_port, rule->dest_host, rule->dest_port);
    free_session(s);
  }
  sessions.resize(kept);
}

namespace {

// Closes the listening socket however the loop is left, an exception included: a socket left
// open would go on taking connections that nobody serves.
struct ListenerCloser {
  zantra_socket_t fd;
  ~ListenerCloser() { zantra_socket_close(fd); }
};

}  // namespace

void tcp_rule_loop(ForwardRule* rule, zantra_socket_t listener) {
  const ListenerCloser closer{listener};
  // Accepted clients then start with their session's options, without a call of their own.
  if (zantra_socket_accept_keeps_options()) tcp_prepare_session_socket(listener);
  rule_listening(rule);
  Clock::time_point last_sweep = Clock::now();
  for (;;) {
    const Durations d = durations();
    zantra_socket_t client = kNoSocket;
    char address[16] = {};
    int client_port = 0;
    int error = 0;
    if (zantra_socket_accept(listener, &client, address, &client_port) != kSocketOk) {
      error = zantra_socket_last_error();
      // After a transient error the rule keeps serving instead of ending for good.
      if (!zantra_socket_error_would_block(error) && !zantra_socket_accept_error_transient(error)) return;
    }

    if (take_stop_request(rule)) {
      // A connection taken in the same turn would have nobody to serve it.
      if (client != kNoSocket) zantra_socket_close(client);
      return;
    }

    if (client != kNoSocket) start_session(rule, client, address, client_port);

    // Sweep on every idle turn, and at least once per idle period under a steady stream of
    // connections, so finished sessions never pile up.
    Clock::time_point now = Clock::now();
    if (client == kNoSocket || now - last_sweep >= std::chrono::milliseconds(d.idle_turn_ms)) {
      tcp_sweep_sessions(rule);
      last_sweep = now;
    }
    if (client != kNoSocket) continue;

    if (zantra_socket_error_shortage(error)) {
      // The pending connection keeps the socket readable; wait for sessions to end instead.
      platform::sleep_ms(kAcceptRetryPauseMs);
    } else {
      // Wait for the next connection rather than sleeping blind: it is taken at once.
      zantra_socket_wait(listener, 1, d.idle_turn_ms * 1000);
    }
  }
}

}  // namespace quorv
