// The host interface's gateway-by-hand and diagnosis calls through the real libquorv-host:
// arguments and codes checked before anything is sent, and the by-hand calls against a
// gateway on loopback reached by its description URL (no search leaves this machine). What
// the router says in a real network is the igd tests' part, through quorv-upnp.
#include <quorv_host.h>

#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>

#include "upnp/fake_gateway.h"

namespace {

using quorv::test::FakeGateway;
using quorv::test::Reply;

// Checks the gateway handle calls in three settings: a handle that has found nothing, a loopback
// gateway answering with captured responses, and a gateway whose description names a foreign
// control host. Handles come from make_gateway, which ties them to a smart pointer, and a
// successful qv_gateway_find has to come before any call that needs the router. Answers given to
// fake_gateway are laid over its defaults, so a test states only what differs. Results are
// compared through text(), which reads the last error, fault and URLs back from the handle.
struct GatewayFree {
  void operator()(qv_gateway* g) const { qv_gateway_free(g); }
};
using GatewayPtr = std::unique_ptr<qv_gateway, GatewayFree>;

// QV_INIT goes first because it sets the struct's size field, which the library checks before it
// accepts the config. g starts as null, so a failed creation gives the caller an empty pointer
// along with the failed expectation.
GatewayPtr make_gateway(const char* url, int attempts = 1) {
  qv_gateway_config c;
  QV_INIT(c);
  c.attempts = attempts;
  c.url = url;
  qv_gateway* g = nullptr;
  EXPECT_EQ(QV_OK, qv_gateway_new(&c, &g));
  return GatewayPtr(g);
}

// A gateway on loopback that answers with captured responses of the real daemon.
std::unique_ptr<FakeGateway> fake_gateway(std::map<std::string, Reply> answers) {
  using quorv::test::read_data;
  std::map<std::string, Reply> all = {
      {"/rootDesc.xml", {read_data("igd1-rootDesc.response")}},
      {"AddPortMapping", {read_data("AddPortMapping.response")}},
      {"DeletePortMapping", {read_data("DeletePortMapping.response")}},
      {"GetExternalIPAddress", {read_data("GetExternalIPAddress.response")}},
      {"GetGenericPortMappingEntry#0", {read_data("GetGenericPortMappingEntry-0.response")}},
      {"GetGenericPortMappingEntry#1", {read_data("GetGenericPortMappingEntry-1.response")}},
  };
  // A test's answer replaces the default with the same key, or adds a new one.
  for (auto& [k, v] : answers) all[k] = v;
  // The map is captured by value because the handler keeps running after this function has
  // returned and its local map is gone.
  return std::make_unique<FakeGateway>([all](const std::string& request) {
    std::string target = quorv::test::request_target(request);
    if (target == "GetGenericPortMappingEntry") {
      // 21 is the length of the opening tag, so at points to the first digit of the index. A
      // request with <NewPortMappingIndex>1</NewPortMappingIndex> yields "1" and the key
      // GetGenericPortMappingEntry#1.
      const size_t at = request.find("<NewPortMappingIndex>") + 21;
      target += "#" + request.substr(at, request.find('<', at) - at);
    }
    auto it = all.find(target);
    // Whatever has no key gets the past-the-end reply. Index 2 falls through to it, which is how a
    // listing ends after the two entries above.
    return it == all.end() ? Reply{read_data("GetGenericPortMappingEntry-past-end.response")} : it->second;
  });
}

// Returning a std::string makes the expectations compare contents, not addresses. It relies on
// qv_gateway_text giving an empty text, not NULL, even for a null handle.
std::string text(const qv_gateway* g, int which) { return qv_gateway_text(g, which); }

TEST(GatewayApi, ArgumentsAreCheckedBeforeAnythingIsSent) {
  qv_gateway* out = nullptr;
  qv_gateway_config c;
  QV_INIT(c);
  EXPECT_EQ(QV_ERR_INVALID, qv_gateway_new(nullptr, &out));
  EXPECT_EQ(QV_ERR_INVALID, qv_gateway_new(&c, nullptr));
  c.size = sizeof(size_t);  // shorter than any released layout
  EXPECT_EQ(QV_ERR_INVALID, qv_gateway_new(&c, &out));
  // Restores the size spoiled above, so that attempts is the only thing wrong in the loop.
  QV_INIT(c);
  for (int attempts : {-1, 1001}) {
    c.attempts = attempts;
    EXPECT_EQ(QV_ERR_RANGE, qv_gateway_new(&c, &out)) << attempts;
    EXPECT_EQ(nullptr, out);
  }

  // Not found yet: well-formed calls are refused for the state, malformed ones first for
  // what is wrong with them.
  GatewayPtr g = make_gateway(nullptr);
  qv_gateway_mapping m;
  QV_INIT(m);
  m.protocol = "tcp";
  m.external_port = 8080;
  m.internal_client = "10.0.0.2";
  m.internal_port = 80;
  EXPECT_EQ(QV_ERR_STATE, qv_gateway_add(g.get(), &m));
  // Starts at a value no call here would return, so the later check for 0 shows that the refused
  // listing reset it.
  size_t count = 7;
  const char* address = nullptr;
  int id = 0;
  qv_gateway_mapping held;
  QV_INIT(held);
  struct Case {
    const char* name;
    int expected;
    int actual;
  };
  // The calls run while this array is being filled, in the order written, and the loop below only
  // compares the codes. They share one handle that has found no gateway, so a well-formed call
  // yields QV_ERR_STATE and a bad argument its own code.
  const Case cases[] = {
      {"delete", QV_ERR_STATE, qv_gateway_delete(g.get(), 8080, "UDP")},
      {"delete port 0", QV_ERR_RANGE, qv_gateway_delete(g.get(), 0, "tcp")},
      {"delete port 65536", QV_ERR_RANGE, qv_gateway_delete(g.get(), 65536, "tcp")},
      {"delete sctp", QV_ERR_INVALID, qv_gateway_delete(g.get(), 8080, "sctp")},
      {"delete no protocol", QV_ERR_INVALID, qv_gateway_delete(g.get(), 8080, nullptr)},
      {"delete no handle", QV_ERR_INVALID, qv_gateway_delete(nullptr, 8080, "tcp")},
      {"get", QV_ERR_STATE, qv_gateway_get(g.get(), 8080, "tcp", &held)},
      {"get no struct", QV_ERR_INVALID, qv_gateway_get(g.get(), 8080, "tcp", nullptr)},
      {"list", QV_ERR_STATE, qv_gateway_list(g.get(), &count)},
      {"list no count", QV_ERR_INVALID, qv_gateway_list(g.get(), nullptr)},
      {"external address", QV_ERR_STATE, qv_gateway_external_address(g.get(), &address)},
      {"pinhole", QV_ERR_STATE, qv_gateway_pinhole_add(g.get(), "udp", 5353, 3600, &id, &address)},
      {"pinhole lease 0", QV_ERR_RANGE, qv_gateway_pinhole_add(g.get(), "udp", 5353, 0, &id, &address)},
      {"pinhole lease past the limit", QV_ERR_RANGE,
       qv_gateway_pinhole_add(g.get(), "udp", 5353, QV_GATEWAY_MAX_PINHOLE_LEASE + 1, &id, &address)},
      {"pinhole no id", QV_ERR_INVALID, qv_gateway_pinhole_add(g.get(), "udp", 5353, 3600, nullptr, &address)},
      {"pinhole delete", QV_ERR_STATE, qv_gateway_pinhole_delete(g.get(), 0)},
      {"pinhole delete id 65536", QV_ERR_RANGE, qv_gateway_pinhole_delete(g.get(), 65536)},
      {"entry of no listing", QV_ERR_RANGE, [&] {
         // The entry struct needs QV_INIT before the call, hence the lambda. With no listing taken
         // even index 0 is past the end, so the code is a range error and not a state error.
         qv_gateway_entry e;
         QV_INIT(e);
         return qv_gateway_entry_at(g.get(), 0, &e);
       }()},
  };
  for (const Case& k : cases) EXPECT_EQ(k.expected, k.actual) << k.name;
  EXPECT_EQ(0u, count);
  m.protocol = "icmp";
  EXPECT_EQ(QV_ERR_INVALID, qv_gateway_add(g.get(), &m));
  // Upper case passes the protocol check, which leaves port 0 as the fault. Getting QV_ERR_RANGE
  // instead of QV_ERR_STATE shows that arguments are judged before the handle's state.
  m.protocol = "TCP";
  m.internal_port = 0;
  EXPECT_EQ(QV_ERR_RANGE, qv_gateway_add(g.get(), &m));

  // Texts are never NULL.
  for (int which : {int{QV_GATEWAY_ERROR}, int{QV_GATEWAY_FAULT}, int{QV_GATEWAY_CONTROL_URL}, 0, 99}) {
    EXPECT_EQ("", text(g.get(), which)) << which;
    EXPECT_EQ("", text(nullptr, which)) << which;
  }

  // The diagnosis refuses what it cannot ask before it asks anything.
  qv_diagnosis* d = nullptr;
  qv_diagnosis_config dc;
  QV_INIT(dc);
  dc.protocol = "sctp";
  EXPECT_EQ(QV_ERR_INVALID, qv_diagnose(&dc, &d));
  dc.protocol = "udp";
  dc.protocols[0] = QV_ROUTER_UPNP;
  dc.protocols[1] = QV_ROUTER_UPNP;
  EXPECT_EQ(QV_ERR_INVALID, qv_diagnose(&dc, &d));
  dc.protocols[1] = 9;
  EXPECT_EQ(QV_ERR_INVALID, qv_diagnose(&dc, &d));
  // Each fault is undone before the next one is set, so that a code can be traced to a single
  // field.
  dc.protocols[1] = 0;
  dc.port = 65536;
  EXPECT_EQ(QV_ERR_RANGE, qv_diagnose(&dc, &d));
  dc.port = 0;
  dc.attempts = 1001;
  EXPECT_EQ(QV_ERR_RANGE, qv_diagnose(&dc, &d));
  EXPECT_EQ(QV_ERR_INVALID, qv_diagnose(nullptr, &d));
  EXPECT_EQ(nullptr, d);
  EXPECT_EQ(QV_ERR_INVALID, qv_diagnosis_probe_of(nullptr, QV_ROUTER_PCP, nullptr));
  EXPECT_STREQ("", qv_diagnosis_gateway(nullptr));

  // Every new code has its own text.
  for (int code : {QV_ERR_REFUSED, QV_ERR_UNSAFE_DEVICE, QV_ERR_NO_PINHOLES, QV_ERR_NO_IPV6_ROUTE,
                   QV_ERR_NO_GLOBAL_IPV6}) {
    // The number 1000 below QV_ERR_SYSTEM stands for an unknown code. A listed code without its
    // own text would get the same fallback and fail here; the listed codes are not compared with
    // each other.
    EXPECT_STRNE(qv_strerror(QV_ERR_SYSTEM - 1000), qv_strerror(code)) << code;
  }
}

// Only AddPortMapping is overridden, with a refusal; finding, listing and deleting use the default
// answers.
TEST(GatewayApi, DrivesAGatewayByHandAndHandsBackItsOwnWords) {
  auto fake = fake_gateway({{"AddPortMapping", {quorv::test::read_data("AddPortMapping-refused-606.response")}}});
  const std::string url = fake->url("/rootDesc.xml");
  GatewayPtr g = make_gateway(url.c_str());
  ASSERT_EQ(QV_OK, qv_gateway_find(g.get())) << text(g.get(), QV_GATEWAY_ERROR);
  EXPECT_EQ(url, text(g.get(), QV_GATEWAY_DESCRIPTION_URL));
  EXPECT_EQ("urn:schemas-upnp-org:service:WANIPConnection:1", text(g.get(), QV_GATEWAY_SERVICE_TYPE));
  EXPECT_EQ(fake->url("/ctl/IPConn"), text(g.get(), QV_GATEWAY_CONTROL_URL));
  EXPECT_EQ("", text(g.get(), QV_GATEWAY_FIREWALL_URL));

  size_t count = 0;
  ASSERT_EQ(QV_OK, qv_gateway_list(g.get(), &count));
  // Indexes 0 and 1 have captured answers and index 2 gets the past-the-end reply, so the listing
  // holds two.
  ASSERT_EQ(2u, count);
  qv_gateway_entry e;
  QV_INIT(e);
  ASSERT_EQ(QV_OK, qv_gateway_entry_at(g.get(), 1, &e));
  EXPECT_EQ(sizeof e, e.size);
  // The ampersand and angle brackets show that XML escapes in the gateway's reply are resolved
  // before the caller sees the description.
  EXPECT_EQ((std::vector<std::string>{"TCP", "8080", "10.254.0.2", "80", "tcp test & <x>"}),
            (std::vector<std::string>{e.protocol, e.external_port, e.internal_client, e.internal_port, e.description}));
  // A caller that knows a shorter struct gets only that much written.
  struct {
    qv_gateway_entry entry;
    char after[8];
  } older;
  // The fill pattern marks bytes the library has not touched. QV_INIT is left out here because it
  // would set the full size; only the size field is written by hand, ending the struct just before
  // internal_client.
  std::memset(&older, 0x5a, sizeof older);
  older.entry.size = offsetof(qv_gateway_entry, internal_client);
  ASSERT_EQ(QV_OK, qv_gateway_entry_at(g.get(), 0, &older.entry));
  EXPECT_STREQ("15353", older.entry.external_port);
  // Points at the first byte past the declared size, which must still hold the pattern.
  const unsigned char* tail = reinterpret_cast<const unsigned char*>(&older.entry) + older.entry.size;
  EXPECT_EQ(0x5a, tail[0]);
  EXPECT_EQ(QV_ERR_RANGE, qv_gateway_entry_at(g.get(), 2, &e));

  const char* address = nullptr;
  ASSERT_EQ(QV_OK, qv_gateway_external_address(g.get(), &address));
  EXPECT_STREQ("1.2.3.4", address);
  EXPECT_EQ(QV_OK, qv_gateway_delete(g.get(), 15353, "udp"));

  // A refusal: the client's message and the gateway's UPnP error, as the tool prints them.
  qv_gateway_mapping m;
  QV_INIT(m);
  m.protocol = "tcp";
  m.external_port = 22;
  m.internal_client = "10.254.0.2";
  m.internal_port = 22;
  m.description = "ssh";
  EXPECT_EQ(QV_ERR_REFUSED, qv_gateway_add(g.get(), &m));
  // The message names the mapping by its description and the protocol in upper case, although
  // "tcp" was passed in.
  EXPECT_EQ("Fail to add port mapping (ssh/TCP)", text(g.get(), QV_GATEWAY_ERROR));
  EXPECT_EQ("606 Action not authorized", text(g.get(), QV_GATEWAY_FAULT));
  // The next success clears them.
  EXPECT_EQ(QV_OK, qv_gateway_delete(g.get(), 22, "tcp"));
  EXPECT_EQ("", text(g.get(), QV_GATEWAY_ERROR));
  EXPECT_EQ("", text(g.get(), QV_GATEWAY_FAULT));
}

TEST(GatewayApi, ADeviceIsTrustedOnlyWithItsOwnHost) {
  std::string desc = quorv::test::read_data("igd1-rootDesc.response");
  const std::string from = "<controlURL>/ctl/IPConn</controlURL>";
  const std::string to = "<controlURL>http://10.9.9.9:5000/ctl/IPConn</controlURL>";
  // Stops with a clear failure if the captured description no longer contains this element;
  // otherwise replace() below would throw on a position of npos.
  ASSERT_NE(std::string::npos, desc.find(from));
  // The new URL makes the body 20 bytes longer, so the response is built anew from the body
  // instead of being edited with its captured headers.
  std::string body = quorv::test::body_of(desc).replace(quorv::test::body_of(desc).find(from), from.size(), to);
  auto fake = fake_gateway({{"/rootDesc.xml", {quorv::test::http_response("200 OK", body)}}});
  const std::string url = fake->url("/rootDesc.xml");
  GatewayPtr g = make_gateway(url.c_str());
  EXPECT_EQ(QV_ERR_UNSAFE_DEVICE, qv_gateway_find(g.get()));
  // The rejected URL stays readable for the caller's message, although the handle does not count
  // as found.
  EXPECT_EQ("http://10.9.9.9:5000/ctl/IPConn", text(g.get(), QV_GATEWAY_CONTROL_URL));
  EXPECT_NE("", text(g.get(), QV_GATEWAY_ERROR));
  size_t count = 0;
  EXPECT_EQ(QV_ERR_STATE, qv_gateway_list(g.get(), &count));  // nothing goes to that host

  // Nothing answers at the URL: no gateway, and the client says why.
  const std::string gone = fake->url("/rootDesc.xml");
  fake.reset();
  GatewayPtr none = make_gateway(gone.c_str());
  EXPECT_EQ(QV_ERR_NO_ROUTER, qv_gateway_find(none.get()));
  EXPECT_NE("", text(none.get(), QV_GATEWAY_ERROR));
}

}  // namespace
