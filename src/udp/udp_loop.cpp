// The datagram loop of a UDP rule: client -> destination, one session per client address and
// port, and the life of the rule's sessions (made here, swept here).
//
// The loop never sleeps in front of a datagram: when nothing is waiting its receive waits for
// the next one, for at most half an idle turn. The stop check runs whenever the socket has
// run dry, and with the sweep of finished sessions at least every half turn whatever the
// traffic, so no two sweeps are more than an idle turn apart.
//
// Under load the loop takes the datagrams that are waiting in batches, and passes a run of
// datagrams from one client on with one call: a call costs more than the copy it makes. The
// order of a client's datagrams and which session each goes through are the same as if they
// were taken one at a time.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "engine/access.h"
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
constexpr int kSlotSize = kReceiveCapacity + 1;  // room for a zero after the datagram
constexpr int kBatch = 16;                       // datagrams taken from the socket at once
// Every client of the rule shares the one receive queue of its socket; the default queue
// (about 200 KiB) overflows when a few hundred datagrams arrive while the loop is busy
// relaying. The system caps the request at its own limit (net.core.rmem_max).
constexpr int kListenReceiveBuffer = 4 * 1024 * 1024;

struct Loop {
  ForwardRule* rule;
  zantra_socket_t socket;  // rule->listen_socket, fixed while the loop runs
  UdpSessionIndex index;
  std::unique_ptr<char[]> buffers;  // kBatch slots of kSlotSize; only the pages used are touched
  ZantraDatagram slots[kBatch];
};

enum class Through { kSent, kClosed, kFailed };

// Sends run[0..count) in order on a session socket, which is connected to the destination (no
// address, so no route lookup per datagram). A datagram that finds the socket full waits for
// room once, as long as any send may. Returns how many went before the first that failed.
int send_run(zantra_socket_t fd, const ZantraDatagram* run, int count, int timeout_us) {
  int sent = 0;
  bool waited = false;
  while (sent < count) {
    int m = zantra_socket_udp_send_many(fd, run + sent, count - sent, nullptr, 0);
    if (m > 0) {
      sent += m;
      waited = false;
      continue;
    }
    if (waited || !zantra_socket_error_would_block(zantra_socket_last_error())) break;
    if (zantra_socket_wait(fd, 0, timeout_us) != kSocketOk) break;
    waited = true;
  }
  return sent;
}

// Counts datagrams run[0..count) as delivered to the destination (only this thread writes
// these counters).
void count_to_dest(ForwardSession* s, const ZantraDatagram* run, int count) {
  uint64_t bytes = 0;
  for (int i = 0; i < count; ++i) bytes += static_cast<uint64_t>(run[i].length);
  bump(s->counters.datagrams_to_dest, static_cast<uint64_t>(count));
  bump(s->counters.bytes_to_dest, bytes);
}

// Sends a client's datagrams run[0..count) in order through one of its sessions, holding the
// session's lock so that its reply thread cannot close the socket in between. kClosed: the
// session had ended, nothing was sent. kFailed: run[*sent] could not be sent (those before it
// were). Any datagram from the client counts as traffic, whatever the send's outcome.
Through send_through(ForwardSession* s, const ZantraDatagram* run, int count, int timeout_us, int* sent) {
  *sent = 0;
  std::lock_guard<std::mutex> guard(*s->session_lock);
  if (s->closed != 0) return Through::kClosed;
  s->idle_ms = 0;
  *sent = send_run(s->dest_socket.load(std::memory_order_relaxed), run, count, timeout_us);
  count_to_dest(s, run, *sent);
  return *sent == count ? Through::kSent : Through::kFailed;
}

// A datagram socket connected to the first of the destination's addresses that takes the
// client's first datagram; kNoSocket when none does. The socket stays blocking; every send
// and receive on it never waits by itself.
zantra_socket_t open_to_destination(const ForwardRule& rule, const ZantraDatagram& first, int timeout_us) {
  const int port = decimal_value(rule.dest_port);
  for (size_t i = 0; const char* address = dest_address(rule, i); ++i) {
    zantra_socket_t fd = kNoSocket;
    if (zantra_socket_udp_create_for(&fd, address) != kSocketOk) continue;
    if (zantra_socket_connect(fd, address, port) == kSocketOk) {
      zantra_socket_set_broadcast(fd, 1);
      if (send_run(fd, &first, 1, timeout_us) == 1) return fd;
    }
    zantra_socket_close(fd);
  }
  return kNoSocket;
}

// Makes a session for a client whose datagram no open session could take, and sends the
// datagram through it. On any failure before the session exists the datagram is dropped and
// nothing changes.
void start_session(Loop& loop, const ZantraDatagram& first, const Durations& d) {
  ForwardRule* rule = loop.rule;
  // A client the rule's allow/deny list turns away: its datagram is dropped, no session made.
  if (!admitted(*rule, first.address, first.port)) return;
  // Past the rule's limit a new client's datagram is dropped; the sessions it has go on.
  if (rule->max_sessions > 0 && rule->live_sessions.load(std::memory_order_relaxed) >= rule->max_sessions) return;
  const zantra_socket_t fd = open_to_destination(*rule, first, d.send_timeout_us);
  if (fd == kNoSocket) return;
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
  copy_text(s->client_address, first.address);
  s->client_port = first.port;
  s->dest_socket.store(fd, std::memory_order_relaxed);
  s->session_lock = lock;
  count_to_dest(s, &first, 1);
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
  if (!udp_start_session(s)) {
    // Nobody will ever relay for it: closed now, freed by the next sweep.
    std::lock_guard<std::mutex> guard(*s->session_lock);
    zantra_socket_close(fd);
    s->dest_socket.store(kNoSocket, std::memory_order_relaxed);
    s->closed = 1;
    return;
  }
  trace_session(s, "started");
}

// A run of datagrams from one client, in order. Each goes through the client's first open
// session; one that no open session takes, or whose send fails, makes a new session (the
// old one stays until its thread ends it), and the rest look for their session again.
void relay_run(Loop& loop, const ZantraDatagram* run, int count, const Durations& d) {
  while (count > 0) {
    int sent = 0;
    if (const std::vector<ForwardSession*>* mine = loop.index.find(run->address, run->port)) {
      for (ForwardSession* s : *mine) {
        if (send_through(s, run, count, d.send_timeout_us, &sent) != Through::kClosed) break;
      }
    }
    if (sent == count) return;
    run += sent;
    count -= sent;
    start_session(loop, *run, d);
    ++run;
    --count;
  }
}

// The datagrams of one batch, as runs of consecutive datagrams from the same client.
void relay_batch(Loop& loop, int n, const Durations& d) {
  ZantraDatagram* slots = loop.slots;
  int i = 0;
  while (i < n) {
    if (slots[i].length == 0) {  // an empty datagram is never forwarded
      ++i;
      continue;
    }
    int end = i;
    do {
      ZantraDatagram& g = slots[end];
      g.data[g.length] = '\0';  // the trace reads the datagram as text
      trace_debug("recv client data ok====\n");
      trace_debug("recv client ip is %s, port is %d, buff is %s\n", g.address, g.port, g.data);
      ++end;
    } while (end < n && slots[end].length > 0 && slots[end].port == slots[i].port &&
             std::strcmp(slots[end].address, slots[i].address) == 0);
    relay_run(loop, slots + i, end - i, d);
    i = end;
  }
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
    trace_session(s, "stopped");
    loop.index.remove(s);
    free_session(s);  // its loop is past its last touch of the record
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
  rule_listening(rule);
  Loop loop{rule, rule->listen_socket.load(std::memory_order_acquire), {}, nullptr, {}};
  loop.buffers.reset(new char[static_cast<size_t>(kBatch) * kSlotSize]);
  zantra_socket_set_receive_buffer(loop.socket, kListenReceiveBuffer);
  // The receive itself waits for the next datagram, up to its time limit; the loops' sends
  // of answers on this socket never wait by themselves.
  zantra_socket_set_blocking(loop.socket, 1);
  int half_turn_ms = 0;  // the receive's time limit in force
  Clock::time_point next_check = Clock::now();

  for (;;) {
    const Durations d = durations();
    if (half_turn_ms != std::max(1, d.idle_turn_ms / 2)) {
      half_turn_ms = std::max(1, d.idle_turn_ms / 2);
      zantra_socket_set_recv_timeout(loop.socket, half_turn_ms * 1000);
    }
    for (int i = 0; i < kBatch; ++i) {
      loop.slots[i] = ZantraDatagram{loop.buffers.get() + i * kSlotSize, kReceiveCapacity, {}, 0};
    }
    int n = zantra_socket_udp_recv_many(loop.socket, loop.slots, kBatch, 1);
    // Nothing came within the time limit, or a short batch took all there was: an idle turn.
    // Any other failure is passed over.
    const bool idle = n > 0 ? n < kBatch : zantra_socket_error_would_block(zantra_socket_last_error());
    if (n > 0) relay_batch(loop, n, d);

    Clock::time_point now = Clock::now();
    if (idle || now >= next_check) {
      if (take_stop_request(rule)) {
        release_listen_socket(rule);
        return;
      }
    }
    if (now >= next_check) {
      sweep(loop);
      next_check = now + std::chrono::milliseconds(half_turn_ms);
    }
  }
}

}  // namespace quorv
