// The records that the forwarding engine shares: one ForwardRule per running rule and one
// ForwardSession per client of a rule.
//
// Ownership: add_rule (engine/rule_engine.h) makes a rule and hands it to one event loop, its
// home, where the loop client that holds its socket (RuleHome, engine/rule_home.h) frees it
// once it is stopping and nothing holds it any more. A session belongs to the loop that
// relays it, from the moment it is handed over: only that loop's thread uses its sockets,
// reads or writes its record, and frees it at its end. What one loop keeps of a rule (its
// sessions there, the figures they moved) is a RuleShare that only that loop writes.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "engine/client_limits.h"
#include "engine/connection_log.h"
#include "engine/rule_engine.h"
#include "engine/rule_options.h"
#include "loop/event_loop.h"
#include "net/pipe.h"
#include "net/socket.h"

namespace quorv {

struct ForwardSession;
class RuleHome;

// What one loop keeps of a rule. Written only by that loop's thread; the counters are read by
// any thread (engine/rule_view.h), the list only by that loop.
struct RuleShare {
  // Every byte and datagram the rule's sessions on this loop delivered, ended sessions too:
  // a reader adds the shares up without walking a session.
  alignas(64) std::atomic<uint64_t> bytes_to_dest{0};
  std::atomic<uint64_t> bytes_to_client{0};
  std::atomic<uint64_t> datagrams_to_dest{0};
  std::atomic<uint64_t> datagrams_to_client{0};
  // The rule's sessions on this loop, least recently used first: a UDP session moves to the
  // end whenever it relays, so the session that makes room at the cap is the first.
  ForwardSession* first = nullptr;
  ForwardSession* last = nullptr;
};

struct ForwardRule {
  char name[256] = {};
  char protocol[10] = {};
  char listen_port[40] = {};
  char dest_host[256] = {};
  // The bound datagram socket of a UDP rule; kNoSocket for a TCP rule, whose loop keeps its
  // listening socket to itself. Only the rule's home loop uses it (every session of a UDP
  // rule lives there) and closes it at the stop.
  std::atomic<zantra_socket_t> listen_socket{kNoSocket};
  char dest_port[46] = {};
  char dump_switch[16] = {};
  RuleOptions options;
  FILE* dump_file = nullptr;
  // Sessions handed to a loop and not yet ended there.
  std::atomic<int> live_sessions{0};
  // Sessions the rule holds at most; a client past it is turned away (0: no limit).
  int max_sessions = 0;
  // The limits per client address, when the options set any (made before the rule serves).
  std::unique_ptr<ClientLimits> client_limits;
  // Where the rule stands towards stop requests for its port (engine/stop.h); under its lock.
  int stop_state = 0;
  // Pipes for zero-copy relaying, shared by the rule's sessions and closed with the rule.
  ZantraPipePool pipes;
  // Told what happens to the rule (engine/rule_engine.h); nullptr: nobody listens.
  std::shared_ptr<RuleListener> listener;

  // --- the rule's life on its loop ---------------------------------------------------------
  EventLoop* home_loop = nullptr;  // set before the rule is handed to its loop
  RuleHome* home = nullptr;        // the loop client that holds the socket; frees the rule
  std::atomic<bool> remove_requested{false};  // remove_rule was called
  std::atomic<int> grace_ms{0};               // given with it
  std::atomic<bool> stopping{false};  // the socket is closed: no new session, freed when nothing holds it
  std::atomic<bool> cutting{false};   // the grace is over: every session ends as stopped
  // Holds that keep the record alive although it is stopping and has no session: a reader
  // in read_rule, a session end on its way to tell the home loop.
  std::atomic<int> pins{0};
  // One RuleShare per loop, indexed by EventLoop::index().
  std::unique_ptr<RuleShare[]> shares;
  size_t share_count = 0;
  // The event loops run while the rule exists. Declared last: given back after everything
  // else of the rule is gone.
  LoopLease loops;
};

struct ForwardSession {
  // Owned by the session's loop once it is handed over; closed by it at the end.
  std::atomic<zantra_socket_t> client_socket{kNoSocket};
  std::atomic<zantra_socket_t> dest_socket{kNoSocket};
  char client_address[kAddressTextSize] = {};  // bare, without brackets: IPv4 or IPv6 text
  int client_port = 0;
  ForwardRule* rule = nullptr;
  SessionCounters counters;
  // Set where the session ends (by its loop, or before it reached one); see session_ended.
  SessionEnd end = SessionEnd::kNone;
  bool admitted = false;  // counted in the rule's client_limits until it ends
  // Its place in its loop's share of the rule (RuleShare::first .. last).
  size_t loop_index = 0;
  bool linked = false;
  ForwardSession* prev = nullptr;
  ForwardSession* next = nullptr;
  LoopClient* client = nullptr;  // its loop's client, once adopted
};

// The session list of a loop's share (the loop's own thread only). link adds s at the end,
// touch moves it there (it was just used), unlink takes it out; each is O(1).
void link_session(RuleShare& share, ForwardSession* s);
void touch_session(RuleShare& share, ForwardSession* s);
void unlink_session(RuleShare& share, ForwardSession* s);

// The share of the loop that relays s.
inline RuleShare& share_of(ForwardSession* s) { return s->rule->shares[s->loop_index]; }

// Counts what a session delivered, in its own figures and its loop's share of the rule (only
// its loop calls these).
void count_to_dest(ForwardSession* s, uint64_t bytes, uint64_t datagrams);
void count_to_client(ForwardSession* s, uint64_t bytes, uint64_t datagrams);

// Global state, one instance per loaded library.
extern std::atomic<int> g_initialized;

// Decimal value of a text the way the engine converts its stored numbers: leading digits
// with an optional sign, 0 when there are none, no range check.
int decimal_value(const char* text);

// The most sessions a new rule holds (ForwardRule::max_sessions): as many as the descriptor
// limit has room for, leaving room for the host: one descriptor per UDP session, two per TCP
// session and the pipes the rule's TCP sessions may hold besides (net/pipe.h); 0 where the
// system sets no limit.
int session_limit(bool tcp);
// The sessions a rule may hold at once: `asked` (the operator's limit) when given and within
// session_limit, else session_limit.
int session_cap(int asked, bool tcp);
// Sets a new rule's max_sessions (the smaller of the descriptor room and the operator's
// limit) and makes its client_limits when the options ask for any (std::bad_alloc without
// memory for them: the rule does not start).
void prepare_limits(ForwardRule* rule, bool tcp);
// Tests only: a fixed limit for every rule started afterwards (0: back to the default).
void set_session_limit_for_testing(int limit);
// Tests only: the descriptor limit session_limit reckons with (0: the system's).
void set_descriptor_limit_for_testing(long limit);

// Hands a session to loop as a Client (a LoopClient made from the session, the loop and
// extra, if the client takes more), counted in live_sessions until the loop ends it. false
// when it could not be handed over (out of memory): the caller still owns the session and
// its sockets.
template <typename Client, typename... Extra>
bool start_on_loop(ForwardSession* s, EventLoop& loop, Extra... extra) {
  ForwardRule* rule = s->rule;
  std::unique_ptr<Client> client(new (std::nothrow) Client(s, loop, extra...));
  if (!client) return false;
  s->loop_index = loop.index();
  s->client = client.get();
  rule->live_sessions.fetch_add(1, std::memory_order_acq_rel);
  rule->options.counters->sessions.fetch_add(1, std::memory_order_relaxed);
  if (loop.adopt(std::move(client))) return true;
  s->client = nullptr;
  rule->options.counters->sessions.fetch_sub(1, std::memory_order_relaxed);
  rule->live_sessions.fetch_sub(1, std::memory_order_acq_rel);
  return false;
}

// The same on the next of its rule's loops, in turn.
template <typename Client>
bool start_on_next_loop(ForwardSession* s) {
  return start_on_loop<Client>(s, s->rule->loops.next_loop());
}

// The end of a session on its loop, its last touch of the record and of the rule: takes the
// session out of its share, traces its stop, closes what is still open, frees the record and
// counts it off live_sessions. The rule may be freed as soon as this returns.
void finish_session(ForwardSession* s);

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

// The destination's address number i in the order to try (options.dest_addresses, or
// dest_host when the host gave none); nullptr past the last.
const char* dest_address(const ForwardRule& rule, size_t i);

// Traces "port forwarding[NAME],session of from [CLIENT] to [DEST] has EVENT.", both sides
// as format_endpoint writes them (IPv6 in brackets).
void trace_session(const ForwardSession* s, const char* event);

// Allocates a zero-filled rule with its shares (nullptr when memory or the event loops are
// short) / session (nullptr when memory is short).
ForwardRule* new_rule();
ForwardSession* new_session(ForwardRule* rule);
// Frees a session that never reached a loop; closes what is still open and logs it (as out
// of memory) unless it was logged already.
void free_session(ForwardSession* s);

// Every rule between add_rule and its free, so that a reader holding a stale pointer finds
// it gone instead of reading freed memory. register_rule is false without memory.
bool register_rule(ForwardRule* rule);
// Keeps a registered rule from being freed until unpin_rule; false when it is gone already.
bool pin_rule(ForwardRule* rule);
// Gives a pin back (any thread); the rule's home loop then looks whether it can be freed.
void unpin_rule(ForwardRule* rule);
// The home loop, freeing the rule: true when it was registered and nobody pins it; it is then
// unregistered, and its figures move into its counters (options.counters), so that a reader
// sees each byte exactly once, in the shares before or in the counters after.
bool unregister_rule(ForwardRule* rule);

}  // namespace quorv
