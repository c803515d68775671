// Linux: the kernel's routing tables and IPv6 addresses as /proc/net shows them (this network
// namespace's).
#include <fstream>
#include <sstream>

#include "platform/route.h"

namespace quorv {

namespace {

// /proc/net is the network namespace of the process's first thread; a thread that has
// entered another namespace (as the tests' client threads do) finds its own table only
// under thread-self, and must never be handed the other namespace's router. The tables of
// a machine are small; a namespace with thousands of routes still reads in a moment, and
// nothing here comes from the network.
bool read_net_table(const char* name, std::string& out) {
  std::ifstream in(std::string("/proc/thread-self/net/") + name);
  if (!in) in.open(std::string("/proc/net/") + name);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

}  // namespace

bool default_gateway(std::string& out) {
  std::string text;
  return read_net_table("route", text) && parse_proc_net_route(text, out);
}

bool default_gateway_v6(std::string& out, std::string& ifname) {
  std::string text;
  return read_net_table("ipv6_route", text) && parse_proc_net_ipv6_route(text, out, ifname);
}

std::vector<LocalIpv6> local_ipv6_addresses() {
  std::string text;
  if (!read_net_table("if_inet6", text)) return {};
  return parse_proc_net_if_inet6(text);
}

}  // namespace quorv
