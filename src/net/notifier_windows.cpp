// The notifier on Windows: a datagram socket bound to loopback, readable while a datagram
// sent to it by its partner waits. A host waits on it with WSAPoll or WSAEventSelect.
#include "net/notifier.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>

// Turns a flag into socket readiness: the constructor connects one UDP socket to another on
// loopback, raise() sends a byte through the first, and lower() reads the second until nothing is
// left. The flag is swapped atomically, so only a call that changes it goes on to the sockets.
struct ZantraNotifier::State {
  SOCKET in = INVALID_SOCKET;
  SOCKET out = INVALID_SOCKET;
  std::atomic<bool> raised{false};  // one datagram at most waits
};

ZantraNotifier::ZantraNotifier() : state_(new State) {
  State* s = state_;
  s->in = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  s->out = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  u_long nonblocking = 1;
  // The order matters: bind with port 0 lets the system pick a free port, getsockname writes it
  // into a, and connect then aims out at it.
  if (s->in == INVALID_SOCKET || s->out == INVALID_SOCKET ||
      ::bind(s->in, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s->in, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(s->out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::ioctlsocket(s->in, FIONBIO, &nonblocking) != 0 || ::ioctlsocket(s->out, FIONBIO, &nonblocking) != 0) {
    if (s->in != INVALID_SOCKET) ::closesocket(s->in);
    if (s->out != INVALID_SOCKET) ::closesocket(s->out);
    // Both are reset whichever step failed, so ok() can test in alone and the destructor closes
    // neither a second time.
    s->in = s->out = INVALID_SOCKET;
  }
}

ZantraNotifier::~ZantraNotifier() {
  if (state_->in != INVALID_SOCKET) ::closesocket(state_->in);
  if (state_->out != INVALID_SOCKET) ::closesocket(state_->out);
  delete state_;
}

bool ZantraNotifier::ok() const { return state_->in != INVALID_SOCKET; }

intptr_t ZantraNotifier::handle() const {
  return state_->in == INVALID_SOCKET ? -1 : static_cast<intptr_t>(state_->in);
}

void ZantraNotifier::raise() {
  // exchange returns the earlier value: a second raise gets true and sends nothing.
  if (!ok() || state_->raised.exchange(true)) return;
  char one = 1;
  ::send(state_->out, &one, 1, 0);
}

void ZantraNotifier::lower() {
  if (!ok() || !state_->raised.exchange(false)) return;
  char buffer[16];
  // Needs the non-blocking mode: on an empty socket recv then returns -1, which ends the loop,
  // instead of waiting.
  while (::recv(state_->in, buffer, sizeof buffer, 0) > 0) {
  }
}
