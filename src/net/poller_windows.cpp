// WSAPoll over an array the loop keeps, with a loopback datagram socket to wake the wait from
// other threads (Windows has no eventfd, and WSAPoll watches sockets only).
#include "net/poller.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

namespace {

// With neither flag the result is 0: the entry stays in the array and reports only hang-ups and
// errors, which WSAPoll sets unasked.
short interest(bool read, bool write) {
  return static_cast<short>((read ? POLLRDNORM : 0) | (write ? POLLWRNORM : 0));
}

}  // namespace

struct ZantraPoller::State {
  SOCKET wake_in = INVALID_SOCKET;   // bound to 127.0.0.1, watched for reading
  SOCKET wake_out = INVALID_SOCKET;  // connected to wake_in
  std::vector<WSAPOLLFD> fds;        // fds[0] is wake_in
  // Parallel to fds: tags[i] belongs to fds[i], and tags[0] is a null placeholder for the wake
  // socket.
  std::vector<void*> tags;
  // Socket to its position in fds. wake_in is not entered, so between calls fds.size() is
  // index.size() + 1.
  std::unordered_map<SOCKET, size_t> index;
};

ZantraPoller::ZantraPoller() : state_(nullptr) {
  auto* s = new (std::nothrow) State;
  if (s == nullptr) return;
  try {
    s->wake_in = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    s->wake_out = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    u_long nonblocking = 1;
    // The order matters: bind with port 0 lets the system pick a port, getsockname writes that
    // port back into a, and connect then aims wake_out at it. Both ends are non-blocking so that
    // neither draining nor waking can stall.
    if (s->wake_in != INVALID_SOCKET && s->wake_out != INVALID_SOCKET &&
        ::bind(s->wake_in, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s->wake_in, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
        ::connect(s->wake_out, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::ioctlsocket(s->wake_in, FIONBIO, &nonblocking) == 0 &&
        ::ioctlsocket(s->wake_out, FIONBIO, &nonblocking) == 0) {
      s->fds.push_back(WSAPOLLFD{s->wake_in, POLLRDNORM, 0});
      s->tags.push_back(nullptr);
      // Set last, so ok() is true only once both sockets and the wake entry are in place; every
      // other path reaches the clean-up below.
      state_ = s;
      return;
    }
  } catch (...) {
  }
  if (s->wake_in != INVALID_SOCKET) ::closesocket(s->wake_in);
  if (s->wake_out != INVALID_SOCKET) ::closesocket(s->wake_out);
  delete s;
}

ZantraPoller::~ZantraPoller() {
  if (state_ == nullptr) return;
  ::closesocket(state_->wake_in);
  ::closesocket(state_->wake_out);
  delete state_;
}

bool ZantraPoller::ok() const { return state_ != nullptr; }

// WSAPoll has no edge mode: every watch is level-triggered.
bool ZantraPoller::edges() { return false; }

bool ZantraPoller::add(zantra_socket_t s, void* tag, bool read, bool write, bool /*edge*/) {
  try {
    SOCKET n = static_cast<SOCKET>(s);
    if (state_->index.count(n) != 0) return false;
    state_->fds.push_back(WSAPOLLFD{n, interest(read, write), 0});
    state_->tags.push_back(tag);
    state_->index[n] = state_->fds.size() - 1;
    return true;
  } catch (...) {
    // Out of memory: the arrays may be one longer than the index; drop that entry.
    state_->fds.resize(state_->index.size() + 1);
    state_->tags.resize(state_->index.size() + 1);
    return false;
  }
}

bool ZantraPoller::change(zantra_socket_t s, void* tag, bool read, bool write, bool /*edge*/) {
  auto it = state_->index.find(static_cast<SOCKET>(s));
  if (it == state_->index.end()) return false;
  state_->fds[it->second].events = interest(read, write);
  state_->tags[it->second] = tag;
  return true;
}

void ZantraPoller::remove(zantra_socket_t s) {
  auto it = state_->index.find(static_cast<SOCKET>(s));
  if (it == state_->index.end()) return;
  size_t i = it->second;
  size_t last = state_->fds.size() - 1;
  state_->index.erase(it);
  // The last entry moves into the gap, so order is not kept. With 4 entries, removing position 1
  // copies entry 3 there, sets its index to 1 and drops the tail.
  if (i != last) {
    state_->fds[i] = state_->fds[last];
    state_->tags[i] = state_->tags[last];
    state_->index[state_->fds[i].fd] = i;
  }
  state_->fds.pop_back();
  state_->tags.pop_back();
}

int ZantraPoller::wait(ZantraPollEvent* out, int max, int timeout_ms) {
  for (WSAPOLLFD& p : state_->fds) p.revents = 0;
  int n = ::WSAPoll(state_->fds.data(), static_cast<ULONG>(state_->fds.size()), timeout_ms);
  // An interrupted wait counts as one without events.
  if (n == SOCKET_ERROR) return WSAGetLastError() == WSAEINTR ? 0 : -1;
  int k = 0;
  // n counts the ready entries still to be found, so the scan ends after the last of them. Entries
  // cut off by max can be reported by a later wait, as watches are level-triggered.
  for (size_t i = 0; i < state_->fds.size() && n > 0 && k < max; ++i) {
    const WSAPOLLFD& p = state_->fds[i];
    if (p.revents == 0) continue;
    --n;
    // The wake entry uses up one of n but no slot in out, so a wait ended by wake() alone returns
    // 0. Draining the queue lets several wakes end in one return.
    if (i == 0) {
      char drain[64];
      while (::recv(state_->wake_in, drain, sizeof drain, 0) > 0) {
      }
      continue;
    }
    out[k++] = ZantraPollEvent{state_->tags[i], (p.revents & (POLLRDNORM | POLLHUP)) != 0,
                               (p.revents & POLLWRNORM) != 0, (p.revents & POLLHUP) != 0,
                               (p.revents & (POLLERR | POLLNVAL)) != 0};
  }
  return k;
}

void ZantraPoller::wake() {
  char one = 1;
  ::send(state_->wake_out, &one, 1, 0);  // a full queue already wakes the loop
}
