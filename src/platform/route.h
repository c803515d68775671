// The machine's IPv4 default gateway, read from the system's routing table: the router that
// PCP and NAT-PMP talk to, and the UPnP device to prefer. posix/route.cpp reads Linux's
// /proc/net/route; windows/route.cpp asks the IP helper.
#pragma once

#include <string>
#include <string_view>

namespace quorv {

// The next hop of the default route with the lowest metric, as a dotted quad. false, out
// untouched, when there is no default route through a gateway.
bool default_gateway(std::string& out);

// The same out of the text of /proc/net/route (pure, for tests).
bool parse_proc_net_route(std::string_view text, std::string& out);

}  // namespace quorv
