// Windows: the IPv4 forwarding table from the IP helper (GetIpForwardTable).
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/route.h"

namespace quorv {

bool default_gateway(std::string& out) {
  ULONG size = 0;
  if (GetIpForwardTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER || size == 0) return false;
  std::vector<unsigned char> buffer(size);
  auto* table = reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data());
  if (GetIpForwardTable(table, &size, FALSE) != NO_ERROR) return false;
  bool found = false;
  DWORD best_metric = 0;
  DWORD best_hop = 0;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_IPFORWARDROW& row = table->table[i];
    if (row.dwForwardDest != 0 || row.dwForwardMask != 0 || row.dwForwardNextHop == 0) continue;
    if (found && row.dwForwardMetric1 >= best_metric) continue;
    found = true;
    best_metric = row.dwForwardMetric1;
    best_hop = row.dwForwardNextHop;
  }
  if (!found) return false;
  // The next hop is held in network byte order: its bytes in memory are the octets in order.
  const auto* b = reinterpret_cast<const unsigned char*>(&best_hop);
  out = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
  return true;
}

}  // namespace quorv
