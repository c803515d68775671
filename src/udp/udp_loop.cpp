// The client side of a UDP rule: client -> destination, one session per client address and
// port, and the life of the rule's sessions (made here, swept here).
//
// The rule's socket is watched by one of the event loops. When the poller reports it, the loop
// takes the datagrams that are waiting in batches, and passes a run of datagrams from one
// client on with one call: a call costs more than the copy it makes. The order of a client's
// datagrams and which session each goes through are the same as if they were taken one at a
// time. Every session of the rule lives on this same loop too, answers and expiry: a
// datagram's way out and its answer's way back then wake no other thread, which shortens the
// round trip and above all a new client's first one (no hand-over to a loop that sleeps).
// Rules spread over the loops, not one rule's clients. The same loop sweeps finished sessions
// on its tick; the rule's thread waits beside it and takes a stop request at least every half
// idle turn, whatever the traffic.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "engine/access.h"
#include "engine/stop.h"
#include "loop/one_shot.h"
#include "udp/session_index.h"
#include "udp/udp.h"
#include "util/durations.h"
#include "util/text.h"
#include "util/trace.h"

namespace quorv {
namespace {

constexpr int kReceiveCapacity = 65535;  // more than the largest IPv4 datagram (65507)
constexpr int kSlotSize = kReceiveCapacity + 1;  // room for a zero after the datagram
constexpr int kBatch = 16;                       // datagrams taken from the socket at once
// How long the loop waits for room in a session's socket before a datagram is given up: the
// loop serves many sessions, so it never waits long (a datagram may be lost, a loop must not
// stall).
constexpr int kRoomWaitUs = 10000;
// Every client of the rule shares the one receive queue of its socket; the default queue
// (about 200 KiB) overflows when a few hundred datagrams arrive while the loop is busy
// relaying. The system caps the request at its own limit (net.core.rmem_max).
constexpr int kListenReceiveBuffer = 4 * 1024 * 1024;

// What the receiving loop keeps for a rule.
struct Loop {
  ForwardRule* rule;
  zantra_socket_t socket;  // rule->listen_socket, fixed while the receiver has it
  UdpSessionIndex index;
  std::unique_ptr<char[]> buffers;  // kBatch slots of kSlotSize; only the pages used are touched
  ZantraDatagram slots[kBatch];
  EventLoop* loop;  // the loop that receives for the rule, and relays its sessions' answers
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
// session's lock so that the session's end cannot close the socket in between. kClosed: the
// session had ended, nothing was sent. kFailed: run[*sent] could not be sent (those before it
// were). Any datagram from the client counts as traffic, whatever the send's outcome.
Through send_through(ForwardSession* s, const ZantraDatagram* run, int count, int timeout_us, int* sent) {
  *sent = 0;
  std::lock_guard<std::mutex> guard(*s->session_lock);
  // A session that made room for another client takes no more: the client's next datagram
  // starts a new session.
  if (s->closed != 0 || s->evicted.load(std::memory_order_relaxed)) return Through::kClosed;
  s->idle_ms = 0;
  s->last_used_ms.store(steady_ms(), std::memory_order_relaxed);
  *sent = send_run(s->dest_socket.load(std::memory_order_relaxed), run, count, timeout_us);
  count_to_dest(s, run, *sent);
  return *sent == count ? Through::kSent : Through::kFailed;
}

// Past udp_max_sessions the session used least recently (either way) makes room: it takes no
// more datagrams, its loop ends it at its next tick (logged as limit), and it counts as
// limited. Sessions already closed or making room do not count.
void make_room(ForwardRule* rule) {
  const int cap = rule->options.udp_max_sessions;
  // Every session that holds a place is live, so below the cap no scan is needed.
  if (cap <= 0 || rule->live_sessions.load(std::memory_order_relaxed) < cap) return;
  int held = 0;
  ForwardSession* oldest = nullptr;
  int64_t oldest_ms = 0;
  for (ForwardSession* s : rule->sessions) {
    if (s->evicted.load(std::memory_order_relaxed)) continue;
    {
      std::lock_guard<std::mutex> guard(*s->session_lock);
      if (s->closed != 0) continue;
    }
    ++held;
    const int64_t used = s->last_used_ms.load(std::memory_order_relaxed);
    if (oldest == nullptr || used < oldest_ms) {
      oldest = s;
      oldest_ms = used;
    }
  }
  if (held < cap || oldest == nullptr) return;
  oldest->evicted.store(true, std::memory_order_release);
  rule->options.counters->limited.fetch_add(1, std::memory_order_relaxed);
}

// Whether the rule's limits let a new client have a session: past the rule's sessions or a
// limit of its address the datagram is dropped (logged and counted) and the sessions it has
// go on; past udp_max_sessions one of them makes room.
bool admit(ForwardRule* rule, const ZantraDatagram& first) {
  if (rule->max_sessions > 0 && rule->live_sessions.load(std::memory_order_relaxed) >= rule->max_sessions) {
    rule->options.counters->limited.fetch_add(1, std::memory_order_relaxed);
    log_refused(*rule, first.address, first.port, SessionEnd::kLimit);
    return false;
  }
  if (!admit_client(rule, first.address, first.port)) return false;
  make_room(rule);
  return true;
}

// A client's place under the limits per address, given back unless its session was made.
struct Admitted {
  ForwardRule* rule;
  const char* address;
  bool kept = false;
  ~Admitted() {
    if (!kept) release_client(rule, address);
  }
};

// Appends s to the rule's sessions; false without memory. The list is changed under
// sessions_lock, since a host may read it (engine/rule_view.h).
bool add_session(ForwardRule* rule, ForwardSession* s) {
  std::lock_guard<std::mutex> guard(rule->sessions_lock);
  try {
    rule->sessions.push_back(s);
  } catch (...) {
    return false;
  }
  return true;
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
void start_session(Loop& loop, const ZantraDatagram& first) {
  ForwardRule* rule = loop.rule;
  // A client the rule's allow/deny list turns away: its datagram is dropped, no session made.
  if (!admitted(*rule, first.address, first.port)) return;
  if (!admit(rule, first)) return;
  Admitted place{rule, first.address};
  const zantra_socket_t fd = open_to_destination(*rule, first, kRoomWaitUs);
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
  s->last_used_ms.store(steady_ms(), std::memory_order_relaxed);
  s->admitted = rule->client_limits != nullptr;
  place.kept = true;  // from here on the session gives the place back when it ends
  count_to_dest(s, &first, 1);
  if (!add_session(rule, s)) {
    free_session(s);
    return;
  }
  try {
    loop.index.add(s);
  } catch (...) {
    {
      std::lock_guard<std::mutex> guard(rule->sessions_lock);
      rule->sessions.pop_back();
    }
    free_session(s);
    return;
  }

  trace_debug("create udp thread\n");
  if (!udp_start_session(s, *loop.loop)) {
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
// old one stays until its loop ends it), and the rest look for their session again.
void relay_run(Loop& loop, const ZantraDatagram* run, int count) {
  while (count > 0) {
    int sent = 0;
    if (const std::vector<ForwardSession*>* mine = loop.index.find(run->address, run->port)) {
      for (ForwardSession* s : *mine) {
        if (send_through(s, run, count, kRoomWaitUs, &sent) != Through::kClosed) break;
      }
    }
    if (sent == count) return;
    run += sent;
    count -= sent;
    start_session(loop, *run);
    ++run;
    --count;
  }
}

// The datagrams of one batch, as runs of consecutive datagrams from the same client.
void relay_batch(Loop& loop, int n) {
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
    relay_run(loop, slots + i, end - i);
    i = end;
  }
}

// Frees the sessions that have ended, keeping the others in their order.
void sweep(Loop& loop) {
  ForwardRule* rule = loop.rule;
  std::lock_guard<std::mutex> hold(rule->sessions_lock);  // a host may be reading the list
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

// Releases the port at once. A session may still hold the socket's number; the number is
// turned into a dead socket rather than closed, so it cannot be handed to a new socket before
// the teardown has ended every session.
void release_listen_socket(ForwardRule* rule) {
  zantra_socket_t fd = rule->listen_socket.load(std::memory_order_acquire);
  if (fd == kNoSocket) return;
  // If even the dead socket cannot be made, the socket stays open until the teardown: the
  // port is held a little longer, but no thread can ever send on a reused number.
  zantra_socket_retire(fd);
  rule->retired_socket = fd;
  rule->listen_socket.store(kNoSocket, std::memory_order_release);
}

// The rule's socket on an event loop: takes the waiting datagrams in batches whenever the
// poller reports it, and sweeps finished sessions on the loop's tick. The index of sessions
// by client is touched only here, on this loop's thread. The teardown waits for it like for
// the sessions (listener_on_loop), and only the teardown ends it.
class UdpReceiver final : public LoopClient {
 public:
  UdpReceiver(ForwardRule* rule, EventLoop& loop)
      : LoopClient(rule), loop_(loop), state_{rule, rule->listen_socket.load(std::memory_order_acquire), {}, nullptr, {}, &loop} {
    watch_.client = this;
    watch_.fd = state_.socket;
  }

  void on_adopted() override {
    state_.buffers.reset(new (std::nothrow) char[static_cast<size_t>(kBatch) * kSlotSize]);
    if (!state_.buffers || !loop_.watch(watch_, true, false)) close_socket();
  }

  void on_ready(LoopWatch& /*w*/, const ZantraPollEvent& /*e*/) override {
    for (int turn = 0; turn < kTurnsPerWake && watch_.fd != kNoSocket; ++turn) {
      for (int i = 0; i < kBatch; ++i) {
        state_.slots[i] = ZantraDatagram{state_.buffers.get() + i * kSlotSize, kReceiveCapacity, {}, 0};
      }
      int n = zantra_socket_udp_recv_many(watch_.fd, state_.slots, kBatch, 0);
      // Any failure other than a dry socket is passed over: the next wake tries again.
      if (n > 0) relay_batch(state_, n);
      if (n < kBatch) {
        // The socket has run dry: the moment to look for a stop, as the rule's thread does
        // between its waits.
        if (take_stop_request(state_.rule)) close_socket();
        return;
      }
    }
  }

  void on_tick(LoopClock::time_point /*now*/) override {
    if (watch_.fd != kNoSocket) sweep(state_);
  }

  void on_stop() override {
    close_socket();
    ForwardRule* rule = state_.rule;
    loop_.retire(this);
    rule->listener_on_loop.store(false, std::memory_order_release);  // the last touch of the rule
  }

  // Releases the port and tells the rule's thread.
  void close_socket() {
    if (watch_.fd == kNoSocket) return;
    loop_.unwatch(watch_);
    release_listen_socket(state_.rule);
    watch_.fd = kNoSocket;
    closed_.raise();
  }

  // The rule's thread: waits up to ms for the socket to be released; true once it is.
  bool wait_closed(int ms) { return closed_.wait_for(ms); }

 private:
  static constexpr int kTurnsPerWake = 8;  // batches taken on one wake before other sessions are served

  EventLoop& loop_;
  LoopWatch watch_;
  Loop state_;
  // Between this loop and the rule's thread, which waits here until the socket is released.
  // The receiver outlives that wait: only the teardown, which follows it, ends it.
  OneShot closed_;
};

}  // namespace

void udp_rule_loop(ForwardRule* rule) {
  rule_listening(rule);
  const zantra_socket_t socket = rule->listen_socket.load(std::memory_order_acquire);
  zantra_socket_set_receive_buffer(socket, kListenReceiveBuffer);
  // Neither the receive nor the loops' sends of answers on this socket ever wait by themselves.
  zantra_socket_set_blocking(socket, 0);
  EventLoop& loop = rule->loops.next_loop();
  std::unique_ptr<UdpReceiver> receiver(new (std::nothrow) UdpReceiver(rule, loop));
  if (!receiver) {
    release_listen_socket(rule);
    return;
  }
  // From the adoption on, the loop owns the receiver; the receiver stays until the teardown
  // ends it, so this thread may keep using it until it returns.
  UdpReceiver* raw = receiver.get();
  rule->listener_on_loop.store(true, std::memory_order_release);
  if (!loop.adopt(std::move(receiver))) {
    rule->listener_on_loop.store(false, std::memory_order_release);
    release_listen_socket(rule);
    return;
  }
  for (;;) {
    // A stop is taken at least every half idle turn, whatever the traffic.
    if (raw->wait_closed(std::max(1, durations().idle_turn_ms / 2))) return;  // the socket failed
    if (take_stop_request(rule)) {
      // The port is released by the loop as soon as it gets to the request (or, without memory
      // to ask, with the teardown's end of the receiver).
      loop.post([raw](EventLoop&) { raw->close_socket(); });
      return;
    }
  }
}

}  // namespace quorv
