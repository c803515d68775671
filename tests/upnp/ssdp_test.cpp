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

// Tests gateway discovery from the single datagram up to the whole search. The lower layers get
// plain strings: parse_ssdp_answer pulls out a URL, device_url_problem judges it against the
// sender's address, and SsdpAnswers decides which answers to keep and how to rank them. The
// Discovery tests then run UpnpNat against loopback servers, with FakeSsdp answering the search
// and FakeGateway serving the descriptions. Those tests redirect the search target and timings
// through global setters, and set them back at the end so that later tests do not inherit them.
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
    // Preset so that a failed parse can be seen to leave the caller's string untouched.
    std::string url = "unchanged";
    EXPECT_EQ(c.ok, parse_ssdp_answer(c.datagram, &url));
    EXPECT_EQ(c.ok ? c.url : "unchanged", url);
  }
}

// Kept at namespace scope because record_pause is handed over as a plain function and has no other
// place to store what it sees.
std::vector<int> g_pauses;
// Returns at once, so a pause the client asks for is noted but not waited out.
void record_pause(int ms) { g_pauses.push_back(ms); }

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again: turning a into ab in "aa" gives "abab". The searched text must not be empty,
// since an empty one matches at every position and the loop would not end.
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
  // The fetched lists are as telling as the chosen URL: a repeated answer causes no second
  // request, and once the version 2 gateway has been accepted the version 1 description is not
  // requested.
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
  // The handler refers to the path strings by reference. They are declared before the server and
  // so outlive it. Paths it does not know, /gone.xml among them, end in the 404 reply.
  test::FakeGateway device([&](const std::string& request) {
    std::string path = test::request_target(request);
    if (path == v1) return test::Reply{test::read_data("igd1-rootDesc.response")};
    if (path == v2) return test::Reply{test::read_data("igd2-rootDesc.response")};
    if (path == ms) return test::Reply{test::http_response("200 OK", media_server)};
    return test::Reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
  });
  set_upnp_sleep_for_testing(record_pause);
  // One server serves all cases and its request list keeps growing, so each case has to skip the
  // requests made before it.
  size_t seen = 0;  // requests of earlier cases
  for (const DiscoveryCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_pauses.clear();
    UpnpTimings t;
    t.discovery_wait_ms = c.wait_ms;
    set_upnp_timings_for_testing(t);
    std::vector<std::string> answers;
    for (const std::string& a : c.answers) {
      // The "other" datagram carries a well-formed URL of the device but a 404 status. If the
      // client followed it anyway, /x would turn up among the fetched paths. The remaining answers
      // are the captured one with its URL pointed at the loopback server.
      answers.push_back(a == "other" ? "HTTP/1.1 404 Not Found\r\nLOCATION: " + device.url("/x") + "\r\n\r\n"
                                     : replace_all(captured, "http://10.254.0.1:5000/rootDesc.xml", device.url(a)));
    }
    // Created anew for each case, so the list of received searches starts empty.
    test::FakeSsdp responder(answers, 50);
    set_ssdp_target_for_testing("127.0.0.1", responder.port());
    // Counted after the responder has opened its socket and before the client opens one, so a
    // lasting difference comes from what discovery left open.
    int descriptors = test::open_descriptor_count();
    UpnpNat nat;
    nat.init(c.attempts);
    EXPECT_EQ(!c.chosen.empty(), nat.discovery());
    // The status is 1 after success and 8 when no gateway was found.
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
    // For the second case this leaves /ms.xml and /rootDesc.xml, without the /rootDesc.xml request
    // of the first case.
    for (size_t i = seen; i < requests.size(); ++i) fetched.push_back(test::request_target(requests[i]));
    seen = requests.size();
    EXPECT_EQ(c.fetched, fetched);
    // One search, sent once; attempts only listen, and nothing sleeps.
    ASSERT_TRUE(test::eventually([&] { return !responder.received().empty(); }, std::chrono::seconds(10)));
    // Holds for the case with no attempts too: the search still goes out, but discovery fails and
    // no description is fetched.
    EXPECT_EQ(std::vector<std::string>{kSsdpSearchRequest}, responder.received());
    EXPECT_EQ(std::vector<int>{}, g_pauses);
  }
  set_ssdp_target_for_testing(nullptr, 0);
  set_upnp_sleep_for_testing(nullptr);
  set_upnp_timings_for_testing(UpnpTimings{});
}


TEST(DeviceUrl, OnlyPlainHttpOnTheAddressTheAnswerCameFrom) {
  struct Case {
    const char* url;
    const char* device;
    bool loopback_allowed;
    std::string problem;  // empty: usable
  };
  const Case cases[] = {
      {"http://10.254.0.1:5000/rootDesc.xml", "10.254.0.1", false, ""},
      {"http://10.254.0.1/d.xml", "10.254.0.1", false, ""},
      {"http://10.254.0.1:65535/ctl", "10.254.0.1", false, ""},
      {"http://127.0.0.1:7777/ctl", "10.254.0.9", false, "its URL names loopback (127.0.0.1)"},
      {"http://127.0.0.1:7777/ctl", "127.0.0.1", false, "its URL names loopback (127.0.0.1)"},
      {"http://127.0.0.1:7777/ctl", "127.0.0.1", true, ""},
      {"http://127.0.0.2:7777/ctl", "127.0.0.1", true, "its URL names another host (127.0.0.2)"},
      {"http://10.254.0.1:5000/rootDesc.xml", "10.254.0.7", false, "its URL names another host (10.254.0.1)"},
      {"https://10.254.0.1/d.xml", "10.254.0.1", false, "its URL is not http://"},
      {"HTTP://10.254.0.1/d.xml", "10.254.0.1", false, "its URL is not http://"},
      {"file:///etc/passwd", "10.254.0.1", false, "its URL is not http://"},
      {"http://10.254.0.1", "10.254.0.1", false, "its URL has no host and path"},
      {"http://10.254.0.1:0/d.xml", "10.254.0.1", false, "its URL's port is not 1-65535"},
      {"http://10.254.0.1:70000/d.xml", "10.254.0.1", false, "its URL's port is not 1-65535"},
      {"http://10.254.0.1:65616/d.xml", "10.254.0.1", false, "its URL's port is not 1-65535"},  // 80 modulo 2^16
      {"http://10.254.0.1:-1/d.xml", "10.254.0.1", false, "its URL's port is not 1-65535"},
      {"http://10.254.0.1:/d.xml", "10.254.0.1", false, "its URL's port is not 1-65535"},
      {"http://router.lan/d.xml", "10.254.0.1", false, "its URL's host router.lan is not an IPv4 address"},
      {"http://10.254.0.1@127.0.0.1/d.xml", "10.254.0.1", false,
       "its URL's host 10.254.0.1@127.0.0.1 is not an IPv4 address"},
      {"http://[::1]:80/d.xml", "10.254.0.1", false, "its URL's host ::1 is not an IPv4 address"},
      {"http://010.254.0.1/d.xml", "10.254.0.1", false, "its URL's host 010.254.0.1 is not an IPv4 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.problem, device_url_problem(c.url, c.device, c.loopback_allowed));
  }
  // 18 bytes of valid prefix plus 5000 make 5018, above the limit of 1024. Scheme, host and path
  // are in order, which leaves the length as the reason.
  const std::string long_url = "http://10.254.0.1/" + std::string(5000, 'a');
  EXPECT_EQ("its URL is longer than 1024 bytes", device_url_problem(long_url, "10.254.0.1", false));
}

// The URL is inserted as given, without any check, so the tests can also build answers that have
// to be refused.
std::string answer_naming(const std::string& url) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\nLOCATION: " + url + "\r\n\r\n";
}

// The answers of one search, in the order they came: (sender, datagram).
using Heard = std::vector<std::pair<std::string, std::string>>;

// A LAN host at `sender` that answers with `count` descriptions of its own.
void crowd(Heard& heard, const std::string& sender, int count) {
  for (int i = 0; i < count; ++i) {
    heard.emplace_back(sender, answer_naming("http://" + sender + ":8200/ms" + std::to_string(i) + ".xml"));
  }
}

TEST(SsdpAnswers, TheGatewaysAnswerIsRankedFirstAndNeverPushedOut) {
  const std::string gateway = "10.254.0.1";
  const std::string gateway_url = "http://10.254.0.1:5000/rootDesc.xml";
  struct Case {
    const char* name;
    Heard heard;
    size_t taken;    // candidates kept
    size_t refused;  // refusals remembered
  };
  Heard one_host_floods, many_hosts, garbage, gateway_first;
  crowd(one_host_floods, "10.254.0.7", 16);
  // Two answers per host stay below the four that one host may have, so this crowd runs into the
  // limit on the total.
  for (int h = 10; h < 30; ++h) crowd(many_hosts, "10.254.0." + std::to_string(h), 2);
  const char random_bytes[] = "\x8f\x02random\x00\xff bytes\r\n200 OK";
  // The length is passed explicitly because a string made from a bare char pointer would end at
  // the first zero byte.
  garbage.emplace_back("10.254.0.66", std::string(random_bytes, sizeof random_bytes - 1));
  // A valid answer stands in front of the padding, so it is the size that counts against it.
  garbage.emplace_back("10.254.0.66", answer_naming("http://10.254.0.66/") + std::string(60000, 'x'));
  const char with_zeros[] = "HTTP/1.1 200 OK\r\n\0\0\0LOCATION: http://10.254.0.66/\r\n";
  garbage.emplace_back("10.254.0.66", std::string(with_zeros, sizeof with_zeros - 1));
  garbage.emplace_back("10.254.0.66", answer_naming("http://10.254.0.66/" + std::string(5000, 'u')));
  garbage.emplace_back("10.254.0.66", answer_naming("file:///etc/passwd"));
  garbage.emplace_back("10.254.0.66", answer_naming("http://127.0.0.1:7777/d.xml"));
  garbage.emplace_back("10.254.0.66", answer_naming(gateway_url));  // the gateway's URL from another host
  gateway_first.emplace_back(gateway, answer_naming(gateway_url));
  crowd(gateway_first, "10.254.0.7", 16);
  // One host gets 4 of its 16 descriptions kept and 12 refused; the gateway makes 5 candidates. Of
  // the 40 answers from 20 hosts 16 are kept and 24 are not, yet 16 refusals are remembered, so
  // that list is bounded as well. The gateway's place comes on top of the 16.
  const Case cases[] = {
      {"one host answers with 16 descriptions first", one_host_floods, 4 + 1, 12},
      {"40 answers of 20 hosts first", many_hosts, 16 + 1, 16},
      {"garbage first", garbage, 1, 4},  // the 60 KB answer, the long, file: and loopback URLs
      {"the gateway first, then a flood", gateway_first, 1 + 4, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SsdpAnswers answers(gateway, false);
    Heard heard = c.heard;
    // Where the gateway did not answer first, it is added last, when the other places are already
    // taken. That is the hardest moment for it to get in. The list must not be empty, as front()
    // is read.
    if (heard.front().first != gateway) heard.emplace_back(gateway, answer_naming(gateway_url));
    for (const auto& [sender, datagram] : heard) answers.offer(sender, datagram);
    std::vector<SsdpCandidate> ranked = answers.ranked();
    // Stops here on a wrong size, because the next line reads the first element.
    ASSERT_EQ(c.taken, ranked.size());
    EXPECT_EQ((SsdpCandidate{gateway_url, gateway, true}), ranked.front());
    for (size_t i = 1; i < ranked.size(); ++i) EXPECT_FALSE(ranked[i].preferred);
    EXPECT_EQ(c.refused, answers.refused().size());
  }
}

TEST(SsdpAnswers, EachRefusalSaysWhy) {
  // One object takes all the steps in order, so their results depend on each other: the second
  // step is a duplicate because of the first.
  SsdpAnswers answers("10.254.0.1", false);
  struct Step {
    std::string sender;
    std::string datagram;
    SsdpAnswers::Taken taken;
  };
  const Step steps[] = {
      {"10.254.0.5", answer_naming("http://10.254.0.5:80/a.xml"), SsdpAnswers::Taken::kNew},
      {"10.254.0.5", answer_naming("http://10.254.0.5:80/a.xml"), SsdpAnswers::Taken::kDuplicate},
      {"10.254.0.5", "M-SEARCH * HTTP/1.1\r\nST: upnp:rootdevice\r\n\r\n", SsdpAnswers::Taken::kIgnored},
      {"10.254.0.5", std::string("\0\0\0", 3), SsdpAnswers::Taken::kIgnored},
      {"10.254.0.5", answer_naming("http://127.0.0.1:7777/d.xml"), SsdpAnswers::Taken::kRefused},
      {"10.254.0.5", answer_naming("http://10.254.0.1:5000/rootDesc.xml"), SsdpAnswers::Taken::kRefused},
      {"10.254.0.5", answer_naming("http://10.254.0.5/") + std::string(9000, ' '), SsdpAnswers::Taken::kRefused},
      {"10.254.0.1", answer_naming("http://10.254.0.1:5000/rootDesc.xml"), SsdpAnswers::Taken::kNew},
  };
  for (const Step& s : steps) {
    // Cut to 80 characters because one datagram is padded with 9000 spaces.
    SCOPED_TRACE(s.datagram.substr(0, 80));
    EXPECT_EQ(s.taken, answers.offer(s.sender, s.datagram));
  }
  // The oversized answer is listed with an empty URL, and the ignored datagrams are absent.
  EXPECT_EQ((std::vector<SsdpRefusal>{
                {"10.254.0.5", "http://127.0.0.1:7777/d.xml", "its URL names loopback (127.0.0.1)"},
                {"10.254.0.5", "http://10.254.0.1:5000/rootDesc.xml", "its URL names another host (10.254.0.1)"},
                {"10.254.0.5", "", "its answer is larger than 8192 bytes"},
            }),
            answers.refused());
  // arrived() keeps the order of arrival, with the gateway last here, while ranked() below moves
  // it to the front.
  EXPECT_EQ((std::vector<SsdpCandidate>{{"http://10.254.0.5:80/a.xml", "10.254.0.5", false},
                                        {"http://10.254.0.1:5000/rootDesc.xml", "10.254.0.1", true}}),
            answers.arrived());
  EXPECT_EQ("http://10.254.0.1:5000/rootDesc.xml", answers.ranked().front().url);
}

// Devices of the loopback network, each its own server: discovery asks them side by side.
TEST(Discovery, ASlowOrMisdirectingDeviceDelaysNothingAndGetsNoRequest) {
  const std::string description = test::body_of(test::read_data("igd1-rootDesc.response"));
  // A device that takes the connection and never answers (it would send the description
  // after FakeGateway's limit, seconds after any sane verdict).
  test::FakeGateway slow([&](const std::string&) {
    return test::Reply{test::http_response("200 OK", description), test::Reply::kNeverAnswer};
  });
  // Its control URL is on another host (127.0.0.2), where a service of this machine listens.
  test::FakeGateway elsewhere(
      [](const std::string&) { return test::Reply{"HTTP/1.1 500 Internal Server Error\r\n\r\n"}; }, "127.0.0.2");
  std::string misdirected = description;
  misdirected = replace_all(misdirected, "<controlURL>/ctl/IPConn</controlURL>",
                            "<controlURL>" + elsewhere.url("/ctl") + "</controlURL>");
  // Guards the setup: had the searched element not been in the description, nothing would have
  // been replaced and this device would pass as a proper gateway.
  ASSERT_NE(description, misdirected);
  auto serve = [](const std::string& body) {
    // The handler holds its own copy of the body, so it does not depend on the caller's string
    // when a request comes in later.
    return [body](const std::string&) { return test::Reply{test::http_response("200 OK", body)}; };
  };
  test::FakeGateway misdirecting(serve(misdirected));
  test::FakeGateway gateway(serve(description));

  UpnpTimings t;
  t.discovery_wait_ms = 1000;
  // Longer than the 20 seconds allowed further down for the connection to close, so a close seen
  // there cannot come from this timeout.
  t.device_timeout_ms = 60000;  // the slow device is never out of time while the test runs
  set_upnp_timings_for_testing(t);
  // The usable gateway answers last. A client that asked one device after the other would be stuck
  // on the slow one and not get to it.
  test::FakeSsdp responder({answer_naming(slow.url("/rootDesc.xml")), answer_naming(misdirecting.url("/rootDesc.xml")),
                            answer_naming(gateway.url("/rootDesc.xml"))},
                           10);
  set_ssdp_target_for_testing("127.0.0.1", responder.port());
  UpnpNat nat;
  nat.init(1);
  EXPECT_TRUE(nat.discovery()) << nat.last_error;
  EXPECT_EQ(gateway.url("/rootDesc.xml"), nat.describe_url);
  EXPECT_EQ(gateway.url("/ctl/IPConn"), nat.control_url);
  EXPECT_EQ("127.0.0.1", nat.local_address);
  // Lists each device that answered, in order of arrival, including those that turned out to be of
  // no use.
  EXPECT_EQ((std::vector<std::string>{slow.url("/rootDesc.xml"), misdirecting.url("/rootDesc.xml"),
                                      gateway.url("/rootDesc.xml")}),
            nat.discovered);
  // The slow device is not in this list: no verdict on it was reached before the gateway was
  // found.
  ASSERT_EQ(1u, nat.passed_over.size());
  EXPECT_EQ(misdirecting.url("/rootDesc.xml"), nat.passed_over[0].url);
  EXPECT_EQ("its control URL " + elsewhere.url("/ctl") + " is unusable: its URL names another host (127.0.0.2)",
            nat.passed_over[0].why);
  // The slow device was given up when the gateway was found: it saw the client close
  // before its own limit ran out.
  EXPECT_TRUE(test::eventually([&] { return slow.client_closed().size() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(std::vector<bool>{true}, slow.client_closed());
  // A control URL on another host has to be rejected from its text alone, without contacting that
  // host.
  EXPECT_EQ(std::vector<std::string>{}, elsewhere.requests());
  set_ssdp_target_for_testing(nullptr, 0);
  set_upnp_timings_for_testing(UpnpTimings{});
}

}  // namespace
}  // namespace quorv
