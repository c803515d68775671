// The exact bytes of every request the client sends.
#include <gtest/gtest.h>

#include "upnp/pinhole.h"
#include "upnp/soap.h"
#include "upnp/ssdp.h"
#include "upnp/upnp_nat.h"

namespace quorv {
namespace {

// Compares the text of outgoing requests byte for byte with strings spelled out by hand, then
// checks how single values are read back out of SOAP answers. The helpers head and envelope build
// the expected HTTP head and XML body without calling soap_request, so a changed space, line end
// or header order in the client shows up as a difference. Argument builders are compared on their
// own first, and the finished request second, which tells a wrong argument from a wrong frame.
// Nothing is sent over a network.
const std::string kEnvelopeOpen =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
    "<s:Body>\r\n";
const std::string kEnvelopeClose = "</s:Body>\r\n</s:Envelope>\r\n";

// envelope_length must be the byte count of the finished envelope, so the envelope is built first
// and its size passed in. Path, host and service type are fixed here, and a caller has to give
// soap_request the same ones. The spaces around the content type's semicolon and after the length
// are part of the expected bytes.
std::string head(const std::string& action, size_t envelope_length) {
  return "POST /ctl/IPConn HTTP/1.1\r\nHOST: 10.254.0.1:5000\r\n"
         "SOAPACTION:\"urn:schemas-upnp-org:service:WANIPConnection:1#" +
         action +
         "\"\r\nCONTENT-TYPE: text/xml ; charset=\"utf-8\"\r\nContent-Length: " + std::to_string(envelope_length) +
         " \r\n\r\n";
}

// Adds no line end between the arguments and the closing tag: each argument text brings its own.
// With empty arguments, the closing tag stands on the line right after the opening one.
std::string envelope(const std::string& action, const std::string& arguments) {
  return kEnvelopeOpen + "<u:" + action + " xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n" +
         arguments + "</u:" + action + ">\r\n" + kEnvelopeClose;
}

struct RequestCase {
  const char* name;
  std::string action;
  std::string arguments;  // what the builder made
  // Typed out with the escapes already in place, so the escaping of the builder is checked against
  // a literal and not against itself.
  std::string expected_arguments;
};

TEST(SoapRequest, ExactBytesOfEachAction) {
  // Line ends are not uniform: in the generic entry request the index element is followed directly
  // by NewRemoteHost, with no break between them. That request also sends the output fields, empty
  // except for NewEnabled.
  const RequestCase cases[] = {
      {"add", "AddPortMapping", add_port_mapping_arguments(8080, "TCP", 80, "10.254.0.2", "web"),
       "<NewRemoteHost></NewRemoteHost>\r\n<NewExternalPort>8080</NewExternalPort>\r\n<NewProtocol>TCP</NewProtocol>\r\n"
       "<NewInternalPort>80</NewInternalPort>\r\n<NewInternalClient>10.254.0.2</NewInternalClient>\r\n"
       "<NewEnabled>1</NewEnabled>\r\n<NewPortMappingDescription>web</NewPortMappingDescription>\r\n"
       "<NewLeaseDuration>63072000</NewLeaseDuration>\r\n"},
      {"add escapes every text value", "AddPortMapping",
       add_port_mapping_arguments(65535, "T&P", 1, "<c>", "a & b <x> \"q\" 'a'"),
       "<NewRemoteHost></NewRemoteHost>\r\n<NewExternalPort>65535</NewExternalPort>\r\n"
       "<NewProtocol>T&amp;P</NewProtocol>\r\n<NewInternalPort>1</NewInternalPort>\r\n"
       "<NewInternalClient>&lt;c&gt;</NewInternalClient>\r\n<NewEnabled>1</NewEnabled>\r\n"
       "<NewPortMappingDescription>a &amp; b &lt;x&gt; &quot;q&quot; &apos;a&apos;</NewPortMappingDescription>\r\n"
       "<NewLeaseDuration>63072000</NewLeaseDuration>\r\n"},
      {"delete", "DeletePortMapping", del_port_mapping_arguments(15353, "UDP"),
       "<NewRemoteHost></NewRemoteHost>\r\n<NewExternalPort>15353</NewExternalPort>\r\n"
       "<NewProtocol>UDP</NewProtocol>\r\n"},
      {"generic entry", "GetGenericPortMappingEntry", get_generic_entry_arguments(12),
       "<NewPortMappingIndex>12</NewPortMappingIndex><NewRemoteHost></NewRemoteHost>\r\n"
       "<NewExternalPort></NewExternalPort>\r\n<NewProtocol></NewProtocol>\r\n<NewInternalPort></NewInternalPort>\r\n"
       "<NewInternalClient></NewInternalClient>\r\n<NewEnabled>1</NewEnabled>\r\n"
       "<NewPortMappingDescription></NewPortMappingDescription>\r\n<NewLeaseDuration></NewLeaseDuration>\r\n"},
      {"external address", "GetExternalIPAddress", "", ""},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected_arguments, c.arguments);
    // Built from the expected arguments, so Content-Length counts escaped bytes: the protocol T&P
    // goes out as T&amp;P and adds 7 bytes, not 3.
    std::string env = envelope(c.action, c.expected_arguments);
    EXPECT_EQ(head(c.action, env.size()) + env,
              soap_request("/ctl/IPConn", "10.254.0.1", 5000, SERVICE_WANIP, c.action, c.arguments));
  }
}

TEST(SoapRequest, DescriptionAndSearchTexts) {
  EXPECT_EQ("GET /rootDesc.xml HTTP/1.1\r\nHost: 10.254.0.1:5000\r\n\r\n",
            description_request("/rootDesc.xml", "10.254.0.1", 5000));
  // Lower-case search target: the widespread gateway daemon ignores "UPnP:rootdevice".
  EXPECT_STREQ(
      "M-SEARCH * HTTP/1.1\r\nST:upnp:rootdevice\r\nMX: 3\r\nMan:\"ssdp:discover\"\r\nHOST: 239.255.255.250:1900\r\n\r\n",
      kSsdpSearchRequest);
}

TEST(Pinhole, ArgumentsAndAnswers) {
  // The protocol is sent as its IP protocol number, 17 being UDP, whereas port mappings send the
  // name.
  EXPECT_EQ("<RemoteHost></RemoteHost>\r\n<RemotePort>0</RemotePort>\r\n<InternalClient>2001:db8::2</InternalClient>\r\n"
            "<InternalPort>8080</InternalPort>\r\n<Protocol>17</Protocol>\r\n<LeaseTime>3600</LeaseTime>\r\n",
            add_pinhole_arguments("2001:db8::2", 8080, 17, 3600));
  // The lease element is NewLeaseTime here but LeaseTime when a pinhole is added.
  EXPECT_EQ("<UniqueID>7</UniqueID>\r\n<NewLeaseTime>86400</NewLeaseTime>\r\n", update_pinhole_arguments(7, 86400));
  EXPECT_EQ("<UniqueID>65535</UniqueID>\r\n", pinhole_id_arguments(65535));
  // The head of a request to an IPv6 gateway names it in brackets.
  EXPECT_EQ(0u, soap_request("/ctl/IP6FCtl", "[2001:db8:1::1]", 5000, SERVICE_WANIPV6FC, "DeletePinhole", "")
                    .find("POST /ctl/IP6FCtl HTTP/1.1\r\nHOST: [2001:db8:1::1]:5000\r\nSOAPACTION:\"urn:schemas-upnp-"
                          "org:service:WANIPv6FirewallControl:1#DeletePinhole\"\r\n"));

  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<?xml version=\"1.0\"?>\n<s:Envelope "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:AddPinholeResponse "
      "xmlns:u=\"urn:schemas-upnp-org:service:WANIPv6FirewallControl:1\"><UniqueID>12</UniqueID>"
      "</u:AddPinholeResponse></s:Body></s:Envelope>\r\n";
  std::string id;
  // The action is passed without the Response suffix that the element in the answer carries.
  ASSERT_TRUE(soap_response_value(answer, "AddPinhole", "UniqueID", id));
  EXPECT_EQ("12", id);
  // UniqueID is present in the answer, so this fails on the action name alone; the next call has
  // the right action and fails on the missing element.
  EXPECT_FALSE(soap_response_value(answer, "UpdatePinhole", "UniqueID", id));
  EXPECT_FALSE(soap_response_value(answer, "AddPinhole", "NewLeaseTime", id));
  EXPECT_FALSE(soap_response_value("HTTP/1.1 200 OK\r\n\r\n", "AddPinhole", "UniqueID", id));

  struct IdCase {
    const char* text;
    bool ok;
    uint16_t id;
  };
  // 65536 would wrap to 0 in a uint16_t and pass for a real id, so it has to be refused. Blanks
  // around the number are accepted, a sign or trailing letter is not.
  const IdCase ids[] = {{"12", true, 12}, {" 0 ", true, 0}, {"65535", true, 65535}, {"65536", false, 0},
                        {"", false, 0},   {"-1", false, 0}, {"1x", false, 0},       {"123456", false, 0}};
  for (const IdCase& c : ids) {
    SCOPED_TRACE(c.text);
    // No accepted case yields 9, so finding 9 afterwards proves that a refused text left the
    // output alone.
    uint16_t v = 9;
    EXPECT_EQ(c.ok, parse_pinhole_id(c.text, v));
    EXPECT_EQ(c.ok ? c.id : 9, v);
  }
}

}  // namespace
}  // namespace quorv
