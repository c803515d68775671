// A UDP session on an event loop: destination -> client, and the session's idle expiry.
//
// The loop reads the session's socket when the destination's answers arrive and sends each on
// to the client at once, from the rule's socket. Every tick looks whether either side sent
// something since the last one; the session ends when no tick has seen traffic for the idle
// limit. Datagrams from the client count as traffic too (the same loop receives them), so a
// session lives while either side talks. An answer for which the rule's socket has no room is
// dropped and counted: the loop serves many sessions and never waits for one.
#include <algorithm>
#include <chrono>
#include <memory>
#include <new>

#include "dump/dump.h"
#include "udp/session_index.h"
#include "udp/udp.h"
#include "util/durations.h"
#include "util/trace.h"

namespace quorv {
namespace {

// The largest datagram IPv4 carries is 65507 bytes; one byte more than any datagram can
// hold, so nothing is ever cut.
constexpr int kReceiveCapacity = 65535;
constexpr int kSlotSize = kReceiveCapacity + 1;
// Answers that come in bursts are taken and passed on this many at a time.
constexpr int kBatch = 8;
// Batches one wake passes on before the loop serves its other sessions.
constexpr int kTurnsPerWake = 8;

class UdpSession final : public LoopClient {
 public:
  UdpSession(ForwardSession* s, EventLoop& loop, UdpSessionIndex* index)
      : LoopClient(s->rule), s_(s), rule_(s->rule), loop_(loop), index_(index) {
    watch_.client = this;
  }

  void on_adopted() override {
    watch_.fd = s_->dest_socket.load(std::memory_order_relaxed);
    dumping_ = dump_enabled(rule_);
    quiet_since_ = LoopClock::now();
    link_session(share_of(s_), s_);
    if (rule_->cutting.load(std::memory_order_acquire)) {
      end(SessionEnd::kStopped);
    } else if (!loop_.watch(watch_, true, false)) {
      end(SessionEnd::kNoMemory);
    }
  }

  void on_ready(LoopWatch& /*w*/, const ZantraPollEvent& /*e*/) override {
    if (ended_) return;
    SessionEnd why = relay_answers();
    if (why != SessionEnd::kNone) end(why);
  }

  void on_tick(LoopClock::time_point now) override {
    if (ended_) return;
    const Durations d = durations();
    const int limit_ms = rule_->options.udp_timeout_ms > 0 ? rule_->options.udp_timeout_ms : d.udp_idle_limit_ms;
    // Traffic somewhere since the last tick restarts the quiet time now, so only a whole limit
    // without any traffic ends the session, however late a busy loop comes to tick.
    if (had_traffic_) quiet_since_ = now;
    had_traffic_ = false;
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - quiet_since_).count();
    if (quiet >= limit_ms) end(SessionEnd::kIdleTimeout);
  }

  // The client sent a datagram through the session.
  void used() { had_traffic_ = true; }

  void on_stop() override { end(SessionEnd::kStopped); }

 private:
  // Sends answers[0..count) in order to the client from the rule's socket. Answers for which
  // the socket has no room are dropped (and counted); false when a send fails otherwise, or
  // the rule's socket is closed (its stop): the session ends.
  bool send_to_client(const ZantraDatagram* answers, int count) {
    const zantra_socket_t out = rule_->listen_socket.load(std::memory_order_relaxed);
    if (out == kNoSocket) return false;
    int done = 0;
    while (done < count) {
      int m = zantra_socket_udp_send_many(out, answers + done, count - done, s_->client_address, s_->client_port);
      if (m > 0) {
        uint64_t bytes = 0;
        for (int i = done; i < done + m; ++i) bytes += static_cast<uint64_t>(answers[i].length);
        count_to_client(s_, bytes, static_cast<uint64_t>(m));
        done += m;
        continue;
      }
      int error = zantra_socket_last_error();
      if (!zantra_socket_error_would_block(error)) {
        trace_debug("ddmmm:udp thread zantra_socket_udp_send_all erroe result is %d, last error is %d\n", m, error);
        return false;
      }
      rule_->options.counters->dropped.fetch_add(static_cast<uint64_t>(count - done), std::memory_order_relaxed);
      break;
    }
    return true;
  }

  // kNone while the session goes on; otherwise why it ends.
  SessionEnd relay_answers() {
    char* room = loop_.datagram_room(kBatch, kSlotSize);
    if (room == nullptr) return SessionEnd::kNoMemory;  // the session ends, the host goes on
    ZantraDatagram slots[kBatch];
    for (int turn = 0; turn < kTurnsPerWake; ++turn) {
      for (int i = 0; i < kBatch; ++i) slots[i] = ZantraDatagram{room + i * kSlotSize, kReceiveCapacity, {}, 0};
      int n = zantra_socket_udp_recv_many(watch_.fd, slots, kBatch, 0);
      if (n <= 0) {
        if (zantra_socket_error_would_block(zantra_socket_last_error())) return SessionEnd::kNone;
        // For example the destination's host reported the port unreachable.
        trace_debug("ddlll:udp thread recv erroe result is %d, last error is %d\n", n, zantra_socket_last_error());
        return SessionEnd::kReset;
      }
      int kept = 0;  // an empty datagram carries nothing to pass on
      for (int i = 0; i < n; ++i) {
        if (slots[i].length > 0) slots[kept++] = slots[i];
      }
      if (kept == 0) continue;
      had_traffic_ = true;
      touch_session(share_of(s_), s_);
      if (!send_to_client(slots, kept)) {
        // After a stop the rule's socket is gone: that is the stop, not a failure.
        return rule_->listen_socket.load(std::memory_order_acquire) == kNoSocket ? SessionEnd::kStopped
                                                                                  : SessionEnd::kReset;
      }
      for (int i = 0; dumping_ && i < kept; ++i) {
        if (!dump_block(rule_, slots[i].data, slots[i].length, rule_->dest_host, s_->client_address,
                        loop_.dump_scratch())) {
          return SessionEnd::kNoMemory;
        }
      }
      if (n < kBatch) return SessionEnd::kNone;  // the socket has run dry
    }
    return SessionEnd::kNone;
  }

 public:
  // Ends the session now: from its own events, a tick, a stop, or the rule making room.
  void end(SessionEnd why) {
    if (ended_) return;
    ended_ = true;
    session_ended(s_, why);
    loop_.unwatch(watch_);
    index_->remove(s_);
    trace_debug("udp thread is over\n");
    // Closes the destination socket (unwatched above) and frees the record: the last touch
    // of the rule.
    finish_session(s_);
    loop_.retire(this);
  }

 private:
  ForwardSession* const s_;
  ForwardRule* const rule_;
  EventLoop& loop_;
  UdpSessionIndex* const index_;  // the rule's sessions by client (its home loop's)
  LoopWatch watch_;
  bool dumping_ = false;
  bool ended_ = false;
  bool had_traffic_ = false;  // datagrams either way since the last tick
  LoopClock::time_point quiet_since_{};  // the last tick that found traffic
};

}  // namespace

bool udp_start_session(ForwardSession* s, EventLoop& loop, UdpSessionIndex* index) {
  return start_on_loop<UdpSession>(s, loop, index);
}

void udp_session_used(ForwardSession* s) {
  touch_session(share_of(s), s);
  static_cast<UdpSession*>(s->client)->used();
}

void udp_end_session(ForwardSession* s, SessionEnd why) { static_cast<UdpSession*>(s->client)->end(why); }

}  // namespace quorv
