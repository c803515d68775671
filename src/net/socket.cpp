// POSIX implementation of the socket primitives. Waits use poll (select breaks above
// descriptor 1023); every send passes MSG_NOSIGNAL so that a vanished peer can never raise
// SIGPIPE in the host; sockets are close-on-exec so a host that forks keeps them private.
#include "net/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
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
  // For example 65616 (65536 + 80) ends up as port 80.
  a.sin_port = htons(static_cast<uint16_t>(port));  // only the low 16 bits reach the socket
  a.sin_addr.s_addr = dotted ? inet_addr(dotted) : htonl(INADDR_ANY);
  return a;
}

// A socket address of either family.
struct Address {
  // The members overlay each other: any gives the family and the pointer type the system calls
  // take, v4 and v6 give the fields. Read any.sa_family before using either.
  union {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
  };
  // The size of the member in use, as bind, connect and sendto need it. make_address sets it; the
  // receiving functions keep the length in a variable of their own.
  socklen_t length;
};

// A colon alone decides the family, since IPv4 text has none. Null counts as IPv4, which is how
// "all IPv4 addresses" passes through make_address.
bool is_ipv6_text(const char* text) { return text != nullptr && std::strchr(text, ':') != nullptr; }

// An IPv6 literal, with an optional zone after '%' (an interface name or number), or IPv4
// text as inet_addr reads it (nullptr: all IPv4 addresses), as every caller has passed so far.
bool make_address(const char* text, int port, Address* out) {
  // Clears the fields that are not set below, among them the IPv6 flow label and the scope id,
  // which must be 0 when the text has no zone.
  std::memset(out, 0, sizeof *out);
  if (!is_ipv6_text(text)) {
    out->v4 = ipv4_address(text, port);
    out->length = sizeof out->v4;
    return true;
  }
  // inet_pton does not accept a zone, so the part before '%' is copied out and ended with its own
  // zero.
  char head[kAddressTextSize];
  const char* zone = std::strchr(text, '%');
  const size_t n = zone ? static_cast<size_t>(zone - text) : std::strlen(text);
  // One byte is kept for the terminating zero: with 64 bytes, 63 characters fit and 64 are
  // refused.
  if (n >= sizeof head) return false;
  std::memcpy(head, text, n);
  head[n] = '\0';
  out->v6.sin6_family = AF_INET6;
  out->v6.sin6_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET6, head, &out->v6.sin6_addr) != 1) return false;
  if (zone != nullptr) {
    char* end = nullptr;
    unsigned long id = std::strtoul(zone + 1, &end, 10);
    // A zone counts as a number only if digits fill it to the end. "%2" gives 2 directly; "%eth0"
    // stops strtoul at its first character, so the name is looked up instead.
    if (end == zone + 1 || *end != '\0') id = if_nametoindex(zone + 1);
    // 0 is no interface index: it is what if_nametoindex returns for an unknown name, and "%0"
    // ends here too.
    if (id == 0) return false;
    out->v6.sin6_scope_id = static_cast<uint32_t>(id);
  }
  out->length = sizeof out->v6;
  return true;
}

// The text and port of a peer's address. An IPv4 peer of a dual-stack IPv6 socket arrives
// mapped (::ffff:a.b.c.d) and is shown as the IPv4 address it is; a zone is written as its
// number, which make_address reads back.
void address_text(const sockaddr* a, char* text, int* port) {
  // An address of another family, or one never filled in, comes back as empty text with port 0.
  text[0] = '\0';
  if (a->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
    inet_ntop(AF_INET, &v4->sin_addr, text, INET_ADDRSTRLEN);
    *port = ntohs(v4->sin_port);
    return;
  }
  if (a->sa_family != AF_INET6) {
    *port = 0;
    return;
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a);
  *port = ntohs(v6->sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, INET_ADDRSTRLEN);
    return;
  }
  inet_ntop(AF_INET6, &v6->sin6_addr, text, INET6_ADDRSTRLEN);
  if (v6->sin6_scope_id != 0) {
    size_t used = std::strlen(text);
    // The zone goes over the terminating zero of the address. It always fits: at most 45
    // characters of address, '%', ten digits and the zero make 57 of the 64 bytes.
    std::snprintf(text + used, kAddressTextSize - used, "%%%u", static_cast<unsigned>(v6->sin6_scope_id));
  }
}

// Binds s to a; an IPv6 socket takes IPv4 clients as well unless v6only (the system's own
// default differs between systems, so it is always set).
int bind_to(zantra_socket_t s, const Address& a, int v6only) {
  if (a.any.sa_family == AF_INET6) {
    int only = v6only ? 1 : 0;
    // This has to come before bind, as the system does not let the option change on a bound
    // socket.
    if (::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) < 0) return kSocketError;
  }
  return ::bind(s, &a.any, a.length) < 0 ? kSocketError : kSocketOk;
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
  // revents is not examined. A hang-up or error also ends the wait with kSocketOk, and the
  // caller's next call on the socket then reports it.
  pollfd p{s, events, 0};
  for (;;) {
    int r;
    if (timeout_us < 0) {
      r = ::poll(&p, 1, -1);
    } else {
      // ppoll keeps the microseconds that poll would round to milliseconds. 2500000 becomes 2
      // seconds and 500000 * 1000 = 500000000 nanoseconds.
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
  // The call is tried before any wait, so a socket that is already ready costs one system call. On
  // a blocking socket this first call waits as the socket's own mode says, and timeout_us does not
  // limit it.
  ssize_t r = retry_eintr(call);
  // With timeout 0 the would-block result falls through to the failure below, so the caller gets
  // kSocketError with EAGAIN still in errno, not kSocketTimeout.
  if (r < 0 && is_would_block(errno) && timeout_us != 0) {
    int w = poll_one(s, wait_for, timeout_us);
    if (w != kSocketOk) {
      *length = 0;
      return w;
    }
    // There is no second wait: if another reader or writer got there first, this call fails with
    // would-block and so does the operation.
    r = retry_eintr(call);
  }
  // Only the stream receive passes zero_is_closed; for it 0 bytes means the peer has closed. For
  // sends 0 is a valid count.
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
    // n goes in as the bytes still wanted and comes back as the bytes moved. For 1000 bytes, a
    // first piece of 600 leaves done at 600 and the next round asks for 400.
    int n = length - done;
    result = single(data + done, &n);
    // Adding n without testing result relies on single setting it to 0 whenever it fails.
    done += n;
  } while (result == kSocketOk && done < length);
  // Stored on failure as well, so the caller learns how much was moved before the error or
  // timeout. total may be null.
  if (total) *total = done;
  return result;
}

}  // namespace

bool zantra_socket_startup_framework() { return true; }

bool zantra_socket_startup() { return true; }

// type may carry creation flags such as SOCK_NONBLOCK beside the socket type. Close-on-exec is set
// in the same call, so no fork in another thread can fall between creation and flag. On failure
// *out is -1, which equals kNoSocket.
int zantra_socket_create(zantra_socket_t* out, int family, int type) {
  *out = ::socket(family, type | SOCK_CLOEXEC, 0);
  return *out < 0 ? kSocketError : kSocketOk;
}

int zantra_socket_tcp_create(zantra_socket_t* out) { return zantra_socket_create(out, AF_INET, SOCK_STREAM); }

int zantra_socket_udp_create(zantra_socket_t* out) { return zantra_socket_create(out, AF_INET, SOCK_DGRAM); }

// Not repeated after EINTR, unlike the transfers: Linux has released the descriptor by then, and a
// second close could hit one that another thread has just been given.
int zantra_socket_close(zantra_socket_t s) { return ::close(s) < 0 ? kSocketError : kSocketOk; }

bool zantra_address_is_ipv6(const char* address) { return is_ipv6_text(address); }

int zantra_socket_tcp_create_for(zantra_socket_t* out, const char* address) {
  return zantra_socket_create(out, is_ipv6_text(address) ? AF_INET6 : AF_INET, SOCK_STREAM);
}

int zantra_socket_udp_create_for(zantra_socket_t* out, const char* address) {
  return zantra_socket_create(out, is_ipv6_text(address) ? AF_INET6 : AF_INET, SOCK_DGRAM);
}

int zantra_socket_udp_bind(zantra_socket_t* out, const char* /*address*/, int port) {
  return zantra_socket_udp_bind_at(out, nullptr, port, 0);
}

int zantra_socket_udp_bind_at(zantra_socket_t* out, const char* address, int port, int v6only) {
  // Empty text becomes null here because make_address gives only null the meaning "all IPv4
  // addresses".
  if (address != nullptr && *address == '\0') address = nullptr;
  Address a;
  if (!make_address(address, port, &a)) {
    *out = kNoSocket;
    // make_address need not set errno itself. EINVAL makes zantra_socket_bind_failure answer
    // kBadAddress for such text.
    errno = EINVAL;
    return kSocketError;
  }
  int r = zantra_socket_create(out, a.any.sa_family, SOCK_DGRAM);
  if (r != kSocketOk) return r;
  // If this fails the new socket is still open in *out and the caller has to close it;
  // zantra_socket_tcp_listen_with closes its own.
  return bind_to(*out, a, v6only);
}

int zantra_socket_tcp_listen(zantra_socket_t* out, int port, int backlog) {
  return zantra_socket_tcp_listen_at(out, nullptr, port, backlog, 0);
}

int zantra_socket_tcp_listen_at(zantra_socket_t* out, const char* address, int port, int backlog, int v6only) {
  return zantra_socket_tcp_listen_with(out, address, port, backlog, v6only, nullptr);
}

int zantra_socket_tcp_listen_with(zantra_socket_t* out, const char* address, int port, int backlog, int v6only,
                                  void (*before_listen)(zantra_socket_t)) {
  if (address != nullptr && *address == '\0') address = nullptr;
  Address a;
  if (!make_address(address, port, &a)) {
    *out = kNoSocket;
    errno = EINVAL;
    return kSocketError;
  }
  int r = zantra_socket_create(out, a.any.sa_family, SOCK_STREAM);
  if (r != kSocketOk) return r;
  int on = 1;
  // SO_REUSEADDR is set first because bind is what looks at it: without it a restarted server can
  // be refused its port while old connections linger in TIME_WAIT.
  bool ok = ::setsockopt(*out, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 && bind_to(*out, a, v6only) == kSocketOk;
  // The callback returns nothing, so an option that it fails to set does not stop the listen.
  if (ok && before_listen != nullptr) before_listen(*out);
  if (!ok || ::listen(*out, backlog) < 0) {
    // close may overwrite errno, and the caller needs the reason why the set-up failed.
    int saved = errno;
    zantra_socket_close(*out);
    *out = kNoSocket;
    errno = saved;
    return kSocketError;
  }
  return kSocketOk;
}

int zantra_socket_set_blocking(zantra_socket_t s, int blocking) {
  // FIONBIO takes the opposite sense of the parameter: 1 turns non-blocking mode on.
  int nonblocking = blocking ? 0 : 1;
  return ::ioctl(s, FIONBIO, &nonblocking) != 0 ? kSocketError : kSocketOk;
}

int zantra_socket_shutdown(zantra_socket_t s, int how) { return ::shutdown(s, how); }

int zantra_socket_connect(zantra_socket_t s, const char* address, int port) {
  // Null has to be refused here, since make_address would read it as the address for all IPv4
  // interfaces.
  if (address == nullptr) return kSocketError;
  Address a;
  if (!make_address(address, port, &a)) {
    errno = EINVAL;
    return kSocketError;
  }
  // On a non-blocking socket the usual result is kSocketError with EINPROGRESS; test it with
  // zantra_socket_error_in_progress. The call is not repeated after EINTR, because the attempt
  // carries on and a second connect would report EALREADY.
  return ::connect(s, &a.any, a.length) < 0 ? kSocketError : kSocketOk;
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
    // *count has not been written yet, so the retry covers the same entries. The full timeout
    // starts again.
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
  // The size is copied out because *length becomes the result; the lambda may run twice and must
  // ask for the same amount both times.
  size_t n = static_cast<size_t>(*length);
  return transfer_once(s, length, timeout_us, POLLOUT, false, [&] { return ::send(s, data, n, MSG_NOSIGNAL); });
}

int zantra_socket_udp_send(zantra_socket_t s, const void* data, int* length, int timeout_us, const char* address,
                           int port) {
  Address to;
  if (!make_address(address, port, &to)) {
    *length = 0;
    errno = EINVAL;
    return kSocketError;
  }
  // Taken only after the address has been accepted, as the failure path above has already put 0 in
  // *length.
  size_t n = static_cast<size_t>(*length);
  // An IPv4 peer of a dual-stack IPv6 socket may be given as IPv4: Linux takes an IPv4
  // address on such a socket and sends as to its mapped form.
  return transfer_once(s, length, timeout_us, POLLOUT, false,
                       [&] { return ::sendto(s, data, n, MSG_NOSIGNAL, &to.any, to.length); });
}

int zantra_socket_recv(zantra_socket_t s, void* buffer, int* length, int timeout_us) {
  size_t n = static_cast<size_t>(*length);
  return transfer_once(s, length, timeout_us, POLLIN, true, [&] { return ::recv(s, buffer, n, 0); });
}

int zantra_socket_udp_recv(zantra_socket_t s, void* buffer, int* length, int /*timeout_us*/, char* sender_address,
                           int* sender_port) {
  Address from;
  socklen_t from_len = sizeof from;
  std::memset(&from, 0, sizeof from);
  size_t n = static_cast<size_t>(*length);
  ssize_t r = retry_eintr([&] { return ::recvfrom(s, buffer, n, 0, &from.any, &from_len); });
  if (r <= 0) {
    // errno must reach the caller untouched: it tells "nothing waiting" from a failure.
    *length = 0;
    return kSocketError;
  }
  address_text(&from.any, sender_address, sender_port);
  *length = static_cast<int>(r);
  return kSocketOk;
}

int zantra_socket_udp_recv_many(zantra_socket_t s, ZantraDatagram* slots, int count, int wait) {
  // The arrays below have a fixed size, so a larger count would run past them.
  if (count < 1 || count > kMaxDatagramBatch) {
    errno = EINVAL;
    return kSocketError;
  }
  mmsghdr messages[kMaxDatagramBatch];
  iovec vectors[kMaxDatagramBatch];
  Address senders[kMaxDatagramBatch];
  // Clears the control pointers, flags and lengths that the loop does not set; the system would
  // read whatever they held.
  std::memset(messages, 0, sizeof(mmsghdr) * count);
  for (int i = 0; i < count; ++i) {
    vectors[i] = {slots[i].data, static_cast<size_t>(slots[i].length)};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_name = &senders[i];
    messages[i].msg_hdr.msg_namelen = sizeof senders[i];
  }
  // MSG_WAITFORONE waits for the first datagram only and takes the others without waiting. With 3
  // queued and count 16 the call returns 3 at once.
  const int flags = wait ? MSG_WAITFORONE : MSG_DONTWAIT;
  int n = static_cast<int>(
      retry_eintr([&] { return ::recvmmsg(s, messages, static_cast<unsigned>(count), flags, nullptr); }));
  if (n <= 0) return kSocketError;  // errno must reach the caller untouched
  for (int i = 0; i < n; ++i) {
    // length held the capacity and now holds the bytes received, so the caller must set it again
    // before reusing the slot. Slots from n on are left unchanged.
    slots[i].length = static_cast<int>(messages[i].msg_len);
    address_text(&senders[i].any, slots[i].address, &slots[i].port);
  }
  return n;
}

int zantra_socket_udp_send_many(zantra_socket_t s, const ZantraDatagram* slots, int count, const char* address,
                                int port) {
  if (count < 1 || count > kMaxDatagramBatch) {
    errno = EINVAL;
    return kSocketError;
  }
  Address to;
  // Without an address, to stays unset; the loop below then leaves msg_name null, which sends to
  // the connected peer.
  if (address != nullptr && !make_address(address, port, &to)) {
    errno = EINVAL;
    return kSocketError;
  }
  mmsghdr messages[kMaxDatagramBatch];
  iovec vectors[kMaxDatagramBatch];
  std::memset(messages, 0, sizeof(mmsghdr) * count);
  for (int i = 0; i < count; ++i) {
    vectors[i] = {slots[i].data, static_cast<size_t>(slots[i].length)};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    if (address != nullptr) {
      messages[i].msg_hdr.msg_name = &to.any;
      messages[i].msg_hdr.msg_namelen = to.length;
    }
  }
  // sendmmsg stops at the first datagram it cannot send and returns how many went before it. If 5
  // of 8 went, the result is 5 and the caller continues with slots[5]; an error shows only when
  // the first one fails.
  int n = static_cast<int>(retry_eintr(
      [&] { return ::sendmmsg(s, messages, static_cast<unsigned>(count), MSG_NOSIGNAL | MSG_DONTWAIT); }));
  return n <= 0 ? kSocketError : n;
}

int zantra_socket_send_all(zantra_socket_t s, const void* data, int length, int* total, int timeout_us) {
  // The cast only fits the shared loop's char* parameter; send does not write to the data.
  return transfer_all(static_cast<char*>(const_cast<void*>(data)), length, total,
                      [&](char* p, int* n) { return zantra_socket_send(s, p, n, timeout_us); });
}

int zantra_socket_udp_send_all(zantra_socket_t s, const void* data, int length, int* total, int timeout_us,
                               const char* address, int port) {
  // Each round of the loop sends a datagram of its own, so a message is not joined again at the
  // receiver if it takes more than one round.
  return transfer_all(static_cast<char*>(const_cast<void*>(data)), length, total,
                      [&](char* p, int* n) { return zantra_socket_udp_send(s, p, n, timeout_us, address, port); });
}

int zantra_socket_recv_all(zantra_socket_t s, void* buffer, int length, int* total, int timeout_us) {
  // When the peer closes early the result is kSocketError with the bytes so far in *total: 60 if
  // 60 of 100 came.
  return transfer_all(static_cast<char*>(buffer), length, total,
                      [&](char* p, int* n) { return zantra_socket_recv(s, p, n, timeout_us); });
}

int zantra_socket_recv_line(zantra_socket_t s, char* buffer, int capacity, int* count, int timeout_us) {
  *count = 0;
  for (;;) {
    // Tested before each read, so "abc\n" fits a capacity of 4, while "abcde" fails on the fifth
    // round with *count at 4.
    if (*count >= capacity) return kSocketError;  // the line does not fit: never write past it
    // Asking for one byte at a time leaves whatever follows the line feed in the socket for the
    // next reader. timeout_us applies to each byte.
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
    // Linux also reports network errors already pending on the new connection through accept,
    // hence the unreachable and down codes. EAGAIN is not in the list;
    // zantra_socket_error_would_block covers it.
    case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case EPERM: case EMFILE: case ENFILE:
    case ENOBUFS: case ENOMEM:
      return true;
    default:
      return false;
  }
}

// These four codes are also in the list above; a code added here belongs there too, as the
// shortages are meant to be a subset of the transient errors.
bool zantra_socket_error_shortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

ZantraBindFailure zantra_socket_bind_failure(int e) {
  switch (e) {
    case EADDRINUSE:
      return ZantraBindFailure::kAddressInUse;
    case EACCES:
    case EPERM:
      return ZantraBindFailure::kPermission;
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
    // This includes the EINVAL that the bind and listen functions set themselves for text that is
    // no address.
    case EINVAL:
      return ZantraBindFailure::kBadAddress;
    default:
      // Running out of descriptors (EMFILE, ENFILE) is reported as kNoMemory along with the real
      // memory shortages.
      return zantra_socket_error_shortage(e) ? ZantraBindFailure::kNoMemory : ZantraBindFailure::kOther;
  }
}

namespace {

int accept_with_flags(zantra_socket_t listener, zantra_socket_t* out, char* peer_address, int* peer_port, int flags) {
  Address from;
  socklen_t from_len = sizeof from;
  // The zeroed family is AF_UNSPEC, so if the system supplies no peer address, address_text gives
  // empty text and port 0.
  std::memset(&from, 0, sizeof from);
  // accept4 applies the flags as it creates the descriptor, which saves a call and leaves no
  // moment without close-on-exec.
  int fd = static_cast<int>(retry_eintr([&] { return ::accept4(listener, &from.any, &from_len, flags); }));
  if (fd < 0) {
    *out = kNoSocket;
    return kSocketError;
  }
  *out = fd;
  address_text(&from.any, peer_address, peer_port);
  return kSocketOk;
}

}  // namespace

int zantra_socket_accept(zantra_socket_t listener, zantra_socket_t* out, char* peer_address, int* peer_port) {
  return accept_with_flags(listener, out, peer_address, peer_port, SOCK_CLOEXEC);
}

int zantra_socket_accept_nonblocking(zantra_socket_t listener, zantra_socket_t* out, char* peer_address,
                                     int* peer_port) {
  // Linux does not pass the listener's non-blocking mode on to accepted sockets, so it has to be
  // asked for here.
  return accept_with_flags(listener, out, peer_address, peer_port, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

int zantra_socket_tcp_create_nonblocking(zantra_socket_t* out, const char* address) {
  return zantra_socket_create(out, is_ipv6_text(address) ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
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
  // The first failure ends the loop and the options already set stay set. With idle_s 60,
  // interval_s 10 and count 5, a silent peer is given up after about 60 + 5 * 10 = 110 seconds.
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

// EINPROGRESS comes from the connect that starts the attempt, EALREADY from a further connect
// while it is still running.
bool zantra_socket_error_in_progress(int error) { return error == EINPROGRESS || error == EALREADY; }

// A send on a connecting TCP socket fails with EAGAIN until the handshake is done, and with
// the connect's own error (consuming it) once the connect has failed.
bool zantra_socket_sends_while_connecting() { return true; }

int zantra_socket_connect_result(zantra_socket_t s) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so a failure is reported once. An attempt still under way
  // reads as 0 too, so wait for writability first.
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return kSocketError;
  if (err != 0) {
    // The failure arrives as a value, not through errno; copying it lets callers use
    // zantra_socket_last_error as after any other call.
    errno = err;
    return kSocketError;
  }
  return kSocketOk;
}

int zantra_socket_local_address(zantra_socket_t s, char* address, int* port) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // An IPv6 address does not fit in local and is cut short, but its family can still be read and
  // is refused. zantra_socket_local_text handles both families.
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
  // Unlike zantra_socket_recv, 0 bytes is a success here and marks the end of the stream.
  // Would-block becomes kSocketTimeout, which also covers a blocking read whose receive time limit
  // ran out, as that fails with EAGAIN.
  if (r < 0) {
    *length = 0;
    return is_would_block(errno) ? kSocketTimeout : kSocketError;
  }
  *length = static_cast<int>(r);
  return kSocketOk;
}

int set_time_limit(zantra_socket_t s, int option, int timeout_us) {
  // Seconds and remaining microseconds: 1500000 becomes 1 and 500000. A 0 in both means no limit
  // to the system.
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
  // A full send queue may take only part of the data; the caller then goes on from data + *length.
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

// zantra_socket_shutdown hands its argument to the system unchanged, so the constants must equal
// the system's own.
static_assert(kShutdownSend == SHUT_WR && kShutdownBoth == SHUT_RDWR, "shutdown directions");

namespace {

// address (either family, an IPv6 zone allowed) and port as a socket address; no name lookup.
bool literal_address(const char* address, int port, sockaddr_storage* out, socklen_t* length) {
  if (address == nullptr) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Makes getaddrinfo parse the text only: a host name fails at once instead of starting a lookup
  // that could block. It reads a zone itself.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  // The list may repeat the address once per socket type, as none is asked for; the first entry is
  // enough.
  if (::getaddrinfo(address, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  const bool fits = found->ai_addrlen <= sizeof *out;
  if (fits) {
    std::memcpy(out, found->ai_addr, found->ai_addrlen);
    *length = found->ai_addrlen;
  }
  ::freeaddrinfo(found);
  if (!fits) return false;
  // No service was given to getaddrinfo, so its result has port 0 and the port is filled in here.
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
  // Only the family is used from the result, so the port does not matter and is given as 0.
  if (!literal_address(address, 0, &a, &length)) return kSocketError;
  return zantra_socket_create(out, a.ss_family, stream ? SOCK_STREAM : SOCK_DGRAM);
}

int zantra_socket_bind_to(zantra_socket_t s, const char* address, int port) {
  sockaddr_storage a{};
  socklen_t length = 0;
  if (!literal_address(address, port, &a, &length)) return kSocketError;
  // No option is set before the bind; the caller must have set those that bind looks at.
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
  // size is checked before the cast to an unsigned type below, where a negative value would look
  // like a huge buffer.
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
  // The zone is not written, and a mapped IPv4 address keeps its ::ffff: form, both unlike
  // address_text. If size is too small inet_ntop fails, with *port already set.
  return ::inet_ntop(local.ss_family, bytes, address, static_cast<socklen_t>(size)) ? kSocketOk : kSocketError;
}
