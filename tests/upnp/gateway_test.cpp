// The device description walk, the SOAP actions and the listing, against captured answers
// of the real gateway and the shapes other routers give them.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "support/process.h"
#include "upnp/fake_gateway.h"
#include "upnp/printers.h"
#include "upnp/soap.h"
#include "upnp/timings.h"
#include "upnp/upnp_nat.h"

namespace quorv {
namespace {

using test::FakeGateway;
using test::Reply;

// Replaces every occurrence of from. The search resumes after the inserted text, so a replacement
// that contains from again is not replaced twice. A pattern that is absent leaves the text as it
// was, and from must not be empty, since an empty pattern matches at each position and the loop
// would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// A description in the shape gateways use; each case changes one part.
struct Description {
  // Holds the whole element, tags included, so that leaving it empty drops URLBase from the
  // document and the base has to come from the description URL.
  std::string url_base;
  std::string extra_device;  // a device before the gateway
  std::string igd = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
  // The name is written into both the opening and the closing tag, so a case can rename the list
  // and still get well-formed XML that merely lacks the expected element. wan_list and
  // service_list work the same way.
  std::string device_list = "deviceList";
  std::string wan = "urn:schemas-upnp-org:device:WANDevice:1";
  std::string wan_list = "deviceList";
  std::string wcd = "urn:schemas-upnp-org:device:WANConnectionDevice:1";
  std::string service_list = "serviceList";
  // One or more complete service elements, placed in the list as they are, which lets a case
  // control their order as well as their content.
  std::string services = "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
                         "<controlURL>/ctl/IPConn</controlURL></service>";

  // Nests gateway, WAN device and WAN connection device, each inside the device list of the one
  // before. extra_device becomes a sibling ahead of the gateway directly under root, so it tests
  // the choice of root device and not the descent.
  std::string text() const {
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + url_base + extra_device +
           "<device><deviceType>" + igd + "</deviceType><" + device_list + "><device><deviceType>" + wan +
           "</deviceType><" + wan_list + "><device><deviceType>" + wcd + "</deviceType><" + service_list + ">" +
           services + "</" + service_list + "></device></" + wan_list + "></device></" + device_list +
           "></device></root>";
  }
};

const char kIp[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char kPpp[] = "urn:schemas-upnp-org:service:WANPPPConnection:1";
const char kIp2[] = "urn:schemas-upnp-org:service:WANIPConnection:2";

// The type is wrapped in its element but control is inserted as given. An empty type therefore
// yields an empty serviceType element, while an empty control leaves controlURL out altogether;
// the two missing-URL cases depend on that difference.
std::string service(const std::string& type, const std::string& control) {
  return "<service><serviceType>" + type + "</serviceType>" + control + "</service>";
}

// One row of the walk table. An empty description stands for no response whatsoever, not for a
// response with an empty body.
struct WalkCase {
  const char* name;
  std::string description;  // the body
  std::string describe_url;
  bool ok;
  // Checked on failure too. It is already set when the walk fails for want of a control URL,
  // because the service is chosen before its URL is read; in the other failing rows it stays
  // empty.
  std::string service_type;
  std::string result;  // control_url, or last_error
};

TEST(ParserDescription, WalksToTheWanConnectionService) {
  const std::string url = "http://192.0.2.1:5000/rootDesc.xml";
  // Starts from a fresh default Description each time, so a row shows its single deviation and
  // changes cannot leak into the next row.
  auto with = [](auto change) {
    Description d;
    change(d);
    return d.text();
  };
  // Messages are compared byte for byte, including the odd space before the closing quote, so
  // rewording one in the library has to be matched here.
  const std::string no_igd = "Fail to find device \"urn:schemas-upnp-org:device:InternetGatewayDevice:1 \"\n";
  const std::string no_service = "can't find  \" SERVICE_WANIP \" or \" SERVICE_WANPPP \" service.\n";
  const WalkCase cases[] = {
      {"real gateway", test::body_of(test::read_data("igd1-rootDesc.response")), url, true, kIp,
       "http://192.0.2.1:5000/ctl/IPConn"},
      {"real gateway describing itself as version 2", test::body_of(test::read_data("igd2-rootDesc.response")), url,
       true, kIp2, "http://192.0.2.1:5000/ctl/IPConn"},
      {"version 2 throughout with a PPP service",
       with([](Description& d) {
         // With all three device types at version 2 the walk still succeeds. The firewall service
         // comes first in the list and has a control URL of its own, so taking the first service
         // regardless of type would give /fw instead of /ppp.
         d.igd = "urn:schemas-upnp-org:device:InternetGatewayDevice:2";
         d.wan = "urn:schemas-upnp-org:device:WANDevice:2";
         d.wcd = "urn:schemas-upnp-org:device:WANConnectionDevice:2";
         d.services = service("urn:schemas-upnp-org:service:WANIPv6FirewallControl:1", "<controlURL>/fw</controlURL>") +
                      service(kPpp, "<controlURL>/ppp</controlURL>");
       }),
       url, true, kPpp, "http://192.0.2.1:5000/ppp"},
      {"a version 1 gateway is taken before a version 2 one listed first",
       with([](Description& d) {
         // This version 2 gateway has no device list. If document order decided, the walk would
         // enter it and fail; success with /ctl/IPConn shows that the version 1 type is searched
         // for first.
         d.extra_device = "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:2</deviceType>"
                          "</device>";
       }),
       url, true, kIp, "http://192.0.2.1:5000/ctl/IPConn"},
      {"URLBase used as it is, trailing slash and all",
       with([](Description& d) { d.url_base = "<URLBase>http://192.0.2.7:80/</URLBase>"; }), url, true, kIp,
       "http://192.0.2.7:80//ctl/IPConn"},
      {"absolute control URL",
       with([](Description& d) { d.services = service(kIp, "<controlURL>http://192.0.2.8:49000/ipc</controlURL>"); }),
       url, true, kIp, "http://192.0.2.8:49000/ipc"},
      {"absolute control URL, upper-case scheme",
       with([](Description& d) { d.services = service(kIp, "<controlURL>HTTP://192.0.2.8/ipc</controlURL>"); }), url,
       true, kIp, "HTTP://192.0.2.8/ipc"},
      {"relative control URL without a slash is glued on",
       with([](Description& d) { d.services = service(kIp, "<controlURL>ipc</controlURL>"); }), url, true, kIp,
       "http://192.0.2.1:5000ipc"},
      {"PPP listed before IP is chosen",
       with([](Description& d) {
         // Both services are acceptable, so the expected /ppp shows that the IP type gets no
         // preference over a PPP service listed ahead of it.
         d.services = service(kPpp, "<controlURL>/ppp</controlURL>") + service(kIp, "<controlURL>/ip</controlURL>");
       }),
       url, true, kPpp, "http://192.0.2.1:5000/ppp"},
      {"services without a type are passed over",
       with([](Description& d) {
         // The first service has an empty type but a usable URL. It must be skipped without ending
         // the search, or /ip would never be reached.
         d.services = service("", "<controlURL>/none</controlURL>") + service(kIp, "<controlURL>/ip</controlURL>");
       }),
       url, true, kIp, "http://192.0.2.1:5000/ip"},
      {"the gateway after another root device",
       with([](Description& d) {
         // A root device of an unrelated type must not stop the search among its siblings.
         d.extra_device = "<device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType></device>";
       }),
       url, true, kIp, "http://192.0.2.1:5000/ctl/IPConn"},
      {"no description at all", "", url, false, "",
       "The device descripe XML file is not a valid XML file. Cann't find root element.\n"},
      {"nested deeper than any description", "<root>" + repeat("<d>", 20000),
       url, false, "", "The device descripe XML file is not a valid XML file. Cann't find root element.\n"},
      {"no URLBase and no path in the description URL", Description().text(), "http://192.0.2.1", false, "",
       "Fail to get base_URL from XMLNode \"URLBase\" or describe_url.\n"},
      {"not a gateway", with([](Description& d) { d.igd = "urn:schemas-upnp-org:device:MediaServer:1"; }), url, false,
       "", no_igd},
      {"gateway without device list", with([](Description& d) { d.device_list = "deviceLisX"; }), url, false, "",
       " Fail to find deviceList of device \"urn:schemas-upnp-org:device:InternetGatewayDevice:1 \"\n"},
      {"no WAN device", with([](Description& d) { d.wan = "urn:schemas-upnp-org:device:WANDevice:3"; }), url, false,
       "", "Fail to find device \"urn:schemas-upnp-org:device:WANDevice:1 \"\n"},
      {"WAN device without device list", with([](Description& d) { d.wan_list = "deviceLisX"; }), url, false, "",
       " Fail to find deviceList of device \"urn:schemas-upnp-org:device:WANDevice:1 \"\n"},
      {"no WAN connection device",
       with([](Description& d) { d.wcd = "urn:schemas-upnp-org:device:WANConnectionDevice:3"; }), url, false, "",
       "Fail to find device \"urn:schemas-upnp-org:device:WANConnectionDevice:1\"\n"},
      {"no service list", with([](Description& d) { d.service_list = "serviceLisX"; }), url, false, "",
       "Fail to find serviceList of device \"urn:schemas-upnp-org:device:WANConnectionDevice:1\"\n"},
      {"version 2 service in a version 1 connection device",
       with([](Description& d) {
         // The version 2 service type is accepted for the gateway that describes itself as version
         // 2, yet here, below a version 1 connection device, it does not count as a match and the
         // walk reports that no service was found.
         d.services = service("urn:schemas-upnp-org:service:WANIPConnection:2", "<controlURL>/ip</controlURL>");
       }),
       url, false, "", no_service},
      // Without a control URL every action would be posted to the base URL itself.
      {"chosen service without controlURL", with([](Description& d) { d.services = service(kIp, ""); }), url, false,
       kIp, "Fail to find controlURL of service \"urn:schemas-upnp-org:service:WANIPConnection:1\"\n"},
      {"chosen service with an empty controlURL",
       with([](Description& d) { d.services = service(kIp, "<controlURL></controlURL>"); }), url, false, kIp,
       "Fail to find controlURL of service \"urn:schemas-upnp-org:service:WANIPConnection:1\"\n"},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each row keeps service_type and last_error of an earlier row from
    // satisfying the checks of a later one.
    UpnpNat nat;
    nat.init(1);
    // The two fields that the walk reads are filled in by hand, so these cases need neither a
    // socket nor get_description().
    nat.describe_url = c.describe_url;
    nat.device_description = c.description.empty() ? "" : test::http_response("200 OK", c.description);
    EXPECT_EQ(c.ok, nat.parser_description());
    // Status 4 marks a finished walk and 8 a failed one.
    EXPECT_EQ(c.ok ? 4 : 8, nat.status);
    EXPECT_EQ(c.service_type, nat.service_type);
    // Which field is compared depends on the outcome: the control URL after success, the error
    // text after failure.
    EXPECT_EQ(c.result, c.ok ? nat.control_url : nat.last_error);
    if (c.ok) {
      EXPECT_EQ("", nat.last_error);
    }
  }
}

// Serves the real gateway's recorded answers: the description, and per action the
// response named in `answers` (the GetGenericPortMappingEntry answers by index).
class GatewayTest : public ::testing::Test {
 protected:
  // Counted before a test creates its gateway or client, as the baseline for the leak check in
  // TearDown.
  void SetUp() override { descriptors_ = test::open_descriptor_count(); }
  void TearDown() override {
    // The fake has to go before the descriptors are counted, since its own sockets would otherwise
    // look like a leak. Objects local to the test body are already destroyed at this point.
    gateway_.reset();
    // Timings set by a test outlast its UpnpNat objects, so the defaults are put back here;
    // otherwise a 200 ms limit could carry over into the next test.
    set_upnp_timings_for_testing(UpnpTimings{});
    EXPECT_EQ(descriptors_, test::open_descriptor_count());
  }

  // Stores the answers before creating the fake, because its handler looks them up through this
  // fixture. A test that calls start again must first reset gateway_, as they do here, so that no
  // old handler refers to the map while it is replaced.
  void start(std::map<std::string, Reply> answers) {
    answers_ = std::move(answers);
    gateway_ = std::make_unique<FakeGateway>([this](const std::string& request) {
      std::string target = test::request_target(request);
      if (target == "GetGenericPortMappingEntry") {
        // 21 is the length of the tag <NewPortMappingIndex>, so at points to the first digit. A
        // request for index 1 becomes the key "GetGenericPortMappingEntry#1".
        size_t at = request.find("<NewPortMappingIndex>") + 21;
        target += "#" + request.substr(at, request.find('<', at) - at);
      }
      // A target without an entry gets the recorded past-end answer. This is what ends a listing
      // after the last configured index, and also why erasing an index from the map shortens the
      // listing. A mistyped key fails in the same quiet way.
      auto it = answers_.find(target);
      return it == answers_.end() ? Reply{test::read_data("GetGenericPortMappingEntry-past-end.response")}
                                  : it->second;
    });
  }

  // Runs discovery's successors against the fake: description and walk.
  void ready(UpnpNat& nat) {
    // Some tests call this twice on the same object, the second time for a new fake, so the URL
    // and everything derived from it must be set up again.
    nat.init(1);
    nat.describe_url = gateway_->url("/rootDesc.xml");
    // An ASSERT in a helper returns from the helper alone; the calling test goes on, so a failure
    // here is usually followed by others that it caused.
    ASSERT_TRUE(nat.get_description());
    ASSERT_TRUE(nat.parser_description()) << nat.last_error;
  }

  // Returns the bare targets in the order of arrival. The index suffix is added only inside the
  // handler, so successive listing requests appear under the same name.
  std::vector<std::string> targets() const {
    std::vector<std::string> t;
    for (const std::string& r : gateway_->requests()) t.push_back(test::request_target(r));
    return t;
  }

  // Declared before gateway_ and therefore destroyed after it, so the handler never outlives the
  // map it reads.
  std::map<std::string, Reply> answers_;
  std::unique_ptr<FakeGateway> gateway_;
  int descriptors_ = 0;
};

// Entries exist for indices 0 and 1, so index 2 falls through to the past-end answer and a normal
// listing has two entries. The map is returned by value; tests erase or overwrite keys freely.
std::map<std::string, Reply> real_answers() {
  return {
      {"/rootDesc.xml", {test::read_data("igd1-rootDesc.response")}},
      {"AddPortMapping", {test::read_data("AddPortMapping.response")}},
      {"DeletePortMapping", {test::read_data("DeletePortMapping.response")}},
      {"GetExternalIPAddress", {test::read_data("GetExternalIPAddress.response")}},
      {"GetGenericPortMappingEntry#0", {test::read_data("GetGenericPortMappingEntry-0.response")}},
      {"GetGenericPortMappingEntry#1", {test::read_data("GetGenericPortMappingEntry-1.response")}},
  };
}

TEST_F(GatewayTest, DescriptionIsFetchedAndTheConnectionClosedByTheWalk) {
  start(real_answers());
  UpnpNat nat;
  nat.init(1);
  nat.describe_url = gateway_->url("/rootDesc.xml");
  ASSERT_TRUE(nat.get_description());
  EXPECT_EQ(2, nat.status);
  EXPECT_NE(kNoSocket, nat.tcp_socket);  // left for parser_description to close
  EXPECT_EQ(test::read_data("igd1-rootDesc.response"), nat.device_description);
  // The request is fixed to the byte: the Host header carries the port, and the blank line follows
  // it directly with no further headers.
  EXPECT_EQ(std::vector<std::string>{"GET /rootDesc.xml HTTP/1.1\r\nHost: 127.0.0.1:" +
                                     std::to_string(gateway_->port()) + "\r\n\r\n"},
            gateway_->requests());
  ASSERT_TRUE(nat.parser_description());
  EXPECT_EQ(kNoSocket, nat.tcp_socket);
  // The recorded description leads to a base equal to the fake's own address without a path, to
  // which the control path is then appended.
  EXPECT_EQ(gateway_->url(""), nat.base_URL);
  EXPECT_EQ(gateway_->url("/ctl/IPConn"), nat.control_url);
}

// get_description() fails just for the URL it cannot parse. Silence and a 404 both count as
// fetched, and their error appears later, when the walk finds no root element. The table keeps the
// two stages apart through fetched and message.
TEST_F(GatewayTest, DescriptionFailures) {
  struct Case {
    const char* name;
    Reply reply;
    std::string describe_url;  // empty: the gateway's
    bool fetched;
    std::string message;
  };
  const std::string chunked_body = test::body_of(test::read_data("igd1-rootDesc.response"));
  char size[16];
  // Chunk sizes are written in hexadecimal, so a body of 255 bytes is announced as ff. The whole
  // description goes out as a single chunk.
  std::snprintf(size, sizeof size, "%zx", chunked_body.size());
  const Case cases[] = {
      // A chunked description on a connection the server keeps open is complete at its
      // last chunk; the walk then succeeds.
      {"chunked, kept open",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + chunked_body +
            "\r\n0\r\n\r\n",
        Reply::kKeepOpen, "LATE"},
       "", true, ""},
      {"never answers", {"", Reply::kNeverAnswer}, "", true,
       "The device descripe XML file is not a valid XML file. Cann't find root element.\n"},
      {"unknown path", {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, "", true,
       "The device descripe XML file is not a valid XML file. Cann't find root element.\n"},
      {"URL without path", {""}, "http://127.0.0.1", false, "Failed to parseURl: http://127.0.0.1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpnpTimings t;
    // The silent server must run into the limit, so that row gets 200 ms. The others get a minute,
    // so that an expired wait is not what completes them.
    t.receive_timeout_ms = c.reply.kind == Reply::kNeverAnswer ? 200 : 60000;
    set_upnp_timings_for_testing(t);
    start({{"/rootDesc.xml", c.reply}});
    UpnpNat nat;
    nat.init(1);
    nat.describe_url = c.describe_url.empty() ? gateway_->url("/rootDesc.xml") : c.describe_url;
    EXPECT_EQ(c.fetched, nat.get_description());
    // The walk is run only on a fetched description; for the unparsable URL the message must come
    // from get_description() itself.
    if (c.fetched) {
      EXPECT_EQ(c.message.empty(), nat.parser_description());
    }
    // The error text is compared only in rows that expect one.
    EXPECT_EQ(c.message, c.message.empty() ? "" : nat.last_error);
    // Holds on each path: the walk closes the connection even when it finds no XML, and a URL that
    // does not parse leaves none open.
    EXPECT_EQ(kNoSocket, nat.tcp_socket);
    gateway_.reset();
  }
}

TEST_F(GatewayTest, ActionsSendTheirRequestAndReadTheAnswer) {
  start(real_answers());
  UpnpNat nat;
  ready(nat);
  const std::string host = "127.0.0.1";
  const uint16_t port = gateway_->port();

  // The external port 8080 comes before the internal port 80 here, while
  // add_port_mapping_arguments takes the protocol between them and the description last. The
  // description has characters that are special in XML, so its way into the request is covered
  // too.
  EXPECT_TRUE(nat.add_port_mapping("web & <x>", "10.254.0.2", 8080, 80, "TCP"));
  EXPECT_EQ(5, nat.status);
  EXPECT_TRUE(nat.del_port_mapping(8080, "TCP"));
  EXPECT_EQ(5, nat.status);
  std::string address;
  EXPECT_TRUE(nat.get_external_ip(address));
  // The answer must reach the caller's string, and status 7 sets this action apart from the two
  // mapping actions, which end with 5.
  EXPECT_EQ("1.2.3.4", address);
  EXPECT_EQ(7, nat.status);
  EXPECT_EQ(kNoSocket, nat.tcp_socket);

  std::vector<std::string> requests = gateway_->requests();
  // One request for the description and one for each action, so index 0 is the description and the
  // actions start at 1.
  ASSERT_EQ(4u, requests.size());
  // The expected text is built with the library's own soap_request, so this checks that the right
  // values arrive in the right places; the format itself is not spelled out here.
  EXPECT_EQ(soap_request("/ctl/IPConn", host, port, kIp, "AddPortMapping",
                         add_port_mapping_arguments(8080, "TCP", 80, "10.254.0.2", "web & <x>")),
            requests[1]);
  EXPECT_EQ(soap_request("/ctl/IPConn", host, port, kIp, "DeletePortMapping", del_port_mapping_arguments(8080, "TCP")),
            requests[2]);
  EXPECT_EQ(soap_request("/ctl/IPConn", host, port, kIp, "GetExternalIPAddress", ""), requests[3]);
}

TEST_F(GatewayTest, RefusedActionsFailWithTheirMessage) {
  // The same recorded fault answers all three actions, so the differences between the messages
  // below come from the client and not from the gateway.
  const Reply fault{test::read_data("AddPortMapping-refused-606.response")};
  start({{"/rootDesc.xml", {test::read_data("igd1-rootDesc.response")}},
         {"AddPortMapping", fault},
         {"DeletePortMapping", fault},
         {"GetExternalIPAddress", fault}});
  UpnpNat nat;
  ready(nat);
  EXPECT_FALSE(nat.add_port_mapping("ssh", "10.254.0.2", 22, 22, "TCP"));
  EXPECT_EQ("Fail to add port mapping (ssh/TCP)\n", nat.last_error);
  // The fault is kept apart from last_error, as the UPnP code and its description joined by a
  // space. The message says which action failed, the fault says why.
  EXPECT_EQ("606 Action not authorized", nat.last_fault);
  EXPECT_EQ(8, nat.status);
  EXPECT_FALSE(nat.del_port_mapping(80, "TCP"));
  EXPECT_EQ("Fail to del port mapping (TCP/80)\n", nat.last_error);
  // A preset value shows that a refused query leaves the caller's string untouched.
  std::string address = "unchanged";
  EXPECT_FALSE(nat.get_external_ip(address));
  EXPECT_EQ("Fail to get router internet ip.\n", nat.last_error);
  EXPECT_EQ("unchanged", address);
  EXPECT_EQ("606 Action not authorized", nat.last_fault);
  // An accepted action clears the fault of an earlier one; a refusal without a UPnP
  // error leaves none.
  gateway_.reset();
  start({{"/rootDesc.xml", {test::read_data("igd1-rootDesc.response")}},
         {"DeletePortMapping", {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}}});
  // The new fake has its own URL, so the description must be fetched and walked again before the
  // next action can reach it.
  ready(nat);
  EXPECT_FALSE(nat.del_port_mapping(80, "TCP"));
  // The object still held the 606 fault from the first gateway. This 404 has an empty body and so
  // no UPnP error, and the old text must not be mistaken for its reason.
  EXPECT_EQ("", nat.last_fault);
}

TEST_F(GatewayTest, ConnectFailureMessageIsWhole) {
  UpnpNat nat;
  nat.init(1);
  // The host is long so that a message built in a buffer of a few hundred bytes would lose its
  // end, which holds the port and the line break.
  const std::string host(600, '9');  // no address: the connect fails at once
  EXPECT_FALSE(nat.tcp_connect(host, 80));
  EXPECT_EQ("Fail to connect to " + host + ":80 (using TCP)\n", nat.last_error);
}

TEST_F(GatewayTest, ActionsNeedAControlUrlThatParses) {
  UpnpNat nat;
  nat.init(1);
  // A bare path has no scheme or host to connect to. It is set directly, with no gateway running,
  // so each action has to fail on the URL before it connects.
  nat.control_url = "/ctl/IPConn";
  std::string address;
  const std::string message = "Fail to parseURl: /ctl/IPConn\n";
  EXPECT_FALSE(nat.add_port_mapping("d", "10.0.0.2", 1, 1, "TCP"));
  EXPECT_EQ(message, nat.last_error);
  // Cleared between calls; the four messages are identical, so a call that set none would
  // otherwise pass on the text left by the previous one.
  nat.last_error.clear();
  EXPECT_FALSE(nat.del_port_mapping(1, "TCP"));
  EXPECT_EQ(message, nat.last_error);
  nat.last_error.clear();
  EXPECT_FALSE(nat.get_port_mappings());
  EXPECT_EQ(message, nat.last_error);
  nat.last_error.clear();
  EXPECT_FALSE(nat.get_external_ip(address));
  EXPECT_EQ(message, nat.last_error);
}

TEST_F(GatewayTest, ExternalAddressShapes) {
  const std::string ip_body = test::body_of(test::read_data("GetExternalIPAddress.response"));
  struct Case {
    const char* name;
    std::string response;
    bool ok;
    std::string result;  // address, or last_error
  };
  // An empty value and a missing element are different failures with different messages. The rows
  // that rename an element change its opening and closing tags alike, so the XML stays well-formed
  // and the lookup of that name is what fails. The messages say SOAP-ENV even though the recorded
  // answer uses the prefix s, and both prefixes are accepted.
  const Case cases[] = {
      {"real gateway", test::read_data("GetExternalIPAddress.response"), true, "1.2.3.4"},
      {"not connected: empty value", test::read_data("GetExternalIPAddress-empty.response"), false,
       "the gateway reports no external address (not connected?)\n"},
      {"SOAP-ENV prefix",
       test::http_response("200 OK", replace_all(replace_all(ip_body, "<s:", "<SOAP-ENV:"), "</s:", "</SOAP-ENV:")),
       true, "1.2.3.4"},
      {"chunked", test::chunked_response("200 OK", ip_body, ip_body.size()), true, "1.2.3.4"},
      {"chunked in pieces that cut elements", test::chunked_response("200 OK", ip_body, 7), true, "1.2.3.4"},
      {"no value element",
       test::http_response("200 OK", replace_all(ip_body, "<NewExternalIPAddress>1.2.3.4</NewExternalIPAddress>", "")),
       false, "Fail to get mapping info from response data.(NO \"NewExternalIPAddress\" node.)\n"},
      {"no response element", test::http_response("200 OK", replace_all(ip_body, "GetExternalIPAddressResponse", "X")),
       false, "Fail to get mapping info from response data.(NO \"u:GetExternalIPAddressResponse\" node.)\n"},
      {"no body", test::http_response("200 OK", replace_all(ip_body, "s:Body", "s:Bodx")), false,
       "Fail to get mapping info from response data.(NO \"SOAP-ENV:Body\" node.)\n"},
      {"no envelope", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false,
       "Fail to get mapping info from response data.(NO \"SOAP-ENV:Envelope\" node.)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The description is always the recorded one, so the walk succeeds and only the answer to the
    // address query varies.
    start({{"/rootDesc.xml", {test::read_data("igd1-rootDesc.response")}}, {"GetExternalIPAddress", {c.response}}});
    UpnpNat nat;
    ready(nat);
    std::string address = "unchanged";
    EXPECT_EQ(c.ok, nat.get_external_ip(address));
    EXPECT_EQ(c.result, c.ok ? address : nat.last_error);
    EXPECT_EQ(c.ok ? 7 : 8, nat.status);
    gateway_.reset();
  }
}

TEST_F(GatewayTest, ExternalAddressIntoAFixedBuffer) {
  start(real_answers());
  UpnpNat nat;
  ready(nat);
  char wide[16];
  // Filled with x, so a terminator that was not written would show up in the comparison.
  std::memset(wide, 'x', sizeof wide);
  ASSERT_TRUE(nat.get_external_ip(wide, sizeof wide));
  EXPECT_STREQ("1.2.3.4", wide);
  char narrow[4];
  std::memset(narrow, 'x', sizeof narrow);
  // An address that does not fit is cut but still reported as success. Four bytes hold "1.2" and
  // the terminator, so a caller cannot learn from the return value that the address is incomplete.
  ASSERT_TRUE(nat.get_external_ip(narrow, sizeof narrow));
  // Both strings are built with an explicit length of 4, so the terminating zero is part of the
  // comparison.
  EXPECT_EQ(std::string("1.2\0", 4), std::string(narrow, 4));
}

// The library prints nothing: the entries are handed back for the caller to show.
TEST_F(GatewayTest, ListingReadsEachEntryAndEndsAtTheFirstRefusedIndex) {
  start(real_answers());
  UpnpNat nat;
  ready(nat);
  for (int round = 0; round < 2; ++round) {  // a second listing replaces the first
    SCOPED_TRACE(round);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(nat.get_port_mappings());
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    // Status 8 and a filled last_error also follow a successful listing, because it ends on a
    // refused request and reports its total there. Callers have to go by the return value.
    EXPECT_EQ(8, nat.status);
    EXPECT_EQ("Totally 2 mapping entries.\n", nat.last_error);
    // The line reads external port, protocol, description in brackets, then client and internal
    // port. The description appears unescaped, although the gateway sends it with XML entities.
    EXPECT_EQ((std::vector<std::string>{"15353/UDP[udp test]-->10.254.0.2:5353\r\n",
                                        "8080/TCP[tcp test & <x>]-->10.254.0.2:80\r\n"}),
              nat.mapping_list);
    // The same data field by field: description, protocol, external port, client, internal port.
    // Ports stay strings, as received.
    EXPECT_EQ((std::vector<PortMappingEntry>{{"udp test", "UDP", "15353", "10.254.0.2", "5353"},
                                             {"tcp test & <x>", "TCP", "8080", "10.254.0.2", "80"}}),
              nat.mapping_entries);
    // mapping_info holds the last raw response, which is the refusal that ended the listing and
    // not the last entry.
    EXPECT_EQ(test::read_data("GetGenericPortMappingEntry-past-end.response"), nat.mapping_info);
  }
  // One connection per index, three per listing.
  EXPECT_EQ((std::vector<std::string>{"/rootDesc.xml", "GetGenericPortMappingEntry", "GetGenericPortMappingEntry",
                                      "GetGenericPortMappingEntry", "GetGenericPortMappingEntry",
                                      "GetGenericPortMappingEntry", "GetGenericPortMappingEntry"}),
            targets());
}

// Gateways that send their answers in chunks may cut them anywhere, inside a tag or a
// value; every answer is read as the one document it is.
TEST_F(GatewayTest, ChunkedAnswersAreReadWhole) {
  // Repacks a recorded answer in chunks of piece bytes and keeps its status, which is the text
  // between the first space and the line end: "HTTP/1.1 200 OK" gives "200 OK". Keeping it matters
  // for the faults, which must remain refusals.
  auto chunked = [](const std::string& name, size_t piece) {
    std::string response = test::read_data(name);
    size_t space = response.find(' ');
    std::string status = response.substr(space + 1, response.find('\r') - space - 1);
    return Reply{test::chunked_response(status, test::body_of(response), piece)};
  };
  // The piece sizes are small, so tags and values are bound to be split. Index 1 is already the
  // past-end answer, which leaves one entry.
  start({{"/rootDesc.xml", chunked("igd1-rootDesc.response", 13)},
         {"GetGenericPortMappingEntry#0", chunked("GetGenericPortMappingEntry-0.response", 5)},
         {"GetGenericPortMappingEntry#1", chunked("GetGenericPortMappingEntry-past-end.response", 11)},
         {"AddPortMapping", chunked("AddPortMapping-refused-606.response", 3)}});
  UpnpNat nat;
  ready(nat);
  EXPECT_EQ(gateway_->url("/ctl/IPConn"), nat.control_url);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(nat.get_port_mappings());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ("Totally 1 mapping entries.\n", nat.last_error);
  EXPECT_EQ((std::vector<PortMappingEntry>{{"udp test", "UDP", "15353", "10.254.0.2", "5353"}}), nat.mapping_entries);
  EXPECT_FALSE(nat.add_port_mapping("ssh", "10.254.0.2", 22, 22, "TCP"));
  EXPECT_EQ("606 Action not authorized", nat.last_fault);
}

TEST_F(GatewayTest, ListingOfAnEmptyGatewayAndOfABrokenEntry) {
  const std::string entry1 = test::body_of(test::read_data("GetGenericPortMappingEntry-1.response"));
  std::map<std::string, Reply> answers = real_answers();
  // Without these keys even index 0 gets the past-end answer. An empty table is a successful
  // listing with a total of 0, not an error.
  answers.erase("GetGenericPortMappingEntry#0");
  answers.erase("GetGenericPortMappingEntry#1");
  start(answers);
  UpnpNat nat;
  ready(nat);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(nat.get_port_mappings());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ("Totally 0 mapping entries.\n", nat.last_error);
  EXPECT_EQ(8, nat.status);
  EXPECT_TRUE(nat.mapping_list.empty());
  EXPECT_TRUE(nat.mapping_entries.empty());
  gateway_.reset();

  // The second entry lacks its client: the listing fails and keeps the first.
  answers = real_answers();
  // The element is removed together with its tags. The HTTP status remains 200, so this answer
  // counts as a broken entry and not as the end of the list.
  answers["GetGenericPortMappingEntry#1"] =
      Reply{test::http_response("200 OK", replace_all(entry1, "<NewInternalClient>10.254.0.2</NewInternalClient>", ""))};
  start(answers);
  // The object is reused on purpose: the single entry checked below has to come from this listing
  // and not from the empty one before it.
  ready(nat);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(nat.get_port_mappings());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ("Fail to get mapping info from response data.(NO \"NewInternalClient\" node.)\n", nat.last_error);
  EXPECT_EQ(8, nat.status);
  EXPECT_EQ((std::vector<PortMappingEntry>{{"udp test", "UDP", "15353", "10.254.0.2", "5353"}}), nat.mapping_entries);
  EXPECT_EQ(1u, nat.mapping_list.size());
}

// Only the gateway's answer for an index past the last ends a listing; an answer that is
// lost, cut, reset, too large or never completes fails it, at the first index or later.
TEST_F(GatewayTest, ListingTellsTheEndFromAFailure) {
  const std::string entry = test::read_data("GetGenericPortMappingEntry-0.response");
  struct Case {
    const char* name;
    Reply reply;
    std::string why;  // empty: the normal end
  };
  // The second row shows that the end is recognised by a complete answer with a status other than
  // 200, not by a particular fault code. The oversize row sends 1100000 bytes, more than the limit
  // of 1048576 but less than it announces, and must be reported as too large rather than cut
  // short.
  const Case cases[] = {
      {"fault for an index past the last", {test::read_data("GetGenericPortMappingEntry-past-end.response")}, ""},
      {"any other non-200 answer", {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, ""},
      {"no answer", {"", Reply::kNeverAnswer}, "the gateway did not answer"},
      {"closed without an answer", {""}, "the gateway did not answer"},
      {"reset", {entry.substr(0, 40), Reply::kReset}, "the connection to the gateway failed"},
      {"truncated", {entry.substr(0, entry.size() - 20)}, "the gateway's answer was cut short"},
      {"oversize",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n" + std::string(1100000, 'x')},
       "the gateway's answer is larger than 1048576 bytes"},
      {"trickle", {entry, Reply::kTrickle}, "the gateway's answer did not complete in time"},
  };
  for (const Case& c : cases) {
    // Only the limit that a case is about is short: a busy machine may take seconds to move
    // the oversize answer, and must not turn that case into a timeout.
    UpnpTimings t;
    t.receive_timeout_ms = c.reply.kind == Reply::kNeverAnswer ? 300 : 60000;
    // The trickled answer is limited by the time for the whole exchange. The receive limit stays
    // at a minute in that row, so it cannot be what ends the exchange.
    t.exchange_timeout_ms = c.reply.kind == Reply::kTrickle ? 1000 : 60000;
    set_upnp_timings_for_testing(t);
    // Index 0 fails before anything was read; index 2 fails after two good entries, which must be
    // kept.
    for (int index : {0, 2}) {
      SCOPED_TRACE(std::string(c.name) + " at index " + std::to_string(index));
      std::map<std::string, Reply> answers = real_answers();
      // Index 1 repeats the entry of index 0, and the count of 2 below shows that equal entries
      // are not merged.
      answers["GetGenericPortMappingEntry#1"] = Reply{entry};
      // Set last, so that for index 0 the case's reply overrides the good entry.
      answers["GetGenericPortMappingEntry#" + std::to_string(index)] = c.reply;
      start(answers);
      UpnpNat nat;
      ready(nat);
      testing::internal::CaptureStdout();
      EXPECT_EQ(c.why.empty(), nat.get_port_mappings());
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(static_cast<size_t>(index), nat.mapping_entries.size());
      EXPECT_EQ(8, nat.status);
      // For the reset at index 2 this gives "Fail to get port mapping entry 2: the connection to
      // the gateway failed", while the normal end there gives a total of 2.
      EXPECT_EQ(c.why.empty() ? "Totally " + std::to_string(index) + " mapping entries.\n"
                              : "Fail to get port mapping entry " + std::to_string(index) + ": " + c.why + "\n",
                nat.last_error);
      EXPECT_EQ(kNoSocket, nat.tcp_socket);
      gateway_.reset();
    }
  }
}

TEST_F(GatewayTest, ListingOfAGatewayThatAcceptsEveryIndexStops) {
  const Reply entry{test::read_data("GetGenericPortMappingEntry-0.response")};
  // A handler of its own is needed because the one from start() falls back to the past-end answer,
  // which would end the listing.
  gateway_ = std::make_unique<FakeGateway>([&](const std::string& request) {
    return test::request_target(request) == "/rootDesc.xml" ? Reply{test::read_data("igd1-rootDesc.response")}
                                                            : entry;
  });
  UpnpNat nat;
  ready(nat);
  EXPECT_EQ(65536, nat.listing_limit);
  nat.listing_limit = 5;  // the full count takes 65536 connections
  testing::internal::CaptureStdout();
  // Reaching the limit is a failure, but the entries read up to then stay available.
  EXPECT_FALSE(nat.get_port_mappings());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ("Fail to list port mappings: the gateway lists more than 5 entries.\n", nat.last_error);
  EXPECT_EQ(5u, nat.mapping_entries.size());
  // Counting requests shows that the client stops as soon as it holds five entries and does not
  // ask for index 5.
  EXPECT_EQ(6u, gateway_->requests().size());  // the description and five entries
}

// Escaping is the caller's to do when it shows an entry; the entry is the gateway's own.
TEST_F(GatewayTest, ListingKeepsTheGatewaysBytes) {
  const std::string body = test::body_of(test::read_data("GetGenericPortMappingEntry-1.response"));
  std::map<std::string, Reply> answers = real_answers();
  // The description is replaced by escape and bell control bytes and a two-byte UTF-8 character.
  // They have to come back unchanged, neither filtered nor re-encoded, so a caller must expect
  // control characters in an entry.
  answers["GetGenericPortMappingEntry#0"] =
      Reply{test::http_response("200 OK", replace_all(body, "tcp test &amp; &lt;x&gt;", "\x1b]0;owned\x07\xc3\xa9"))};
  // Makes index 1 the end, so the altered entry is the only one.
  answers.erase("GetGenericPortMappingEntry#1");
  start(answers);
  UpnpNat nat;
  ready(nat);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(nat.get_port_mappings());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  ASSERT_EQ(1u, nat.mapping_entries.size());
  EXPECT_EQ("\x1b]0;owned\x07\xc3\xa9", nat.mapping_entries[0].description);
}

struct EntryCase {
  const char* name;
  std::string response;
  bool ok;
  std::string result;  // the mapping line, or last_error
};

TEST(ParseMappingInfo, ReadsOneEntry) {
  const std::string real = test::read_data("GetGenericPortMappingEntry-1.response");
  const std::string body = test::body_of(real);
  // Cuts one element from its opening tag through its closing tag; the 3 covers the characters
  // "</" and ">" around the name. For NewProtocol, 11 characters long, that skips 14 bytes from
  // close. The element must occur in the recorded body, since neither search result is checked.
  auto without = [&](const std::string& element) {
    size_t open = body.find("<" + element + ">");
    size_t close = body.find("</" + element + ">");
    return test::http_response("200 OK", body.substr(0, open) + body.substr(close + element.size() + 3));
  };
  auto missing = [](const std::string& what) {
    return "Fail to get mapping info from response data.(NO \"" + what + "\" node.)\n";
  };
  // An empty description is a valid entry, whereas a missing description element is an error like
  // any other missing field. Each failing row lacks one thing, so the message has to name exactly
  // that.
  const EntryCase cases[] = {
      {"real gateway", real, true, "8080/TCP[tcp test & <x>]-->10.254.0.2:80\r\n"},
      {"SOAP-ENV prefix",
       test::http_response("200 OK", replace_all(replace_all(body, "<s:", "<SOAP-ENV:"), "</s:", "</SOAP-ENV:")), true,
       "8080/TCP[tcp test & <x>]-->10.254.0.2:80\r\n"},
      {"empty description",
       test::http_response("200 OK", replace_all(body, "tcp test &amp; &lt;x&gt;", "")), true,
       "8080/TCP[]-->10.254.0.2:80\r\n"},
      {"no envelope", "HTTP/1.1 200 OK\r\n\r\n", false, missing("SOAP-ENV:Envelope")},
      {"no body", test::http_response("200 OK", replace_all(body, "s:Body", "s:Bodx")), false, missing("SOAP-ENV:Body")},
      {"no response element",
       test::http_response("200 OK", replace_all(body, "GetGenericPortMappingEntryResponse", "Other")), false,
       missing("u:GetGenericPortMappingEntryResponse")},
      {"no external port", without("NewExternalPort"), false, missing("NewExternalPort")},
      {"no protocol", without("NewProtocol"), false, missing("NewProtocol")},
      {"no internal port", without("NewInternalPort"), false, missing("NewInternalPort")},
      {"no internal client", without("NewInternalClient"), false, missing("NewInternalClient")},
      {"no description", without("NewPortMappingDescription"), false, missing("NewPortMappingDescription")},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    UpnpNat nat;
    nat.init(1);
    // Set by hand to a value other than 8, to tell an untouched status from one that the parser
    // wrote.
    nat.status = 7;
    // The parser takes the complete response, headers included, from this field, which makes a
    // gateway unnecessary here.
    nat.mapping_info = c.response;
    EXPECT_EQ(c.ok, nat.parse_mapping_info());
    EXPECT_EQ(c.ok ? 7 : 8, nat.status);  // success leaves the status alone
    if (c.ok) {
      EXPECT_EQ(std::vector<std::string>{c.result}, nat.mapping_list);
      EXPECT_EQ(1u, nat.mapping_entries.size());
    } else {
      EXPECT_EQ(c.result, nat.last_error);
      // A rejected entry must leave nothing behind in either list, even when some of its fields
      // could be read.
      EXPECT_TRUE(nat.mapping_list.empty());
      EXPECT_TRUE(nat.mapping_entries.empty());
    }
  }
}

}  // namespace
}  // namespace quorv
