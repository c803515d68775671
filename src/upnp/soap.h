// The exact texts the client sends: the description GET, and the SOAP actions of the
// WAN connection service (HTTP head plus envelope). Pure functions from values to bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorv {

// Writes the five XML special characters as their predefined entity references.
std::string xml_escape(std::string_view text);

std::string description_request(std::string_view path, std::string_view host, uint16_t port);

// The lease the client asks for unless told otherwise: 730 days.
inline constexpr uint32_t kDefaultLeaseSeconds = 63072000;

// The argument texts of the actions; text values are escaped here.
std::string add_port_mapping_arguments(uint16_t external_port, std::string_view protocol, uint16_t internal_port,
                                       std::string_view internal_client, std::string_view description,
                                       uint32_t lease_seconds = kDefaultLeaseSeconds);
std::string del_port_mapping_arguments(uint16_t external_port, std::string_view protocol);
std::string get_generic_entry_arguments(int32_t index);

// The SOAP 1.1 envelope around one action and its argument text.
std::string soap_envelope(std::string_view action, std::string_view service_type, std::string_view arguments);

// The UPnP error inside a SOAP fault answer: errorCode and errorDescription of
// Envelope/Body/Fault/detail/UPnPError. False (outputs untouched) when the text holds no
// such fault with a code. Pure: text in, values out.
struct SoapFault {
  std::string code;
  std::string description;
};
bool parse_soap_fault(const std::string& response, SoapFault* fault);

// Head and envelope as one text; Content-Length counts the envelope only.
std::string soap_request(std::string_view path, std::string_view host, uint16_t port, std::string_view service_type,
                         std::string_view action, std::string_view arguments);

}  // namespace quorv
