// Whole HTTP answers captured from a real gateway, parsed and walked the way the gateway
// client walks them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "xml/xml.h"

namespace quorv {
namespace {

// Loads recorded answers by file name, parses them with the HTTP head still in front, and follows
// the tree down to the values a client needs. Device descriptions are walked with find_device
// through the nested device lists to the service list and its control URL. SOAP answers are walked
// from envelope to body to response element, and the last test covers a fault and an HTML page in
// place of the expected answer. text_of reads the leaf values throughout.
std::string read_data(const std::string& name) {
  // Binary mode keeps the CR LF pairs of the HTTP head, which a test below compares. A file that
  // cannot be opened yields an empty string, which the two table tests catch by checking
  // doc.empty().
  std::ifstream in(std::string(QUORV_XML_TEST_DATA) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Turns missing text into an empty string, as a std::string must not be built from a null pointer.
// The result no longer tells absent text from empty text, so callers test is_empty() on the node
// where that matters.
std::string text_of(const XmlNode& node) {
  const char* t = node.get_text(0);
  return t ? t : "";
}

// The first "device" child of parent whose deviceType text is type.
XmlNode find_device(const XmlNode& parent, const std::string& type) {
  // Looks only at direct children, so one call covers one level and the caller passes in the next
  // deviceList itself.
  int n = parent.child_count("device");
  for (int i = 0; i < n; ++i) {
    XmlNode d = parent.get_child_node("device", i);
    if (d.is_empty()) break;
    if (text_of(d.get_child_node("deviceType", 0)) == type) return d;
  }
  // An empty node means no match; the walk below tests is_empty() before going deeper.
  return XmlNode();
}

TEST(XmlDocuments, DeviceDescriptionsLeadToTheControlUrl) {
  struct Case {
    const char* file;
    const char* version;  // of the device and service types
    std::vector<std::string> services;
  };
  const Case cases[] = {
      {"igd1-rootDesc.response", "1", {"urn:schemas-upnp-org:service:WANIPConnection:1"}},
      {"igd2-rootDesc.response", "2",
       {"urn:schemas-upnp-org:service:WANIPConnection:2", "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string doc = read_data(c.file);
    ASSERT_FALSE(doc.empty());
    XmlParseResult result;
    // Asking for "root" returns that element itself, past the HTTP head and the XML declaration in
    // front of it.
    XmlNode root = xml_parse_string(doc.c_str(), "root", &result);
    EXPECT_EQ(0, result.eCode);
    ASSERT_STREQ("root", root.get_name());
    EXPECT_STREQ("1337", root.get_attribute("configId"));
    EXPECT_TRUE(root.get_child_node("URLBase", 0).is_empty());

    const std::string v = c.version;
    // Each level of the walk has its own ASSERT, so a failure points at the first step that broke
    // rather than at the control URL in the end.
    XmlNode igd = find_device(root, "urn:schemas-upnp-org:device:InternetGatewayDevice:" + v);
    ASSERT_FALSE(igd.is_empty());
    XmlNode wan = find_device(igd.get_child_node("deviceList", 0), "urn:schemas-upnp-org:device:WANDevice:" + v);
    ASSERT_FALSE(wan.is_empty());
    XmlNode wcd = find_device(wan.get_child_node("deviceList", 0),
                              "urn:schemas-upnp-org:device:WANConnectionDevice:" + v);
    ASSERT_FALSE(wcd.is_empty());
    XmlNode sl = wcd.get_child_node("serviceList", 0);
    std::vector<std::string> services;
    for (int i = 0; i < sl.child_count("service"); ++i) {
      services.push_back(text_of(sl.get_child_node("service", i).find_child_node("serviceType")));
    }
    // Compares the whole list in document order, so a missing, extra or moved service fails the
    // test. The control URL is then read from service 0, which both rows expect to be the IP
    // connection service.
    EXPECT_EQ(c.services, services);
    EXPECT_EQ("/ctl/IPConn", text_of(sl.get_child_node("service", 0).find_child_node("controlURL")));
    // The version-1 search of the gateway client finds nothing in a version-2 description.
    EXPECT_EQ(v == "1", !find_device(root, "urn:schemas-upnp-org:device:InternetGatewayDevice:1").is_empty());

    // The whole answer: the HTTP head is the top node's text, the declaration holds the rest.
    XmlNode top = xml_parse_string(doc.c_str());
    EXPECT_EQ(0, std::string(top.get_text(0)).find("HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\""));
    // ASSERT, because the checks after it read the child at index 0.
    ASSERT_EQ(1, top.child_count());
    EXPECT_TRUE(top.child_at(0).is_declaration());
    EXPECT_STREQ("1.0", top.child_at(0).get_attribute("version"));
  }
}

TEST(XmlDocuments, SoapAnswersGiveTheirValues) {
  struct Case {
    const char* file;
    const char* response;  // local name of the response element; null: none expected
    std::vector<std::pair<std::string, std::string>> values;  // first text of each child
  };
  // Only the listed names are looked up, so a row need not name every child, and an empty list
  // checks just the response element and its namespace.
  const Case cases[] = {
      {"igd1-GetGenericPortMappingEntry-0.response", "GetGenericPortMappingEntryResponse",
       {{"NewRemoteHost", ""},
        {"NewExternalPort", "15353"},
        {"NewProtocol", "UDP"},
        {"NewInternalPort", "5353"},
        {"NewInternalClient", "10.254.0.2"},
        {"NewEnabled", "1"},
        {"NewPortMappingDescription", "udp test"},
        {"NewLeaseDuration", "3600"}}},
      {"igd1-GetGenericPortMappingEntry-1.response", "GetGenericPortMappingEntryResponse",
       {{"NewExternalPort", "8080"}, {"NewProtocol", "TCP"}, {"NewPortMappingDescription", "tcp test & <x>"}}},
      {"igd1-GetExternalIPAddress.response", "GetExternalIPAddressResponse", {{"NewExternalIPAddress", "1.2.3.4"}}},
      {"reserved-wan-GetExternalIPAddress.response", "GetExternalIPAddressResponse", {{"NewExternalIPAddress", ""}}},
      {"igd1-AddPortMapping.response", "AddPortMappingResponse", {}},
      {"igd1-DeletePortMapping.response", "DeletePortMappingResponse", {}},
      {"igd1-GetGenericPortMappingEntry-2-past-end.response", nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string doc = read_data(c.file);
    ASSERT_FALSE(doc.empty());
    XmlParseResult result;
    // The name is given without its prefix but the element keeps it: Envelope finds s:Envelope.
    // find_child_node matches the same way below, with Body for s:Body.
    XmlNode env = xml_parse_string(doc.c_str(), "Envelope", &result);
    EXPECT_EQ(0, result.eCode);
    ASSERT_STREQ("s:Envelope", env.get_name());
    XmlNode body = env.find_child_node("Body");
    ASSERT_STREQ("s:Body", body.get_name());
    if (c.response == nullptr) {
      // A fault also arrives in a well-formed envelope with a body, so the absent response element
      // is what tells it from a success.
      EXPECT_TRUE(body.find_child_node("GetGenericPortMappingEntryResponse").is_empty());
      continue;
    }
    XmlNode resp = body.find_child_node(c.response);
    ASSERT_FALSE(resp.is_empty());
    EXPECT_EQ(std::string("u:") + c.response, resp.get_name());
    EXPECT_STREQ("urn:schemas-upnp-org:service:WANIPConnection:1", resp.get_attribute("xmlns:u"));
    for (const auto& [name, value] : c.values) {
      SCOPED_TRACE(name);
      XmlNode v = resp.get_child_node(name.c_str(), 0);
      // Separates a missing child from one that is there without text, such as NewRemoteHost,
      // whose expected value is empty.
      ASSERT_FALSE(v.is_empty());
      EXPECT_EQ(value, text_of(v));
    }
  }
}

TEST(XmlDocuments, FaultAndHtmlAnswers) {
  XmlNode env = xml_parse_string(read_data("igd1-GetGenericPortMappingEntry-2-past-end.response").c_str(), "Envelope");
  XmlNode error = env.find_child_node("Body").find_child_node("Fault").find_child_node("detail").find_child_node(
      "UPnPError");
  // 713 is the UPnP error for an index beyond the last mapping, so a client listing entries by
  // rising index can take it as the end of the list.
  EXPECT_EQ("713", text_of(error.get_child_node("errorCode")));
  EXPECT_EQ("SpecifiedArrayIndexInvalid", text_of(error.get_child_node("errorDescription")));
  // The prefix stays in this value because it is part of the element's text, not of its name.
  EXPECT_EQ("s:Client", text_of(env.find_child_node("Body").find_child_node("Fault").find_child_node("faultcode")));

  // No envelope at all: the walk ends on the only element there is.
  XmlParseResult result;
  XmlNode html = xml_parse_string(read_data("igd1-soapaction-missing.response").c_str(), "Envelope", &result);
  // No error is reported although the requested element is absent, so eCode alone does not show
  // that an envelope was found; the name or the expected response element has to be checked as
  // well.
  EXPECT_EQ(0, result.eCode);
  EXPECT_STREQ("html", html.get_name());
  // Names compare without case, so its body passes for the SOAP body; the answer is not there.
  XmlNode body = html.find_child_node("Body");
  EXPECT_STREQ("body", body.get_name());
  EXPECT_EQ("Bad request", text_of(body));
  EXPECT_TRUE(body.find_child_node("GetExternalIPAddressResponse").is_empty());
}

}  // namespace
}  // namespace quorv
