// The walks over a gateway's answers: a mapping entry, the external address and the device
// description, each on any bytes. Either the walk succeeds with its values taken from the
// answer, or it fails with status 8, a one-line message, and nothing added.
#include <cstddef>
#include <cstdint>
#include <string>

#include "upnp/upnp_nat.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool one_line(const std::string& message) {
  return !message.empty() && message.back() == '\n' && message.find('\n') == message.size() - 1;
}

void check_failure(const quorv::UpnpNat& nat) { check(nat.status == 8 && one_line(nat.last_error)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);

  quorv::UpnpNat entry;
  entry.mapping_info = answer;
  if (entry.parse_mapping_info()) {
    check(entry.mapping_entries.size() == 1 && entry.mapping_list.size() == 1);
    const quorv::PortMappingEntry& e = entry.mapping_entries[0];
    check(entry.mapping_list[0] == e.external_port + "/" + e.protocol + "[" + e.description + "]-->" +
                                       e.internal_client + ":" + e.internal_port + "\r\n");
  } else {
    check_failure(entry);
    check(entry.mapping_entries.empty() && entry.mapping_list.empty());
  }

  quorv::UpnpNat external;
  std::string address = "unchanged";
  if (external.parse_external_ip(answer, address)) {
    check(address.size() < size);
  } else {
    check_failure(external);
    check(address == "unchanged");
  }

  quorv::UpnpNat description;
  description.describe_url = "http://10.0.0.1:5000/rootDesc.xml";
  description.device_description = answer;
  if (description.parser_description()) {
    check(description.status == 4 && !description.control_url.empty() && !description.service_type.empty());
  } else {
    check_failure(description);
  }
  return 0;
}
