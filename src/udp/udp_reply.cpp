// The reply thread of a UDP session: destination -> client, and the session's idle expiry.
//
// The thread's receive waits on the session's socket for up to one idle step at a time. A
// datagram is sent on to the client at once; a step that brings nothing adds to the session's
// idle time, and the session ends when that reaches the limit. Datagrams from the client reset the same
// count (the rule loop does that), so a session lives while either side talks.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "dump/dump.h"
#include "udp/udp.h"
#include "util/durations.h"
#include "util/text.h"
#include "util/trace.h"

namespace quorv {
namespace {

using Clock = std::chrono::steady_clock;

// The largest datagram IPv4 carries is 65507 bytes; one byte more than any datagram can
// hold, so nothing is ever cut.
constexpr int kReceiveCapacity = 65535;
constexpr int kSlotSize = kReceiveCapacity + 1;
// Answers that come in bursts are taken and passed on this many at a time.
constexpr int kBatch = 8;

bool stopping(const ForwardSession* s) { return s->stop_requested.load(std::memory_order_acquire); }

int micros_until(Clock::time_point t, Clock::time_point now) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - now).count();
  return us <= 0 ? 0 : static_cast<int>(us);
}

// One idle step has passed; true when the session has now been idle long enough to end.
// Traffic from the destination since the last step resets the count first: the same result
// as resetting it at each datagram, without taking the lock that the loop's sends hold.
bool idle_step_expires(ForwardSession* s, bool had_traffic, const Durations& d) {
  std::lock_guard<std::mutex> guard(*s->session_lock);
  if (had_traffic) s->idle_ms = 0;
  s->idle_ms += d.udp_idle_step_ms;
  return s->idle_ms >= d.udp_idle_limit_ms;
}

// Waits until the rule's socket has room, in slices of an idle turn so that a stop request
// is seen. 0 room, 258 the time is up, -1 failed or stopping.
int wait_for_room(ForwardSession* s, zantra_socket_t out, Clock::time_point give_up, const Durations& d) {
  for (;;) {
    Clock::time_point now = Clock::now();
    if (now >= give_up) return kSocketTimeout;
    int w = zantra_socket_wait(out, 0, std::min(micros_until(give_up, now), d.idle_turn_ms * 1000));
    if (stopping(s)) return kSocketError;
    if (w != kSocketTimeout) return w;
  }
}

// Sends answers[0..count) in order to the client from the rule's socket. An answer for which
// the socket stays full for the whole send timeout is lost, after a pause; false when a send
// fails otherwise (for example after a stop retired the rule's socket): the session ends.
bool send_to_client(ForwardSession* s, const ZantraDatagram* answers, int count) {
  const zantra_socket_t out = s->rule->listen_socket.load(std::memory_order_acquire);
  int done = 0;
  while (done < count) {
    int m = zantra_socket_udp_send_many(out, answers + done, count - done, s->client_address, s->client_port);
    if (m > 0) {
      done += m;
      continue;
    }
    int error = zantra_socket_last_error();
    if (!zantra_socket_error_would_block(error)) {
      trace_debug("ddmmm:udp thread zantra_socket_udp_send_all erroe result is %d, last error is %d\n", m, error);
      return false;
    }
    const Durations d = durations();
    int w = wait_for_room(s, out, Clock::now() + std::chrono::microseconds(d.send_timeout_us), d);
    if (w == kSocketError) return false;
    if (w == kSocketTimeout) {
      platform::sleep_ms(d.udp_idle_step_ms);  // as after any full socket: this answer is lost
      ++done;
    }
  }
  return true;
}

// Relays until the session ends for one of its reasons.
void relay_replies(ForwardSession* s, const char* host) {
  ForwardRule* rule = s->rule;
  const zantra_socket_t dest = s->dest_socket.load(std::memory_order_acquire);
  const bool dumping = dump_enabled(rule);
  std::vector<char> dump_scratch;  // grown by the dump as answers need; out of memory ends the session
  // On the heap rather than the small session stack, whose room a host's thread-local data
  // also takes; only the pages that answers fill are ever touched. Two slots to begin with,
  // a whole batch once answers come two at a time.
  std::unique_ptr<char[]> buffers(new (std::nothrow) char[2 * kSlotSize]);
  if (!buffers) return;  // out of memory: the session ends, the host goes on
  int slots_held = 2;
  ZantraDatagram slots[kBatch];
  bool had_traffic = false;  // since the last idle step
  int step_ms = 0;           // the receive's time limit in force: one idle step

  for (;;) {
    if (stopping(s)) return;
    const Durations d = durations();
    if (step_ms != d.udp_idle_step_ms) {
      step_ms = d.udp_idle_step_ms;
      zantra_socket_set_recv_timeout(dest, step_ms * 1000);
    }
    for (int i = 0; i < slots_held; ++i) {
      slots[i] = ZantraDatagram{buffers.get() + i * kSlotSize, kReceiveCapacity, {}, 0};
    }
    // Waits for the next answer (or an error, or the teardown's shutdown) for one step.
    int n = zantra_socket_udp_recv_many(dest, slots, slots_held, 1);
    if (stopping(s)) return;
    if (n > 0) {
      int kept = 0;  // an empty datagram carries nothing to pass on
      for (int i = 0; i < n; ++i) {
        if (slots[i].length > 0) slots[kept++] = slots[i];
      }
      if (kept > 0) {
        had_traffic = true;
        if (!send_to_client(s, slots, kept)) return;
        for (int i = 0; dumping && i < kept; ++i) {
          if (!dump_block(rule, slots[i].data, slots[i].length, host, s->client_address, dump_scratch)) return;
        }
      }
      if (n == slots_held && slots_held < kBatch) {
        // Without memory for a whole batch the session goes on with the slots it has.
        if (char* more = new (std::nothrow) char[static_cast<size_t>(kBatch) * kSlotSize]) {
          buffers.reset(more);
          slots_held = kBatch;
        }
      }
      continue;
    }
    if (!zantra_socket_error_would_block(zantra_socket_last_error())) {
      // For example the destination's host reported the port unreachable.
      trace_debug("ddlll:udp thread recv erroe result is %d, last error is %d\n", n, zantra_socket_last_error());
      return;
    }
    // A whole step brought nothing.
    trace_debug("test msg to client is ok,last error is %d\n", zantra_socket_last_error());
    if (idle_step_expires(s, had_traffic, d)) return;
    had_traffic = false;
  }
}

}  // namespace

void* udp_reply_thread(void* arg) {
  auto* s = static_cast<ForwardSession*>(arg);
  char host[255] = {};  // the sending side that the dump names
  copy_text(host, s->rule->dest_host);
  relay_replies(s, host);

  // Closed first, under the lock: from here on the rule loop no longer sends on dest_socket,
  // so closing it cannot pull the number from under a send.
  {
    std::lock_guard<std::mutex> guard(*s->session_lock);
    s->closed = 1;
  }
  session_close_socket(s, s->dest_socket);
  trace_debug("udp thread is over\n");
  return nullptr;
}

}  // namespace quorv
