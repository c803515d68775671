// The socket primitives against real loopback sockets: result codes, lengths, timeouts.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "net/socket.h"
#include "support/net.h"

using quorv::test::Fd;

namespace {

// A connected pair of TCP sockets on loopback: [0] our side, [1] the peer.
struct TcpPair {
  Fd ours, peer;
  // The listener binds to port 0, so the system picks a free port and tests can run side by side.
  // It is local to the constructor; the connected pair does not need it once accept has returned.
  explicit TcpPair(int peer_receive_buffer = 0) {
    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    // The size has to be set before the connection is made, because the accepted socket takes it
    // from the listener. Zero leaves the system default.
    if (peer_receive_buffer > 0)  // inherited by the accepted socket
      ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &peer_receive_buffer, sizeof peer_receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener.get(), 1);
    socklen_t len = sizeof a;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
    // One thread can connect and then accept: the system completes the connection into the listen
    // queue, so connect does not wait for the accept below.
    ours = quorv::test::tcp_connect(ntohs(a.sin_port));
    peer.reset(::accept(listener.get(), nullptr, nullptr));
  }
};

// Binds to a port of the system's choice and reports it through port; the returned Fd owns the
// socket. EXPECT is used because ASSERT can only return from a void function.
Fd bound_udp(int* port) {
  zantra_socket_t s = kNoSocket;
  EXPECT_EQ(0, zantra_socket_udp_bind(&s, nullptr, 0));
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return Fd(s);
}

}  // namespace

TEST(SocketSetup, CreateReportsFailureWithInvalidSocket) {
  // Zero would pass for a valid descriptor, so the negative value checked below must have been
  // written by the failing call.
  zantra_socket_t s = 0;
  EXPECT_EQ(-1, zantra_socket_create(&s, 12345, SOCK_STREAM));
  EXPECT_LT(s, 0);
}

TEST(SocketSetup, ConnectWithNullAddressFailsWithoutACall) {
  zantra_socket_t s;
  ASSERT_EQ(0, zantra_socket_tcp_create(&s));
  Fd owned(s);
  // Cleared first, so that a zero afterwards shows that no system call failed: the null address
  // was refused before any connect was tried.
  errno = 0;
  EXPECT_EQ(-1, zantra_socket_connect(s, nullptr, 80));
  EXPECT_EQ(0, errno);
}

TEST(SocketSetup, ListenOnTakenPortFailsAndLeavesNoSocket) {
  zantra_socket_t first;
  ASSERT_EQ(0, zantra_socket_tcp_listen(&first, 0, 5));
  Fd owned(first);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(first, reinterpret_cast<sockaddr*>(&a), &len);
  // A value other than kNoSocket, so that the check below proves the failing call overwrote it.
  zantra_socket_t second = 12345;
  EXPECT_EQ(-1, zantra_socket_tcp_listen(&second, ntohs(a.sin_port), 5));
  EXPECT_EQ(kNoSocket, second);
}

// Options a client is to inherit are set before the socket listens: a client that connects the
// moment the port opens, before any accept, must have them as well as any later one.
TEST(SocketSetup, OptionsSetBeforeListenReachTheFirstClient) {
  // Being static, the variable is reachable from the lambda without a capture, which keeps the
  // lambda convertible to a plain function pointer. It also outlives a run, so it is set again
  // before each use.
  static int listening_when_called;
  // -1 means the callback has not run. SO_ACCEPTCONN then gives 0 if the socket is not listening
  // yet and 1 if it already is.
  listening_when_called = -1;
  auto before_listen = [](zantra_socket_t s) {
    socklen_t len = sizeof listening_when_called;
    ::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &listening_when_called, &len);
    zantra_socket_set_nodelay(s, 1);
  };
  zantra_socket_t listener = kNoSocket;
  ASSERT_EQ(0, zantra_socket_tcp_listen_with(&listener, "127.0.0.1", 0, 5, 0, before_listen));
  Fd owned(listener);
  EXPECT_EQ(0, listening_when_called);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  Fd client = quorv::test::tcp_connect(ntohs(a.sin_port));
  ASSERT_TRUE(client);
  Fd accepted(::accept(listener, nullptr, nullptr));
  ASSERT_TRUE(accepted);
  // Nothing here sets the option on the accepted socket, so a non-zero value can only have come
  // from the listener.
  int nodelay = 0;
  len = sizeof nodelay;
  ASSERT_EQ(0, ::getsockopt(accepted.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len));
  EXPECT_NE(0, nodelay);

  // A port in use calls nothing and leaves no socket.
  listening_when_called = -1;
  zantra_socket_t second = 12345;
  EXPECT_EQ(-1, zantra_socket_tcp_listen_with(&second, "127.0.0.1", ntohs(a.sin_port), 5, 0, before_listen));
  EXPECT_EQ(kNoSocket, second);
  EXPECT_EQ(-1, listening_when_called);
}

TEST(SocketSetup, UdpBindIgnoresAddressAndLeavesSocketOnFailure) {
  int port = 0;
  Fd first = bound_udp(&port);
  // Bound to all local addresses: loopback reaches it whatever address text was given.
  Fd sender(::socket(AF_INET, SOCK_DGRAM, 0));
  int len = 3;
  ASSERT_EQ(0, zantra_socket_udp_send(sender.get(), "abc", &len, 0, "127.0.0.1", port));
  char buf[8];
  // Sixteen bytes hold the longest dotted IPv4 text, 15 characters, and its terminator.
  char from[16] = "unchanged";
  int from_port = -1;
  // The length goes in as the buffer's capacity, 8, and comes back as the size of the datagram, 3.
  int n = sizeof buf;
  ASSERT_EQ(0, zantra_socket_wait(first.get(), 1, 2000000));
  EXPECT_EQ(0, zantra_socket_udp_recv(first.get(), buf, &n, 0, from, &from_port));
  EXPECT_EQ(3, n);
  EXPECT_STREQ("127.0.0.1", from);

  zantra_socket_t second = kNoSocket;
  // The first socket still holds this port on all local addresses, so the bind must fail. Unlike
  // the TCP listen call, it then leaves the new socket open in second, and a caller that ignores
  // it leaks a descriptor.
  EXPECT_EQ(-1, zantra_socket_udp_bind(&second, "10.9.9.9", port));
  EXPECT_GE(second, 0);  // still open: the caller owns it
  Fd owned(second);
}

TEST(SocketSetup, BlockingFlagSense) {
  TcpPair p;
  char c;
  ASSERT_EQ(0, zantra_socket_set_blocking(p.ours.get(), 0));
  EXPECT_EQ(-1, ::recv(p.ours.get(), &c, 1, 0));
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  ASSERT_EQ(0, zantra_socket_set_blocking(p.ours.get(), 1));
  // The blocking recv holds this thread, so the byte comes from another. Either order works: a
  // byte sent early waits in the receive buffer.
  std::thread writer([&] { ::send(p.peer.get(), "x", 1, 0); });
  EXPECT_EQ(1, ::recv(p.ours.get(), &c, 1, 0));  // waits for the byte
  writer.join();
}

TEST(SocketWait, TimeoutsAndReadiness) {
  TcpPair p;
  // A second argument of 1 waits until the socket is readable, 0 until it is writable. 258 is the
  // result when the time runs out, and a timeout of 0 only looks at the current state.
  EXPECT_EQ(258, zantra_socket_wait(p.ours.get(), 1, 0));
  EXPECT_EQ(258, zantra_socket_wait(p.ours.get(), 1, 50000));
  EXPECT_EQ(0, zantra_socket_wait(p.ours.get(), 0, 0));  // a fresh socket is writable
  std::thread writer([&] {
    // The pause makes it likely that the wait has begun before the byte arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::send(p.peer.get(), "x", 1, 0);
  });
  EXPECT_EQ(0, zantra_socket_wait(p.ours.get(), 1, -1));  // no limit: waits for the byte
  writer.join();
}

TEST(SocketWait, PollSetVariant) {
  TcpPair p;
  // Nothing has been sent, so our side is not readable, while the peer's empty send buffer makes
  // it writable.
  pollfd set[2] = {{p.ours.get(), POLLIN, 0}, {p.peer.get(), POLLOUT, 0}};
  int count = 2;
  EXPECT_EQ(0, zantra_socket_select(&count, set, 0));
  EXPECT_EQ(1, count);  // only the writable one
  // The count goes in as the number of entries to look at and comes back as the number ready. With
  // 1, only our unreadable side is polled, so the call times out with 0.
  count = 1;
  EXPECT_EQ(258, zantra_socket_select(&count, set, 1000));
  EXPECT_EQ(0, count);
}

TEST(SocketTransfer, SendOnFullBufferTimesOutOrFailsAtOnce) {
  TcpPair p(4096);
  int small = 4096;
  ::setsockopt(p.ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  zantra_socket_set_blocking(p.ours.get(), 0);
  std::string block(65536, 'x');
  // Fill both our send buffer and the peer's receive buffer, which never reads; stop once
  // even single bytes have been refused for a while.
  for (int refused = 0; refused < 5;) {
    // One byte is tried first because it needs the least room; if it is taken, a whole block
    // follows to fill the buffers quickly.
    if (::send(p.ours.get(), block.data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
      ::send(p.ours.get(), block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      refused = 0;
    } else {
      // One refusal is not enough, since the system may still be moving data to the peer's buffer
      // and free room here. Only five in a row, 20 ms apart, end the loop; a success starts the
      // count again.
      ++refused;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  int len = 100;
  EXPECT_EQ(258, zantra_socket_send(p.ours.get(), block.data(), &len, 100000));
  EXPECT_EQ(0, len);
  len = 100;
  // With no time to wait, the full buffer is reported as -1 and not as the timeout 258. In both
  // cases the length comes back as 0, the bytes sent.
  EXPECT_EQ(-1, zantra_socket_send(p.ours.get(), block.data(), &len, 0));
  EXPECT_EQ(0, len);
}

TEST(SocketTransfer, RecvWaitsOnceThenReportsDataTimeoutOrClose) {
  TcpPair p;
  zantra_socket_set_blocking(p.ours.get(), 0);
  char buf[16];
  int len = sizeof buf;
  EXPECT_EQ(258, zantra_socket_recv(p.ours.get(), buf, &len, 50000));
  EXPECT_EQ(0, len);

  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ::send(p.peer.get(), "hello", 5, 0);
  });
  len = sizeof buf;
  EXPECT_EQ(0, zantra_socket_recv(p.ours.get(), buf, &len, 2000000));
  writer.join();
  EXPECT_EQ(5, len);

  p.peer.reset();
  len = sizeof buf;
  // The peer's close is reported as -1 with length 0, so a caller can tell it from a timeout,
  // which is 258 with the same length.
  EXPECT_EQ(-1, zantra_socket_recv(p.ours.get(), buf, &len, 1000000));
  EXPECT_EQ(0, len);
}

TEST(SocketTransfer, WholeBufferLoops) {
  TcpPair p;
  int total = -1;
  EXPECT_EQ(0, zantra_socket_send_all(p.ours.get(), "", 0, &total, 0));
  EXPECT_EQ(0, total);

  std::string data = quorv::test::random_bytes(700, 1);
  ASSERT_TRUE(quorv::test::send_all(p.peer.get(), data.data(), data.size()));
  p.peer.reset();
  std::string buf(1000, '\0');
  total = -1;
  // The peer sent 700 bytes and closed, so 1000 can't be reached. The call fails, but total still
  // tells how many bytes at the front of the buffer are valid.
  EXPECT_EQ(-1, zantra_socket_recv_all(p.ours.get(), buf.data(), 1000, &total, 1000000));
  EXPECT_EQ(700, total);
  EXPECT_EQ(data, buf.substr(0, 700));
}

TEST(SocketTransfer, UdpSendAllOfNothingSendsAnEmptyDatagram) {
  int port = 0;
  Fd receiver = bound_udp(&port);
  Fd sender(::socket(AF_INET, SOCK_DGRAM, 0));
  int total = -1;
  EXPECT_EQ(0, zantra_socket_udp_send_all(sender.get(), "", 0, &total, 0, "127.0.0.1", port));
  EXPECT_EQ(0, total);
  // This is what proves that a datagram was sent: even an empty one makes the receiver readable.
  ASSERT_EQ(0, zantra_socket_wait(receiver.get(), 1, 2000000));
  // An empty datagram: -1 with length 0 and the sender buffers untouched.
  char buf[4];
  char from[16] = "unchanged";
  int from_port = 77;
  int len = sizeof buf;
  EXPECT_EQ(-1, zantra_socket_udp_recv(receiver.get(), buf, &len, 0, from, &from_port));
  EXPECT_EQ(0, len);
  EXPECT_STREQ("unchanged", from);
  EXPECT_EQ(77, from_port);
}

TEST(SocketTransfer, UdpRecvNeverWaits) {
  int port = 0;
  Fd receiver = bound_udp(&port);
  zantra_socket_set_blocking(receiver.get(), 0);
  char buf[4];
  char from[16];
  int from_port = 0;
  int len = sizeof buf;
  // The long timeout has no effect on a non-blocking socket: the call reports would-block with -1,
  // where zantra_socket_recv would wait and return 258.
  EXPECT_EQ(-1, zantra_socket_udp_recv(receiver.get(), buf, &len, 5000000, from, &from_port));
  EXPECT_TRUE(zantra_socket_error_would_block(zantra_socket_last_error()));
  EXPECT_EQ(0, len);
}

TEST(SocketTransfer, RecvLine) {
  TcpPair p;
  ASSERT_TRUE(quorv::test::send_all(p.peer.get(), "ab\ncd", 5));
  p.peer.reset();
  char buf[8] = {};
  int count = -1;
  EXPECT_EQ(0, zantra_socket_recv_line(p.ours.get(), buf, sizeof buf, &count, 1000000));
  EXPECT_EQ(3, count);
  EXPECT_EQ(0, std::memcmp(buf, "ab\n", 3));
  // The first call must stop right after the newline, or "cd" would be lost to this one. Here the
  // stream ends without a newline: the result is -1, yet the two bytes are delivered and counted.
  EXPECT_EQ(-1, zantra_socket_recv_line(p.ours.get(), buf, sizeof buf, &count, 1000000));
  EXPECT_EQ(2, count);
  EXPECT_EQ(0, std::memcmp(buf, "cd", 2));
}

TEST(SocketTransfer, RecvLineNeverWritesPastItsBuffer) {
  TcpPair p;
  ASSERT_TRUE(quorv::test::send_all(p.peer.get(), "abcdefgh\n", 9));
  char buf[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
  char guard[4] = {'G', 'G', 'G', 'G'};
  int count = -1;
  // Only 4 of the 8 bytes are offered, so the last four '#' would show a write past the limit. No
  // newline fits in "abcd", hence -1 with a count of 4.
  EXPECT_EQ(-1, zantra_socket_recv_line(p.ours.get(), buf, 4, &count, 1000000));
  EXPECT_EQ(4, count);
  EXPECT_EQ(0, std::memcmp(buf, "abcd####", 8));
  EXPECT_EQ(0, std::memcmp(guard, "GGGG", 4));
}

TEST(SocketTransfer, SendToVanishedPeerFailsWithoutSignal) {
  TcpPair p;
  p.peer.reset();
  std::string block(65536, 'x');
  int r = 0;
  for (int i = 0; i < 50 && r == 0; ++i) {  // the first send may still succeed
    // Set again each round, because the call overwrites it with the number of bytes sent.
    int len = static_cast<int>(block.size());
    r = zantra_socket_send(p.ours.get(), block.data(), &len, 100000);
  }
  EXPECT_EQ(-1, r);  // and the process is still here: no SIGPIPE
}
