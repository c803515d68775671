// The machine's default gateways, read from the system's routing tables: the router that
// PCP and NAT-PMP talk to, and the UPnP device to prefer; and the global IPv6 address under
// which the internet reaches this machine through an IPv6 pinhole. posix/route.cpp reads
// Linux's /proc/net tables (of the calling thread's network namespace); windows/route.cpp
// asks the IP helper.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/address.h"

namespace quorv {

// The next hop of the default route with the lowest metric, as a dotted quad. false, out
// untouched, when there is no default route through a gateway.
bool default_gateway(std::string& out);

// The same out of the text of /proc/net/route (pure, for tests).
bool parse_proc_net_route(std::string_view text, std::string& out);

// The next hop of the IPv6 default route with the lowest metric. A link-local one carries
// its zone, as the system's address parser takes it: "fe80::1%eth0" (Linux: the interface
// name), "fe80::1%12" (Windows: its number). ifname names the route's interface (Windows
// cannot have a variable of the name "interface": its headers make that a macro).
// false, outputs untouched, when there is none.
bool default_gateway_v6(std::string& out, std::string& ifname);
// The same out of the text of /proc/net/ipv6_route (pure, for tests).
bool parse_proc_net_ipv6_route(std::string_view text, std::string& out, std::string& ifname);

// One IPv6 address of this machine as the system lists it.
struct LocalIpv6 {
  Ipv6Bytes address{};
  std::string ifname;
  bool temporary = false;  // a privacy address: it is replaced within a day
  bool usable = true;      // neither tentative, failed nor deprecated
};
// Every IPv6 address of this machine.
std::vector<LocalIpv6> local_ipv6_addresses();
// The same out of the text of /proc/net/if_inet6 (pure, for tests).
std::vector<LocalIpv6> parse_proc_net_if_inet6(std::string_view text);

// The address an IPv6 pinhole should lead to: a usable global one, on `ifname` (the
// default route's) when it has one, a stable one before a temporary one (a pinhole outlives
// a privacy address), the first listed among equals. Empty when there is none.
std::string choose_global_ipv6(const std::vector<LocalIpv6>& addresses, const std::string& ifname);

}  // namespace quorv
