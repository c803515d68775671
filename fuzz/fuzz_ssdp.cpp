// parse_ssdp_answer on any datagram, and the description URL it finds through parseUrl, as
// discovery and get_description use them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "upnp/ssdp.h"
#include "upnp/upnp_nat.h"

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string datagram(reinterpret_cast<const char*>(data), size);
  std::string url = "unchanged";
  bool found = quorv::parse_ssdp_answer(datagram, &url);
  std::string_view text(datagram);
  text = text.substr(0, text.find('\0'));
  if (!found) {
    check(url == "unchanged");
    return 0;
  }
  check(text.find("200 OK") != std::string_view::npos);
  check(url.compare(0, 7, "http://") == 0);
  check(url.find('\r') == std::string::npos && url.find('\0') == std::string::npos);
  // The URL is the answer's own text, followed there by a carriage return.
  check(text.find(url + "\r") != std::string_view::npos);

  std::string host = "h";
  std::string path = "p";
  uint16_t port = 1;
  if (quorv::parseUrl(url, host, port, path)) {
    check(!path.empty() && path[0] == '/');
    check(host.find('/') == std::string::npos);
  }
  return 0;
}
