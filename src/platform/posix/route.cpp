// Linux: the kernel's IPv4 routing table as /proc/net/route shows it (this network namespace's).
#include <fstream>
#include <sstream>

#include "platform/route.h"

namespace quorv {

bool default_gateway(std::string& out) {
  // /proc/net is the network namespace of the process's first thread; a thread that has
  // entered another namespace (as the tests' client threads do) finds its own table only
  // under thread-self, and must never be handed the other namespace's router.
  std::ifstream in("/proc/thread-self/net/route");
  if (!in) in.open("/proc/net/route");
  if (!in) return false;
  std::ostringstream text;
  // The table of a machine is small; a namespace with thousands of routes still reads in a
  // moment, and nothing here comes from the network.
  text << in.rdbuf();
  return parse_proc_net_route(text.str(), out);
}

}  // namespace quorv
