// The records that the forwarding engine shares: one ForwardRule per running rule and one
// ForwardSession per client of a rule, plus the library-wide stop requests.
//
// Ownership: quorv_start creates a rule and hands it to its rule thread, which frees it at
// the end of its teardown. Only the rule thread adds, removes or frees sessions. Session
// threads never free their record and never close a socket that another thread may still
// be using: they end a session with shutdown(), and the last thread of a session closes its
// sockets (under socket_lock) and then marks the session finished.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "net/pipe.h"
#include "net/socket.h"
#include "platform/thread.h"

namespace quorv {

struct ForwardSession;

struct ForwardRule {
  char name[256] = {};
  char protocol[10] = {};
  char listen_port[40] = {};
  char dest_host[256] = {};
  // The bound datagram socket of a UDP rule; kNoSocket for a TCP rule, whose loop keeps its
  // listening socket to itself. Reply threads read it while the rule thread may clear it.
  std::atomic<zantra_socket_t> listen_socket{kNoSocket};
  char dest_port[46] = {};
  char dump_switch[16] = {};
  std::vector<ForwardSession*> sessions;
  FILE* dump_file = nullptr;
  // A UDP rule's socket after its stop: the number still refers to a dead socket, so a reply
  // thread that read listen_socket just before the stop fails its send instead of writing to
  // whatever socket the number would next be given to. Closed by the teardown.
  zantra_socket_t retired_socket = kNoSocket;
  // Pipes for zero-copy relaying, shared by the rule's sessions and closed with the rule.
  ZantraPipePool pipes;
  // The threads of the rule's sessions; a session thread whose work is done waits here for
  // the next session. Declared last: destroyed first, after every session has been freed.
  platform::ThreadPool workers{platform::session_stack_size()};
};

struct ForwardSession {
  // The last live thread of a session closes these and sets them to kNoSocket. A TCP
  // session whose client_socket is kNoSocket is finished: none of its threads touches the
  // record any more, so the rule thread may join them and free it.
  std::atomic<zantra_socket_t> client_socket{kNoSocket};
  std::atomic<zantra_socket_t> dest_socket{kNoSocket};
  platform::ThreadHandle session_thread;
  platform::ThreadHandle reverse_thread;
  platform::ThreadHandle reply_thread;
  char client_address[20] = {};
  int client_port = 0;
  int closed = 0;                       // UDP: under session_lock
  ForwardRule* rule = nullptr;
  std::mutex* session_lock = nullptr;   // UDP: guards closed and idle_ms
  int idle_ms = 0;                      // UDP: under session_lock

  // Set by the rule's teardown: the session threads leave as soon as they notice.
  std::atomic<bool> stop_requested{false};
  // Threads of the session still running; the one that brings it to 0 closes the sockets.
  std::atomic<int> live_threads{0};
  // Orders closing a socket against the teardown's shutdown() of it, so that no thread ever
  // acts on a descriptor number after it was closed (Linux reuses numbers at once).
  std::mutex socket_lock;
};

// Global state, one instance per loaded library.
extern std::atomic<int> g_initialized;

// Decimal value of a text the way the engine converts its stored numbers: leading digits
// with an optional sign, 0 when there are none, no range check.
int decimal_value(const char* text);

// Allocates a zero-filled rule / session (nullptr when memory is short).
ForwardRule* new_rule();
ForwardSession* new_session(ForwardRule* rule);
// Frees a session whose threads have all been joined; closes what is still open.
void free_session(ForwardSession* s);

// Session thread bookkeeping. enter: a new thread of the session counts as live.
// leave: the calling thread's last touch of the record; the last one out closes both
// sockets and marks the session finished.
void session_thread_enter(ForwardSession* s);
void session_thread_leave(ForwardSession* s);

// Shuts down a session's open sockets (waking any thread blocked on them) without closing
// them; safe against the session's own threads closing them at the same moment.
void session_shutdown_sockets(ForwardSession* s);

// Closes a socket field of the session (if open) under socket_lock.
void session_close_socket(ForwardSession* s, std::atomic<zantra_socket_t>& field);

}  // namespace quorv
