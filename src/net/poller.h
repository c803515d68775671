// Readiness of many sockets at once, for the event loops: one Poller per loop thread.
//
// Level-triggered: a socket is reported on every wait while it is ready for what its owner
// asked (read, write), so an owner may stop in the middle of a busy socket and is called again.
// Errors and hang-ups are reported whatever was asked; an owner that cannot make progress on
// such a socket must end it. Every call but wake() belongs to the loop's own thread.
//
// A socket may instead be watched for changes (edge): it is reported when something new comes
// (data, room to send, the peer's end, an error), not again for what is still there, which
// spares the system a look at every reported socket on the next wait. Its owner reads until
// the system has nothing more (a short read; after one, the end of the stream is next when
// the event says peer_ended), or asks again (add or change, even with the same interest),
// which reports the socket at once if it is still ready. Where the system has no such mode
// (edges() is false) the socket is watched level-triggered, which an owner written for edges
// also serves.
//
// One file per platform behind this header: epoll on Linux, WSAPoll on Windows.
#pragma once

#include "net/socket.h"

struct ZantraPollEvent {
  void* tag;      // what the owner gave with the socket
  bool readable;  // data, end of stream, or a hang-up: a read will not wait
  bool writable;
  bool hung_up;   // both directions of the connection are shut (reported whatever was asked)
  bool failed;    // the socket holds an error (a reset, a refused connect)
  bool peer_ended = false;  // edge watches: the peer has ended its stream (data may precede it)
};

class ZantraPoller {
 public:
  ZantraPoller();
  ~ZantraPoller();
  ZantraPoller(const ZantraPoller&) = delete;
  ZantraPoller& operator=(const ZantraPoller&) = delete;

  // false when the system would not give the poller what it needs (descriptors, memory).
  bool ok() const;

  // Starts watching s (add) or changes what is watched (change). false on failure.
  bool add(zantra_socket_t s, void* tag, bool read, bool write, bool edge = false);
  bool change(zantra_socket_t s, void* tag, bool read, bool write, bool edge = false);
  // Whether edge watches report changes only (false: they are level-triggered).
  static bool edges();
  // Stops watching s; call before closing it, always: closing takes a socket out of an epoll
  // set only with its last descriptor, and a host that forks gives its child a copy of each,
  // so a watch left behind would report a socket (and a tag) that is gone.
  void remove(zantra_socket_t s);

  // Waits up to timeout_ms (< 0: no limit) and fills at most max events. Returns how many
  // (0: the time ran out, or a wake), -1 on failure.
  int wait(ZantraPollEvent* events, int max, int timeout_ms);

  // Ends the current or next wait early. Any thread.
  void wake();

 private:
  struct State;
  State* state_;
};
