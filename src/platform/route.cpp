/*
 * Turns the text of Linux's /proc/net tables into gateways and addresses, without touching the
 * system itself. Each parser reads line by line, skips a row it cannot read and goes on with the
 * next. The two route parsers keep the default route with the lowest metric and write their
 * outputs only after the whole table is read. The interface name from the IPv6 route is meant for
 * the address chooser, which ranks the parsed address list by it.
 */
#include "platform/route.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>

namespace quorv {

bool parse_proc_net_route(std::string_view text, std::string& out) {
  constexpr unsigned long kUp = 0x1, kGateway = 0x2;
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, line);  // the column names
  bool found = false;
  unsigned long best_metric = std::numeric_limits<unsigned long>::max();
  std::string best;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    // A row with fewer than eight columns is skipped; further columns are ignored.
    if (!(f >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    unsigned long dst, gw, fl, mt, mk;
    try {
      size_t end = 0;
      dst = std::stoul(destination, &end, 16);
      if (end != destination.size()) continue;
      gw = std::stoul(gateway, &end, 16);
      if (end != gateway.size()) continue;
      fl = std::stoul(flags, &end, 16);
      mt = std::stoul(metric, &end, 10);
      mk = std::stoul(mask, &end, 16);
    } catch (...) {
      // stoul throws on text without digits and on overflow; that costs this row only, not the
      // table.
      continue;
    }
    // An address wider than 32 bits is no address: cutting it down could turn it into 0.0.0.0.
    if (gw > 0xffffffffUL) continue;
    // Destination and mask both 0 make a default route. It must also be up and lead through a
    // gateway, since an on-link default route names no router.
    if (dst != 0 || mk != 0 || (fl & (kUp | kGateway)) != (kUp | kGateway) || gw == 0) continue;
    // On equal metrics the row listed first stays.
    if (found && mt >= best_metric) continue;
    // The kernel prints the address as the integer it holds in network byte order, on this
    // machine's byte order: its bytes in memory are the four octets in order.
    const uint32_t v = static_cast<uint32_t>(gw);
    // On a little-endian machine 0101A8C0 is stored as C0 A8 01 01, which prints as 192.168.1.1.
    unsigned char octets[4];
    std::memcpy(octets, &v, sizeof octets);
    best = std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
           std::to_string(octets[3]);
    best_metric = mt;
    found = true;
  }
  if (found) out = best;
  return found;
}

}  // namespace quorv

namespace quorv {
namespace {

// 32 hex digits as 16 bytes.
bool hex_address(const std::string& text, Ipv6Bytes& out) {
  // The exact length matters: the loop below indexes all 32 characters unchecked.
  if (text.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    unsigned v = 0;
    for (size_t j = 0; j < 2; ++j) {
      char c = text[i * 2 + j];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// Succeeds only if the whole text was consumed; stoul's exceptions become false, so callers can
// simply skip the row.
bool hex_number(const std::string& text, unsigned long& out) {
  try {
    size_t end = 0;
    out = std::stoul(text, &end, 16);
    return end == text.size();
  } catch (...) {
    return false;
  }
}

// fe80::/10 fixes only the top two bits of the second byte, so fe80 through febf match.
bool link_local(const Ipv6Bytes& a) { return a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }

}  // namespace

bool parse_proc_net_ipv6_route(std::string_view text, std::string& out, std::string& ifname) {
  constexpr unsigned long kUp = 0x1, kGateway = 0x2;
  std::istringstream in{std::string(text)};
  std::string line;
  bool found = false;
  // The starting value is never compared, because found guards the first candidate.
  unsigned long best_metric = 0;
  Ipv6Bytes best{};
  std::string best_interface;
  // This table has no line of column names, so the first line is already a route.
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string destination, length, source, source_length, hop, metric, refcnt, use, flags, iface;
    if (!(f >> destination >> length >> source >> source_length >> hop >> metric >> refcnt >> use >> flags >> iface)) {
      continue;
    }
    Ipv6Bytes dst{}, gw{};
    unsigned long plen = 0, mt = 0, fl = 0;
    if (!hex_address(destination, dst) || !hex_address(hop, gw) || !hex_number(length, plen) ||
        !hex_number(metric, mt) || !hex_number(flags, fl)) {
      continue;
    }
    // Only ::/0 passes: prefix length 0 and an all-zero destination, up, with a real next hop.
    if (plen != 0 || dst != Ipv6Bytes{} || (fl & (kUp | kGateway)) != (kUp | kGateway) || gw == Ipv6Bytes{}) continue;
    if (found && mt >= best_metric) continue;
    found = true;
    best_metric = mt;
    best = gw;
    best_interface = iface;
  }
  if (!found) return false;
  // The same link-local address can exist on several links, so it is ambiguous without the zone; a
  // global next hop goes out bare.
  out = format_ipv6(best) + (link_local(best) ? "%" + best_interface : "");
  ifname = best_interface;
  return true;
}

std::vector<LocalIpv6> parse_proc_net_if_inet6(std::string_view text) {
  // The kernel's address flags (IFA_F_*).
  constexpr unsigned long kTemporary = 0x01, kDadFailed = 0x08, kDeprecated = 0x20, kTentative = 0x40;
  std::vector<LocalIpv6> addresses;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string address, index, length, scope, flags, iface;
    LocalIpv6 a;
    unsigned long fl = 0;
    if (!(f >> address >> index >> length >> scope >> flags >> iface) || !hex_address(address, a.address) ||
        !hex_number(flags, fl)) {
      continue;
    }
    a.ifname = iface;
    a.temporary = (fl & kTemporary) != 0;
    // One of these flags is enough to rule the address out, but it still stays in the list; the
    // chooser does the filtering.
    a.usable = (fl & (kDadFailed | kDeprecated | kTentative)) == 0;
    addresses.push_back(a);
  }
  return addresses;
}

std::string choose_global_ipv6(const std::vector<LocalIpv6>& addresses, const std::string& ifname) {
  const LocalIpv6* best = nullptr;
  int best_rank = -1;
  for (const LocalIpv6& a : addresses) {
    if (!a.usable || !is_global_ipv6(a.address)) continue;
    // The interface outweighs stability: 3 is stable on ifname, 2 temporary on ifname, 1 stable
    // elsewhere, 0 temporary elsewhere.
    const int rank = (a.ifname == ifname ? 2 : 0) + (a.temporary ? 0 : 1);
    // Strictly greater keeps the first of equals, and the start at -1 lets even rank 0 win.
    if (rank > best_rank) {
      best = &a;
      best_rank = rank;
    }
  }
  return best ? format_ipv6(best->address) : std::string();
}

}  // namespace quorv
