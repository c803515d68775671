// The socket primitives: plain functions over IPv4 and IPv6 sockets with one convention. Each
// returns 0 on success, -1 on failure and, for the operations that wait for readiness, 258
// when the wait timed out. Sockets, lengths and senders come back through out-parameters;
// the OS error of a failing call is left in errno for the caller. Nothing here traces,
// allocates or throws. Timeouts are signed microseconds, negative meaning no limit.
//
// This is the only part of the library that includes the OS socket headers. Each platform
// has its own file behind this header (socket.cpp for POSIX, socket_windows.cpp for Winsock);
// "errno" below means the platform's last socket error (WSAGetLastError on Windows).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
using zantra_socket_t = std::uintptr_t;                        // SOCKET
inline constexpr zantra_socket_t kNoSocket = ~zantra_socket_t{0};  // INVALID_SOCKET
#else
using zantra_socket_t = int;
inline constexpr zantra_socket_t kNoSocket = -1;  // 0 is a valid descriptor here
#endif

inline constexpr int kSocketOk = 0;
inline constexpr int kSocketError = -1;
inline constexpr int kSocketTimeout = 258;

// Addresses are text: IPv4 as inet_addr reads it, or an IPv6 literal without brackets, with an
// optional zone ("fe80::1%eth0", "fe80::1%2"). Addresses that come back (peers, senders) are
// IPv4 dotted quads (16 bytes at most, also for an IPv4 peer of a dual-stack IPv6 socket) or
// IPv6 text with a numeric zone when it has one: at most kAddressTextSize bytes with the zero.
inline constexpr int kAddressTextSize = 64;

// --- start-up ---------------------------------------------------------------------------
// The two start-up steps of the socket layer. The first is the framework's own start-up
// (Windows Sockets 1.1, once per process); the second starts Windows Sockets 2.2. Both
// succeed at once where sockets need no start-up. true when the layer is ready.
bool zantra_socket_startup_framework();
bool zantra_socket_startup();

// --- set-up ---------------------------------------------------------------------------
int zantra_socket_create(zantra_socket_t* out, int family, int type);
int zantra_socket_tcp_create(zantra_socket_t* out);
int zantra_socket_udp_create(zantra_socket_t* out);
int zantra_socket_close(zantra_socket_t s);
// Whether address is IPv6 text, which needs a socket of that family.
bool zantra_address_is_ipv6(const char* address);
// A socket of the family that can reach address.
int zantra_socket_tcp_create_for(zantra_socket_t* out, const char* address);
int zantra_socket_udp_create_for(zantra_socket_t* out, const char* address);
// Binds a new datagram socket to all local IPv4 addresses at port (low 16 bits). address is
// accepted and not read. On a bind failure the open socket stays in *out for the caller.
int zantra_socket_udp_bind(zantra_socket_t* out, const char* address, int port);
// The same at a given local address (nullptr or "": all IPv4 addresses, as above). An IPv6
// socket ("::" for all IPv6 addresses) takes IPv4 clients as well unless v6only != 0. A text
// that is no address fails with *out kNoSocket.
int zantra_socket_udp_bind_at(zantra_socket_t* out, const char* address, int port, int v6only);
// SO_REUSEADDR, bind to all local IPv4 addresses, listen. On failure the socket is closed and
// *out is kNoSocket.
int zantra_socket_tcp_listen(zantra_socket_t* out, int port, int backlog);
// The same at a given local address, as zantra_socket_udp_bind_at.
int zantra_socket_tcp_listen_at(zantra_socket_t* out, const char* address, int port, int backlog, int v6only);
// The same, calling before_listen (unless null) on the bound socket before it listens: options
// that clients are to inherit must be on the socket before the first client can connect.
int zantra_socket_tcp_listen_with(zantra_socket_t* out, const char* address, int port, int backlog, int v6only,
                                  void (*before_listen)(zantra_socket_t));
// blocking != 0 makes the socket blocking, 0 non-blocking.
int zantra_socket_set_blocking(zantra_socket_t s, int blocking);
int zantra_socket_shutdown(zantra_socket_t s, int how);
// Connects to an address of the socket's family; -1 without any call when address is null
// or no address. Whether it
// waits depends on the socket's mode.
int zantra_socket_connect(zantra_socket_t s, const char* address, int port);

// --- readiness and transfers ---------------------------------------------------------------
// Waits on the first *count entries of a poll set (an array of struct pollfd; WSAPOLLFD on
// Windows). Retries an
// interrupted wait. On success *count holds the number of ready entries and the result is
// 258 when that is 0; on failure -1 and *count is left alone. timeout_us < 0: no limit.
int zantra_socket_select(int* count, void* pollfds, long long timeout_us);
// readable != 0 waits for readability, 0 for writability. 0 ready, 258 timed out, -1 failed.
int zantra_socket_wait(zantra_socket_t s, int readable, int timeout_us);
// One transfer with at most one wait when the call would block (timeout 0: no wait).
// *length: bytes to move in, bytes moved out (0 after a non-zero result).
int zantra_socket_send(zantra_socket_t s, const void* data, int* length, int timeout_us);
int zantra_socket_udp_send(zantra_socket_t s, const void* data, int* length, int timeout_us, const char* address,
                           int port);
// A receive of 0 bytes (peer closed) gives -1 with length 0.
int zantra_socket_recv(zantra_socket_t s, void* buffer, int* length, int timeout_us);
// One datagram, never waiting: timeout_us has no effect. sender_address needs 16 bytes on an
// IPv4 socket, kAddressTextSize on an IPv6 one.
// A would-block failure leaves EAGAIN/EWOULDBLOCK in errno for the caller to test.
int zantra_socket_udp_recv(zantra_socket_t s, void* buffer, int* length, int timeout_us, char* sender_address,
                           int* sender_port);
// Batches of datagrams, one call for many: for relays under load, where the cost of a call
// weighs more than the copy. A slot holds one datagram.
struct ZantraDatagram {
  char* data;
  int length;        // receive: capacity in, bytes received out; send: bytes to send
  char address[kAddressTextSize];  // receive: the sender's address
  int port;          // receive: the sender's port
};
inline constexpr int kMaxDatagramBatch = 16;  // the arrays of a call live on the caller's small stack
// Receives up to count (<= kMaxDatagramBatch) datagrams. With wait == 0 it takes only what
// is already waiting; otherwise it waits for the first one as the socket's mode and receive
// time limit say (one call both waits and receives), then takes what else is waiting.
// Returns how many (>= 1; a zero-length datagram, or the end of a socket shut down for
// reading, comes back with length 0), or -1 with errno left for the caller (would block:
// none came).
int zantra_socket_udp_recv_many(zantra_socket_t s, ZantraDatagram* slots, int count, int wait);
// Sends slots[0..count) (count <= kMaxDatagramBatch) in order as datagrams to one address
// (nullptr: the socket's connected peer), as many as the socket takes without waiting.
// Returns how many went (>= 1), or -1 with errno left for the caller (would block: none went).
int zantra_socket_udp_send_many(zantra_socket_t s, const ZantraDatagram* slots, int count, const char* address,
                                int port);
int zantra_socket_send_all(zantra_socket_t s, const void* data, int length, int* total, int timeout_us);
int zantra_socket_udp_send_all(zantra_socket_t s, const void* data, int length, int* total, int timeout_us,
                               const char* address, int port);
int zantra_socket_recv_all(zantra_socket_t s, void* buffer, int length, int* total, int timeout_us);
// Reads one line, byte by byte, up to and including a line feed, into buffer of capacity
// bytes; no zero is added. A line longer than capacity gives -1 with capacity bytes read.
int zantra_socket_recv_line(zantra_socket_t s, char* buffer, int capacity, int* count, int timeout_us);

// --- small additions the loops need ----------------------------------------------------
// The errno of the last failing call, and whether it means "would block" / "interrupted".
int zantra_socket_last_error();
bool zantra_socket_error_would_block(int error);
// accept() errors after which a later accept may well succeed (the listening socket is fine;
// the system is short of resources, or the one connection went away before it was taken),
// and among them those that mean a shortage of descriptors or memory.
bool zantra_socket_accept_error_transient(int error);
bool zantra_socket_error_shortage(int error);
// Why a socket could not be bound or made to listen, as the engine reports it to its host.
enum class ZantraBindFailure { kAddressInUse, kPermission, kBadAddress, kNoMemory, kOther };
ZantraBindFailure zantra_socket_bind_failure(int error);
// Accepts one connection; the peer's address (16 bytes on an IPv4 listener,
// kAddressTextSize on an IPv6 one) and port come back. -1 with
// errno set on failure (EAGAIN when none is waiting on a non-blocking socket).
int zantra_socket_accept(zantra_socket_t listener, zantra_socket_t* out, char* peer_address, int* peer_port);
// The same, for an event loop: the socket comes back non-blocking, without a call of its own
// where the system can do that in the accept itself.
int zantra_socket_accept_nonblocking(zantra_socket_t listener, zantra_socket_t* out, char* peer_address,
                                     int* peer_port);
// A stream socket of address's family (as zantra_socket_tcp_create_for) that is non-blocking
// from the start (one call fewer per connection where the system creates it so).
int zantra_socket_tcp_create_nonblocking(zantra_socket_t* out, const char* address);
// Whether a socket taken by zantra_socket_accept starts with the options of its listening
// socket (no-delay, keep-alive, time limits), so that a server can set them once on the
// listener instead of on every client.
bool zantra_socket_accept_keeps_options();
int zantra_socket_set_broadcast(zantra_socket_t s, int on);
// Asks for a receive queue of bytes (SO_RCVBUF); the system caps it at its own limit.
int zantra_socket_set_receive_buffer(zantra_socket_t s, int bytes);
// on != 0: a stream socket sends each write at once (TCP_NODELAY) instead of holding a small
// one back until the previous one is acknowledged. A relay sets it on both sockets of a
// session: the endpoints already chose when to send, and holding back a relayed small write
// stalls it for the peer's delayed acknowledgement (tens of milliseconds).
int zantra_socket_set_nodelay(zantra_socket_t s, int on);
// For a non-blocking connect: whether the error means the attempt is under way, and the
// outcome once the socket is writable (0 connected, -1 failed with errno set).
bool zantra_socket_error_in_progress(int error);
int zantra_socket_connect_result(zantra_socket_t s);
// Whether zantra_socket_write_nowait on a socket whose connect is under way answers 258 while
// it is (and fails, with the connect's error, when the connect did), so that a first send can
// be tried before the connect is reported done.
bool zantra_socket_sends_while_connecting();
// The local dotted-quad address (16 bytes) and port of a bound or connected socket.
int zantra_socket_local_address(zantra_socket_t s, char* address, int* port);

// One receive that never waits: 0 with *length > 0 on data, 0 with *length == 0 at the end
// of the stream, 258 when nothing is waiting, -1 on failure.
int zantra_socket_read_nowait(zantra_socket_t s, void* buffer, int* length);
// One send that never waits: 0 with *length set to the bytes taken (maybe fewer than asked),
// 258 when the socket takes nothing now, -1 on failure. Never raises SIGPIPE.
int zantra_socket_write_nowait(zantra_socket_t s, const void* data, int* length);
// The same, waiting as the socket's mode says: on a blocking socket until data, the end of
// the stream, or its receive time limit (258).
int zantra_socket_read(zantra_socket_t s, void* buffer, int* length);

// Time limits of the blocking calls on a socket (SO_RCVTIMEO / SO_SNDTIMEO); 0 no limit.
// A call that runs out fails as would block.
int zantra_socket_set_recv_timeout(zantra_socket_t s, int timeout_us);
int zantra_socket_set_send_timeout(zantra_socket_t s, int timeout_us);

// Keep-alive probes on a TCP socket: the first after idle_s seconds without traffic, then one
// every interval_s seconds; when count probes in a row go unanswered the connection fails
// (ETIMEDOUT). A peer that answers the probes keeps the connection however quiet it is.
int zantra_socket_set_keepalive(zantra_socket_t s, int idle_s, int interval_s, int count);

// shutdown() directions, with the same values on every platform.
inline constexpr int kShutdownSend = 1;
inline constexpr int kShutdownBoth = 2;

// --- either address family (the gateway client's IPv6 pinholes) ----------------------------
// These take an IPv4 dotted quad or an IPv6 literal without brackets; a link-local IPv6
// address may carry its zone ("fe80::1%eth0", or the interface number "fe80::1%2"). A text
// that is neither fails with -1 and no call.
// A new socket of the family of `address`; stream != 0: TCP, otherwise UDP.
int zantra_socket_create_like(zantra_socket_t* out, const char* address, int stream);
// Binds s to address:port (port 0: any).
int zantra_socket_bind_to(zantra_socket_t s, const char* address, int port);
// Connects s to address:port; whether it waits depends on the socket's mode.
int zantra_socket_connect_to(zantra_socket_t s, const char* address, int port);
// This side's address of s as text (an IPv6 one without brackets and zone) in at most size
// bytes with the terminating zero (46 hold any), and its port.
int zantra_socket_local_text(zantra_socket_t s, char* address, int size, int* port);
