// The request arguments of the IPv6 firewall service's pinhole actions and the values read
// out of its answers. Pure: values to text, text to values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorv {

// AddPinhole for any remote host and port to internal_client:internal_port; protocol is
// the IANA number (6 TCP, 17 UDP).
std::string add_pinhole_arguments(std::string_view internal_client, uint16_t internal_port, int protocol,
                                  uint32_t lease_seconds);
std::string update_pinhole_arguments(uint16_t unique_id, uint32_t lease_seconds);
// DeletePinhole's only argument.
std::string pinhole_id_arguments(uint16_t unique_id);

// The text of element `value` in the action's response element (Envelope/Body/<action>
// Response/<value>), from a whole HTTP response; false when any of them is missing.
bool soap_response_value(const std::string& response, std::string_view action, const char* value, std::string& out);
// A UniqueID as the service writes it: a decimal number 0..65535.
bool parse_pinhole_id(std::string_view text, uint16_t& out);

}  // namespace quorv
