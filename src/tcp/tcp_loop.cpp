// A TCP rule: its listening socket is watched by its home loop, which accepts each client and
// hands its session to a loop (often the same one), so a new connection costs no hop between
// threads. Each session's loop frees its record at its end; the rule's stop and free are
// RuleHome's (engine/rule_home.h).
#include <memory>
#include <new>

#include "engine/access.h"
#include "engine/rule_home.h"
#include "tcp/tcp.h"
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
  trace_session(s, "started");
  if (!tcp_start_session(s)) {
    // No loop will ever touch the session: it ends here (its client socket with it).
    trace_session(s, "stopped");
    free_session(s);
  }
}

// The listening socket on the rule's home loop, which stops and frees the rule too.
class TcpAcceptor final : public RuleHome {
 public:
  TcpAcceptor(ForwardRule* rule, zantra_socket_t listener, EventLoop& loop) : RuleHome(rule, loop) {
    watch_.client = this;
    watch_.fd = listener;
  }

  void on_adopted() override {
    if (!loop_.watch(watch_, true, false)) close_socket();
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
      if (client != kNoSocket) {
        start_session(rule_, client, address, client_port);
        continue;
      }
      if (zantra_socket_error_shortage(error)) {
        // Out of descriptors or memory: the pending connection keeps the socket readable, so
        // it is not watched until the next tick, while sessions end and give theirs back.
        loop_.unwatch(watch_);
      } else if (!zantra_socket_error_would_block(error) && !zantra_socket_accept_error_transient(error)) {
        close_socket();  // the socket failed for good; the rule waits for its removal
      }
      return;
    }
  }

 protected:
  void serve_tick(LoopClock::time_point /*now*/) override {
    if (watch_.fd != kNoSocket && !watch_.registered && !loop_.watch(watch_, true, false)) close_socket();
  }

  void close_socket() override {
    if (watch_.fd == kNoSocket) return;
    loop_.unwatch(watch_);
    zantra_socket_close(watch_.fd);
    watch_.fd = kNoSocket;
  }

 private:
  LoopWatch watch_;
};

}  // namespace

bool tcp_start_rule(ForwardRule* rule, zantra_socket_t listener) {
  std::unique_ptr<TcpAcceptor> acceptor(new (std::nothrow) TcpAcceptor(rule, listener, *rule->home_loop));
  return acceptor && adopt_rule_home(rule, std::move(acceptor));
}

}  // namespace quorv
