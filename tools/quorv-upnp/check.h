// `quorv-upnp check`: what a user can paste into a forum when a port will not open. Asks
// the default gateway over PCP and NAT-PMP and searches for UPnP gateways, all at once,
// then (for a given port) makes one mapping the way `quorv --open-router` would and
// removes it again.
#pragma once

#include <cstdio>
#include <string>

namespace quorv {

struct CheckRequest {
  bool json = false;
  int port = 0;  // 0: no mapping is tried
  std::string protocol = "tcp";
  int attempts = 3;
  std::string gateway;  // empty: the default route's
  // The protocol the mapping may use ("pcp", "nat-pmp", "upnp"); empty: the first that answers.
  std::string via;
};

// Prints the diagnosis to out and returns the exit status: 0 the port (or, without one,
// the external address) is reachable from the internet; 3 not reachable; 4 no router answered.
int run_check(const CheckRequest& request, FILE* out);

}  // namespace quorv
