// The verdict lines and the upkeep of mappings, against a fake router on loopback for the
// cases that a real daemon cannot show. UPnP is left out: its search would go to the
// network of the machine running the tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pcp/fake_router.h"
#include "upnp_forward.h"

namespace quorv {
namespace {

using test::Bytes;
using test::FakeRouter;

constexpr uint32_t kPublic = 0x01020304;  // 1.2.3.4
constexpr uint32_t kShared = 0x64400902;  // 100.64.9.2

// What a forwarder printed, read back from temporary files.
class Output {
 public:
  // Two files keep the verdict lines and the diagnostics apart, so a test can demand that one of
  // them stays empty. A forwarder writing here must be gone before the files close, so tests
  // declare it after the Output.
  Output() : out_(std::tmpfile()), err_(std::tmpfile()) {}
  ~Output() {
    std::fclose(out_);
    std::fclose(err_);
  }
  FILE* out() { return out_; }
  FILE* err() { return err_; }
  std::string out_text() { return read(out_); }
  std::string err_text() { return read(err_); }

 private:
  // Reads the file from its start until end-of-file, which leaves the stream fit for more writing
  // after the text already there.
  static std::string read(FILE* f) {
    std::fflush(f);
    std::string text;
    std::rewind(f);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    return text;
  }
  FILE* out_;
  FILE* err_;
};

// waits_ms: a router that answers ends each wait with its answer, so long waits cost nothing
// there, and an answer that is merely slow on a loaded machine is not asked for twice.
RouterOptions options_for(const FakeRouter& router, std::vector<int> waits_ms = {1000, 2000}) {
  RouterOptions o;
  o.gateway = "127.0.0.1";
  o.pcp_port = router.port();
  o.order = {RouterProtocol::kPcp, RouterProtocol::kNatPmp};
  o.pcp_waits_ms = std::move(waits_ms);
  return o;
}

// Shared tail of the lines for a router whose own internet address is not public; it starts with a
// colon so that it can be appended directly.
const std::string kBehind =
    ": the network provider's NAT or another router stands in front of it; ask for a public address or forward "
    "the port on the outer router too";

TEST(OpenRouter, VerdictLinesSayWhetherTheInternetReachesTheRule) {
  struct Case {
    const char* name;
    FakeRouter::Handler router;
    std::string line;
    Verdict verdict;
  };
  // Builds a router that answers the short ANNOUNCE with success and then turns the MAP down with
  // the given result. The inner lambda copies result and address, because both are gone once the
  // outer one returns. A non-zero address models a refusal that still names the router's external
  // address.
  auto refusing = [](uint8_t result, uint32_t address) {
    return [=](const Bytes& r) -> std::vector<Bytes> {
      if (r.size() < 60) return {test::pcp_answer(r, 0, 50, 0, 0, 0)};
      return {test::pcp_answer(r, result, 50, 0, address, 0)};
    };
  };
  const Case cases[] = {
      {"public address", test::simple_router(2, kPublic, [] { return 50u; }), "tcp 8080 reachable at 1.2.3.4:8080",
       Verdict::kReachable},
      {"mapped behind carrier-grade NAT", test::simple_router(2, kShared, [] { return 50u; }),
       "tcp 8080 not reachable from the internet: the router's own internet address 100.64.9.2 is private" + kBehind,
       Verdict::kNotReachable},
      {"NAT-PMP router behind a private address", test::simple_router(0, 0xc0a80102, [] { return 50u; }),
       "tcp 8080 not reachable from the internet: the router's own internet address 192.168.1.2 is private" + kBehind,
       Verdict::kNotReachable},
      {"refused, naming its private address", refusing(kPcpNoResources, kShared),
       "tcp 8080 not reachable from the internet: the router's own internet address 100.64.9.2 is private" + kBehind,
       Verdict::kNotReachable},
      {"refused without an address", refusing(kPcpNoResources, 0),
       "tcp 8080 not reachable from the internet: the router refused (PCP NO_RESOURCES), as routers do whose own "
       "internet address is not public" + kBehind,
       Verdict::kNotReachable},
      {"a NAT between us and the router", refusing(kPcpAddressMismatch, 0),
       "tcp 8080 not reachable from the internet: the router sees this machine under another address (PCP "
       "ADDRESS_MISMATCH): a NAT stands between this machine and the router; forward the port on that NAT too, or "
       "connect this machine to the router directly",
       Verdict::kNotReachable},
      {"refused outright", refusing(kPcpNotAuthorized, 0),
       "tcp 8080 not reachable from the internet: the router refused the mapping (PCP NOT_AUTHORIZED)",
       Verdict::kNotReachable},
      {"port asked for refused: any other",
       [](const Bytes& r) -> std::vector<Bytes> {
         if (r.size() < 60) return {test::pcp_answer(r, 0, 50, 0, 0, 0)};
         const bool any = r[42] == 0 && r[43] == 0;  // no suggested external port
         // Bytes 4 to 7 hold the lifetime, zero in a delete. Without this check a delete that
         // names a port would be refused like a new mapping.
         const bool deleting = r[4] == 0 && r[5] == 0 && r[6] == 0 && r[7] == 0;
         // A MAP that suggests 8080 is turned down; one without a suggestion gets port 40000,
         // which the expected line reports.
         return {any || deleting ? test::pcp_answer(r, 0, 50, 600, kPublic, 40000)
                     : test::pcp_answer(r, kPcpCannotProvideExternal, 50, 0, 0, 0)};
       },
       "tcp 8080 reachable at 1.2.3.4:40000 (the router gave external port 40000: 8080 is taken)", Verdict::kReachable},
      {"port taken: another one", test::simple_router(2, kPublic, [] { return 50u; }, 7),
       "tcp 8080 reachable at 1.2.3.4:8087 (the router gave external port 8087: 8080 is taken)", Verdict::kReachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouter router(c.router);
    Output output;
    UpnpForwarder f(options_for(router), output.out(), output.err());
    EXPECT_EQ(c.verdict, f.open("tcp", 8080));
    EXPECT_EQ(c.verdict, f.worst());
    f.close_all();
    // The whole text is compared after close_all(), so closing must print nothing to either
    // stream.
    EXPECT_EQ(c.line + "\n", output.out_text());
    EXPECT_EQ("", output.err_text());
  }
}

TEST(OpenRouter, NoRouterIsSaidAndEveryMappingGoesOnExit) {
  {
    // An empty list sends nothing back, so the waits run out; 50 and 100 ms replace the defaults
    // of 1000 and 2000 to keep the test short.
    FakeRouter silent([](const Bytes&) { return std::vector<Bytes>{}; });
    Output output;
    UpnpForwarder f(options_for(silent, {50, 100}), output.out(), output.err());
    EXPECT_EQ(Verdict::kNoRouter, f.open("udp", 5353));
    EXPECT_EQ("udp 5353 not reachable from the internet: no router answered PCP, NAT-PMP or UPnP (default gateway "
              "127.0.0.1: no answer from 127.0.0.1:" + std::to_string(silent.port()) +
                  "); the rule is reachable on the local network only\n",
              output.out_text());
  }
  FakeRouter router(test::simple_router(2, kPublic, [] { return 50u; }));
  Output output;
  UpnpForwarder f(options_for(router), output.out(), output.err());
  f.open("tcp", 8080);
  f.open("udp", 5353);
  f.close_all();
  std::vector<Bytes> seen = router.received();
  // Index 0 is the ANNOUNCE, 1 and 2 the MAPs, 3 and 4 the deletes in the order of opening, so
  // seen[i - 2] is the MAP that belongs to delete i. A second ANNOUNCE for the second rule would
  // break the count.
  ASSERT_EQ(5u, seen.size());  // ANNOUNCE, two MAPs, two deletes
  for (size_t i : {3u, 4u}) {
    EXPECT_EQ(Bytes({0, 0, 0, 0}), Bytes(seen[i].begin() + 4, seen[i].begin() + 8)) << i;  // lifetime 0
    // Bytes 24 to 43 are the nonce, the protocol with its reserved bytes, the internal port and
    // the suggested external port. A delete has to repeat the nonce, since PCP uses it to tie a
    // request to an existing mapping.
    EXPECT_EQ(Bytes(seen[i - 2].begin() + 24, seen[i - 2].begin() + 44), Bytes(seen[i].begin() + 24, seen[i].begin() + 44))
        << "the delete names the mapping that was made";
  }
}

TEST(OpenRouter, EpochThatDriftsMeansMapAgain) {
  // The router's clock runs ten times as fast as ours: no router that kept its state does
  // that, so the mappings are made again.
  const auto start = std::chrono::steady_clock::now();
  FakeRouter router(test::simple_router(2, kPublic, [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Starts near 1000 and gains 10 a second: a second later it reads about 1010, where 1001 would
    // fit our clock.
    return static_cast<uint32_t>(1000 + ms / 100);
  }));
  Output output;
  {
    RouterOptions o = options_for(router);
    // One second between checks brings the second ANNOUNCE well within the 5 seconds that the loop
    // below is willing to wait (100 turns of 50 ms).
    o.check_seconds = 1;
    UpnpForwarder f(o, output.out(), output.err());
    ASSERT_EQ(Verdict::kReachable, f.open("tcp", 8080));
    // ANNOUNCE and MAP, then at the check a second ANNOUNCE and, the epoch having run
    // away, the MAP again. The output is read once the forwarder is gone: its thread
    // writes to it until then.
    for (int i = 0; i < 100 && router.requests() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The fourth request is counted before the router answers it, so leaving the loop does not
    // mean that the new mapping is finished.
    f.close_all();  // waits for the mapping in progress
  }
  // Just the first line is compared, so later lines do no harm. Without a newline, find() gives
  // npos, adding 1 wraps to 0 and the empty prefix fails the comparison.
  EXPECT_EQ("quorv: the router lost our mappings (restarted, or purged its table); mapping again\n",
            output.err_text().substr(0, output.err_text().find('\n') + 1));
  EXPECT_NE(std::string::npos, output.out_text().find("tcp 8080 reachable at 1.2.3.4:8080 (mapped again in "));
}

}  // namespace
}  // namespace quorv

namespace quorv {
namespace {

// PCP (or NAT-PMP) and UPnP are alternatives: the line names what the one asked first said.
TEST(OpenRouter, LineNamesWhatEachProtocolSaidBeforeTheOneThatDecided) {
  auto refusal = [](RouterProtocol p, RouterReason reason, const std::string& detail) {
    RouterRefusal r;
    r.protocol = p;
    r.reason = reason;
    r.detail = detail;
    return r;
  };
  // Builds the event by hand, so that wording about UPnP is checked without a UPnP router. The
  // external address and port are filled in for a reachable state and otherwise keep their
  // defaults.
  auto event = [](RouterState state, RouterProtocol p, RouterReason reason, const std::string& detail,
                  std::vector<RouterRefusal> earlier) {
    RouterEvent e;
    e.state = state;
    e.protocol = p;
    e.reason = reason;
    e.detail = detail;
    e.router_address = "10.0.0.1";
    if (state == RouterState::kReachable) {
      e.external_address = "1.2.3.4";
      e.external_port = 8080;
    }
    e.earlier = std::move(earlier);
    return e;
  };
  struct Case {
    RouterEvent event;
    std::string line;
  };
  const RouterRefusal pcp_no = refusal(RouterProtocol::kPcp, RouterReason::kRefused, "PCP NOT_AUTHORIZED");
  // A detail that already names its protocol, such as PCP NOT_AUTHORIZED, is quoted as it is; a
  // missing answer among the earlier refusals gets the protocol put before it, as in "NAT-PMP: no
  // answer". Earlier refusals come first, joined by "then", but when the deciding protocol stopped
  // answering they follow in brackets with "after".
  const Case cases[] = {
      {event(RouterState::kReachable, RouterProtocol::kUpnp, RouterReason::kNone, "", {pcp_no}),
       "reachable at 1.2.3.4:8080 (PCP NOT_AUTHORIZED, then mapped over UPnP)"},
      {event(RouterState::kReachable, RouterProtocol::kUpnp, RouterReason::kNone, "",
             {refusal(RouterProtocol::kNatPmp, RouterReason::kNoRouter, "no answer from 10.0.0.1:5351")}),
       "reachable at 1.2.3.4:8080 (NAT-PMP: no answer from 10.0.0.1:5351, then mapped over UPnP)"},
      {event(RouterState::kNotReachable, RouterProtocol::kUpnp, RouterReason::kRefused,
             "UPnP 606 Action not authorized", {pcp_no}),
       "not reachable from the internet: the router refused the mapping (PCP NOT_AUTHORIZED, then UPnP 606 Action "
       "not authorized)"},
      {event(RouterState::kNotReachable, RouterProtocol::kPcp, RouterReason::kNoRouter,
             "no answer from 10.0.0.1:5351",
             {refusal(RouterProtocol::kUpnp, RouterReason::kConflict, "UPnP 718 ConflictInMappingEntry")}),
       "not reachable from the internet: the router 10.0.0.1 stopped answering (no answer from 10.0.0.1:5351) (after "
       "UPnP 718 ConflictInMappingEntry)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // verdict_words() leaves out the protocol and port of the rule, so these lines begin where
    // "tcp 8080" would end.
    EXPECT_EQ(c.line, verdict_words(c.event, 8080, ""));
  }
}

}  // namespace
}  // namespace quorv

namespace quorv {
namespace {

TEST(OpenRouter, RuleOnAnAddressTheRouterDoesNotForwardToIsNotMapped) {
  struct Case {
    const char* listen;
    std::string line;
    Verdict verdict;
  };
  const std::string no = "tcp 8080 not reachable from the internet: listens on ";
  // The fake router is on loopback, so this machine's address towards it is 127.0.0.1.
  const Case cases[] = {
      {"", "tcp 8080 reachable at 1.2.3.4:8080", Verdict::kReachable},
      {"0.0.0.0", "tcp 8080 reachable at 1.2.3.4:8080", Verdict::kReachable},
      {"127.0.0.1", no + "127.0.0.1 only: the router cannot forward to it", Verdict::kNotReachable},
      {"127.8.9.10", no + "127.8.9.10 only: the router cannot forward to it", Verdict::kNotReachable},
      {"192.0.2.7", no + "192.0.2.7 only: the router cannot forward to it (it forwards to this machine's 127.0.0.1)",
       Verdict::kNotReachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    FakeRouter router(test::simple_router(2, kPublic, [] { return 50u; }));
    Output output;
    {
      UpnpForwarder f(options_for(router), output.out(), output.err());
      EXPECT_EQ(c.verdict, f.open("tcp", 8080, c.listen));
      f.close_all();
    }
    EXPECT_EQ(c.line + "\n", output.out_text());
    EXPECT_EQ("", output.err_text());
    int maps = 0;
    // A MAP request is 60 bytes and an ANNOUNCE 24, so size alone tells them apart. A mapped rule
    // costs 2: the MAP and its delete.
    for (const Bytes& r : router.received()) maps += r.size() >= 60 ? 1 : 0;  // MAP requests and their deletes
    EXPECT_EQ(c.verdict == Verdict::kReachable ? 2 : 0, maps);
  }
}

}  // namespace
}  // namespace quorv
