// The batch datagram primitives the UDP relay uses under load, against real loopback sockets.
// Built against the static socket layer (quorv_net): these primitives are not exported.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "net/socket.h"
#include "udp/udp_peer.h"

namespace quorv::test {
namespace {

using namespace std::chrono_literals;

// Receive slots of the largest datagram's size each.
struct Slots {
  explicit Slots(int count) : buffers(count, std::vector<char>(65536)), slots(count) { reset(); }
  void reset() {
    for (size_t i = 0; i < slots.size(); ++i) slots[i] = ZantraDatagram{buffers[i].data(), 65536, {}, 0};
  }
  std::string data(int i) const { return std::string(slots[i].data, static_cast<size_t>(slots[i].length)); }
  std::vector<std::vector<char>> buffers;
  std::vector<ZantraDatagram> slots;
};

TEST(DatagramBatch, ReceivesWhatIsWaitingInOrderWithSendersAndNeverWaits) {
  UdpPeer receiver, a, b;
  const std::string largest = random_bytes(65507, 5);
  struct {
    const UdpPeer* from;
    std::string data;
  } sent[] = {{&a, "first"}, {&b, ""}, {&a, largest}, {&b, "z"}};
  for (const auto& d : sent) ASSERT_TRUE(d.from->send_to(receiver.port(), d.data));

  Slots slots(3);
  int got = 0;
  while (got < 4) {  // three at most per call: the fourth comes with a later one
    pollfd p{receiver.fd(), POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 5000));
    slots.reset();
    int n = zantra_socket_udp_recv_many(receiver.fd(), slots.slots.data(), 3, 0);
    ASSERT_GE(n, 1);
    ASSERT_LE(n, 3);
    for (int i = 0; i < n; ++i, ++got) {
      SCOPED_TRACE(got);
      EXPECT_TRUE(sent[got].data == slots.data(i)) << "length " << slots.slots[i].length;
      EXPECT_STREQ("127.0.0.1", slots.slots[i].address);
      EXPECT_EQ(sent[got].from->port(), slots.slots[i].port);
    }
  }
  slots.reset();
  EXPECT_EQ(-1, zantra_socket_udp_recv_many(receiver.fd(), slots.slots.data(), 3, 0));
  EXPECT_TRUE(zantra_socket_error_would_block(zantra_socket_last_error()));
}

TEST(DatagramBatch, WaitsForTheFirstAsTheSocketsTimeLimitSays) {
  UdpPeer receiver, sender;
  ASSERT_EQ(0, zantra_socket_set_recv_timeout(receiver.fd(), 50000));  // blocking, 50 ms at most
  Slots slots(4);
  EXPECT_EQ(-1, zantra_socket_udp_recv_many(receiver.fd(), slots.slots.data(), 4, 1));
  EXPECT_TRUE(zantra_socket_error_would_block(zantra_socket_last_error())) << "the time limit ran out";

  // A datagram that comes while it waits ends the wait; what else is waiting comes along.
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    sender.send_to(receiver.port(), "one");
    sender.send_to(receiver.port(), "two");
  });
  ASSERT_EQ(0, zantra_socket_set_recv_timeout(receiver.fd(), 0));  // no limit
  slots.reset();
  int n = zantra_socket_udp_recv_many(receiver.fd(), slots.slots.data(), 4, 1);
  late.join();
  ASSERT_GE(n, 1);
  EXPECT_EQ("one", slots.data(0));
  if (n == 1) {  // the second had not arrived yet
    slots.reset();
    ASSERT_EQ(1, zantra_socket_udp_recv_many(receiver.fd(), slots.slots.data(), 4, 1));
    EXPECT_EQ("two", slots.data(0));
  } else {
    EXPECT_EQ(2, n);
    EXPECT_EQ("two", slots.data(1));
  }

  // A socket shut down for reading ends a wait with an empty result.
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    zantra_socket_shutdown(receiver.fd(), kShutdownBoth);
  });
  slots.reset();
  n = zantra_socket_udp_recv_many(receiver.fd(), slots.slots.data(), 4, 1);
  stopper.join();
  ASSERT_GE(n, 1);
  EXPECT_EQ(0, slots.slots[0].length);
}

TEST(DatagramBatch, SendsInOrderToAnAddressOrTheConnectedPeer) {
  UdpPeer receiver, sender;
  UdpPeer connected;
  ASSERT_EQ(0, zantra_socket_connect(connected.fd(), "127.0.0.1", receiver.port()));
  std::string texts[] = {"one", "", "three"};
  ZantraDatagram batch[3];
  for (int i = 0; i < 3; ++i) batch[i] = ZantraDatagram{texts[i].data(), static_cast<int>(texts[i].size()), {}, 0};

  struct {
    const char* name;
    const UdpPeer* from;
    const char* address;
  } cases[] = {{"to an address", &sender, "127.0.0.1"}, {"to the connected peer", &connected, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(3, zantra_socket_udp_send_many(c.from->fd(), batch, 3, c.address, receiver.port()));
    for (const std::string& text : texts) {
      Datagram d;
      ASSERT_TRUE(receiver.receive(&d, 5s));
      EXPECT_EQ(text, d.data);
      EXPECT_EQ(c.from->port(), d.from_port);
    }
  }
}

TEST(DatagramBatch, RefusesCountsOutsideTheBatch) {
  UdpPeer peer;
  Slots slots(1);
  for (int count : {0, -1, kMaxDatagramBatch + 1}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(-1, zantra_socket_udp_recv_many(peer.fd(), slots.slots.data(), count, 1));
    EXPECT_EQ(-1, zantra_socket_udp_send_many(peer.fd(), slots.slots.data(), count, "127.0.0.1", peer.port()));
  }
}

}  // namespace
}  // namespace quorv::test
