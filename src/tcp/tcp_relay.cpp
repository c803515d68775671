// The two relay threads of a TCP session, one per direction.
//
// Each thread copies one direction until its source ends. An end of stream is passed on as
// a half-close (shutdown for writing on the other socket), so a client that half-closes
// after its request still gets the whole reply. A reset, a failed send or a stop request
// ends both directions at once with shutdown(), which also wakes the other thread; neither
// thread closes a socket while the other may use it: the last one out closes both.
//
// The sockets stay blocking, with time limits on their calls, so each block of a busy
// direction costs one call to read it and one to send it, with no separate wait; a send may
// take at most send_timeout. Small blocks (requests and answers of a few hundred bytes) are
// copied through a buffer of 10240 bytes: for them a copy costs less than moving pages through
// a pipe. A direction whose read fills that buffer is moving bulk data; with the dump off its
// bytes then move socket -> pipe -> socket with splice() and never enter user space, until
// its blocks are small again. A direction holds a buffer or a pipe only while data flows; an
// idle one gives them back and waits with poll, so thousands of idle sessions hold neither.
// With the dump on (or no pipe to be had) every block goes through the buffer, which is also
// the largest block the dump lists.
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "dump/dump.h"
#include "net/pipe.h"
#include "tcp/tcp.h"
#include "util/durations.h"
#include "util/text.h"

namespace quorv {
namespace {

constexpr int kBlockSize = 10240;         // largest block read at once through a buffer
constexpr int kSpliceChunk = 256 * 1024;  // largest block moved at once through a pipe
// How long a read may wait while its direction holds a pipe (or a buffer). Requests that
// follow each other closely keep the one-call path; a direction that goes quiet gives the
// pipe back soon, so a burst of new sessions finds pipes enough, and waits on with poll.
constexpr int kHoldWaitUs = 50000;
// How long a connect waits between two looks at the stop flag.
constexpr int kConnectTurnUs = 100000;

enum class Outcome { kEndOfStream, kCut };

struct Direction {
  ForwardSession* session;
  std::atomic<zantra_socket_t>* from;
  std::atomic<zantra_socket_t>* to;
  const char* from_name;  // sides as the dump names them
  const char* to_name;
};

bool stopping(const ForwardSession* s) { return s->stop_requested.load(std::memory_order_acquire); }

std::atomic<void (*)(ForwardSession*)> g_before_connect_hook{nullptr};

// kMoved: a block went through; kNothing: the read's time limit passed without data.
enum class Step { kMoved, kNothing, kEnd, kCut };

// One block through the pipe; *moved tells its size. A send whose time limit runs out ends
// the session: dropping the rest of a block would corrupt the stream.
Step relay_spliced(zantra_socket_t from, zantra_socket_t to, ZantraPipe* pipe, int* moved) {
  int r = zantra_pipe_fill(pipe, from, kSpliceChunk, moved);
  if (r == kSocketTimeout) return Step::kNothing;
  if (r != kSocketOk) return Step::kCut;
  if (*moved == 0) return Step::kEnd;
  return zantra_pipe_drain(pipe, to) == kSocketOk ? Step::kMoved : Step::kCut;
}

// One block through a buffer: small blocks, the dump, and the fallback without a pipe.
Step relay_buffered(const Direction& d, zantra_socket_t from, zantra_socket_t to, char* block,
                    std::vector<char>& dump_scratch, int* moved) {
  int n = kBlockSize;
  int r = zantra_socket_read(from, block, &n);
  if (r == kSocketTimeout) return Step::kNothing;
  if (r != kSocketOk) return Step::kCut;
  if (n == 0) return Step::kEnd;
  *moved = n;
  if (zantra_socket_send_all(to, block, n, nullptr, 0) != kSocketOk) return Step::kCut;
  if (!dump_block(d.session->rule, block, n, d.from_name, d.to_name, dump_scratch)) return Step::kCut;
  return Step::kMoved;
}

// Relays one direction until its source ends or the session is cut.
Outcome relay(const Direction& d) {
  ForwardSession* s = d.session;
  ForwardRule* rule = s->rule;
  const zantra_socket_t from = d.from->load(std::memory_order_acquire);
  const zantra_socket_t to = d.to->load(std::memory_order_acquire);
  const Durations dur = durations();  // both sockets carry the time limits already
  const bool dumping = dump_enabled(rule);
  std::unique_ptr<char[]> block;  // made on first use: most sessions never need it
  std::vector<char> dump_scratch;
  ZantraPipe pipe;
  Outcome outcome = Outcome::kCut;
  bool idle = false;  // the last read found nothing within its time limit
  bool bulk = false;  // the last block filled the buffer: the next ones go through the pipe

  while (!stopping(s)) {
    if (idle) {
      // Wait for data without holding a pipe; a shutdown ends the wait early.
      int w = zantra_socket_wait(from, 1, dur.tcp_recv_timeout_us);
      if (w == kSocketError) break;
      if (w == kSocketTimeout) continue;
      idle = false;
    }
    Step step;
    int moved = 0;
    if (bulk && !dumping && (pipe.read_end >= 0 || rule->pipes.acquire(&pipe))) {
      step = relay_spliced(from, to, &pipe, &moved);
      if (step == Step::kMoved && moved < kBlockSize) {
        // Small blocks again: back to the buffer, and the pipe to other sessions.
        bulk = false;
        rule->pipes.release(&pipe);
      }
    } else {
      // Out of memory ends the session, never the host.
      if (!block) block.reset(new (std::nothrow) char[kBlockSize]);
      if (!block) break;
      step = relay_buffered(d, from, to, block.get(), dump_scratch, &moved);
      bulk = step == Step::kMoved && moved == kBlockSize;
    }
    if (step == Step::kMoved) continue;
    if (step == Step::kNothing) {
      // A quiet direction holds neither a pipe nor a buffer while it waits.
      rule->pipes.release(&pipe);
      if (!dumping) block.reset();
      idle = true;
      bulk = false;
      continue;
    }
    if (step == Step::kEnd) outcome = Outcome::kEndOfStream;
    break;
  }
  rule->pipes.release(&pipe);
  return outcome;
}

void finish_direction(const Direction& d, Outcome outcome) {
  ForwardSession* s = d.session;
  std::lock_guard<std::mutex> guard(s->socket_lock);
  zantra_socket_t to = d.to->load(std::memory_order_relaxed);
  zantra_socket_t from = d.from->load(std::memory_order_relaxed);
  if (outcome == Outcome::kEndOfStream) {
    if (to != kNoSocket) zantra_socket_shutdown(to, kShutdownSend);  // pass the end on, keep the other way open
  } else {
    if (to != kNoSocket) zantra_socket_shutdown(to, kShutdownBoth);
    if (from != kNoSocket) zantra_socket_shutdown(from, kShutdownBoth);
  }
}

// Connects the destination socket, which stays blocking afterwards. The attempt lasts as long
// as the system's own time limit, but a stop ends it within a turn: the connect is made
// without blocking and its outcome waited for in short turns, each of which looks at the stop
// flag. A shutdown() alone cannot do that: it misses a connect that starts after it, and it
// does not end a blocking connect everywhere (not under Wine).
bool connect_destination(ForwardSession* s, zantra_socket_t fd, const char* host, int port) {
  if (stopping(s)) return false;
  if (zantra_socket_set_blocking(fd, 0) != kSocketOk) return false;
  if (zantra_socket_connect(fd, host, port) != kSocketOk) {
    if (!zantra_socket_error_in_progress(zantra_socket_last_error())) return false;
    for (;;) {
      if (stopping(s)) return false;
      int w = zantra_socket_wait(fd, 0, kConnectTurnUs);
      if (w == kSocketTimeout) continue;
      if (w != kSocketOk || zantra_socket_connect_result(fd) != kSocketOk) return false;
      break;
    }
  }
  return zantra_socket_set_blocking(fd, 1) == kSocketOk && !stopping(s);
}

}  // namespace

void tcp_prepare_session_socket(zantra_socket_t fd) {
  const Durations d = durations();
  // Every relayed block is sent at once: the endpoints decide when to send, and a small block
  // held back by Nagle's algorithm would wait for the peer's delayed ACK.
  zantra_socket_set_nodelay(fd, 1);
  // Keep-alive probes: a peer that vanished without a word (powered off, lost its network, a
  // NAT that forgot the flow) fails its socket and ends the session, while a peer that is
  // merely quiet answers the probes and keeps it.
  zantra_socket_set_keepalive(fd, d.keepalive_idle_s, d.keepalive_interval_s, d.keepalive_count);
  zantra_socket_set_recv_timeout(fd, std::min(kHoldWaitUs, d.tcp_recv_timeout_us));
  zantra_socket_set_send_timeout(fd, d.send_timeout_us);
}

void* tcp_session_thread(void* arg) {
  auto* s = static_cast<ForwardSession*>(arg);
  ForwardRule* rule = s->rule;
  char host[255] = {};
  char port_text[20] = {};
  copy_text(host, rule->dest_host);
  copy_text(port_text, rule->dest_port);

  zantra_socket_t dest = kNoSocket;
  if (zantra_socket_tcp_create(&dest) != kSocketOk) {
    session_thread_leave(s);
    return nullptr;
  }
  // The client's socket has its options from the listener where the system passes them on.
  if (!zantra_socket_accept_keeps_options()) {
    tcp_prepare_session_socket(s->client_socket.load(std::memory_order_relaxed));
  }
  tcp_prepare_session_socket(dest);
  // Stored before connecting: the teardown shuts it down with the session's other socket.
  s->dest_socket.store(dest, std::memory_order_release);
  if (auto hook = g_before_connect_hook.load(std::memory_order_acquire)) hook(s);
  if (!connect_destination(s, dest, host, decimal_value(port_text))) {
    session_thread_leave(s);  // the last one out closes the client: it sees its connection end
    return nullptr;
  }

  session_thread_enter(s);
  if (!rule->workers.start(&s->reverse_thread, tcp_reverse_thread, s)) {
    session_thread_leave(s);
    session_thread_leave(s);
    return nullptr;
  }

  Direction d{s, &s->client_socket, &s->dest_socket, s->client_address, host};
  finish_direction(d, relay(d));
  session_thread_leave(s);
  return nullptr;
}

void set_before_connect_hook_for_testing(void (*hook)(ForwardSession*)) {
  g_before_connect_hook.store(hook, std::memory_order_release);
}

void* tcp_reverse_thread(void* arg) {
  auto* s = static_cast<ForwardSession*>(arg);
  char host[255] = {};
  copy_text(host, s->rule->dest_host);
  Direction d{s, &s->dest_socket, &s->client_socket, host, s->client_address};
  finish_direction(d, relay(d));
  session_thread_leave(s);
  return nullptr;
}

}  // namespace quorv
