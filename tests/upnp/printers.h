// Readable gtest output for the client's records.
#pragma once

#include <ostream>

#include "upnp/upnp_nat.h"

namespace quorv {

inline void PrintTo(const PortMappingEntry& e, std::ostream* os) {
  *os << "{" << e.external_port << "/" << e.protocol << " [" << e.description << "] -> " << e.internal_client << ":"
      << e.internal_port << "}";
}

}  // namespace quorv
