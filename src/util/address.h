// IPv4 addresses as numbers (host order), their dotted-quad text, and the class of an
// address as a router reports it: whether the internet can reach it at all.
#pragma once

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
// "public", "carrier-grade NAT", "private", "none".
const char* describe(AddressClass c);

}  // namespace quorv
