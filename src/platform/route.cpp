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
      continue;
    }
    if (dst != 0 || mk != 0 || (fl & (kUp | kGateway)) != (kUp | kGateway) || gw == 0) continue;
    if (found && mt >= best_metric) continue;
    // The kernel prints the address as the integer it holds in network byte order, on this
    // machine's byte order: its bytes in memory are the four octets in order.
    const uint32_t v = static_cast<uint32_t>(gw);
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
