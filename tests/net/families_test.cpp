// The socket primitives with both address families, through their own calls only, so that the
// same cases run on every platform: a dual-stack IPv6 socket sees an IPv4 peer as its IPv4
// address and can answer it by that text; v6only keeps IPv4 out; text that is no address fails.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/socket.h"
#include "support/net.h"

namespace {

// Windows Sockets must be started first; elsewhere this does nothing.
class SocketFamilies : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(zantra_socket_startup()); }
};

struct Owned {
  zantra_socket_t s = kNoSocket;
  ~Owned() {
    if (s != kNoSocket) zantra_socket_close(s);
  }
};

// A TCP connection from a socket of the address's family to address:port, and the peer text
// and port that the listener's accept reports for it.
std::string accepted_peer(zantra_socket_t listener, const char* address, int port) {
  Owned c, a;
  if (zantra_socket_tcp_create_for(&c.s, address) != kSocketOk) return "no socket";
  if (zantra_socket_connect(c.s, address, port) != kSocketOk) return "refused";
  char peer[kAddressTextSize] = {};
  int peer_port = 0;
  if (zantra_socket_wait(listener, 1, 5000000) != kSocketOk) return "nothing to accept";
  if (zantra_socket_accept(listener, &a.s, peer, &peer_port) != kSocketOk) return "accept failed";
  return peer_port > 0 ? peer : "no port";
}

TEST_F(SocketFamilies, DualStackListenerSeesBothFamilies) {
  const int port = quorv::test::free_tcp_port();
  Owned listener;
  ASSERT_EQ(kSocketOk, zantra_socket_tcp_listen_at(&listener.s, "::", port, 8, 0));
  EXPECT_EQ("::1", accepted_peer(listener.s, "::1", port));
  EXPECT_EQ("127.0.0.1", accepted_peer(listener.s, "127.0.0.1", port));  // not ::ffff:127.0.0.1
}

TEST_F(SocketFamilies, V6OnlyListenerKeepsIPv4Out) {
  const int port = quorv::test::free_tcp_port();
  Owned listener;
  ASSERT_EQ(kSocketOk, zantra_socket_tcp_listen_at(&listener.s, "::", port, 8, 1));
  EXPECT_EQ("::1", accepted_peer(listener.s, "::1", port));
  Owned c;
  ASSERT_EQ(kSocketOk, zantra_socket_tcp_create_for(&c.s, "127.0.0.1"));
  EXPECT_EQ(kSocketError, zantra_socket_connect(c.s, "127.0.0.1", port));
}

// An answer to an IPv4 client goes out of the dual-stack socket by the client's IPv4 text,
// single and batched.
TEST_F(SocketFamilies, DualStackDatagramSocketAnswersIPv4ByItsText) {
  const int port = quorv::test::free_udp_port();
  Owned server;
  ASSERT_EQ(kSocketOk, zantra_socket_udp_bind_at(&server.s, "::", port, 0));
  ASSERT_EQ(kSocketOk, zantra_socket_set_recv_timeout(server.s, 5000000));
  for (const char* client : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(client);
    Owned c;
    ASSERT_EQ(kSocketOk, zantra_socket_udp_create_for(&c.s, client));
    ASSERT_EQ(kSocketOk, zantra_socket_set_recv_timeout(c.s, 5000000));
    int n = 5;
    ASSERT_EQ(kSocketOk, zantra_socket_udp_send(c.s, "hello", &n, 0, client, port));
    char buf[64];
    char from[kAddressTextSize] = {};
    int from_port = 0;
    n = sizeof buf;
    ASSERT_EQ(kSocketOk, zantra_socket_wait(server.s, 1, 5000000));
    ASSERT_EQ(kSocketOk, zantra_socket_udp_recv(server.s, buf, &n, 0, from, &from_port));
    EXPECT_STREQ(client, from);
    n = 3;
    ASSERT_EQ(kSocketOk, zantra_socket_udp_send(server.s, "one", &n, 0, from, from_port));
    char two[] = "two";
    ZantraDatagram slot{two, 3, {}, 0};
    ASSERT_EQ(1, zantra_socket_udp_send_many(server.s, &slot, 1, from, from_port));
    for (const char* expected : {"one", "two"}) {
      n = sizeof buf;
      ASSERT_EQ(kSocketOk, zantra_socket_read(c.s, buf, &n));
      EXPECT_EQ(expected, std::string(buf, static_cast<size_t>(n)));
    }
  }
}

TEST_F(SocketFamilies, TextThatIsNoAddressFails) {
  Owned s;
  EXPECT_EQ(kSocketError, zantra_socket_tcp_listen_at(&s.s, "::zz", 0, 1, 0));
  EXPECT_EQ(kNoSocket, s.s);
  EXPECT_EQ(kSocketError, zantra_socket_udp_bind_at(&s.s, "fe80::1%", 0, 0));
  EXPECT_EQ(kNoSocket, s.s);
  ASSERT_EQ(kSocketOk, zantra_socket_tcp_create_for(&s.s, "::1"));
  EXPECT_EQ(kSocketError, zantra_socket_connect(s.s, "1:2:3:4:5:6:7:8:9", 80));
  EXPECT_TRUE(zantra_address_is_ipv6("::1"));
  EXPECT_FALSE(zantra_address_is_ipv6("127.0.0.1"));
  EXPECT_FALSE(zantra_address_is_ipv6(nullptr));
}

}  // namespace
