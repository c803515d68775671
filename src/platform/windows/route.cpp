// Windows: the forwarding tables and the adapters' addresses from the IP helper.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/route.h"

namespace quorv {

bool default_gateway(std::string& out) {
  ULONG size = 0;
  // The call without a buffer only asks for the size, so "insufficient buffer" is the expected
  // answer and anything else a failure.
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

namespace {

// Both types hold the 16 bytes in network order, so a plain copy gives the form that the shared
// address helpers take.
Ipv6Bytes bytes_of(const IN6_ADDR& a) {
  Ipv6Bytes b{};
  std::memcpy(b.data(), &a, b.size());
  return b;
}

// The route lookup and the address list both take their names from here, so choose_global_ipv6 can
// match them as strings. If either conversion fails, the index in decimal serves as the name.
std::string interface_name(NET_IFINDEX index) {
  NET_LUID luid{};
  char name[NDIS_IF_MAX_STRING_SIZE + 1] = {};
  if (ConvertInterfaceIndexToLuid(index, &luid) != NO_ERROR || ConvertInterfaceLuidToNameA(&luid, name, sizeof name) != NO_ERROR) {
    return std::to_string(index);
  }
  return name;
}

}  // namespace

bool default_gateway_v6(std::string& out, std::string& ifname) {
  MIB_IPFORWARD_TABLE2* table = nullptr;
  if (GetIpForwardTable2(AF_INET6, &table) != NO_ERROR || table == nullptr) return false;
  bool found = false;
  ULONG best_metric = 0;
  IN6_ADDR best{};
  NET_IFINDEX best_index = 0;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    if (row.DestinationPrefix.PrefixLength != 0 || row.NextHop.si_family != AF_INET6) continue;
    const Ipv6Bytes hop = bytes_of(row.NextHop.Ipv6.sin6_addr);
    // An all-zero next hop marks an on-link route, which has no router to report.
    if (hop == Ipv6Bytes{}) continue;
    if (found && row.Metric >= best_metric) continue;
    found = true;
    best_metric = row.Metric;
    best = row.NextHop.Ipv6.sin6_addr;
    best_index = row.InterfaceIndex;
  }
  // The system allocated the table, so it is freed here on both outcomes. The chosen hop and index
  // are copies and outlive it.
  FreeMibTable(table);
  if (!found) return false;
  const Ipv6Bytes hop = bytes_of(best);
  const bool link_local = hop[0] == 0xfe && (hop[1] & 0xc0) == 0x80;
  // Windows' address parser takes a zone by the interface's number only.
  out = format_ipv6(hop) + (link_local ? "%" + std::to_string(best_index) : "");
  // The two outputs identify the interface differently: for index 12 a link-local out ends in
  // "%12", while ifname holds the converted name.
  ifname = interface_name(best_index);
  return true;
}

std::vector<LocalIpv6> local_ipv6_addresses() {
  std::vector<LocalIpv6> addresses;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16384;
  std::vector<unsigned char> buffer;
  // Preset to the overflow code so that the loop runs a first time.
  ULONG r = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the two calls: a few tries, each with the size asked for.
  for (int tries = 0; tries < 4 && r == ERROR_BUFFER_OVERFLOW; ++tries) {
    buffer.resize(size);
    // On overflow the call stores the needed size in size, and the next try resizes the buffer to
    // it.
    r = GetAdaptersAddresses(AF_INET6, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // Covers a list that still did not fit after the last try as well as a machine with nothing to
  // list; both give an empty result.
  if (r != NO_ERROR) return addresses;
  // The adapter and address records are linked by pointers into buffer, so it must not be resized
  // or released during this walk.
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    for (IP_ADAPTER_UNICAST_ADDRESS* u = adapter->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != AF_INET6) continue;
      LocalIpv6 a;
      a.address = bytes_of(reinterpret_cast<const sockaddr_in6*>(u->Address.lpSockaddr)->sin6_addr);
      a.ifname = interface_name(adapter->Ipv6IfIndex);
      // A randomly generated suffix is taken as the sign of a privacy address.
      a.temporary = u->SuffixOrigin == IpSuffixOriginRandom;
      // Only the preferred state passes, which leaves out tentative, duplicate, deprecated and
      // invalid addresses. They are still listed, as on Linux.
      a.usable = u->DadState == IpDadStatePreferred;
      addresses.push_back(a);
    }
  }
  return addresses;
}

}  // namespace quorv
