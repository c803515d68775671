// The datagram loop of a UDP rule: client -> destination, one session per client address and
// port, and the life of the rule's sessions (made here, swept here).
//
// The loop never sleeps in front of a datagram: when nothing is waiting it waits for its
// socket to become readable, for at most one idle turn. The stop check and the sweep of
// finished sessions run on every idle turn and, under traffic that never pauses, at least
// once per idle turn all the same.
#include <chrono>
#include <memory>
#include <mutex>
#include <new>

#include "engine/stop.h"
#include "udp/session_index.h"
#include "udp/udp.h"
#include "util/durations.h"
#include "util/text.h"
#include "util/trace.h"

namespace quorv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReceiveCapacity = 65535;  // more than the largest IPv4 datagram (65507)
// Every client of the rule shares the one receive queue of its socket; the default queue
// (about 200 KiB) overflows when a few hundred datagrams arrive while the loop is busy
// relaying. The system caps the request at its own limit (net.core.rmem_max).
constexpr int kListenReceiveBuffer = 4 * 1024 * 1024;

struct Loop {
  ForwardRule* rule;
  zantra_socket_t socket;  // rule->listen_socket, fixed while the loop runs
  UdpSessionIndex index;
};

// Sends through an existing session while holding its lock, so that its reply thread cannot
// close the socket in between. Returns false when the session turned out to be closed or the
// send failed; the caller then makes a new session. Any datagram from the client counts as
// traffic, whatever the send's outcome.
enum class Through { kSent, kClosed, kFailed };

Through send_through(ForwardSession* s, const char* data, int length, int timeout_us) {
  std::lock_guard<std::mutex> guard(*s->session_lock);
  if (s->closed != 0) return Through::kClosed;
  s->idle_ms = 0;
  int n = length;
  // The socket is connected to the destination, so a plain send goes there without a route
  // lookup per datagram.
  int r = zantra_socket_send(s->dest_socket.load(std::memory_order_relaxed), data, &n, timeout_us);
  return r == kSocketOk ? Through::kSent : Through::kFailed;
}

// Makes a session for a client whose datagram no open session could take, and sends the
// datagram through it. On any failure before the session exists the datagram is dropped and
// nothing changes.
void start_session(Loop& loop, const char* data, int length, const char* address, int port, const Durations& d) {
  ForwardRule* rule = loop.rule;
  zantra_socket_t fd = kNoSocket;
  if (zantra_socket_udp_create(&fd) != kSocketOk) return;
  char host[255] = {};
  char port_text[20] = {};
  copy_text(host, rule->dest_host);
  copy_text(port_text, rule->dest_port);
  if (zantra_socket_connect(fd, host, decimal_value(port_text)) != kSocketOk) {
    zantra_socket_close(fd);
    return;
  }
  zantra_socket_set_broadcast(fd, 1);
  zantra_socket_set_blocking(fd, 0);
  int n = length;
  if (zantra_socket_send(fd, data, &n, d.send_timeout_us) != kSocketOk) {
    zantra_socket_close(fd);
    return;
  }
  trace_debug("send data to server ok\n");

  // Without its lock a session could not be closed safely against the loop's sends, so a
  // session that cannot have one is not made (the datagram has reached the destination).
  ForwardSession* s = new_session(rule);
  std::mutex* lock = new (std::nothrow) std::mutex();
  if (s == nullptr || lock == nullptr) {
    delete lock;
    delete s;
    zantra_socket_close(fd);
    return;
  }
  copy_text(s->client_address, address);
  s->client_port = port;
  s->dest_socket.store(fd, std::memory_order_relaxed);
  s->session_lock = lock;
  try {
    rule->sessions.push_back(s);
  } catch (...) {
    free_session(s);
    return;
  }
  try {
    loop.index.add(s);
  } catch (...) {
    rule->sessions.pop_back();
    free_session(s);
    return;
  }

  trace_debug("create udp thread\n");
  if (!rule->workers.start(&s->reply_thread, udp_reply_thread, s)) {
    // Nobody will ever relay for it: closed now, freed by the next sweep.
    session_close_socket(s, s->dest_socket);
    std::lock_guard<std::mutex> guard(*s->session_lock);
    s->closed = 1;
    return;
  }
  trace_event("port forwarding[%s],session of from [%s:%d] to [%s:%s] has started.\n", rule->name,
              s->client_address, s->client_port, host, port_text);
}

// One datagram from a client: through its first open session, else through a new one.
void relay_from_client(Loop& loop, const char* data, int length, const char* address, int port) {
  trace_debug("recv client data ok====\n");
  trace_debug("recv client ip is %s, port is %d, buff is %s\n", address, port, data);
  const Durations d = durations();
  if (const std::vector<ForwardSession*>* mine = loop.index.find(address, port)) {
    for (ForwardSession* s : *mine) {
      Through t = send_through(s, data, length, d.send_timeout_us);
      if (t == Through::kSent) return;
      if (t == Through::kFailed) break;  // the old session stays until its thread ends it
    }
  }
  start_session(loop, data, length, address, port, d);
}

// Frees the sessions whose reply thread has ended, keeping the others in their order.
void sweep(Loop& loop) {
  ForwardRule* rule = loop.rule;
  auto& sessions = rule->sessions;
  size_t kept = 0;
  for (ForwardSession* s : sessions) {
    bool closed;
    {
      std::lock_guard<std::mutex> guard(*s->session_lock);
      closed = s->closed != 0;
    }
    if (!closed) {
      sessions[kept++] = s;
      continue;
    }
    trace_event("port forwarding[%s],session of from [%s:%d] to [%s:%s] has stopped.\n", rule->name,
                s->client_address, s->client_port, rule->dest_host, rule->dest_port);
    loop.index.remove(s);
    free_session(s);  // joins the reply thread, which is past its last touch of the record
  }
  sessions.resize(kept);
}

// Releases the port at once. A reply thread may still hold the socket's number; the number
// is turned into a dead socket rather than closed, so it cannot be handed to a new socket
// before those threads are joined.
void release_listen_socket(ForwardRule* rule) {
  zantra_socket_t fd = rule->listen_socket.load(std::memory_order_acquire);
  if (fd == kNoSocket) return;
  // If even the dead socket cannot be made, the socket stays open until the teardown: the
  // port is held a little longer, but no thread can ever send on a reused number.
  zantra_socket_retire(fd);
  rule->retired_socket = fd;
  rule->listen_socket.store(kNoSocket, std::memory_order_release);
}

}  // namespace

void udp_rule_loop(ForwardRule* rule) {
  const int port = decimal_value(rule->listen_port);
  Loop loop{rule, rule->listen_socket.load(std::memory_order_acquire), {}};
  std::unique_ptr<char[]> buffer(new char[kReceiveCapacity + 1]);
  zantra_socket_set_receive_buffer(loop.socket, kListenReceiveBuffer);
  Clock::time_point next_check = Clock::now();

  for (;;) {
    const Durations d = durations();
    char sender[16] = {};
    int sender_port = 0;
    int n = kReceiveCapacity;
    int r = zantra_socket_udp_recv(loop.socket, buffer.get(), &n, d.udp_recv_timeout_us, sender, &sender_port);
    // A zero-length datagram also comes back as a failure: it is never forwarded.
    const bool idle = r != kSocketOk && zantra_socket_error_would_block(zantra_socket_last_error());
    if (r == kSocketOk) {
      buffer[n] = '\0';  // the trace reads the datagram as text
      relay_from_client(loop, buffer.get(), n, sender, sender_port);
    }

    Clock::time_point now = Clock::now();
    if (idle || now >= next_check) {
      if (take_stop_request(port)) {
        release_listen_socket(rule);
        return;
      }
    }
    if (now >= next_check) {
      sweep(loop);
      next_check = now + std::chrono::milliseconds(d.idle_turn_ms);
    }
    if (idle) {
      // Nothing waiting: wait for the next datagram, but no longer than the next check.
      Clock::time_point t = Clock::now();
      int wait_us = next_check > t
                        ? static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(next_check - t).count())
                        : 0;
      zantra_socket_wait(loop.socket, 1, wait_us);
    }
  }
}

}  // namespace quorv
