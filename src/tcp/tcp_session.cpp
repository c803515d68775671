// A TCP session on an event loop: the connect to the destination and both directions of the
// relay, as one state machine driven by the readiness of its two sockets.
//
// Each direction copies what its source has and the other side takes, without waiting.
// Small blocks (requests and answers of a few hundred bytes) go through the loop's shared
// buffer: read, then sent at once, so a session holds no buffer of its own unless the other
// side would not take a whole block; only then are the rest kept, and the source is not read
// again until they are gone. A direction whose read fills the buffer is moving bulk data; with
// the dump off its bytes then move socket -> pipe -> socket with splice() and never enter user
// space, until its blocks are small again. An end of stream is passed on as a half-close, so
// a client that half-closes after its request still gets the whole reply. A reset, a failed
// send, a send that makes no progress for send_timeout, or a stop ends both directions.
#include <cstring>
#include <memory>
#include <new>

#include "dump/dump.h"
#include "net/pipe.h"
#include "tcp/tcp.h"
#include "util/durations.h"

namespace quorv {
namespace {

constexpr int kBlockSize = EventLoop::kBlockSize;  // largest block read at once through a buffer
constexpr int kSpliceChunk = 256 * 1024;           // largest block moved at once through a pipe
// Blocks a direction moves on one wake before the loop serves its other sessions; a busy
// direction is called again on the next wake (its watch is rearmed).
constexpr int kTurnsPerWake = 16;

std::atomic<void (*)(ForwardSession*)> g_before_connect_hook{nullptr};
std::atomic<int> g_turns_for_testing{0};

class TcpSession final : public LoopClient {
 public:
  TcpSession(ForwardSession* s, EventLoop& loop) : LoopClient(s->rule), s_(s), rule_(s->rule), loop_(loop) {
    for (int k = 0; k < 2; ++k) {
      side_[k].client = this;
      side_[k].side = k;
      // Watched for changes: a socket that has given all it had is not looked at again on every
      // wait, and an ended stream needs no change of interest to fall silent.
      side_[k].edge = true;
    }
  }

  void on_adopted() override;
  void on_ready(LoopWatch& w, const ZantraPollEvent& e) override;
  void on_tick(LoopClock::time_point now) override;
  void on_stop() override { end(SessionEnd::kStopped); }

 private:
  // One direction: from side i to the other one.
  struct Direction {
    std::unique_ptr<char[]> held;  // bytes the other side has not taken yet, [held_from, held_to)
    int held_from = 0;
    int held_to = 0;
    ZantraPipe pipe;
    bool bulk = false;     // the last block filled the buffer: the next ones go through the pipe
    bool ended = false;    // the source sent its end of stream
    bool done = false;     // ... and it was passed on
    bool stalled = false;  // the other side takes nothing now
    LoopClock::time_point stalled_since{};

    bool pending() const { return held_to > held_from || pipe.buffered > 0; }
  };

  // Connects to the destination's next address, passing over those whose connect fails at
  // once; false when none is left or the session is being stopped. A connect under way ends
  // in finish_connect, which moves on to the next address when it failed.
  bool connect_next();
  void drop_destination();  // closes a destination socket whose connect failed
  bool send_first_block(bool* more);
  void finish_connect(const ZantraPollEvent& e);
  // Keeps the n bytes at data that the other side of d did not take; false without memory.
  bool hold(Direction& d, const char* data, int n);
  bool flush(Direction& d, zantra_socket_t to);
  // Counts bytes direction d delivered to its other side.
  void delivered(const Direction& d, int n) {
    active_ = true;
    if (&d == &dir_[0]) {
      count_to_dest(s_, static_cast<uint64_t>(n), 0);
    } else {
      count_to_client(s_, static_cast<uint64_t>(n), 0);
    }
  }
  bool pump(int i);
  void ended_stream(int i) {
    dir_[i].ended = true;
    if (first_end_ < 0) first_end_ = i;
  }
  void pass_end(Direction& d, zantra_socket_t to);
  void update();
  void end(SessionEnd why);
  bool time_limits(LoopClock::time_point now);
  const char* side_name(int k) const { return k == 0 ? s_->client_address : dest_name_; }

  ForwardSession* const s_;
  ForwardRule* const rule_;
  EventLoop& loop_;
  LoopWatch side_[2];  // 0 the client, 1 the destination
  Direction dir_[2];   // dir_[i]: from side i to side 1 - i
  bool hung_up_[2] = {false, false};
  bool peer_ended_[2] = {false, false};  // the peer's end has been reported: read on to it
  bool rearm_[2] = {false, false};       // stopped reading with more to come: ask to be told again
  bool dumping_ = false;
  bool connected_ = false;
  size_t next_address_ = 0;              // the destination address to try next
  const char* dest_name_ = rule_->dest_host;  // the one in use (the rule's list outlives the session)
  bool ended_ = false;
  bool keepalive_set_ = false;           // on the destination's socket
  int first_end_ = -1;                   // the side whose end of stream came first
  bool active_ = false;                  // bytes delivered since the last tick
  LoopClock::time_point since_{};        // connect started; then the last tick that saw traffic
  SessionEnd failure_ = SessionEnd::kNone;  // what made pump() fail, when not the socket
};

void TcpSession::on_adopted() {
  link_session(share_of(s_), s_);
  const zantra_socket_t client = s_->client_socket.load(std::memory_order_relaxed);
  side_[0].fd = client;
  dumping_ = dump_enabled(rule_);
  since_ = LoopClock::now();  // the client's socket was accepted non-blocking
  // The client's socket has its options from the listener where the system passes them on.
  if (!zantra_socket_accept_keeps_options()) tcp_prepare_session_socket(client);
  if (!connect_next()) {
    end(rule_->cutting.load(std::memory_order_acquire) ? SessionEnd::kStopped : SessionEnd::kConnectFailed);
    return;
  }
  if (connected_) {
    if (!pump(0) || !pump(1)) {
      end(SessionEnd::kReset);
      return;
    }
  } else if (!dumping_ && zantra_socket_sends_while_connecting()) {
    bool more = false;
    if (!send_first_block(&more) || (connected_ && more && !pump(0))) {
      end(SessionEnd::kReset);  // unless send_first_block said why
      return;
    }
  }
  if (!connected_ && rule_->options.connect_timeout_ms > 0) {
    loop_.tick_by(since_ + std::chrono::milliseconds(rule_->options.connect_timeout_ms));
  }
  // The client is watched from the start (update() watches it while the destination is still
  // connecting too): a client that resets in the meantime ends the session at once.
  update();
}

// The connect is under way, but a destination on this host or a near one has usually answered
// it by the time the call returns, and the system then takes a send at once. So the client's
// first block, which has usually come with it, goes now: when it is taken, the session relays
// without waiting for the poller to report the connect (a wake and two changes of what is
// watched fewer per session); when the connect is still going on, the block is held and goes
// once it is done, like any block the destination would not take. Neither end of the stream
// is passed on before the connect is done: a shutdown would abort it.
// Sets *more when the block filled the buffer. false when the client failed, no destination
// address is left, or memory ran out (then failure_ says so).
bool TcpSession::send_first_block(bool* more) {
  Direction& d = dir_[0];
  char* block = loop_.block();
  int n = kBlockSize;
  int r = zantra_socket_read(side_[0].fd, block, &n);
  if (r == kSocketTimeout) return true;  // nothing yet: the poller reports the connect
  if (r != kSocketOk) return false;
  if (n == 0) {
    ended_stream(0);
    return true;
  }
  d.bulk = n == kBlockSize;
  *more = d.bulk;
  for (;;) {
    int sent = n;
    r = zantra_socket_write_nowait(side_[1].fd, block, &sent);
    if (r == kSocketOk) {
      connected_ = true;
      since_ = LoopClock::now();
      delivered(d, sent);
      return sent == n || hold(d, block + sent, n - sent);
    }
    if (r == kSocketTimeout) return hold(d, block, n);  // still connecting
    // The send took the connect's failure: on to the next address, with the block.
    if (!connect_next()) {
      failure_ = rule_->cutting.load(std::memory_order_acquire) ? SessionEnd::kStopped : SessionEnd::kConnectFailed;
      return false;
    }
    if (!connected_) return hold(d, block, n);
  }
}

bool TcpSession::hold(Direction& d, const char* data, int n) {
  // Out of memory ends the session, never the host.
  d.held.reset(new (std::nothrow) char[kBlockSize]);
  if (!d.held) {
    failure_ = SessionEnd::kNoMemory;
    return false;
  }
  std::memcpy(d.held.get(), data, static_cast<size_t>(n));
  d.held_from = 0;
  d.held_to = n;
  d.stalled = true;
  d.stalled_since = LoopClock::now();
  return true;
}

bool TcpSession::connect_next() {
  const int port = decimal_value(rule_->dest_port);
  while (const char* address = dest_address(*rule_, next_address_)) {
    ++next_address_;
    drop_destination();
    zantra_socket_t dest = kNoSocket;
    if (zantra_socket_tcp_create_nonblocking(&dest, address) != kSocketOk) continue;  // e.g. no IPv6 here
    // No-delay from the first block on. Keep-alive is set on the first tick instead: its probes
    // start only after minutes of silence, so a session that lives a few milliseconds (most of
    // them) is spared the four calls.
    zantra_socket_set_nodelay(dest, 1);
    keepalive_set_ = false;
    s_->dest_socket.store(dest, std::memory_order_relaxed);
    side_[1].fd = dest;
    dest_name_ = address;
    if (auto hook = g_before_connect_hook.load(std::memory_order_acquire)) hook(s_);
    if (rule_->cutting.load(std::memory_order_acquire)) return false;
    if (zantra_socket_connect(dest, address, port) == kSocketOk) {
      connected_ = true;
      return true;
    }
    if (zantra_socket_error_in_progress(zantra_socket_last_error())) return true;
  }
  return false;
}

void TcpSession::drop_destination() {
  if (side_[1].fd == kNoSocket) return;
  loop_.unwatch(side_[1]);
  zantra_socket_close(side_[1].fd);
  side_[1].fd = kNoSocket;
  s_->dest_socket.store(kNoSocket, std::memory_order_relaxed);
}

void TcpSession::finish_connect(const ZantraPollEvent& e) {
  // Writable without an error or a hang-up: connected. Only a socket that reports one is
  // asked for the outcome.
  if ((e.failed || e.hung_up || !e.writable) && zantra_socket_connect_result(side_[1].fd) != kSocketOk) {
    // That address refused or could not be reached: on to the next one, if there is one.
    if (!connect_next()) {
      end(rule_->cutting.load(std::memory_order_acquire) ? SessionEnd::kStopped : SessionEnd::kConnectFailed);
      return;
    }
    if (!connected_) {
      update();
      return;
    }
  }
  connected_ = true;
  since_ = LoopClock::now();
  // The client has usually sent its first block while the connect was under way. The
  // destination is read once the poller reports it: it has had no time to say anything yet.
  if (!pump(0)) {
    end(SessionEnd::kReset);
    return;
  }
  update();
}

void TcpSession::on_ready(LoopWatch& w, const ZantraPollEvent& e) {
  if (ended_) return;  // ended earlier in the same batch of events
  const int k = w.side;
  if (e.peer_ended) peer_ended_[k] = true;
  if (!connected_) {
    if (k == 1) {
      finish_connect(e);
    } else if (e.failed || e.hung_up) {
      // the client went away before the destination answered
      end(e.failed ? SessionEnd::kReset : SessionEnd::kClientClosed);
    }
    return;
  }
  if (e.failed) {
    end(SessionEnd::kReset);
    return;
  }
  bool ok = true;
  if (e.readable) {
    if (w.read) {
      ok = pump(k);
    } else if (e.hung_up) {
      // A hang-up on a socket that is not read now (a reset also fails the socket, which
      // ended the session above). What is left in it is read once the other side takes data
      // again; until then it is not watched, or it would be reported on every wait.
      hung_up_[k] = true;
    }
    // Otherwise the event predates a change of interest earlier in this batch: stale.
  }
  if (ok && e.writable) ok = pump(1 - k);
  if (!ok) {
    end(SessionEnd::kReset);
    return;
  }
  update();
}

void TcpSession::on_tick(LoopClock::time_point now) {
  if (ended_) return;
  if (!keepalive_set_ && side_[1].fd != kNoSocket) {
    keepalive_set_ = true;
    tcp_set_keepalive(side_[1].fd);
  }
  if (!connected_) {
    time_limits(now);
    return;
  }
  const auto limit = std::chrono::microseconds(durations().send_timeout_us);
  for (const Direction& d : dir_) {
    if (d.stalled && now - d.stalled_since >= limit) {
      // dropping the rest of a block would corrupt the stream: end the session instead
      end(SessionEnd::kSendStall);
      return;
    }
  }
  time_limits(now);
}

// The operator's connect and idle timeouts; false when one ended the session.
bool TcpSession::time_limits(LoopClock::time_point now) {
  const RuleOptions& o = rule_->options;
  if (!connected_) {
    if (o.connect_timeout_ms <= 0) return true;
    const auto deadline = since_ + std::chrono::milliseconds(o.connect_timeout_ms);
    if (now < deadline) {
      loop_.tick_by(deadline);  // a tick at the deadline, not up to a tick after it
      return true;
    }
    end(SessionEnd::kConnectTimeout);
    return false;
  }
  if (o.idle_timeout_ms <= 0) return true;
  if (active_) {
    active_ = false;
    since_ = now;
  } else if (now - since_ >= std::chrono::milliseconds(o.idle_timeout_ms)) {
    end(SessionEnd::kIdleTimeout);
    return false;
  }
  return true;
}

// Sends what direction d holds. true when nothing is left or the other side is full.
bool TcpSession::flush(Direction& d, zantra_socket_t to) {
  if (d.held_to > d.held_from) {
    int n = d.held_to - d.held_from;
    int r = zantra_socket_write_nowait(to, d.held.get() + d.held_from, &n);
    if (r == kSocketError) return false;
    if (n > 0) {
      d.stalled = false;
      delivered(d, n);
    }
    d.held_from += n;
    if (d.held_from == d.held_to) {
      d.held_from = d.held_to = 0;
      d.held.reset();  // a session holds no buffer while its blocks go through whole
    }
  }
  if (d.held_to == 0 && d.pipe.buffered > 0) {
    const int before = d.pipe.buffered;
    int r = zantra_pipe_drain(&d.pipe, to);
    if (r == kSocketError) return false;
    if (d.pipe.buffered < before) {
      d.stalled = false;
      delivered(d, before - d.pipe.buffered);
    }
  }
  if (d.pending() && !d.stalled) {
    d.stalled = true;
    d.stalled_since = LoopClock::now();
  }
  return true;
}

bool TcpSession::pump(int i) {
  Direction& d = dir_[i];
  const zantra_socket_t from = side_[i].fd;
  const zantra_socket_t to = side_[1 - i].fd;
  // Whether the last read filled its buffer, so that more may be waiting. After a short read
  // the source is not read again on this wake: that read would almost always find nothing, and
  // the poller reports the socket again when more comes (a request and its answer then cost
  // one read and one send each).
  bool more = true;
  const int turns = g_turns_for_testing.load(std::memory_order_relaxed);
  for (int turn = 0; turn < (turns > 0 ? turns : kTurnsPerWake); ++turn) {
    if (!flush(d, to)) return false;
    if (d.pending()) return true;  // the other side is full: wait until it is writable
    if (!d.bulk) rule_->pipes.release(&d.pipe);
    if (d.ended) {
      pass_end(d, to);
      return true;
    }
    if (!more) {
      // The source has given what it had: an empty pipe goes back to the pool while the
      // direction waits, so idle sessions hold no pipe (nor its two descriptors).
      rule_->pipes.release(&d.pipe);
      return true;
    }
    if (d.bulk && !dumping_ && (d.pipe.read_end >= 0 || rule_->pipes.acquire(&d.pipe))) {
      int moved = 0;
      int r = zantra_pipe_fill(&d.pipe, from, kSpliceChunk, &moved);
      if (r == kSocketTimeout) {
        rule_->pipes.release(&d.pipe);  // nothing came: the pipe is empty
        return true;
      }
      if (r != kSocketOk) return false;
      if (moved == 0) ended_stream(i);
      if (moved < kBlockSize) d.bulk = false;  // small blocks again: back to the buffer
      // A splice that does not wait moves what one pass over the socket's queue puts in the
      // pipe's slots, often less than the socket holds: only a fill that finds nothing says
      // the socket is drained (an edge watch would not report what is left).
      more = true;
      continue;
    }
    char* block = loop_.block();
    int n = kBlockSize;
    int r = zantra_socket_read(from, block, &n);
    if (r == kSocketTimeout) return true;
    if (r != kSocketOk) return false;
    if (n == 0) {
      ended_stream(i);
      continue;
    }
    d.bulk = n == kBlockSize;
    more = d.bulk || peer_ended_[i];  // the end is waiting behind the block
    if (dumping_ && !dump_block(rule_, block, n, side_name(i), side_name(1 - i), loop_.dump_scratch())) return false;
    int sent = n;
    r = zantra_socket_write_nowait(to, block, &sent);
    if (r == kSocketError) return false;
    delivered(d, sent);
    if (sent < n) return hold(d, block + sent, n - sent);
  }
  // Out of turns. What the last turn put in the pipe goes now: the other side then either
  // took it or is full (and reports itself when it takes data again), so the rest waits
  // either there or in the source, which is rearmed. An end of stream already read would wake
  // nothing (the source reports nothing more), so it is passed on now.
  if (!flush(d, to)) return false;
  if (d.pending()) return true;
  if (d.ended) {
    pass_end(d, to);
  } else {
    rearm_[i] = true;
  }
  return true;
}

void TcpSession::pass_end(Direction& d, zantra_socket_t to) {
  if (d.done) return;
  // Pass the end on and keep the other way open. When the other way is over already the
  // session closes both sockets next, and the close sends the end (the socket has nothing
  // left unread: its own end of stream was read).
  const Direction& other = &d == &dir_[0] ? dir_[1] : dir_[0];
  if (!other.done) zantra_socket_shutdown(to, kShutdownSend);
  d.done = true;
  rule_->pipes.release(&d.pipe);
}

// Watches each socket for what its directions need now; ends the session when both are done.
void TcpSession::update() {
  if (ended_) return;
  if (dir_[0].done && dir_[1].done) {
    end(first_end_ == 1 ? SessionEnd::kDestinationClosed : SessionEnd::kClientClosed);
    return;
  }
  for (int k = 0; k < 2; ++k) {
    bool read, write;
    if (connected_) {
      read = !dir_[k].ended && !dir_[k].pending();
      // An ended stream reports nothing more to an edge watch (an error or a hang-up still
      // comes): its interest stays as it was, which spares a change per session.
      if (dir_[k].ended && ZantraPoller::edges()) read = side_[k].read;
      write = dir_[1 - k].pending();
      if (read) hung_up_[k] = false;
    } else {
      read = false;
      write = k == 1;  // the connect's outcome
    }
    if (hung_up_[k] && !read && !write) {
      loop_.unwatch(side_[k]);  // a hung-up socket would be reported on every wait
    } else if (side_[k].fd != kNoSocket && !loop_.watch(side_[k], read, write)) {
      end(SessionEnd::kNoMemory);
      return;
    }
    if (rearm_[k]) {
      rearm_[k] = false;
      if (side_[k].read && !loop_.rearm(side_[k])) {
        end(SessionEnd::kNoMemory);
        return;
      }
    }
  }
}

void TcpSession::end(SessionEnd why) {
  if (ended_) return;
  ended_ = true;
  session_ended(s_, failure_ != SessionEnd::kNone ? failure_ : why);
  for (int k = 0; k < 2; ++k) {
    loop_.unwatch(side_[k]);  // both sockets are closed below
    rule_->pipes.release(&dir_[k].pipe);
  }
  // finish_session closes both sockets (unwatched above), frees the record and counts the
  // session off: the last touch of the rule.
  finish_session(s_);
  loop_.retire(this);
}

}  // namespace

void tcp_prepare_session_socket(zantra_socket_t fd) {
  // Every relayed block is sent at once: the endpoints decide when to send, and a small block
  // held back by Nagle's algorithm would wait for the peer's delayed ACK.
  zantra_socket_set_nodelay(fd, 1);
  tcp_set_keepalive(fd);
}

void tcp_set_keepalive(zantra_socket_t fd) {
  const Durations d = durations();
  // Keep-alive probes: a peer that vanished without a word (powered off, lost its network, a
  // NAT that forgot the flow) fails its socket and ends the session, while a peer that is
  // merely quiet answers the probes and keeps it.
  zantra_socket_set_keepalive(fd, d.keepalive_idle_s, d.keepalive_interval_s, d.keepalive_count);
}

bool tcp_start_session(ForwardSession* s) { return start_on_next_loop<TcpSession>(s); }

void set_before_connect_hook_for_testing(void (*hook)(ForwardSession*)) {
  g_before_connect_hook.store(hook, std::memory_order_release);
}

void set_turns_per_wake_for_testing(int turns) { g_turns_for_testing.store(turns, std::memory_order_relaxed); }

}  // namespace quorv
