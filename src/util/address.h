// IPv4 addresses as numbers (host order), their dotted-quad text, and the class of an
// address as a router reports it: whether the internet can reach it at all.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorv {

// Strict dotted quad: four decimal numbers 0..255 without leading zeros, blanks or signs.
bool parse_ipv4(std::string_view text, uint32_t& out);
std::string format_ipv4(uint32_t address);

enum class AddressClass {
  kPublic,           // reachable from the internet
  kCarrierGradeNat,  // 100.64.0.0/10: the provider's shared address space
  kPrivate,          // 10/8, 172.16/12, 192.168/16 and the other reserved blocks
  kNone,             // 0.0.0.0: no address at all
};

AddressClass classify_address(uint32_t address);

// IPv6 addresses as 16 bytes in network order. The text is RFC 4291's, without brackets or
// zone: hex groups, one "::", an IPv4 dotted quad in the last 32 bits.
using Ipv6Bytes = std::array<uint8_t, 16>;
bool parse_ipv6(std::string_view text, Ipv6Bytes& out);
// RFC 5952's form: lower case, no leading zeros, the longest run of zero groups as "::".
std::string format_ipv6(const Ipv6Bytes& address);
// Global unicast (2000::/3): the only IPv6 addresses that the internet can reach.
bool is_global_ipv6(const Ipv6Bytes& address);
// "public", "carrier-grade NAT", "private", "none".
const char* describe(AddressClass c);

}  // namespace quorv
