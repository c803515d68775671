// Winsock implementation of the socket primitives. Results match the POSIX file: 0, -1, and
// 258 for a wait that timed out; the error of a failing call stays in WSAGetLastError, with
// WSAEINTR (10004) retried here and WSAEWOULDBLOCK (10035) meaning "would block". Waits use
// WSAPoll. Windows has no splice, no recvmmsg and no MSG_DONTWAIT: batches are loops of
// single calls, and "without waiting" is a zero-timeout WSAPoll before the call.
#include "net/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

static_assert(sizeof(zantra_socket_t) == sizeof(SOCKET), "zantra_socket_t holds a SOCKET");
static_assert(kNoSocket == INVALID_SOCKET, "kNoSocket is INVALID_SOCKET");

namespace {

// Turns off the report of an ICMP "port unreachable" as WSAECONNRESET on the next receive of
// an unconnected datagram socket (Linux reports nothing there).
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

sockaddr_in ipv4_address(const char* dotted, int port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));  // only the low 16 bits reach the socket
  a.sin_addr.s_addr = dotted ? inet_addr(dotted) : htonl(INADDR_ANY);
  return a;
}

SOCKET native(zantra_socket_t s) { return static_cast<SOCKET>(s); }

// A socket address of either family.
struct Address {
  union {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
  };
  int length;
};

bool is_ipv6_text(const char* text) { return text != nullptr && std::strchr(text, ':') != nullptr; }

// An IPv6 literal, with an optional numeric zone after '%', or IPv4 text as inet_addr reads
// it (nullptr: all IPv4 addresses), as every caller has passed so far.
bool make_address(const char* text, int port, Address* out) {
  std::memset(out, 0, sizeof *out);
  if (!is_ipv6_text(text)) {
    out->v4 = ipv4_address(text, port);
    out->length = sizeof out->v4;
    return true;
  }
  char head[kAddressTextSize];
  const char* zone = std::strchr(text, '%');
  const size_t n = zone ? static_cast<size_t>(zone - text) : std::strlen(text);
  if (n >= sizeof head) return false;
  std::memcpy(head, text, n);
  head[n] = '\0';
  out->v6.sin6_family = AF_INET6;
  out->v6.sin6_port = htons(static_cast<u_short>(port));
  if (::inet_pton(AF_INET6, head, &out->v6.sin6_addr) != 1) return false;
  if (zone != nullptr) {
    char* end = nullptr;
    unsigned long id = std::strtoul(zone + 1, &end, 10);
    if (end == zone + 1 || *end != '\0' || id == 0) return false;
    out->v6.sin6_scope_id = static_cast<ULONG>(id);
  }
  out->length = sizeof out->v6;
  return true;
}

// The same for a send on s: Windows takes an IPv4 peer of a dual-stack IPv6 socket only in
// its mapped form (::ffff:a.b.c.d).
bool make_address_for(SOCKET s, const char* text, int port, Address* out) {
  if (!make_address(text, port, out)) return false;
  if (out->any.sa_family != AF_INET) return true;
  sockaddr_in6 local{};
  int len = sizeof local;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == SOCKET_ERROR || local.sin6_family != AF_INET6) {
    return true;
  }
  const in_addr v4 = out->v4.sin_addr;
  const u_short p = out->v4.sin_port;
  std::memset(out, 0, sizeof *out);
  out->v6.sin6_family = AF_INET6;
  out->v6.sin6_port = p;
  out->v6.sin6_addr.s6_addr[10] = 0xff;
  out->v6.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&out->v6.sin6_addr.s6_addr[12], &v4, 4);
  out->length = sizeof out->v6;
  return true;
}

// The text and port of a peer's address; an IPv4 peer of a dual-stack IPv6 socket arrives
// mapped and is shown as the IPv4 address it is, a zone as its number.
void address_text(const sockaddr* a, char* text, int* port) {
  text[0] = '\0';
  if (a->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, 16) == nullptr) text[0] = '\0';
    *port = ntohs(v4->sin_port);
    return;
  }
  if (a->sa_family != AF_INET6) {
    *port = 0;
    return;
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a);
  *port = ntohs(v6->sin6_port);
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6->sin6_addr.s6_addr, kMapped, sizeof kMapped) == 0) {
    if (::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, 16) == nullptr) text[0] = '\0';
    return;
  }
  if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, 46) == nullptr) {
    text[0] = '\0';
    return;
  }
  if (v6->sin6_scope_id != 0) {
    size_t used = std::strlen(text);
    std::snprintf(text + used, kAddressTextSize - used, "%%%lu", static_cast<unsigned long>(v6->sin6_scope_id));
  }
}

// Binds s to a; an IPv6 socket takes IPv4 clients as well unless v6only (Windows' own default
// is IPv6 only).
int bind_to(SOCKET s, const Address& a, int v6only) {
  if (a.any.sa_family == AF_INET6) {
    DWORD only = v6only ? 1 : 0;
    if (::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only), sizeof only) ==
        SOCKET_ERROR) {
      return kSocketError;
    }
  }
  return ::bind(s, &a.any, a.length) == SOCKET_ERROR ? kSocketError : kSocketOk;
}

bool is_would_block(int e) { return e == WSAEWOULDBLOCK; }

// A blocking call whose time limit (SO_RCVTIMEO/SO_SNDTIMEO) ran out fails with WSAETIMEDOUT
// on Windows and with EAGAIN on Linux; the callers test for "would block" either way.
void timed_out_as_would_block() {
  if (WSAGetLastError() == WSAETIMEDOUT) WSASetLastError(WSAEWOULDBLOCK);
}

// Interrupted calls are repeated at once; the error of the last attempt is kept.
template <typename Call>
int retry_eintr(Call call) {
  int r;
  do {
    r = call();
  } while (r == SOCKET_ERROR && WSAGetLastError() == WSAEINTR);
  return r;
}

int poll_one(zantra_socket_t s, short events, int timeout_us) {
  WSAPOLLFD p{native(s), events, 0};
  // WSAPoll counts milliseconds: round up, so a short wait never becomes a mere check.
  int timeout_ms = timeout_us < 0 ? -1 : (timeout_us + 999) / 1000;
  for (;;) {
    int r = ::WSAPoll(&p, 1, timeout_ms);
    if (r == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;  // the full timeout applies again
    if (r == SOCKET_ERROR) return kSocketError;
    return r == 0 ? kSocketTimeout : kSocketOk;
  }
}

// Whether a call on s would find something to do now (data, room, an end or an error).
bool ready_now(zantra_socket_t s, short events) { return poll_one(s, events, 0) == kSocketOk; }

template <typename Call>
int transfer_once(zantra_socket_t s, int* length, int timeout_us, short wait_for, bool zero_is_closed, Call call) {
  int r = retry_eintr(call);
  if (r == SOCKET_ERROR) timed_out_as_would_block();
  if (r == SOCKET_ERROR && is_would_block(WSAGetLastError()) && timeout_us != 0) {
    int w = poll_one(s, wait_for, timeout_us);
    if (w != kSocketOk) {
      *length = 0;
      return w;
    }
    r = retry_eintr(call);
  }
  if (r == SOCKET_ERROR || (zero_is_closed && r == 0)) {
    *length = 0;
    return kSocketError;
  }
  *length = r;
  return kSocketOk;
}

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

// A socket is not handed to child processes of the host (the Linux file opens its sockets
// close-on-exec for the same reason).
void keep_private(SOCKET s) { ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

std::atomic<bool> g_framework_started{false};
std::mutex g_framework_lock;

}  // namespace

bool zantra_socket_startup_framework() {
  // The framework starts Windows Sockets 1.1 the first time it runs in the process and does
  // nothing on later calls; a failed start is tried again next time.
  if (g_framework_started.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> guard(g_framework_lock);
  if (g_framework_started.load(std::memory_order_relaxed)) return true;
  WSADATA data;
  if (::WSAStartup(MAKEWORD(1, 1), &data) != 0) return false;
  g_framework_started.store(true, std::memory_order_release);
  return true;
}

bool zantra_socket_startup() {
  // Every successful call holds one reference on Windows Sockets until the process ends:
  // the library has no shutdown export, and rules may run until then.
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  if (data.wVersion != MAKEWORD(2, 2)) {
    ::WSACleanup();
    return false;
  }
  return true;
}

int zantra_socket_create(zantra_socket_t* out, int family, int type) {
  SOCKET s = ::socket(family, type, 0);
  *out = static_cast<zantra_socket_t>(s);
  if (s == INVALID_SOCKET) return kSocketError;
  keep_private(s);
  return kSocketOk;
}

int zantra_socket_tcp_create(zantra_socket_t* out) { return zantra_socket_create(out, AF_INET, SOCK_STREAM); }

int zantra_socket_udp_create(zantra_socket_t* out) { return zantra_socket_create(out, AF_INET, SOCK_DGRAM); }

int zantra_socket_close(zantra_socket_t s) { return ::closesocket(native(s)) == SOCKET_ERROR ? kSocketError : kSocketOk; }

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
  if (address != nullptr && *address == '\0') address = nullptr;
  Address a;
  if (!make_address(address, port, &a)) {
    *out = kNoSocket;
    WSASetLastError(WSAEINVAL);
    return kSocketError;
  }
  int r = zantra_socket_create(out, a.any.sa_family, SOCK_DGRAM);
  if (r != kSocketOk) return r;
  BOOL report = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(native(*out), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
  return bind_to(native(*out), a, v6only);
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
    WSASetLastError(WSAEINVAL);
    return kSocketError;
  }
  int r = zantra_socket_create(out, a.any.sa_family, SOCK_STREAM);
  if (r != kSocketOk) return r;
  // On Windows SO_REUSEADDR lets a second socket take a port that a listener holds; Linux
  // never allows that, so the Windows build leaves it off: a port in use must fail here
  // ("listen on port N error!"), as it does on Linux. A port in TIME_WAIT binds either way.
  BOOL exclusive = TRUE;
  ::setsockopt(native(*out), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  bool ok = bind_to(native(*out), a, v6only) == kSocketOk;
  if (ok && before_listen != nullptr) before_listen(*out);
  if (!ok || ::listen(native(*out), backlog) == SOCKET_ERROR) {
    int saved = WSAGetLastError();
    zantra_socket_close(*out);
    *out = kNoSocket;
    WSASetLastError(saved);
    return kSocketError;
  }
  return kSocketOk;
}

int zantra_socket_set_blocking(zantra_socket_t s, int blocking) {
  u_long nonblocking = blocking ? 0 : 1;
  return ::ioctlsocket(native(s), FIONBIO, &nonblocking) != 0 ? kSocketError : kSocketOk;
}

int zantra_socket_shutdown(zantra_socket_t s, int how) { return ::shutdown(native(s), how); }

int zantra_socket_connect(zantra_socket_t s, const char* address, int port) {
  if (address == nullptr) return kSocketError;
  Address a;
  if (!make_address(address, port, &a)) {
    WSASetLastError(WSAEINVAL);
    return kSocketError;
  }
  return ::connect(native(s), &a.any, a.length) == SOCKET_ERROR ? kSocketError : kSocketOk;
}

int zantra_socket_select(int* count, void* pollfds, long long timeout_us) {
  auto* fds = static_cast<WSAPOLLFD*>(pollfds);
  int timeout_ms = timeout_us < 0 ? -1 : static_cast<int>((timeout_us + 999) / 1000);
  for (;;) {
    int r = ::WSAPoll(fds, static_cast<ULONG>(*count), timeout_ms);
    if (r == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
    if (r == SOCKET_ERROR) return kSocketError;
    *count = r;
    return r == 0 ? kSocketTimeout : kSocketOk;
  }
}

int zantra_socket_wait(zantra_socket_t s, int readable, int timeout_us) {
  return poll_one(s, readable ? POLLRDNORM : POLLWRNORM, timeout_us);
}

int zantra_socket_send(zantra_socket_t s, const void* data, int* length, int timeout_us) {
  const int n = *length;
  return transfer_once(s, length, timeout_us, POLLWRNORM, false,
                       [&] { return ::send(native(s), static_cast<const char*>(data), n, 0); });
}

int zantra_socket_udp_send(zantra_socket_t s, const void* data, int* length, int timeout_us, const char* address,
                           int port) {
  Address to;
  if (!make_address_for(native(s), address, port, &to)) {
    *length = 0;
    WSASetLastError(WSAEINVAL);
    return kSocketError;
  }
  const int n = *length;
  return transfer_once(s, length, timeout_us, POLLWRNORM, false,
                       [&] { return ::sendto(native(s), static_cast<const char*>(data), n, 0, &to.any, to.length); });
}

int zantra_socket_recv(zantra_socket_t s, void* buffer, int* length, int timeout_us) {
  const int n = *length;
  return transfer_once(s, length, timeout_us, POLLRDNORM, true,
                       [&] { return ::recv(native(s), static_cast<char*>(buffer), n, 0); });
}

int zantra_socket_udp_recv(zantra_socket_t s, void* buffer, int* length, int /*timeout_us*/, char* sender_address,
                           int* sender_port) {
  Address from;
  int from_len = sizeof from;
  std::memset(&from, 0, sizeof from);
  const int n = *length;
  int r = retry_eintr([&] { return ::recvfrom(native(s), static_cast<char*>(buffer), n, 0, &from.any, &from_len); });
  if (r == SOCKET_ERROR) timed_out_as_would_block();
  if (r == SOCKET_ERROR || r == 0) {
    // The last error must reach the caller untouched: it tells "nothing waiting" from a failure.
    *length = 0;
    return kSocketError;
  }
  address_text(&from.any, sender_address, sender_port);
  *length = r;
  return kSocketOk;
}

int zantra_socket_udp_recv_many(zantra_socket_t s, ZantraDatagram* slots, int count, int wait) {
  if (count < 1 || count > kMaxDatagramBatch) {
    WSASetLastError(WSAEINVAL);
    return kSocketError;
  }
  int taken = 0;
  while (taken < count) {
    // The first receive waits as the socket says when asked to; every other one only takes
    // what is already there.
    if ((taken > 0 || !wait) && !ready_now(s, POLLRDNORM)) {
      if (taken == 0) WSASetLastError(WSAEWOULDBLOCK);
      break;
    }
    ZantraDatagram& slot = slots[taken];
    Address from;
    int from_len = sizeof from;
    std::memset(&from, 0, sizeof from);
    int r = retry_eintr([&] { return ::recvfrom(native(s), slot.data, slot.length, 0, &from.any, &from_len); });
    if (r == SOCKET_ERROR) {
      if (taken == 0) {
        timed_out_as_would_block();
        return kSocketError;  // the error must reach the caller untouched
      }
      break;  // what was taken goes out; the error shows again on the next call
    }
    slot.length = r;
    address_text(&from.any, slot.address, &slot.port);
    ++taken;
  }
  return taken;
}

int zantra_socket_udp_send_many(zantra_socket_t s, const ZantraDatagram* slots, int count, const char* address,
                                int port) {
  if (count < 1 || count > kMaxDatagramBatch) {
    WSASetLastError(WSAEINVAL);
    return kSocketError;
  }
  Address to;
  if (address != nullptr && !make_address_for(native(s), address, port, &to)) {
    WSASetLastError(WSAEINVAL);
    return kSocketError;
  }
  const sockaddr* dest = address != nullptr ? &to.any : nullptr;
  const int dest_len = address != nullptr ? to.length : 0;
  int sent = 0;
  while (sent < count) {
    if (!ready_now(s, POLLWRNORM)) {
      if (sent == 0) WSASetLastError(WSAEWOULDBLOCK);
      break;
    }
    int r = retry_eintr([&] { return ::sendto(native(s), slots[sent].data, slots[sent].length, 0, dest, dest_len); });
    if (r == SOCKET_ERROR) {
      if (sent == 0) {
        timed_out_as_would_block();
        return kSocketError;
      }
      break;
    }
    ++sent;
  }
  return sent;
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

int zantra_socket_last_error() { return WSAGetLastError(); }

bool zantra_socket_error_would_block(int error) { return is_would_block(error); }

bool zantra_socket_accept_error_transient(int e) {
  // Windows reports a connection that was reset before it was taken as WSAECONNRESET.
  switch (e) {
    case WSAECONNRESET: case WSAECONNABORTED: case WSAENETDOWN: case WSAEHOSTUNREACH: case WSAENETUNREACH:
    case WSAEMFILE: case WSAENOBUFS:
      return true;
    default:
      return false;
  }
}

bool zantra_socket_error_shortage(int e) { return e == WSAEMFILE || e == WSAENOBUFS; }

ZantraBindFailure zantra_socket_bind_failure(int e) {
  switch (e) {
    case WSAEADDRINUSE:
      return ZantraBindFailure::kAddressInUse;
    case WSAEACCES:
      return ZantraBindFailure::kPermission;
    case WSAEADDRNOTAVAIL:
    case WSAEAFNOSUPPORT:
    case WSAEINVAL:
      return ZantraBindFailure::kBadAddress;
    default:
      return zantra_socket_error_shortage(e) ? ZantraBindFailure::kNoMemory : ZantraBindFailure::kOther;
  }
}

int zantra_socket_accept(zantra_socket_t listener, zantra_socket_t* out, char* peer_address, int* peer_port) {
  Address from;
  int from_len = sizeof from;
  std::memset(&from, 0, sizeof from);
  SOCKET s;
  do {
    s = ::accept(native(listener), &from.any, &from_len);
  } while (s == INVALID_SOCKET && WSAGetLastError() == WSAEINTR);
  if (s == INVALID_SOCKET) {
    *out = kNoSocket;
    return kSocketError;
  }
  keep_private(s);
  // A socket accepted on Windows inherits the listener's non-blocking mode; on Linux it starts
  // blocking, and the relay relies on that.
  u_long nonblocking = 0;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  *out = static_cast<zantra_socket_t>(s);
  address_text(&from.any, peer_address, peer_port);
  return kSocketOk;
}

int zantra_socket_accept_nonblocking(zantra_socket_t listener, zantra_socket_t* out, char* peer_address,
                                     int* peer_port) {
  int r = zantra_socket_accept(listener, out, peer_address, peer_port);
  if (r == kSocketOk && zantra_socket_set_blocking(*out, 0) != kSocketOk) {
    zantra_socket_close(*out);
    *out = kNoSocket;
    return kSocketError;
  }
  return r;
}

int zantra_socket_tcp_create_nonblocking(zantra_socket_t* out, const char* address) {
  int r = zantra_socket_tcp_create_for(out, address);
  if (r == kSocketOk && zantra_socket_set_blocking(*out, 0) != kSocketOk) {
    zantra_socket_close(*out);
    *out = kNoSocket;
    return kSocketError;
  }
  return r;
}

int zantra_socket_set_broadcast(zantra_socket_t s, int on) {
  BOOL value = on ? TRUE : FALSE;
  return ::setsockopt(native(s), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&value), sizeof value) ==
                 SOCKET_ERROR
             ? kSocketError
             : kSocketOk;
}

int zantra_socket_set_receive_buffer(zantra_socket_t s, int bytes) {
  return ::setsockopt(native(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) ==
                 SOCKET_ERROR
             ? kSocketError
             : kSocketOk;
}

// Windows takes the idle time and the interval in milliseconds through SIO_KEEPALIVE_VALS; the
// number of probes is the system's own (10 since Vista, the count our defaults ask for too).
int zantra_socket_set_keepalive(zantra_socket_t s, int idle_s, int interval_s, int /*count*/) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(idle_s) * 1000u;
  values.keepaliveinterval = static_cast<ULONG>(interval_s) * 1000u;
  DWORD returned = 0;
  return ::WSAIoctl(native(s), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                    nullptr) == SOCKET_ERROR
             ? kSocketError
             : kSocketOk;
}

int zantra_socket_local_address(zantra_socket_t s, char* address, int* port) {
  sockaddr_in local{};
  int len = sizeof local;
  if (::getsockname(native(s), reinterpret_cast<sockaddr*>(&local), &len) == SOCKET_ERROR ||
      local.sin_family != AF_INET) {
    return kSocketError;
  }
  ::inet_ntop(AF_INET, &local.sin_addr, address, 16);
  *port = ntohs(local.sin_port);
  return kSocketOk;
}

// Winsock promises no such inheritance for these options: each client gets its own.
bool zantra_socket_accept_keeps_options() { return false; }

int zantra_socket_set_nodelay(zantra_socket_t s, int on) {
  BOOL value = on ? TRUE : FALSE;
  return ::setsockopt(native(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value), sizeof value) ==
                 SOCKET_ERROR
             ? kSocketError
             : kSocketOk;
}

bool zantra_socket_error_in_progress(int error) {
  // A non-blocking connect on Windows reports WSAEWOULDBLOCK where Linux says EINPROGRESS.
  return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS || error == WSAEALREADY;
}

// Winsock fails a send on a connecting socket as not connected, which says nothing of how the
// connect is going.
bool zantra_socket_sends_while_connecting() { return false; }

int zantra_socket_connect_result(zantra_socket_t s) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(native(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == SOCKET_ERROR) {
    return kSocketError;
  }
  if (err != 0) {
    WSASetLastError(err);
    return kSocketError;
  }
  return kSocketOk;
}

namespace {

int read_once(zantra_socket_t s, void* buffer, int* length) {
  const int n = *length;
  int r = retry_eintr([&] { return ::recv(native(s), static_cast<char*>(buffer), n, 0); });
  if (r == SOCKET_ERROR) {
    timed_out_as_would_block();
    *length = 0;
    return is_would_block(WSAGetLastError()) ? kSocketTimeout : kSocketError;
  }
  *length = r;
  return kSocketOk;
}

int set_time_limit(zantra_socket_t s, int option, int timeout_us) {
  // Windows counts these limits in whole milliseconds; 0 means no limit on both systems.
  DWORD ms = timeout_us <= 0 ? 0 : static_cast<DWORD>((timeout_us + 999) / 1000);
  return ::setsockopt(native(s), SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) == SOCKET_ERROR
             ? kSocketError
             : kSocketOk;
}

}  // namespace

int zantra_socket_read_nowait(zantra_socket_t s, void* buffer, int* length) {
  if (!ready_now(s, POLLRDNORM)) {
    *length = 0;
    return kSocketTimeout;
  }
  return read_once(s, buffer, length);
}

int zantra_socket_read(zantra_socket_t s, void* buffer, int* length) { return read_once(s, buffer, length); }

// The event loops keep their sockets non-blocking, so a plain send never waits.
int zantra_socket_write_nowait(zantra_socket_t s, const void* data, int* length) {
  const int n = *length;
  int r = retry_eintr([&] { return ::send(native(s), static_cast<const char*>(data), n, 0); });
  if (r == SOCKET_ERROR) {
    *length = 0;
    return is_would_block(WSAGetLastError()) ? kSocketTimeout : kSocketError;
  }
  *length = r;
  return kSocketOk;
}

int zantra_socket_set_recv_timeout(zantra_socket_t s, int timeout_us) {
  return set_time_limit(s, SO_RCVTIMEO, timeout_us);
}

int zantra_socket_set_send_timeout(zantra_socket_t s, int timeout_us) {
  return set_time_limit(s, SO_SNDTIMEO, timeout_us);
}

static_assert(kShutdownSend == SD_SEND && kShutdownBoth == SD_BOTH, "shutdown directions");

namespace {

// address (either family, an IPv6 zone allowed) and port as a socket address; no name lookup.
bool literal_address(const char* address, int port, sockaddr_storage* out, int* length) {
  if (address == nullptr) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  const bool fits = found->ai_addrlen <= sizeof *out;
  if (fits) {
    std::memcpy(out, found->ai_addr, found->ai_addrlen);
    *length = static_cast<int>(found->ai_addrlen);
  }
  ::freeaddrinfo(found);
  if (!fits) return false;
  const u_short p = htons(static_cast<u_short>(port));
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
  int length = 0;
  if (!literal_address(address, 0, &a, &length)) return kSocketError;
  return zantra_socket_create(out, a.ss_family, stream ? SOCK_STREAM : SOCK_DGRAM);
}

int zantra_socket_bind_to(zantra_socket_t s, const char* address, int port) {
  sockaddr_storage a{};
  int length = 0;
  if (!literal_address(address, port, &a, &length)) return kSocketError;
  return ::bind(native(s), reinterpret_cast<sockaddr*>(&a), length) == SOCKET_ERROR ? kSocketError : kSocketOk;
}

int zantra_socket_connect_to(zantra_socket_t s, const char* address, int port) {
  sockaddr_storage a{};
  int length = 0;
  if (!literal_address(address, port, &a, &length)) return kSocketError;
  return ::connect(native(s), reinterpret_cast<sockaddr*>(&a), length) == SOCKET_ERROR ? kSocketError : kSocketOk;
}

int zantra_socket_local_text(zantra_socket_t s, char* address, int size, int* port) {
  sockaddr_storage local{};
  int length = sizeof local;
  if (::getsockname(native(s), reinterpret_cast<sockaddr*>(&local), &length) == SOCKET_ERROR || size <= 0) {
    return kSocketError;
  }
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
  return ::inet_ntop(local.ss_family, bytes, address, static_cast<size_t>(size)) ? kSocketOk : kSocketError;
}
