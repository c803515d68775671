// The records that the forwarding engine shares: one ForwardRule per running rule and one
// ForwardSession per client of a rule, plus the library-wide stop requests.
//
// Ownership: quorv_start creates a rule and hands it to its rule thread, which frees it at
// the end of its teardown. Only the rule thread removes or frees sessions. A session's
// sockets belong to the event loop that relays it, from the moment it is handed over: only
// that loop's thread uses or closes them. The loop's last touch of a record marks it finished
// (client_socket for TCP, closed for UDP) and counts it off live_sessions; after that the rule
// thread may free it.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "engine/client_limits.h"
#include "engine/connection_log.h"
#include "engine/rule_options.h"
#include "loop/event_loop.h"
#include "net/pipe.h"
#include "net/socket.h"

namespace quorv {

struct ForwardSession;

struct ForwardRule {
  char name[256] = {};
  char protocol[10] = {};
  char listen_port[40] = {};
  char dest_host[256] = {};
  // The bound datagram socket of a UDP rule; kNoSocket for a TCP rule, whose loop keeps its
  // listening socket to itself. The loops send answers on it while the rule thread may clear it.
  std::atomic<zantra_socket_t> listen_socket{kNoSocket};
  char dest_port[46] = {};
  char dump_switch[16] = {};
  RuleOptions options;
  // Made by the loop that accepts (TCP) or the rule thread (UDP), swept and freed by the rule
  // thread, read by a host through the rule's view (engine/rule_view.h); every change of the
  // list, and every free of a session in it, is made under sessions_lock.
  std::vector<ForwardSession*> sessions;
  std::mutex sessions_lock;
  FILE* dump_file = nullptr;
  // A UDP rule's socket after its stop: the number still refers to a dead socket, so a loop
  // that read listen_socket just before the stop fails its send instead of writing to
  // whatever socket the number would next be given to. Closed by the teardown.
  zantra_socket_t retired_socket = kNoSocket;
  // Sessions handed to a loop and not yet ended there.
  std::atomic<int> live_sessions{0};
  // A TCP rule's listening socket is on a loop (its acceptor ends with the teardown).
  std::atomic<bool> listener_on_loop{false};
  // Sessions the rule holds at most; a client past it is turned away (0: no limit).
  int max_sessions = 0;
  // The limits per client address, when the options set any (made before the rule serves).
  std::unique_ptr<ClientLimits> client_limits;
  // Where the rule stands towards stop requests for its port (engine/stop.h).
  int stop_state = 0;
  // Pipes for zero-copy relaying, shared by the rule's sessions and closed with the rule.
  ZantraPipePool pipes;
  // The event loops run while the rule exists. Declared last: given back after everything
  // else of the rule is gone, when no session of it is left on a loop.
  LoopLease loops;
};

struct ForwardSession {
  // Owned by the session's loop once it is handed over. A TCP session whose client_socket is
  // kNoSocket is finished: its loop no longer touches the record, and the rule thread may
  // free it.
  std::atomic<zantra_socket_t> client_socket{kNoSocket};
  std::atomic<zantra_socket_t> dest_socket{kNoSocket};
  char client_address[kAddressTextSize] = {};  // bare, without brackets: IPv4 or IPv6 text
  int client_port = 0;
  int closed = 0;                       // UDP: under session_lock
  ForwardRule* rule = nullptr;
  std::mutex* session_lock = nullptr;   // UDP: guards closed and idle_ms
  int idle_ms = 0;                      // UDP: under session_lock

  // Set by the rule's teardown: the session ends as soon as its loop notices.
  std::atomic<bool> stop_requested{false};
  SessionCounters counters;
  // UDP: the rule made room by this session; its loop ends it at its next tick.
  std::atomic<bool> evicted{false};
  // UDP: when the session last relayed either way (steady clock, ms), for the eviction.
  std::atomic<int64_t> last_used_ms{0};
  // Set where the session ends (by its loop, or before it reached one); see session_ended.
  SessionEnd end = SessionEnd::kNone;
  bool admitted = false;  // counted in the rule's client_limits until it ends
};

// Global state, one instance per loaded library.
extern std::atomic<int> g_initialized;

// Decimal value of a text the way the engine converts its stored numbers: leading digits
// with an optional sign, 0 when there are none, no range check.
int decimal_value(const char* text);

// The most sessions a new rule holds (ForwardRule::max_sessions): as many as the descriptor
// limit has room for, two descriptors per TCP session and one per UDP session, leaving room
// for the host; 0 where the system sets no limit.
int session_limit(bool tcp);
// Sets a new rule's max_sessions (the smaller of the descriptor room and the operator's
// limit) and makes its client_limits when the options ask for any (std::bad_alloc without
// memory for them: the rule does not start).
void prepare_limits(ForwardRule* rule, bool tcp);
// Tests only: a fixed limit for every rule started afterwards (0: back to the default).
void set_session_limit_for_testing(int limit);

// Hands a session to loop as a Client (a LoopClient made from the session and the loop),
// counted in live_sessions until the loop ends it. false when it could not be handed over
// (out of memory): the caller still owns the session's sockets.
template <typename Client>
bool start_on_loop(ForwardSession* s, EventLoop& loop) {
  ForwardRule* rule = s->rule;
  std::unique_ptr<LoopClient> client(new (std::nothrow) Client(s, loop));
  if (!client) return false;
  rule->live_sessions.fetch_add(1, std::memory_order_acq_rel);
  rule->options.counters->sessions.fetch_add(1, std::memory_order_relaxed);
  if (loop.adopt(std::move(client))) return true;
  rule->options.counters->sessions.fetch_sub(1, std::memory_order_relaxed);
  rule->live_sessions.fetch_sub(1, std::memory_order_acq_rel);
  return false;
}

// The same on the next of its rule's loops, in turn.
template <typename Client>
bool start_on_next_loop(ForwardSession* s) {
  return start_on_loop<Client>(s, s->rule->loops.next_loop());
}

// The session has ended, for why (its loop calls this in its end, before its last touch):
// logs its line, counts a failed connect, and gives its client's place back to the limits.
// Once only; free_session does it for a session that never reached a loop.
void session_ended(ForwardSession* s, SessionEnd why);

// Logs a client that was turned away (by a limit or an allow/deny list) before it had a
// session: its line has no bytes and no duration. Counting it is the caller's.
void log_refused(const ForwardRule& rule, const char* address, int port, SessionEnd why);

// A new client of the rule: true when the limits per client address let it have a session,
// false when it was turned away (logged, and counted as limited). A client admitted holds
// its place until release_client, or until its session, marked admitted, ends.
bool admit_client(ForwardRule* rule, const char* address, int port);
void release_client(ForwardRule* rule, const char* address);

// The steady clock in milliseconds (last_used_ms).
int64_t steady_ms();
// The destination's address number i in the order to try (options.dest_addresses, or
// dest_host when the host gave none); nullptr past the last.
const char* dest_address(const ForwardRule& rule, size_t i);

// Traces "port forwarding[NAME],session of from [CLIENT] to [DEST] has EVENT.", both sides
// as format_endpoint writes them (IPv6 in brackets).
void trace_session(const ForwardSession* s, const char* event);

// Allocates a zero-filled rule (nullptr when memory or the event loops are short) / session
// (nullptr when memory is short).
ForwardRule* new_rule();
ForwardSession* new_session(ForwardRule* rule);
// Frees a session that no loop holds any more; closes what is still open. Its figures move
// into the rule's totals here, so a session in the list is freed under sessions_lock, together
// with its removal: a reader of the view then counts it exactly once.
void free_session(ForwardSession* s);

}  // namespace quorv
