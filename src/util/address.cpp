#include "util/address.h"

namespace quorv {

bool parse_ipv4(std::string_view text, uint32_t& out) {
  uint32_t value = 0;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    size_t start = i;
    uint32_t octet = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      octet = octet * 10 + static_cast<uint32_t>(text[i] - '0');
      ++i;
    }
    // "010" is octal to some readers and decimal to others: no leading zeros at all.
    if (i == start || octet > 255 || (text[start] == '0' && i - start > 1)) return false;
    value = (value << 8) | octet;
  }
  if (i != text.size()) return false;
  out = value;
  return true;
}

std::string format_ipv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
         "." + std::to_string(a & 0xff);
}

namespace {

struct Block {
  uint32_t base;
  int prefix;
};

bool in(uint32_t a, Block b) {
  uint32_t mask = b.prefix == 0 ? 0 : ~uint32_t{0} << (32 - b.prefix);
  return (a & mask) == b.base;
}

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// Blocks that the internet does not route to a single host (RFC 6890 and its kin): an
// external address in one of them is no address anyone outside can reach.
constexpr Block kReserved[] = {
    {ip(0, 0, 0, 0), 8},       {ip(10, 0, 0, 0), 8},      {ip(127, 0, 0, 0), 8},    {ip(169, 254, 0, 0), 16},
    {ip(172, 16, 0, 0), 12},   {ip(192, 0, 0, 0), 24},    {ip(192, 0, 2, 0), 24},   {ip(192, 88, 99, 0), 24},
    {ip(192, 168, 0, 0), 16},  {ip(198, 18, 0, 0), 15},   {ip(198, 51, 100, 0), 24}, {ip(203, 0, 113, 0), 24},
    {ip(224, 0, 0, 0), 4},     {ip(240, 0, 0, 0), 4},
};

}  // namespace

AddressClass classify_address(uint32_t a) {
  if (a == 0) return AddressClass::kNone;
  if (in(a, {ip(100, 64, 0, 0), 10})) return AddressClass::kCarrierGradeNat;
  for (const Block& b : kReserved) {
    if (in(a, b)) return AddressClass::kPrivate;
  }
  return AddressClass::kPublic;
}

const char* describe(AddressClass c) {
  switch (c) {
    case AddressClass::kPublic: return "public";
    case AddressClass::kCarrierGradeNat: return "carrier-grade NAT";
    case AddressClass::kPrivate: return "private";
    case AddressClass::kNone: return "none";
  }
  return "none";
}

}  // namespace quorv
