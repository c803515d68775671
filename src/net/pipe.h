// Zero-copy relaying through a kernel pipe (splice), for relays that need not see the bytes.
// Pipes come from a small process-wide pool: a relay holds one only while data flows, so
// thousands of idle sessions hold none and cost no descriptors beyond their two sockets.
#pragma once

#include <atomic>

#include "net/socket.h"

struct ZantraPipe {
  int read_end = -1;
  int write_end = -1;
  int buffered = 0;  // bytes moved into the pipe and not yet out of it
};

// The pipes of one owner (a rule): created on demand up to a cap, kept for reuse while idle,
// all closed when the pool is destroyed. Thread-safe.
class ZantraPipePool {
 public:
  ZantraPipePool() = default;
  ZantraPipePool(const ZantraPipePool&) = delete;
  ZantraPipePool& operator=(const ZantraPipePool&) = delete;
  ~ZantraPipePool();

  // Takes a pipe (creating one while fewer than the cap exist). false when none can be had;
  // the caller then copies through a buffer of its own.
  bool acquire(ZantraPipe* p);
  // Gives a pipe back (one that still holds bytes, or one too many, is closed instead).
  void release(ZantraPipe* p);

 private:
  struct State;
  State* state();
  std::atomic<State*> state_{nullptr};
};

// The most descriptors the pipes of one pool hold at once (0 where there are no pipes).
int zantra_pipe_pool_descriptors();

// Moves up to max bytes from socket s into the (empty) pipe, waiting as the socket's mode
// says. 0 with *moved > 0 on data, 0 with *moved == 0 on end of stream, 258 when nothing came
// (a non-blocking socket, or a blocking one's receive time limit), -1 on failure.
int zantra_pipe_fill(ZantraPipe* p, zantra_socket_t s, int max, int* moved);
// Moves everything the pipe holds into socket s, waiting as the socket's mode says. 0 when
// the pipe is empty, 258 when s would block (or its send time limit ran out) with bytes
// left, -1 on failure.
int zantra_pipe_drain(ZantraPipe* p, zantra_socket_t s);
