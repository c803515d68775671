// POSIX implementation of the socket primitives. Waits use poll (select breaks above
// descriptor 1023); every send passes MSG_NOSIGNAL so that a vanished peer can never raise
// SIGPIPE in the host; sockets are close-on-exec so a host that forks keeps them private.
#include "net/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

sockaddr_in ipv4_address(const char* dotted, int port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));  // only the low 16 bits reach the socket
  a.sin_addr.s_addr = dotted ? inet_addr(dotted) : htonl(INADDR_ANY);
  return a;
}

bool is_would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// Interrupted calls are repeated at once; the errno of the last attempt is kept.
template <typename Call>
ssize_t retry_eintr(Call call) {
  ssize_t r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}

int poll_one(zantra_socket_t s, short events, int timeout_us) {
  pollfd p{s, events, 0};
  for (;;) {
    int r;
    if (timeout_us < 0) {
      r = ::poll(&p, 1, -1);
    } else {
      timespec ts{timeout_us / 1000000, static_cast<long>(timeout_us % 1000000) * 1000L};
      r = ::ppoll(&p, 1, &ts, nullptr);
    }
    if (r < 0 && errno == EINTR) continue;  // the full timeout applies again
    if (r < 0) return kSocketError;
    return r == 0 ? kSocketTimeout : kSocketOk;
  }
}

// The shared shape of send, sendto and recv: one call, and on would-block one wait and one
// more call.
template <typename Call>
int transfer_once(zantra_socket_t s, int* length, int timeout_us, short wait_for, bool zero_is_closed, Call call) {
  ssize_t r = retry_eintr(call);
  if (r < 0 && is_would_block(errno) && timeout_us != 0) {
    int w = poll_one(s, wait_for, timeout_us);
    if (w != kSocketOk) {
      *length = 0;
      return w;
    }
    r = retry_eintr(call);
  }
  if (r < 0 || (zero_is_closed && r == 0)) {
    *length = 0;
    return kSocketError;
  }
  *length = static_cast<int>(r);
  return kSocketOk;
}

// The shared loop of the whole-buffer operations.
template <typename Single>
int transfer_all(char* data, int length, int* total, Single single) {
  int done = 0;
  int result;
  do {
    int n = length - done;
    result = single(data + done, &n);
    done += n;
  } while (result == kSocketOk && done < length);
  if (total) *total = done;
  return result;
}

}  // namespace

bool zantra_socket_startup_framework() { return true; }

bool zantra_socket_startup() { return true; }

int zantra_socket_create(zantra_socket_t* out, int family, int type) {
  *out = ::socket(family, type | SOCK_CLOEXEC, 0);
  return *out < 0 ? kSocketError : kSocketOk;
}

int zantra_socket_tcp_create(zantra_socket_t* out) { return zantra_socket_create(out, AF_INET, SOCK_STREAM); }

int zantra_socket_udp_create(zantra_socket_t* out) { return zantra_socket_create(out, AF_INET, SOCK_DGRAM); }

int zantra_socket_close(zantra_socket_t s) { return ::close(s) < 0 ? kSocketError : kSocketOk; }

int zantra_socket_udp_bind(zantra_socket_t* out, const char* /*address*/, int port) {
  int r = zantra_socket_udp_create(out);
  if (r != kSocketOk) return r;
  sockaddr_in a = ipv4_address(nullptr, port);
  return ::bind(*out, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ? kSocketError : kSocketOk;
}

int zantra_socket_tcp_listen(zantra_socket_t* out, int port, int backlog) {
  int r = zantra_socket_tcp_create(out);
  if (r != kSocketOk) return r;
  int on = 1;
  sockaddr_in a = ipv4_address(nullptr, port);
  if (::setsockopt(*out, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
      ::bind(*out, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(*out, backlog) < 0) {
    int saved = errno;
    zantra_socket_close(*out);
    *out = kNoSocket;
    errno = saved;
    return kSocketError;
  }
  return kSocketOk;
}

int zantra_socket_set_blocking(zantra_socket_t s, int blocking) {
  int nonblocking = blocking ? 0 : 1;
  return ::ioctl(s, FIONBIO, &nonblocking) != 0 ? kSocketError : kSocketOk;
}

int zantra_socket_shutdown(zantra_socket_t s, int how) { return ::shutdown(s, how); }

int zantra_socket_connect(zantra_socket_t s, const char* address, int port) {
  if (address == nullptr) return kSocketError;
  sockaddr_in a = ipv4_address(address, port);
  return ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ? kSocketError : kSocketOk;
}

int zantra_socket_select(int* count, void* pollfds, long long timeout_us) {
  auto* fds = static_cast<pollfd*>(pollfds);
  for (;;) {
    int r;
    if (timeout_us < 0) {
      r = ::poll(fds, static_cast<nfds_t>(*count), -1);
    } else {
      timespec ts{static_cast<time_t>(timeout_us / 1000000), static_cast<long>(timeout_us % 1000000) * 1000L};
      r = ::ppoll(fds, static_cast<nfds_t>(*count), &ts, nullptr);
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return kSocketError;
    *count = r;
    return r == 0 ? kSocketTimeout : kSocketOk;
  }
}

int zantra_socket_wait(zantra_socket_t s, int readable, int timeout_us) {
  return poll_one(s, readable ? POLLIN : POLLOUT, timeout_us);
}

int zantra_socket_send(zantra_socket_t s, const void* data, int* length, int timeout_us) {
  size_t n = static_cast<size_t>(*length);
  return transfer_once(s, length, timeout_us, POLLOUT, false, [&] { return ::send(s, data, n, MSG_NOSIGNAL); });
}

int zantra_socket_udp_send(zantra_socket_t s, const void* data, int* length, int timeout_us, const char* address,
                           int port) {
  sockaddr_in to = ipv4_address(address, port);
  size_t n = static_cast<size_t>(*length);
  return transfer_once(s, length, timeout_us, POLLOUT, false, [&] {
    return ::sendto(s, data, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
  });
}

int zantra_socket_recv(zantra_socket_t s, void* buffer, int* length, int timeout_us) {
  size_t n = static_cast<size_t>(*length);
  return transfer_once(s, length, timeout_us, POLLIN, true, [&] { return ::recv(s, buffer, n, 0); });
}

int zantra_socket_udp_recv(zantra_socket_t s, void* buffer, int* length, int /*timeout_us*/, char* sender_address,
                           int* sender_port) {
  sockaddr_in from;
  socklen_t from_len = sizeof from;
  std::memset(&from, 0, sizeof from);
  size_t n = static_cast<size_t>(*length);
  ssize_t r = retry_eintr([&] { return ::recvfrom(s, buffer, n, 0, reinterpret_cast<sockaddr*>(&from), &from_len); });
  if (r <= 0) {
    // errno must reach the caller untouched: it tells "nothing waiting" from a failure.
    *length = 0;
    return kSocketError;
  }
  *sender_port = ntohs(from.sin_port);
  inet_ntop(AF_INET, &from.sin_addr, sender_address, 16);
  *length = static_cast<int>(r);
  return kSocketOk;
}

int zantra_socket_udp_recv_many(zantra_socket_t s, ZantraDatagram* slots, int count, int wait) {
  if (count < 1 || count > kMaxDatagramBatch) {
    errno = EINVAL;
    return kSocketError;
  }
  mmsghdr messages[kMaxDatagramBatch];
  iovec vectors[kMaxDatagramBatch];
  sockaddr_in senders[kMaxDatagramBatch];
  std::memset(messages, 0, sizeof(mmsghdr) * count);
  for (int i = 0; i < count; ++i) {
    vectors[i] = {slots[i].data, static_cast<size_t>(slots[i].length)};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_name = &senders[i];
    messages[i].msg_hdr.msg_namelen = sizeof senders[i];
  }
  const int flags = wait ? MSG_WAITFORONE : MSG_DONTWAIT;
  int n = static_cast<int>(
      retry_eintr([&] { return ::recvmmsg(s, messages, static_cast<unsigned>(count), flags, nullptr); }));
  if (n <= 0) return kSocketError;  // errno must reach the caller untouched
  for (int i = 0; i < n; ++i) {
    slots[i].length = static_cast<int>(messages[i].msg_len);
    slots[i].port = ntohs(senders[i].sin_port);
    inet_ntop(AF_INET, &senders[i].sin_addr, slots[i].address, sizeof slots[i].address);
  }
  return n;
}

int zantra_socket_udp_send_many(zantra_socket_t s, const ZantraDatagram* slots, int count, const char* address,
                                int port) {
  if (count < 1 || count > kMaxDatagramBatch) {
    errno = EINVAL;
    return kSocketError;
  }
  sockaddr_in to = ipv4_address(address, port);
  mmsghdr messages[kMaxDatagramBatch];
  iovec vectors[kMaxDatagramBatch];
  std::memset(messages, 0, sizeof(mmsghdr) * count);
  for (int i = 0; i < count; ++i) {
    vectors[i] = {slots[i].data, static_cast<size_t>(slots[i].length)};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    if (address != nullptr) {
      messages[i].msg_hdr.msg_name = &to;
      messages[i].msg_hdr.msg_namelen = sizeof to;
    }
  }
  int n = static_cast<int>(retry_eintr(
      [&] { return ::sendmmsg(s, messages, static_cast<unsigned>(count), MSG_NOSIGNAL | MSG_DONTWAIT); }));
  return n <= 0 ? kSocketError : n;
}

int zantra_socket_send_all(zantra_socket_t s, const void* data, int length, int* total, int timeout_us) {
  return transfer_all(static_cast<char*>(const_cast<void*>(data)), length, total,
                      [&](char* p, int* n) { return zantra_socket_send(s, p, n, timeout_us); });
}

int zantra_socket_udp_send_all(zantra_socket_t s, const void* data, int length, int* total, int timeout_us,
                               const char* address, int port) {
  return transfer_all(static_cast<char*>(const_cast<void*>(data)), length, total,
                      [&](char* p, int* n) { return zantra_socket_udp_send(s, p, n, timeout_us, address, port); });
}

int zantra_socket_recv_all(zantra_socket_t s, void* buffer, int length, int* total, int timeout_us) {
  return transfer_all(static_cast<char*>(buffer), length, total,
                      [&](char* p, int* n) { return zantra_socket_recv(s, p, n, timeout_us); });
}

int zantra_socket_recv_line(zantra_socket_t s, char* buffer, int capacity, int* count, int timeout_us) {
  *count = 0;
  for (;;) {
    if (*count >= capacity) return kSocketError;  // the line does not fit: never write past it
    int n = 1;
    int r = zantra_socket_recv(s, buffer + *count, &n, timeout_us);
    if (r != kSocketOk) return r;
    char c = buffer[*count];
    ++*count;
    if (c == '\n') return kSocketOk;
  }
}

int zantra_socket_last_error() { return errno; }

bool zantra_socket_error_would_block(int error) { return is_would_block(error); }

bool zantra_socket_accept_error_transient(int e) {
  switch (e) {
    case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case EPERM: case EMFILE: case ENFILE:
    case ENOBUFS: case ENOMEM:
      return true;
    default:
      return false;
  }
}

bool zantra_socket_error_shortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

int zantra_socket_accept(zantra_socket_t listener, zantra_socket_t* out, char* peer_address, int* peer_port) {
  sockaddr_in from;
  socklen_t from_len = sizeof from;
  std::memset(&from, 0, sizeof from);
  int fd = static_cast<int>(
      retry_eintr([&] { return ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC); }));
  if (fd < 0) {
    *out = kNoSocket;
    return kSocketError;
  }
  *out = fd;
  inet_ntop(AF_INET, &from.sin_addr, peer_address, 16);
  *peer_port = ntohs(from.sin_port);
  return kSocketOk;
}

int zantra_socket_set_broadcast(zantra_socket_t s, int on) {
  return ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0 ? kSocketError : kSocketOk;
}

int zantra_socket_set_receive_buffer(zantra_socket_t s, int bytes) {
  return ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) < 0 ? kSocketError : kSocketOk;
}

int zantra_socket_set_keepalive(zantra_socket_t s, int idle_s, int interval_s, int count) {
  const int on = 1;
  const struct {
    int level, name, value;
  } options[] = {{SOL_SOCKET, SO_KEEPALIVE, on},
                 {IPPROTO_TCP, TCP_KEEPIDLE, idle_s},
                 {IPPROTO_TCP, TCP_KEEPINTVL, interval_s},
                 {IPPROTO_TCP, TCP_KEEPCNT, count}};
  for (const auto& o : options) {
    if (::setsockopt(s, o.level, o.name, &o.value, sizeof o.value) < 0) return kSocketError;
  }
  return kSocketOk;
}

// Linux copies the listener's socket into each accepted one, options included.
bool zantra_socket_accept_keeps_options() { return true; }

int zantra_socket_set_nodelay(zantra_socket_t s, int on) {
  return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0 ? kSocketError : kSocketOk;
}

int zantra_socket_retire(zantra_socket_t s) {
  int dead = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (dead < 0) return kSocketError;
  ::shutdown(dead, SHUT_RDWR);  // sends on it now fail with EPIPE, receives end at once
  int r = ::dup3(dead, s, O_CLOEXEC);
  ::close(dead);
  return r < 0 ? kSocketError : kSocketOk;
}

bool zantra_socket_error_in_progress(int error) { return error == EINPROGRESS || error == EALREADY; }

int zantra_socket_connect_result(zantra_socket_t s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return kSocketError;
  if (err != 0) {
    errno = err;
    return kSocketError;
  }
  return kSocketOk;
}

int zantra_socket_local_address(zantra_socket_t s, char* address, int* port) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) < 0 || local.sin_family != AF_INET) {
    return kSocketError;
  }
  inet_ntop(AF_INET, &local.sin_addr, address, 16);
  *port = ntohs(local.sin_port);
  return kSocketOk;
}

namespace {

int read_with_flags(zantra_socket_t s, void* buffer, int* length, int flags) {
  size_t n = static_cast<size_t>(*length);
  ssize_t r = retry_eintr([&] { return ::recv(s, buffer, n, flags); });
  if (r < 0) {
    *length = 0;
    return is_would_block(errno) ? kSocketTimeout : kSocketError;
  }
  *length = static_cast<int>(r);
  return kSocketOk;
}

int set_time_limit(zantra_socket_t s, int option, int timeout_us) {
  timeval tv{timeout_us / 1000000, timeout_us % 1000000};
  return ::setsockopt(s, SOL_SOCKET, option, &tv, sizeof tv) < 0 ? kSocketError : kSocketOk;
}

}  // namespace

int zantra_socket_read_nowait(zantra_socket_t s, void* buffer, int* length) {
  return read_with_flags(s, buffer, length, MSG_DONTWAIT);
}

int zantra_socket_read(zantra_socket_t s, void* buffer, int* length) { return read_with_flags(s, buffer, length, 0); }

int zantra_socket_write_nowait(zantra_socket_t s, const void* data, int* length) {
  size_t n = static_cast<size_t>(*length);
  ssize_t r = retry_eintr([&] { return ::send(s, data, n, MSG_DONTWAIT | MSG_NOSIGNAL); });
  if (r < 0) {
    *length = 0;
    return is_would_block(errno) ? kSocketTimeout : kSocketError;
  }
  *length = static_cast<int>(r);
  return kSocketOk;
}

int zantra_socket_set_recv_timeout(zantra_socket_t s, int timeout_us) {
  return set_time_limit(s, SO_RCVTIMEO, timeout_us);
}

int zantra_socket_set_send_timeout(zantra_socket_t s, int timeout_us) {
  return set_time_limit(s, SO_SNDTIMEO, timeout_us);
}

static_assert(kShutdownSend == SHUT_WR && kShutdownBoth == SHUT_RDWR, "shutdown directions");

namespace {

// address (either family, an IPv6 zone allowed) and port as a socket address; no name lookup.
bool literal_address(const char* address, int port, sockaddr_storage* out, socklen_t* length) {
  if (address == nullptr) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  const bool fits = found->ai_addrlen <= sizeof *out;
  if (fits) {
    std::memcpy(out, found->ai_addr, found->ai_addrlen);
    *length = found->ai_addrlen;
  }
  ::freeaddrinfo(found);
  if (!fits) return false;
  const uint16_t p = htons(static_cast<uint16_t>(port));
  if (out->ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(out)->sin6_port = p;
  } else {
    reinterpret_cast<sockaddr_in*>(out)->sin_port = p;
  }
  return true;
}

}  // namespace

int zantra_socket_create_like(zantra_socket_t* out, const char* address, int stream) {
  sockaddr_storage a{};
  socklen_t length = 0;
  if (!literal_address(address, 0, &a, &length)) return kSocketError;
  return zantra_socket_create(out, a.ss_family, stream ? SOCK_STREAM : SOCK_DGRAM);
}

int zantra_socket_bind_to(zantra_socket_t s, const char* address, int port) {
  sockaddr_storage a{};
  socklen_t length = 0;
  if (!literal_address(address, port, &a, &length)) return kSocketError;
  return ::bind(s, reinterpret_cast<sockaddr*>(&a), length) < 0 ? kSocketError : kSocketOk;
}

int zantra_socket_connect_to(zantra_socket_t s, const char* address, int port) {
  sockaddr_storage a{};
  socklen_t length = 0;
  if (!literal_address(address, port, &a, &length)) return kSocketError;
  return ::connect(s, reinterpret_cast<sockaddr*>(&a), length) < 0 ? kSocketError : kSocketOk;
}

int zantra_socket_local_text(zantra_socket_t s, char* address, int size, int* port) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) < 0 || size <= 0) return kSocketError;
  const void* bytes = nullptr;
  if (local.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&local);
    bytes = &a->sin6_addr;
    *port = ntohs(a->sin6_port);
  } else if (local.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&local);
    bytes = &a->sin_addr;
    *port = ntohs(a->sin_port);
  } else {
    return kSocketError;
  }
  return ::inet_ntop(local.ss_family, bytes, address, static_cast<socklen_t>(size)) ? kSocketOk : kSocketError;
}
