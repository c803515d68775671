// The router component's interface: the events of each mapping in order, calls back into it
// from a listener, and what it removes on the way out. Against a fake PCP router on
// loopback; UPnP is left out (its search would go to the network of the machine running the
// tests). The real gateway's events are in tests/upnp/igd_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "pcp/fake_router.h"
#include "router/event_recorder.h"
#include "router/router.h"

namespace quorv {
namespace {

using test::Bytes;
using test::FakeRouter;

constexpr uint32_t kPublic = 0x01020304;  // 1.2.3.4

RouterOptions options_for(const FakeRouter& fake) {
  RouterOptions o;
  o.gateway = "127.0.0.1";
  o.pcp_port = fake.port();
  o.order = {RouterProtocol::kPcp, RouterProtocol::kNatPmp};
  o.pcp_waits_ms = {1000, 2000};
  return o;
}

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

uint16_t suggested_port(const Bytes& map_request) { return static_cast<uint16_t>(map_request[42] << 8 | map_request[43]); }
bool is_delete(const Bytes& map_request) { return map_request[4] == 0 && map_request[5] == 0 && map_request[6] == 0 && map_request[7] == 0; }

TEST(Router, EventsFollowEachMappingAndAListenerMayCallBack) {
  FakeRouter fake(test::simple_router(2, kPublic, [] { return 50u; }));
  auto events = std::make_shared<test::EventRecorder>();
  std::unique_ptr<Router> router;
  // From the router's own thread: rule 1 is closed as soon as it is reachable, and everything
  // once rule 2 is. Neither call may wait for the thread it is made on.
  events->also = [&router](const RouterEvent& e) {
    if (e.state != RouterState::kReachable) return;
    if (e.id == 1) router->close(1);
    if (e.id == 2) router->close_all();
  };
  router = std::make_unique<Router>(options_for(fake), events);
  const int64_t start = unix_now();
  router->open(1, Transport::kTcp, 8080, "");
  router->open(2, Transport::kUdp, 5353, "0.0.0.0", 6000);
  const RouterEvent reachable = events->wait_for(1, RouterState::kReachable);
  ASSERT_EQ(RouterState::kRemoved, events->wait_for(2, RouterState::kRemoved).state);
  EXPECT_EQ(RouterProtocol::kPcp, reachable.protocol);
  EXPECT_EQ("1.2.3.4", reachable.external_address);
  EXPECT_EQ(8080, reachable.external_port);
  EXPECT_FALSE(reachable.ipv6);
  EXPECT_LE(start + 3600, reachable.lease_end);  // the fake grants the lease asked for
  EXPECT_GE(unix_now() + 3600, reachable.lease_end);
  const std::vector<RouterState> life = {RouterState::kPending, RouterState::kMapped, RouterState::kReachable,
                                         RouterState::kRemoved};
  EXPECT_EQ(life, events->states(1));
  EXPECT_EQ(life, events->states(2));
  router->close_all();  // nothing left: returns at once, no event
  EXPECT_EQ(life, events->states(2));

  // Going away removes what is still mapped.
  router->open(3, Transport::kTcp, 8081, "");
  ASSERT_EQ(RouterState::kReachable, events->wait_for(3, RouterState::kReachable).state);
  router.reset();
  EXPECT_EQ(life, events->states(3));

  std::vector<Bytes> maps;
  for (const Bytes& r : fake.received()) {
    if (r.size() >= 60) maps.push_back(r);
  }
  ASSERT_EQ(6u, maps.size());  // three mappings, three deletes
  EXPECT_EQ(8080, suggested_port(maps[0]));
  EXPECT_EQ(6000, suggested_port(maps[1])) << "the external port suggested";
  std::vector<bool> deletes;
  for (const Bytes& m : maps) deletes.push_back(is_delete(m));
  EXPECT_EQ(std::vector<bool>({false, false, true, true, false, true}), deletes);
}

}  // namespace
}  // namespace quorv
