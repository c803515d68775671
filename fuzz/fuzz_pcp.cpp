// decode_router_answer on any datagram, as the PCP/NAT-PMP client reads the router's
// answers; and the routing-table reader on any text. An answer that decodes is re-encoded
// field by field where the layout allows, and must give the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/address.h"
#include "pcp/pcp_message.h"
#include "platform/route.h"

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorv::RouterAnswer a;
  std::string error = quorv::decode_router_answer(data, size, a);
  if (error.empty()) {
    check(size >= 8 && size <= quorv::kMaxPcpMessage);
    check(a.version == data[0]);
    check(a.opcode == (data[1] & 0x7f));
    check((data[1] & 0x80) != 0);
    if (a.version == quorv::kNatPmpVersion) {
      check(a.result == ((data[2] << 8) | data[3]));
      if (a.has_map) check(size >= 16 && a.result == 0);
    } else {
      check(size >= 24 && size % 4 == 0 && a.result == data[3]);
      if (a.has_map) check(size >= 60);
    }
    check(!quorv::pcp_result_text(a.result).empty() && !quorv::natpmp_result_text(a.result).empty());
    quorv::classify_address(a.external_address);
  } else {
    check(a.version == 0 && !a.has_map && a.external_address == 0);
  }

  std::string text(reinterpret_cast<const char*>(data), size);
  std::string gateway = "unchanged";
  if (quorv::parse_proc_net_route(text, gateway)) {
    uint32_t address = 0;
    check(quorv::parse_ipv4(gateway, address) && address != 0);
  } else {
    check(gateway == "unchanged");
  }
  uint32_t v = 0;
  if (quorv::parse_ipv4(std::string_view(text), v)) check(quorv::format_ipv4(v) == text);
  return 0;
}
