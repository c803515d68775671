/*
 * Builds the HTTP requests sent to a gateway as plain text and reads the error out of a refused
 * SOAP answer. The argument builders produce XML fragments, escaping text values as they go;
 * soap_envelope wraps such a fragment in an action element, and soap_request puts the HTTP head in
 * front. Nothing is shared between calls, and no sockets are used. Escaping happens only in the
 * argument builders, so fragments from elsewhere must arrive already escaped.
 */
#include "upnp/soap.h"

#include "upnp/http_message.h"
#include "xml/xml.h"

namespace quorv {

// One pass over the input, so the '&' of an entity just written is not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c".
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c; break;
    }
  }
  return out;
}

// The port is appended to host unconditionally, so an IPv6 host must come in brackets. A GET has
// no body; the empty line ends the request.
std::string description_request(std::string_view path, std::string_view host, uint16_t port) {
  std::string r = "GET ";
  r += path;
  r += " HTTP/1.1\r\nHost: ";
  r += host;
  r += ':';
  r += std::to_string(port);
  r += "\r\n\r\n";
  return r;
}

std::string add_port_mapping_arguments(uint16_t external_port, std::string_view protocol, uint16_t internal_port,
                                       std::string_view internal_client, std::string_view description,
                                       uint32_t lease_seconds) {
  std::string a = "<NewRemoteHost></NewRemoteHost>\r\n<NewExternalPort>";
  a += std::to_string(external_port);
  a += "</NewExternalPort>\r\n<NewProtocol>";
  a += xml_escape(protocol);
  a += "</NewProtocol>\r\n<NewInternalPort>";
  a += std::to_string(internal_port);
  a += "</NewInternalPort>\r\n<NewInternalClient>";
  a += xml_escape(internal_client);
  a += "</NewInternalClient>\r\n<NewEnabled>1</NewEnabled>\r\n<NewPortMappingDescription>";
  a += xml_escape(description);
  a += "</NewPortMappingDescription>\r\n<NewLeaseDuration>";
  a += std::to_string(lease_seconds);
  a += "</NewLeaseDuration>\r\n";
  return a;
}

// The empty remote host matches the one add_port_mapping_arguments sends, so both name the same
// mapping by host, external port and protocol.
std::string del_port_mapping_arguments(uint16_t external_port, std::string_view protocol) {
  std::string a = "<NewRemoteHost></NewRemoteHost>\r\n<NewExternalPort>";
  a += std::to_string(external_port);
  a += "</NewExternalPort>\r\n<NewProtocol>";
  a += xml_escape(protocol);
  a += "</NewProtocol>\r\n";
  return a;
}

// Only the index varies; the other elements go out with fixed contents.
std::string get_generic_entry_arguments(int32_t index) {
  std::string a = "<NewPortMappingIndex>";
  a += std::to_string(index);
  a += "</NewPortMappingIndex><NewRemoteHost></NewRemoteHost>\r\n<NewExternalPort></NewExternalPort>\r\n"
       "<NewProtocol></NewProtocol>\r\n<NewInternalPort></NewInternalPort>\r\n"
       "<NewInternalClient></NewInternalClient>\r\n<NewEnabled>1</NewEnabled>\r\n"
       "<NewPortMappingDescription></NewPortMappingDescription>\r\n<NewLeaseDuration></NewLeaseDuration>\r\n";
  return a;
}

// action goes into both the opening and the closing tag, and the u prefix is bound to
// service_type. arguments are inserted as they are.
std::string soap_envelope(std::string_view action, std::string_view service_type, std::string_view arguments) {
  std::string e =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
      "<s:Body>\r\n<u:";
  e += action;
  e += " xmlns:u=\"";
  e += service_type;
  e += "\">\r\n";
  e += arguments;
  e += "</u:";
  e += action;
  e += ">\r\n</s:Body>\r\n</s:Envelope>\r\n";
  return e;
}

// The envelope is built first because the head states its size in bytes; it must then be appended
// unchanged. The SOAPACTION value is the service type, '#' and the action, in quotes, and has to
// agree with the envelope, so both come from the same parameters.
std::string soap_request(std::string_view path, std::string_view host, uint16_t port, std::string_view service_type,
                         std::string_view action, std::string_view arguments) {
  std::string envelope = soap_envelope(action, service_type, arguments);
  std::string r = "POST ";
  r += path;
  r += " HTTP/1.1\r\nHOST: ";
  r += host;
  r += ':';
  r += std::to_string(port);
  r += "\r\nSOAPACTION:\"";
  r += service_type;
  r += '#';
  r += action;
  r += "\"\r\nCONTENT-TYPE: text/xml ; charset=\"utf-8\"\r\nContent-Length: ";
  r += std::to_string(envelope.size());
  r += " \r\n\r\n";
  r += envelope;
  return r;
}

bool parse_soap_fault(const std::string& response, SoapFault* fault) {
  // Prefixed envelope names (s:Envelope) never match the whole-name search; the parser then
  // hands back the last element it looked at, which is the envelope.
  XmlNode error = xml_parse_string(http_dechunked(response).c_str(), "Envelope")
                      .find_child_node("Body")
                      .find_child_node("Fault")
                      .find_child_node("detail")
                      .find_child_node("UPnPError");
  const char* code = error.find_child_node("errorCode").get_text(0);
  // The code alone decides whether there is a fault to report. Without it fault stays untouched; a
  // missing description just becomes empty text.
  if (code == nullptr) return false;
  const char* description = error.find_child_node("errorDescription").get_text(0);
  fault->code = code;
  fault->description = description ? description : "";
  return true;
}

}  // namespace quorv
