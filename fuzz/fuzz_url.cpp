// parseUrl on any text: on success the pieces are the URL's own text in order, the path
// starts at the first '/' behind "://", a bracketed host is the IPv6 literal inside, and a
// missing port means 80.
#include <cstddef>
#include <cstdint>
#include <string>

#include "upnp/upnp_nat.h"

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string url(reinterpret_cast<const char*>(data), size);
  std::string host = "old host";
  std::string path = "old path";
  uint16_t port = 1;
  bool ok = quorv::parseUrl(url, host, port, path);
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) {
    check(!ok && host == "old host" && path == "old path" && port == 1);
    return 0;
  }
  if (!ok) return 0;
  size_t start = scheme + 3;
  size_t slash = url.find('/', start);
  check(slash != std::string::npos);
  check(path == url.substr(slash));
  std::string authority = url.substr(start, slash - start);
  if (!authority.empty() && authority[0] == '[') {
    // An IPv6 literal: the host is what the brackets hold, and after them comes the path or a port.
    size_t close = authority.find(']');
    check(close != std::string::npos && host == authority.substr(1, close - 1));
    check(close + 1 == authority.size() ? port == 80 : authority[close + 1] == ':');
    return 0;
  }
  size_t colon = authority.find(':');
  if (colon == std::string::npos) {
    check(host == authority && port == 80);
  } else {
    check(host == authority.substr(0, colon));
  }
  return 0;
}
