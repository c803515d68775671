// A TCP rule: its listening socket is watched by one of the event loops, which accepts each
// client and hands its session to a loop (often the same one), so a new connection costs no
// hop between threads. The rule's own thread waits beside it: it takes a stop request that
// comes while no client arrives, frees finished sessions, and runs the teardown.
#include <chrono>
#include <memory>
#include <mutex>
#include <new>

#include "engine/access.h"
#include "engine/stop.h"
#include "loop/one_shot.h"
#include "tcp/tcp.h"
#include "util/durations.h"
#include "util/text.h"
#include "util/trace.h"

namespace quorv {
namespace {

constexpr int kAcceptsPerWake = 64;  // clients taken on one wake before other sessions are served

// Whether the rule's allow/deny list and its limits let a new client in: a client the list
// turns away, or one past the rule's sessions or a limit of its address, is turned away at
// once (logged and counted) before the destination hears of it, and the rule goes on serving
// the sessions it has.
bool admit(ForwardRule* rule, const char* address, int port) {
  if (!admitted(*rule, address, port)) return false;
  if (rule->max_sessions > 0 && rule->live_sessions.load(std::memory_order_relaxed) >= rule->max_sessions) {
    rule->options.counters->limited.fetch_add(1, std::memory_order_relaxed);
    log_refused(*rule, address, port, SessionEnd::kLimit);
    return false;
  }
  return admit_client(rule, address, port);
}

void start_session(ForwardRule* rule, zantra_socket_t client, const char* address, int port) {
  if (!admit(rule, address, port)) {
    zantra_socket_close(client);
    return;
  }
  ForwardSession* s = new_session(rule);
  if (s == nullptr) {
    release_client(rule, address);
    log_refused(*rule, address, port, SessionEnd::kNoMemory);
    zantra_socket_close(client);
    return;
  }
  s->admitted = rule->client_limits != nullptr;
  s->client_socket.store(client, std::memory_order_relaxed);
  copy_text(s->client_address, address);
  s->client_port = port;
  {
    std::lock_guard<std::mutex> guard(rule->sessions_lock);
    try {
      rule->sessions.push_back(s);
    } catch (const std::bad_alloc&) {
      // No room in the list: this client is turned away, the rule goes on.
      zantra_socket_close(client);
      s->client_socket.store(kNoSocket, std::memory_order_relaxed);
      free_session(s);
      return;
    }
  }
  trace_session(s, "started");
  if (!tcp_start_session(s)) {
    // No loop will ever touch the session: close the client here, the sweep frees it.
    zantra_socket_close(client);
    s->client_socket.store(kNoSocket, std::memory_order_release);
  }
}

// The listening socket on a loop. The teardown waits for it like for the sessions
// (listener_on_loop), and only the teardown ends it.
class TcpAcceptor final : public LoopClient {
 public:
  TcpAcceptor(ForwardRule* rule, zantra_socket_t listener, EventLoop& loop)
      : LoopClient(rule), rule_(rule), loop_(loop) {
    watch_.client = this;
    watch_.fd = listener;
  }

  void on_adopted() override {
    if (!loop_.watch(watch_, true, false)) close_listener();
  }

  void on_ready(LoopWatch& /*w*/, const ZantraPollEvent& /*e*/) override {
    for (int i = 0; i < kAcceptsPerWake && watch_.fd != kNoSocket; ++i) {
      zantra_socket_t client = kNoSocket;
      char address[kAddressTextSize] = {};
      int client_port = 0;
      int error = 0;
      if (zantra_socket_accept_nonblocking(watch_.fd, &client, address, &client_port) != kSocketOk) {
        error = zantra_socket_last_error();
      }
      if (take_stop_request(rule_)) {
        // A connection taken in the same turn would have nobody to serve it.
        if (client != kNoSocket) zantra_socket_close(client);
        close_listener();
        return;
      }
      if (client != kNoSocket) {
        start_session(rule_, client, address, client_port);
        continue;
      }
      if (zantra_socket_error_shortage(error)) {
        // Out of descriptors or memory: the pending connection keeps the socket readable, so
        // it is not watched until the next tick, while sessions end and give theirs back.
        loop_.unwatch(watch_);
      } else if (!zantra_socket_error_would_block(error) && !zantra_socket_accept_error_transient(error)) {
        close_listener();  // the socket failed for good
      }
      return;
    }
  }

  void on_tick(LoopClock::time_point /*now*/) override {
    if (watch_.fd != kNoSocket && !watch_.registered && !loop_.watch(watch_, true, false)) close_listener();
  }

  void on_stop() override {
    close_listener();
    ForwardRule* rule = rule_;
    loop_.retire(this);
    rule->listener_on_loop.store(false, std::memory_order_release);  // the last touch of the rule
  }

  // Closes the listening socket (the port is free again) and tells the rule's thread.
  void close_listener() {
    if (watch_.fd == kNoSocket) return;
    loop_.unwatch(watch_);
    zantra_socket_close(watch_.fd);
    watch_.fd = kNoSocket;
    closed_.raise();
  }

  // The rule's thread: waits up to ms for the listening socket to close; true once it is.
  bool wait_closed(int ms) { return closed_.wait_for(ms); }

 private:
  ForwardRule* const rule_;
  EventLoop& loop_;
  LoopWatch watch_;
  // Between this loop and the rule's thread, which waits here until the listening socket is
  // closed. The acceptor outlives that wait: only the teardown, which follows it, ends it.
  OneShot closed_;
};

}  // namespace

void tcp_sweep_sessions(ForwardRule* rule) {
  std::lock_guard<std::mutex> guard(rule->sessions_lock);
  auto& sessions = rule->sessions;
  size_t kept = 0;
  for (ForwardSession* s : sessions) {
    if (s->client_socket.load(std::memory_order_acquire) != kNoSocket) {
      sessions[kept++] = s;
      continue;
    }
    trace_session(s, "stopped");
    free_session(s);
  }
  sessions.resize(kept);
}

void tcp_rule_loop(ForwardRule* rule, zantra_socket_t listener) {
  rule_listening(rule);
  EventLoop& loop = rule->loops.next_loop();
  std::unique_ptr<TcpAcceptor> acceptor(new (std::nothrow) TcpAcceptor(rule, listener, loop));
  if (!acceptor) {
    zantra_socket_close(listener);
    return;
  }
  // From the adoption on, the loop owns the acceptor and the listening socket; the acceptor
  // stays until the teardown ends it, so this thread may keep using it until it returns.
  TcpAcceptor* raw = acceptor.get();
  rule->listener_on_loop.store(true, std::memory_order_release);
  if (!loop.adopt(std::move(acceptor))) {
    rule->listener_on_loop.store(false, std::memory_order_release);
    zantra_socket_close(listener);
    return;
  }
  for (;;) {
    if (raw->wait_closed(durations().idle_turn_ms)) return;  // the acceptor took a stop, or failed
    // Finished sessions are freed every idle turn, however many connections keep coming.
    tcp_sweep_sessions(rule);
    if (take_stop_request(rule)) {
      // A stop while no client arrives: the loop closes the listening socket as soon as it
      // gets to it (or, without memory to ask, with the teardown's end of the acceptor). The
      // teardown need not wait for that: a loop held up by a session must not hold it up.
      loop.post([raw](EventLoop&) { raw->close_listener(); });
      return;
    }
  }
}

}  // namespace quorv
