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

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

struct DiscoveryCase {
  const char* name;
  std::vector<std::string> answers;  // description paths on the fake device, or "other"
  int32_t attempts;
  int wait_ms;  // per attempt
  std::string chosen;  // path of the description kept, empty: discovery fails
  std::vector<std::string> fetched;  // descriptions asked for, in order
};

// Every device of these cases is one loopback server that serves several descriptions: a
// version 1 and a version 2 gateway, a media server, and a path it does not know.
TEST(Discovery, TakesTheFirstAnswerThatLeadsToAGateway) {
  const std::string ms = "/ms.xml";
  const std::string v1 = "/rootDesc.xml";
  const std::string v2 = "/v2.xml";
  const std::string gone = "/gone.xml";
  const DiscoveryCase cases[] = {
      {"the gateway alone", {v1}, 1, 1000, v1, {v1}},
      {"a media server answers first", {ms, v1}, 1, 1000, v1, {ms, v1}},
      {"an unrecognised datagram is passed over", {"other", v1}, 1, 1000, v1, {v1}},
      {"a device that answers twice is asked once", {ms, ms, gone, v1}, 1, 1000, v1, {ms, gone, v1}},
      {"two gateways: the first is taken", {v2, v1}, 1, 1000, v2, {v2}},
      {"only devices that are no gateway", {ms, gone, "other"}, 2, 300, "", {ms, gone}},
      {"no answer", {}, 3, 100, "", {}},
      {"no attempts", {v1}, 0, 1000, "", {}},
  };
  const std::string captured = test::read_data("ssdp-answer-rootdevice.txt");
  const std::string media_server =
      "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
      "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType></device></root>";
  test::FakeGateway device([&](const std::string& request) {
    std::string path = test::request_target(request);
    if (path == v1) return test::Reply{test::read_data("igd1-rootDesc.response")};
    if (path == v2) return test::Reply{test::read_data("igd2-rootDesc.response")};
    if (path == ms) return test::Reply{test::http_response("200 OK", media_server)};
    return test::Reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
  });
  set_upnp_sleep_for_testing(record_pause);
  size_t seen = 0;  // requests of earlier cases
  for (const DiscoveryCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_pauses.clear();
    UpnpTimings t;
    t.discovery_wait_ms = c.wait_ms;
    set_upnp_timings_for_testing(t);
    std::vector<std::string> answers;
    for (const std::string& a : c.answers) {
      answers.push_back(a == "other" ? "HTTP/1.1 404 Not Found\r\nLOCATION: " + device.url("/x") + "\r\n\r\n"
                                     : replace_all(captured, "http://10.254.0.1:5000/rootDesc.xml", device.url(a)));
    }
    test::FakeSsdp responder(answers, 50);
    set_ssdp_target_for_testing("127.0.0.1", responder.port());
    int descriptors = test::open_descriptor_count();
    UpnpNat nat;
    nat.init(c.attempts);
    EXPECT_EQ(!c.chosen.empty(), nat.discovery());
    EXPECT_EQ(c.chosen.empty() ? 8 : 1, nat.status);
    if (c.chosen.empty()) {
      EXPECT_EQ("Fail to find an UPNP NAT.\n", nat.last_error);
      EXPECT_EQ("", nat.describe_url);
    } else {
      EXPECT_EQ(device.url(c.chosen), nat.describe_url);
    }
    EXPECT_EQ(kNoSocket, nat.udp_socket);
    EXPECT_EQ(kNoSocket, nat.tcp_socket);
    // The device's end of the last connection may still be closing.
    EXPECT_TRUE(test::eventually([&] { return descriptors == test::open_descriptor_count(); }, std::chrono::seconds(10)));
    std::vector<std::string> fetched;
    std::vector<std::string> requests = device.requests();
    for (size_t i = seen; i < requests.size(); ++i) fetched.push_back(test::request_target(requests[i]));
    seen = requests.size();
    EXPECT_EQ(c.fetched, fetched);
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
