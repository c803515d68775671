// The client side of a UDP rule: client -> destination, one session per client address and
// port, and the making of the rule's sessions.
//
// The rule's socket is watched by its home loop. When the poller reports it, the loop takes
// the datagrams that are waiting in batches, and passes a run of datagrams from one client on
// with one call: a call costs more than the copy it makes. The order of a client's datagrams
// and which session each goes through are the same as if they were taken one at a time. Every
// session of the rule lives on this same loop too, answers and expiry: a datagram's way out
// and its answer's way back then wake no other thread, which shortens the round trip and above
// all a new client's first one (no hand-over to a loop that sleeps). Rules spread over the
// loops, not one rule's clients. Nothing here waits: a datagram that finds a socket full is
// dropped and counted.
#include <cstring>
#include <memory>
#include <new>

#include "engine/access.h"
#include "engine/rule_home.h"
#include "udp/session_index.h"
#include "udp/udp.h"
#include "util/text.h"
#include "util/trace.h"

namespace quorv {
namespace {

constexpr int kReceiveCapacity = 65535;  // more than the largest IPv4 datagram (65507)
constexpr int kSlotSize = kReceiveCapacity + 1;  // room for a zero after the datagram
constexpr int kBatch = 16;                       // datagrams taken from the socket at once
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

enum class Through { kSent, kFailed };

// Sends run[0..count) in order on a session socket, which is connected to the destination (no
// address, so no route lookup per datagram), without waiting. Returns how many went; *full is
// set when the rest found the socket full.
int send_run(zantra_socket_t fd, const ZantraDatagram* run, int count, bool* full) {
  int sent = 0;
  *full = false;
  while (sent < count) {
    int m = zantra_socket_udp_send_many(fd, run + sent, count - sent, nullptr, 0);
    if (m > 0) {
      sent += m;
      continue;
    }
    *full = zantra_socket_error_would_block(zantra_socket_last_error());
    break;
  }
  return sent;
}

uint64_t bytes_of(const ZantraDatagram* run, int count) {
  uint64_t bytes = 0;
  for (int i = 0; i < count; ++i) bytes += static_cast<uint64_t>(run[i].length);
  return bytes;
}

// Sends a client's datagrams run[0..count) in order through its session. Datagrams that find
// the destination socket full are dropped and counted: the session goes on (kSent). kFailed:
// run[*sent] could not be sent for another reason (those before it were). Any datagram from
// the client counts as traffic, whatever the send's outcome.
Through send_through(ForwardSession* s, const ZantraDatagram* run, int count, int* sent) {
  udp_session_used(s);
  bool full = false;
  *sent = send_run(s->dest_socket.load(std::memory_order_relaxed), run, count, &full);
  count_to_dest(s, bytes_of(run, *sent), static_cast<uint64_t>(*sent));
  if (*sent == count) return Through::kSent;
  if (!full) return Through::kFailed;
  s->rule->options.counters->dropped.fetch_add(static_cast<uint64_t>(count - *sent), std::memory_order_relaxed);
  *sent = count;
  return Through::kSent;
}

// Past udp_max_sessions the session used least recently (either way) makes room: it ends at
// once (logged as limit) and counts as limited. The rule's sessions are all on this loop, in
// the order of their use, so that session is the first of the loop's share: the cost is the
// same for a hundred sessions as for a hundred thousand.
void make_room(Loop& loop) {
  ForwardRule* rule = loop.rule;
  const int cap = rule->options.udp_max_sessions;
  if (cap <= 0 || rule->live_sessions.load(std::memory_order_relaxed) < cap) return;
  ForwardSession* oldest = rule->shares[loop.loop->index()].first;
  if (oldest == nullptr) return;
  rule->options.counters->limited.fetch_add(1, std::memory_order_relaxed);
  udp_end_session(oldest, SessionEnd::kLimit);
}

// Whether the rule's limits let a new client have a session: past the rule's sessions or a
// limit of its address the datagram is dropped (logged and counted) and the sessions it has
// go on; past udp_max_sessions one of them makes room.
bool admit(Loop& loop, const ZantraDatagram& first) {
  ForwardRule* rule = loop.rule;
  if (rule->max_sessions > 0 && rule->live_sessions.load(std::memory_order_relaxed) >= rule->max_sessions) {
    rule->options.counters->limited.fetch_add(1, std::memory_order_relaxed);
    log_refused(*rule, first.address, first.port, SessionEnd::kLimit);
    return false;
  }
  if (!admit_client(rule, first.address, first.port)) return false;
  make_room(loop);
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

// A datagram socket connected to the first of the destination's addresses that takes the
// client's first datagram; kNoSocket when none does. The socket stays blocking; every send
// and receive on it is asked not to wait.
zantra_socket_t open_to_destination(const ForwardRule& rule, const ZantraDatagram& first) {
  const int port = decimal_value(rule.dest_port);
  for (size_t i = 0; const char* address = dest_address(rule, i); ++i) {
    zantra_socket_t fd = kNoSocket;
    if (zantra_socket_udp_create_for(&fd, address) != kSocketOk) continue;
    if (zantra_socket_connect(fd, address, port) == kSocketOk) {
      zantra_socket_set_broadcast(fd, 1);
      bool full = false;
      if (send_run(fd, &first, 1, &full) == 1) return fd;
    }
    zantra_socket_close(fd);
  }
  return kNoSocket;
}

// Makes a session for a client whose datagram no session could take, and sends the datagram
// through it. On any failure before the session exists the datagram is dropped and nothing
// changes.
void start_session(Loop& loop, const ZantraDatagram& first) {
  ForwardRule* rule = loop.rule;
  // A client the rule's allow/deny list turns away: its datagram is dropped, no session made.
  if (!admitted(*rule, first.address, first.port)) return;
  if (!admit(loop, first)) return;
  Admitted place{rule, first.address};
  const zantra_socket_t fd = open_to_destination(*rule, first);
  if (fd == kNoSocket) return;
  trace_debug("send data to server ok\n");

  ForwardSession* s = new_session(rule);
  if (s == nullptr) {
    zantra_socket_close(fd);
    return;
  }
  copy_text(s->client_address, first.address);
  s->client_port = first.port;
  s->dest_socket.store(fd, std::memory_order_relaxed);
  s->admitted = rule->client_limits != nullptr;
  s->loop_index = loop.loop->index();
  place.kept = true;  // from here on the session gives the place back when it ends
  count_to_dest(s, static_cast<uint64_t>(first.length), 1);
  try {
    loop.index.add(s);
  } catch (...) {
    free_session(s);
    return;
  }
  trace_debug("create udp thread\n");
  trace_session(s, "started");
  // On this loop's own thread the session starts at once (and may end at once).
  if (!udp_start_session(s, *loop.loop, &loop.index)) {
    loop.index.remove(s);
    trace_session(s, "stopped");
    free_session(s);
  }
}

// A run of datagrams from one client, in order. Each goes through the client's first open
// session; one that no open session takes, or whose send fails, makes a new session (the
// old one stays until its loop ends it), and the rest look for their session again.
void relay_run(Loop& loop, const ZantraDatagram* run, int count) {
  while (count > 0) {
    int sent = 0;
    if (const std::vector<ForwardSession*>* mine = loop.index.find(run->address, run->port)) {
      send_through(mine->front(), run, count, &sent);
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

// The rule's socket on its home loop: takes the waiting datagrams in batches whenever the
// poller reports it. The index of sessions by client is touched only here, on this loop's
// thread. Stops and frees the rule too (RuleHome).
class UdpReceiver final : public RuleHome {
 public:
  UdpReceiver(ForwardRule* rule, EventLoop& loop)
      : RuleHome(rule, loop), state_{rule, rule->listen_socket.load(std::memory_order_relaxed), {}, nullptr, {}, &loop} {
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
      if (n < kBatch) return;  // the socket has run dry
    }
  }

 protected:
  // Releases the port. The rule's sessions are on this loop and send answers on the socket
  // only here: once listen_socket is kNoSocket, none uses the number again.
  void close_socket() override {
    if (watch_.fd == kNoSocket) return;
    loop_.unwatch(watch_);
    rule_->listen_socket.store(kNoSocket, std::memory_order_relaxed);
    zantra_socket_close(watch_.fd);
    watch_.fd = kNoSocket;
  }

 private:
  static constexpr int kTurnsPerWake = 8;  // batches taken on one wake before other sessions are served

  LoopWatch watch_;
  Loop state_;
};

}  // namespace

bool udp_start_rule(ForwardRule* rule) {
  const zantra_socket_t socket = rule->listen_socket.load(std::memory_order_relaxed);
  zantra_socket_set_receive_buffer(socket, kListenReceiveBuffer);
  // Neither the receive nor the sends of answers on this socket ever wait.
  zantra_socket_set_blocking(socket, 0);
  std::unique_ptr<UdpReceiver> receiver(new (std::nothrow) UdpReceiver(rule, *rule->home_loop));
  return receiver && adopt_rule_home(rule, std::move(receiver));
}

}  // namespace quorv
