// The exchange with a router on loopback: step-down, retries, nonce check, refusals, epoch.
#include <gtest/gtest.h>

#include <atomic>

#include "util/address.h"
#include "pcp/fake_router.h"
#include "pcp/pcp_client.h"

namespace quorv {
namespace {

using test::Bytes;
using test::FakeRouter;

constexpr uint32_t kPublic = 0x01020304;  // 1.2.3.4
constexpr uint32_t kShared = 0x64400902;  // 100.64.9.2

TEST(PcpClient, MapsWithPcpAndIgnoresAnAnswerWithAnotherNonce) {
  FakeRouter router([](const Bytes& r) -> std::vector<Bytes> {
    // A PCP header is 24 bytes and the MAP fields add 36, so a request under 60 bytes is the
    // ANNOUNCE.
    if (r.size() < 60) return {test::pcp_answer(r, 0, 100, 0, 0, 0)};
    Bytes stranger = test::pcp_answer(r, 0, 100, 600, 0x05060708, 9999);
    // Byte 24, right after the header, is the first byte of the nonce. This answer goes out first,
    // so the client has to drop it and read on; taking it would give port 9999.
    stranger[24] ^= 0xff;  // someone else's mapping
    return {stranger, test::pcp_answer(r, 0, 100, 600, kPublic, 18080)};
  });
  PcpClient c("127.0.0.1", router.port());
  RouterMapping m;
  ASSERT_TRUE(c.map(Transport::kTcp, 8080, 8080, 600, m)) << c.last_error;
  EXPECT_EQ(RouterProtocol::kPcp, c.protocol);
  EXPECT_EQ(18080, m.external_port);
  EXPECT_EQ(kPublic, m.external_address);
  EXPECT_EQ(600u, m.lifetime);
  EXPECT_EQ("127.0.0.1", c.local_address);
  // The request named our address and a nonce that the answer had to repeat.
  std::vector<Bytes> seen = router.received();
  ASSERT_EQ(2u, seen.size());  // the ANNOUNCE, then one MAP
  EXPECT_EQ(Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}), Bytes(seen[1].begin() + 8, seen[1].begin() + 24));
  EXPECT_EQ(Bytes(m.nonce.begin(), m.nonce.end()), Bytes(seen[1].begin() + 24, seen[1].begin() + 36));
  // A delete repeats the mapping's nonce, with lifetime 0.
  ASSERT_TRUE(c.unmap(m)) << c.last_error;
  seen = router.received();
  ASSERT_EQ(3u, seen.size());
  // Bytes 4 to 7 are the lifetime.
  EXPECT_EQ(Bytes({0, 0, 0, 0}), Bytes(seen[2].begin() + 4, seen[2].begin() + 8));
  EXPECT_EQ(Bytes(m.nonce.begin(), m.nonce.end()), Bytes(seen[2].begin() + 24, seen[2].begin() + 36));
}

TEST(PcpClient, StepsDownToNatPmpWhenTheRouterAnswersVersionZero) {
  FakeRouter router(test::simple_router(0, kShared, [] { return 500u; }, 1));
  PcpClient c("127.0.0.1", router.port());
  RouterMapping m;
  ASSERT_TRUE(c.map(Transport::kUdp, 5353, 5353, 3600, m)) << c.last_error;
  EXPECT_EQ(RouterProtocol::kNatPmp, c.protocol);
  EXPECT_EQ(5354, m.external_port);
  EXPECT_EQ(kShared, m.external_address);
  EXPECT_EQ(3600u, m.lifetime);
  std::vector<Bytes> seen = router.received();
  ASSERT_EQ(3u, seen.size());  // PCP ANNOUNCE, NAT-PMP address, NAT-PMP MAP
  // The first byte is the version: 2 for PCP, 0 for NAT-PMP.
  EXPECT_EQ(2, seen[0][0]);
  EXPECT_EQ(Bytes({0, 0}), seen[1]);
  // Version 0, opcode 1 for UDP, two reserved bytes, then the internal and the suggested external
  // port, 0x14e9 or 5353, and the lifetime, 0x0e10 or 3600.
  EXPECT_EQ(Bytes({0, 1, 0, 0, 0x14, 0xe9, 0x14, 0xe9, 0, 0, 0x0e, 0x10}), seen[2]);
  ASSERT_TRUE(c.unmap(m));
  // A delete keeps the internal port but sends zero for both the external port and the lifetime.
  EXPECT_EQ(Bytes({0, 1, 0, 0, 0x14, 0xe9, 0, 0, 0, 0, 0, 0}), router.received().back());
}

TEST(PcpClient, RefusalsCarryTheRoutersResult) {
  struct Case {
    const char* name;
    Bytes (*answer)(const Bytes&);
    std::string error;
    uint16_t result;
  };
  const Case cases[] = {
      {"a NAT between us and the router",
       [](const Bytes& r) { return test::pcp_answer(r, kPcpAddressMismatch, 7, 0, 0, 0); }, "PCP ADDRESS_MISMATCH", 12},
      {"no public address behind it",
       [](const Bytes& r) { return test::pcp_answer(r, kPcpNoResources, 7, 0, 0, 0); }, "PCP NO_RESOURCES", 8},
      {"error without the MAP fields",
       [](const Bytes& r) { return test::pcp_answer(Bytes(r.begin(), r.begin() + 24), kPcpNotAuthorized, 7, 0, 0, 0); },
       "PCP NOT_AUTHORIZED", 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeRouter router([&](const Bytes& r) -> std::vector<Bytes> {
      // The ANNOUNCE succeeds, so that the refusal meets the MAP request and PCP is already
      // settled by then.
      if (r.size() < 60) return {test::pcp_answer(r, 0, 7, 0, 0, 0)};
      return {k.answer(r)};
    });
    PcpClient c("127.0.0.1", router.port());
    RouterMapping m;
    EXPECT_FALSE(c.map(Transport::kTcp, 8080, 8080, 600, m));
    // A refusal counts as an answer, which sets it apart from a router that stays silent.
    EXPECT_TRUE(c.answered);
    EXPECT_EQ(k.error, c.last_error);
    EXPECT_EQ(k.result, c.last_result);
    EXPECT_EQ(2, router.requests());  // a refusal is an answer: no repeats
  }
}

TEST(PcpClient, PcpOnlyRouterEndsTheNatPmpQuestionAtOnce) {
  FakeRouter router([](const Bytes& r) -> std::vector<Bytes> {
    // Only a request of version 0 gets a reply. It is built from 24 zero bytes because a NAT-PMP
    // request is too short to hold a PCP header.
    if (r[0] == 0) return {test::pcp_answer(Bytes(24, 0), kPcpUnsuppVersion, 9, 0, 0, 0)};
    return {};
  });
  PcpClient c("127.0.0.1", router.port());
  // Set beforehand, so that the probe begins with NAT-PMP and not with PCP.
  c.protocol = RouterProtocol::kNatPmp;
  c.waits_ms = {5000};  // an answer is what ends the wait, not the time
  EXPECT_FALSE(c.probe());
  EXPECT_FALSE(c.answered);
  EXPECT_EQ("the router answered NAT-PMP with PCP UNSUPP_VERSION", c.last_error);
  EXPECT_EQ(1, router.requests());
}

TEST(PcpClient, SilentRouterGetsEveryRepeatThenNoMore) {
  FakeRouter router([](const Bytes&) { return std::vector<Bytes>{}; });
  PcpClient c("127.0.0.1", router.port());
  // Each entry is the wait after one request, so three entries mean three requests and about 140
  // ms in all.
  c.waits_ms = {20, 40, 80};
  EXPECT_FALSE(c.probe());
  EXPECT_FALSE(c.answered);
  EXPECT_EQ("no answer from 127.0.0.1:" + std::to_string(router.port()), c.last_error);
  // Silence does not lead to a try with NAT-PMP: the three requests counted below are used up by
  // the three waits.
  EXPECT_EQ(RouterProtocol::kNone, c.protocol);
  EXPECT_EQ(3, router.requests());
}

TEST(PcpClient, EpochThatGoesBackOrDriftsMeansTheMappingsAreGone) {
  // Atomic because the test changes it while the router, which answers during the blocking map
  // calls, reads it.
  std::atomic<uint32_t> epoch{10000};
  FakeRouter router(test::simple_router(2, kPublic, [&] { return epoch.load(); }));
  PcpClient c("127.0.0.1", router.port());
  RouterMapping m;
  ASSERT_TRUE(c.map(Transport::kTcp, 8080, 8080, 600, m));
  // Passing the nonce renews the same mapping instead of asking for a new one. The epoch has stood
  // still for a moment only, which must not count as a loss.
  ASSERT_TRUE(c.map(Transport::kTcp, 8080, 8080, 600, m, &m.nonce));
  EXPECT_FALSE(c.epoch_lost);
  epoch = 4;  // rebooted
  ASSERT_TRUE(c.map(Transport::kTcp, 8080, 8080, 600, m, &m.nonce));
  EXPECT_TRUE(c.epoch_lost);
  // Cleared so that the last check can pass only if the second change is noticed too. 3604 is
  // above 4, so a test for an epoch going back would miss it.
  c.epoch_lost = false;
  epoch = 4 + 3600;  // an hour of router time in no time of ours: not the same router state
  ASSERT_TRUE(c.map(Transport::kTcp, 8080, 8080, 600, m, &m.nonce));
  EXPECT_TRUE(c.epoch_lost);
}

}  // namespace
}  // namespace quorv
