/*
 * Turns address text into numbers or bytes and back, sorts IPv4 addresses by reachability, and
 * matches addresses against blocks and allow/deny lists. The parsers build their result in a local
 * and assign the output only on success, so a false return leaves the caller's value untouched.
 * Block parsing, block matching and list checks all rest on parse_ip and on unmapped, which lets
 * an IPv4 address match the same rules whether it is written plainly or as mapped IPv6. There is
 * no shared mutable state and no name lookup; host names simply fail to parse.
 */
#include "util/address.h"

#include <cstdio>
#include <cstring>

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
    // At most three digits are taken, so octet stays below 1000 and cannot overflow. In
    // "1234.0.0.1" the fourth digit is then found where a '.' must stand, and the text is refused.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      octet = octet * 10 + static_cast<uint32_t>(text[i] - '0');
      ++i;
    }
    // "010" is octal to some readers and decimal to others: no leading zeros at all.
    if (i == start || octet > 255 || (text[start] == '0' && i - start > 1)) return false;
    value = (value << 8) | octet;
  }
  // Anything left after the fourth number, such as a port or a blank, refuses the text.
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
  // Prefix 0 has its own case because shifting a 32-bit value by 32 is undefined.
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
  // kReserved does not hold this block; without this test such an address would count as public.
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

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_mapped(const IpAddress& a) {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return a.family == 6 && std::memcmp(a.bytes, kPrefix, sizeof kPrefix) == 0;
}

// Clears the bits of a past prefix.
void clear_host_bits(IpAddress& a, int prefix) {
  const int bits = a.family == 4 ? 32 : 128;
  // Bit 0 is the top bit of byte 0. With prefix 12, bits 12 to 15 clear the low half of byte 1 and
  // the later bytes go to zero.
  for (int bit = prefix; bit < bits; ++bit) a.bytes[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
}

}  // namespace

bool parse_ip(std::string_view text, IpAddress& out) {
  IpAddress a;
  // Without a colon the text can only be IPv4, so a zone behind a dotted quad is refused.
  if (text.find(':') == std::string_view::npos) {
    uint32_t v4 = 0;
    if (!parse_ipv4(text, v4)) return false;
    a.family = 4;
    for (int k = 0; k < 4; ++k) a.bytes[k] = static_cast<uint8_t>(v4 >> (24 - 8 * k));
    out = a;
    return true;
  }
  size_t zone = text.find('%');
  if (zone != std::string_view::npos) {
    // A '%' with no zone name behind it is an error. Since the zone is dropped, the same
    // link-local address on two interfaces compares equal.
    if (zone + 1 == text.size()) return false;
    text = text.substr(0, zone);
  }
  Ipv6Bytes v6;
  if (!parse_ipv6(text, v6)) return false;
  std::memcpy(a.bytes, v6.data(), v6.size());
  a.family = 6;
  out = a;
  return true;
}

std::string format_ip(const IpAddress& a) {
  if (a.family == 4) {
    return format_ipv4((uint32_t{a.bytes[0]} << 24) | (uint32_t{a.bytes[1]} << 16) | (uint32_t{a.bytes[2]} << 8) |
                       a.bytes[3]);
  }
  if (a.family != 6) return {};
  Ipv6Bytes v6;
  std::memcpy(v6.data(), a.bytes, v6.size());
  return format_ipv6(v6);
}

IpAddress unmapped(const IpAddress& a) {
  if (!is_mapped(a)) return a;
  IpAddress v4;
  v4.family = 4;
  std::memcpy(v4.bytes, a.bytes + 12, 4);
  return v4;
}

const char* format_endpoint(char (&out)[kEndpointTextSize], const char* address, int port) {
  const bool v6 = std::strchr(address, ':') != nullptr;
  std::snprintf(out, sizeof out, v6 ? "[%s]:%d" : "%s:%d", address, port);
  return out;
}

std::string format_endpoint(const std::string& address, int port) {
  char out[kEndpointTextSize];
  // The 10 spare bytes cover two brackets, the colon, the port and the terminating zero. Longer
  // text takes the string path below, which cuts nothing, unlike the fixed buffer.
  if (address.size() + 10 < sizeof out) return format_endpoint(out, address.c_str(), port);
  return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

bool parse_block(std::string_view text, AddressBlock& out) {
  if (text == "all") {
    out = AddressBlock{};
    out.everything = true;
    return true;
  }
  AddressBlock b;
  size_t slash = text.find('/');
  if (!parse_ip(text.substr(0, slash), b.base)) return false;
  const int bits = b.base.family == 4 ? 32 : 128;
  b.prefix = bits;
  if (slash != std::string_view::npos) {
    std::string_view len = text.substr(slash + 1);
    // Three digits are enough for 128 and keep v at 999 or less.
    if (len.empty() || len.size() > 3) return false;
    int v = 0;
    for (char c : len) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > bits || (len.size() > 1 && len[0] == '0')) return false;
    b.prefix = v;
  }
  if (is_mapped(b.base) && b.prefix >= 96) {
    b.base = unmapped(b.base);
    b.prefix -= 96;
  }
  clear_host_bits(b.base, b.prefix);
  out = b;
  return true;
}

std::string format_block(const AddressBlock& b) {
  if (b.everything) return "all";
  std::string s = format_ip(b.base);
  if (b.prefix != (b.base.family == 4 ? 32 : 128)) {
    s += '/';  // appended apart: GCC 12 at -O3 warns wrongly about "/" + to_string
    s += std::to_string(b.prefix);
  }
  return s;
}

bool block_contains(const AddressBlock& b, const IpAddress& address) {
  if (b.everything) return true;
  const IpAddress a = unmapped(address);
  if (a.family != b.base.family) return false;
  const int whole = b.prefix / 8;
  if (std::memcmp(a.bytes, b.base.bytes, static_cast<size_t>(whole)) != 0) return false;
  const int rest = b.prefix % 8;
  // Whole bytes have decided it. Going on with a /128 would read bytes[16], past the end of the
  // array.
  if (rest == 0) return true;
  // For a /12, rest is 4 and 0xff00 >> 4 cut to eight bits gives 0xf0. Only the address is masked
  // below, which relies on parse_block having cleared the base's spare bits.
  const uint8_t mask = static_cast<uint8_t>(0xff00u >> rest);
  return (a.bytes[whole] & mask) == b.base.bytes[whole];
}

bool access_admits(const std::vector<AccessEntry>& list, std::string_view address) {
  if (list.empty()) return true;
  IpAddress a;
  const bool known = parse_ip(address, a);
  for (const AccessEntry& e : list) {
    if (e.block.everything || (known && block_contains(e.block, a))) return e.allow;
  }
  return true;
}

}  // namespace quorv

namespace quorv {

// Collects the written groups in order, remembers where "::" stood, and spreads them over the 16
// bytes only at the end, when the number of missing groups is known.
bool parse_ipv6(std::string_view text, Ipv6Bytes& out) {
  uint16_t groups[8] = {};
  int count = 0;
  int gap = -1;  // where "::" stands, in groups
  size_t i = 0;
  if (text.substr(0, 2) == "::") {
    gap = 0;
    i = 2;
  } else if (!text.empty() && text[0] == ':') {
    return false;
  }
  while (i < text.size()) {
    // Stops a ninth group before it is written past the array.
    if (count == 8) return false;
    size_t end = text.find(':', i);
    std::string_view part = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (part.find('.') != std::string_view::npos) {
      // The last 32 bits as a dotted quad.
      uint32_t v4 = 0;
      // The quad fills two groups, so at most six may precede it, and nothing may follow it.
      if (end != std::string_view::npos || count > 6 || !parse_ipv4(part, v4)) return false;
      groups[count++] = static_cast<uint16_t>(v4 >> 16);
      groups[count++] = static_cast<uint16_t>(v4);
      i = text.size();
      break;
    }
    // An empty part here means a third colon in a row, as in "1:::2". Four hex digits at most keep
    // v within 16 bits.
    if (part.empty() || part.size() > 4) return false;
    uint16_t v = 0;
    for (char c : part) {
      const int d = hex_value(c);
      if (d < 0) return false;
      v = static_cast<uint16_t>(v * 16 + d);
    }
    groups[count++] = v;
    if (end == std::string_view::npos) {
      i = text.size();
      break;
    }
    i = end + 1;
    if (i < text.size() && text[i] == ':') {
      if (gap >= 0) return false;  // a second "::"
      gap = count;
      ++i;
    } else if (i == text.size()) {
      return false;  // a single ':' at the end
    }
  }
  // Without "::" all eight groups must be written; with it at most seven, so that it stands for at
  // least one.
  if (gap < 0 ? count != 8 : count > 7) return false;
  Ipv6Bytes b{};
  const int tail = gap < 0 ? 0 : count - gap;
  for (int g = 0; g < count; ++g) {
    // Groups behind the gap are aligned to the end. For "2001:db8::1", gap is 2 and tail is 1, so
    // group 2 lands at position 7 and positions 2 to 6 stay zero.
    const int at = gap >= 0 && g >= gap ? 8 - tail + (g - gap) : g;
    b[static_cast<size_t>(at) * 2] = static_cast<uint8_t>(groups[g] >> 8);
    b[static_cast<size_t>(at) * 2 + 1] = static_cast<uint8_t>(groups[g]);
  }
  out = b;
  return true;
}

std::string format_ipv6(const Ipv6Bytes& a) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((a[static_cast<size_t>(i) * 2] << 8) | a[static_cast<size_t>(i) * 2 + 1]);
  bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  if (mapped) return "::ffff:" + format_ipv4((uint32_t{g[6]} << 16) | g[7]);
  // The longest run of at least two zero groups, the first of equal ones.
  int best = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Starting from length 1 leaves a lone zero group written as "0", and the strict comparison
    // keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 gives 2001:db8::1:0:0:1.
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      text += "::";
      // One less than the run, because the loop's own increment steps over the last zero group.
      i += best_length - 1;
      continue;
    }
    // After "::" no further colon is due.
    if (!text.empty() && text.back() != ':') text += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (g[i] >> shift) & 0xf;
      // Skips leading zeros, but the last digit is written regardless, so that a zero group still
      // gives "0".
      if (d != 0 || started || shift == 0) {
        text += kHex[d];
        started = true;
      }
    }
  }
  return text;
}

// The top three bits must be 001, which means a first group from 2000 to 3fff; fe80:: and fc00::
// fail.
bool is_global_ipv6(const Ipv6Bytes& a) { return (a[0] & 0xe0) == 0x20; }

}  // namespace quorv
