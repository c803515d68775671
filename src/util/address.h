// IPv4 addresses as numbers (host order), their dotted-quad text, and the class of an
// address as a router reports it: whether the internet can reach it at all. Addresses of both
// families as bytes, their text, blocks of them (CIDR) and the allow/deny lists that decide
// who may use a rule.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// An IPv4 or IPv6 address as bytes in network order (IPv4 in the first four).
struct IpAddress {
  int family = 0;  // 4 or 6; 0 for none
  uint8_t bytes[16] = {};
  bool operator==(const IpAddress&) const = default;
};

// IPv4 as a strict dotted quad, or IPv6 in any of its written forms ("::", an IPv4 tail),
// without brackets; an IPv6 zone ("%eth0") is accepted and left out.
bool parse_ip(std::string_view text, IpAddress& out);
// IPv4 dotted, IPv6 in its canonical short form (lower case, the longest run of two or more
// zero groups as "::", an IPv4-mapped address with its IPv4 tail).
std::string format_ip(const IpAddress& address);
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it stands for; any
// other address as it is.
IpAddress unmapped(const IpAddress& address);

// "addr:port", with the address in brackets when it is IPv6 text ("[2001:db8::1]:80"); IPv4
// text and host names as they are ("10.0.0.1:80", "localhost:80").
inline constexpr size_t kEndpointTextSize = 80;
const char* format_endpoint(char (&out)[kEndpointTextSize], const char* address, int port);
std::string format_endpoint(const std::string& address, int port);

// A block of addresses: ADDR/LEN, a single address, or every address of both families.
struct AddressBlock {
  bool everything = false;  // "all"
  IpAddress base;           // with the bits past prefix cleared
  int prefix = 0;
  bool operator==(const AddressBlock&) const = default;
};
// "all", "ADDR" or "ADDR/LEN" (LEN up to 32 or 128). Bits past LEN are ignored; a block of
// IPv4-mapped IPv6 addresses (::ffff:0:0/96 and longer) is the IPv4 block it maps.
bool parse_block(std::string_view text, AddressBlock& out);
// "all", "10.0.0.0/8", "2001:db8::/32"; a single address without its length.
std::string format_block(const AddressBlock& block);
// Whether block holds address (an IPv4-mapped one counts as IPv4).
bool block_contains(const AddressBlock& block, const IpAddress& address);

// One line of an allow/deny list.
struct AccessEntry {
  bool allow = false;
  AddressBlock block;
  bool operator==(const AccessEntry&) const = default;
};
// The first entry whose block holds the address decides; an address no entry holds is
// admitted. Text that is no address is held only by "all".
bool access_admits(const std::vector<AccessEntry>& list, std::string_view address);

}  // namespace quorv
