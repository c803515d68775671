// The reply thread of a UDP session: destination -> client, and the session's idle expiry.
//
// The thread waits on the session's socket for up to one idle step at a time. A datagram is
// sent on to the client at once; a step that brings nothing adds to the session's idle time,
// and the session ends when that reaches the limit. Datagrams from the client reset the same
// count (the rule loop does that), so a session lives while either side talks.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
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

bool stopping(const ForwardSession* s) { return s->stop_requested.load(std::memory_order_acquire); }

int micros_until(Clock::time_point t, Clock::time_point now) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - now).count();
  return us <= 0 ? 0 : static_cast<int>(us);
}

// Traffic from the destination: the session is not idle.
void note_traffic(ForwardSession* s) {
  std::lock_guard<std::mutex> guard(*s->session_lock);
  s->idle_ms = 0;
}

// One idle step has passed; true when the session has now been idle long enough to end.
bool idle_step_expires(ForwardSession* s, const Durations& d) {
  std::lock_guard<std::mutex> guard(*s->session_lock);
  s->idle_ms += d.udp_idle_step_ms;
  return s->idle_ms >= d.udp_idle_limit_ms;
}

enum class Sent { kSent, kDropped, kFailed };

// Sends one datagram to the client from the rule's socket. A socket that stays full for the
// whole send timeout drops the datagram (kDropped); any other failure, such as the rule's
// socket having been retired by a stop, ends the session (kFailed). The wait for room is cut
// into idle turns so that a stop request is seen.
Sent send_to_client(ForwardSession* s, const char* data, int length) {
  const zantra_socket_t out = s->rule->listen_socket.load(std::memory_order_acquire);
  int n = length;
  int r = zantra_socket_udp_send(out, data, &n, 0, s->client_address, s->client_port);
  if (r == kSocketOk) return Sent::kSent;
  int error = zantra_socket_last_error();
  if (!zantra_socket_error_would_block(error)) {
    trace_debug("ddmmm:udp thread zantra_socket_udp_send_all erroe result is %d, last error is %d\n", r, error);
    return Sent::kFailed;
  }
  const Durations d = durations();
  const Clock::time_point give_up = Clock::now() + std::chrono::microseconds(d.send_timeout_us);
  for (;;) {
    Clock::time_point now = Clock::now();
    if (now >= give_up) break;
    int slice = std::min(micros_until(give_up, now), d.idle_turn_ms * 1000);
    int w = zantra_socket_wait(out, 0, slice);
    if (stopping(s)) return Sent::kFailed;
    if (w == kSocketTimeout) continue;
    if (w != kSocketOk) break;
    n = length;
    r = zantra_socket_udp_send(out, data, &n, 0, s->client_address, s->client_port);
    if (r == kSocketOk) return Sent::kSent;
    error = zantra_socket_last_error();
    if (zantra_socket_error_would_block(error)) break;
    trace_debug("ddmmm:udp thread zantra_socket_udp_send_all erroe result is %d, last error is %d\n", r, error);
    return Sent::kFailed;
  }
  // The datagram is lost; pause as after any full socket, then carry on.
  platform::sleep_ms(d.udp_idle_step_ms);
  return Sent::kDropped;
}

// Relays until the session ends for one of its reasons.
void relay_replies(ForwardSession* s, const char* host) {
  ForwardRule* rule = s->rule;
  const zantra_socket_t dest = s->dest_socket.load(std::memory_order_acquire);
  const bool dumping = dump_enabled(rule);
  std::vector<char> dump_scratch;
  if (dumping) dump_scratch.reserve(dump_listing_length(kReceiveCapacity));
  // On the heap rather than the small session stack, whose room a host's thread-local data
  // also takes. Only the pages that datagrams fill are ever touched, so a session with small
  // answers costs little more than their size.
  std::unique_ptr<char[]> buffer(new char[kReceiveCapacity + 1]);
  char* const datagram = buffer.get();

  Clock::time_point step_end = Clock::now() + std::chrono::milliseconds(durations().udp_idle_step_ms);
  for (;;) {
    if (stopping(s)) return;
    int n = kReceiveCapacity;
    int r = zantra_socket_read_nowait(dest, datagram, &n);
    if (r == kSocketOk) {
      if (n == 0) continue;  // an empty datagram carries nothing to pass on
      note_traffic(s);
      Sent sent = send_to_client(s, datagram, n);
      if (sent == Sent::kFailed) return;
      if (dumping) dump_block(rule, datagram, n, host, s->client_address, dump_scratch);
      step_end = Clock::now() + std::chrono::milliseconds(durations().udp_idle_step_ms);
      continue;
    }
    if (r == kSocketError) {
      // For example the destination's host reported the port unreachable.
      trace_debug("ddlll:udp thread recv erroe result is %d, last error is %d\n", r, zantra_socket_last_error());
      return;
    }

    // Nothing waiting: wait for the rest of this idle step, and go on at once when a
    // datagram (or an error, or the teardown's shutdown) arrives.
    Clock::time_point now = Clock::now();
    if (now < step_end) {
      int w = zantra_socket_wait(dest, 1, micros_until(step_end, now));
      if (stopping(s) || w == kSocketError) return;
      if (w == kSocketOk) continue;
    }
    const Durations d = durations();
    trace_debug("test msg to client is ok,last error is %d\n", zantra_socket_last_error());
    if (idle_step_expires(s, d)) return;
    step_end = Clock::now() + std::chrono::milliseconds(d.udp_idle_step_ms);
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
