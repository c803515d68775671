// Reading SSDP answers, and the search itself against a loopback responder (the search
// never goes to the multicast group from a test outside a namespace).
#include <gtest/gtest.h>

#include "support/process.h"
#include "upnp/fake_gateway.h"
#include "upnp/ssdp.h"
#include "upnp/timings.h"
#include "upnp/upnp_nat.h"

namespace quorv {
namespace {

struct AnswerCase {
  const char* name;
  std::string datagram;
  bool ok;
  const char* url;
};

TEST(SsdpAnswer, FindsTheDescriptionUrl) {
  const std::string captured = test::read_data("ssdp-answer-rootdevice.txt");
  const AnswerCase cases[] = {
      {"the gateway's answer", captured, true, "http://10.254.0.1:5000/rootDesc.xml"},
      {"location header in any place and case",
       "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nlocation:http://192.0.2.1:880/d.xml\r\n\r\n", true,
       "http://192.0.2.1:880/d.xml"},
      {"a bare line feed runs on to the next carriage return",
       "HTTP/1.1 200 OK\nLOCATION: http://192.0.2.1/d.xml\nSERVER: x\r\n", true, "http://192.0.2.1/d.xml\nSERVER: x"},
      {"huge padding before the location",
       "HTTP/1.1 200 OK\r\nX: " + std::string(60000, 'a') + "\r\nLOCATION: http://192.0.2.1/d.xml\r\n\r\n", true,
       "http://192.0.2.1/d.xml"},
      {"not an answer (a notification)", "NOTIFY * HTTP/1.1\r\nLOCATION: http://192.0.2.1/d.xml\r\n\r\n", false, ""},
      {"upper-case scheme only", "HTTP/1.1 200 OK\r\nLOCATION: HTTP://192.0.2.1/d.xml\r\n\r\n", false, ""},
      {"no carriage return at all", "HTTP/1.1 200 OK\nLOCATION: http://192.0.2.1/d.xml\n\n", false, ""},
      {"truncated in the location", "HTTP/1.1 200 OK\r\nLOCATION: http://192.0", false, ""},
      {"location behind a zero byte", std::string("HTTP/1.1 200 OK\r\n\0LOCATION: http://192.0.2.1/\r\n", 45), false,
       ""},
      {"binary", std::string("\x00\xff\x01 200 OK http://\r", 18), false, ""},
      {"empty", "", false, ""},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = "unchanged";
    EXPECT_EQ(c.ok, parse_ssdp_answer(c.datagram, &url));
    EXPECT_EQ(c.ok ? c.url : "unchanged", url);
  }
}

std::vector<int> g_pauses;
void record_pause(int ms) { g_pauses.push_back(ms); }

struct DiscoveryCase {
  const char* name;
  std::vector<std::string> answers;
  int32_t attempts;
  int wait_ms;  // per attempt
  bool ok;
};

TEST(Discovery, WaitsForTheFirstRecognisedAnswer) {
  const std::string answer = test::read_data("ssdp-answer-rootdevice.txt");
  const std::string other = "HTTP/1.1 404 Not Found\r\nLOCATION: http://192.0.2.9/x\r\n\r\n";
  const DiscoveryCase cases[] = {
      // The answer comes a little after the search; one attempt is enough.
      {"answer", {answer}, 1, 1000, true},
      {"an unrecognised datagram uses up an attempt", {other, answer}, 1, 1000, false},
      {"the next attempt takes the next datagram", {other, answer}, 2, 1000, true},
      {"no answer", {}, 3, 100, false},
      {"no attempts", {answer}, 0, 1000, false},
  };
  set_upnp_sleep_for_testing(record_pause);
  for (const DiscoveryCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_pauses.clear();
    UpnpTimings t;
    t.discovery_wait_ms = c.wait_ms;
    set_upnp_timings_for_testing(t);
    test::FakeSsdp responder(c.answers, 50);
    set_ssdp_target_for_testing("127.0.0.1", responder.port());
    int descriptors = test::open_descriptor_count();
    UpnpNat nat;
    nat.init(c.attempts);
    EXPECT_EQ(c.ok, nat.discovery());
    EXPECT_EQ(c.ok ? 1 : 8, nat.status);
    EXPECT_EQ(c.ok ? "http://10.254.0.1:5000/rootDesc.xml" : "", nat.describe_url);
    EXPECT_EQ(c.ok ? "" : "Fail to find an UPNP NAT.\n", nat.last_error);
    EXPECT_EQ(kNoSocket, nat.udp_socket);
    EXPECT_EQ(descriptors, test::open_descriptor_count());
    // One search, sent once; attempts only listen, and nothing sleeps.
    ASSERT_TRUE(test::eventually([&] { return !responder.received().empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(std::vector<std::string>{kSsdpSearchRequest}, responder.received());
    EXPECT_EQ(std::vector<int>{}, g_pauses);
  }
  set_ssdp_target_for_testing(nullptr, 0);
  set_upnp_sleep_for_testing(nullptr);
  set_upnp_timings_for_testing(UpnpTimings{});
}

}  // namespace
}  // namespace quorv
