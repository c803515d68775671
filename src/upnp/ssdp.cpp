#include "upnp/ssdp.h"

#include <atomic>

namespace quorv {
namespace {

std::atomic<const char*> g_target_address{nullptr};
std::atomic<int> g_target_port{0};

}  // namespace

bool parse_ssdp_answer(std::string_view datagram, std::string* url) {
  std::string_view text = datagram.substr(0, datagram.find('\0'));
  if (text.find("200 OK") == std::string_view::npos) return false;
  size_t start = text.find("http://");
  if (start == std::string_view::npos) return false;
  size_t end = text.find('\r', start);
  if (end == std::string_view::npos) return false;
  url->assign(text.substr(start, end - start));
  return true;
}

SsdpTarget ssdp_target() {
  const char* address = g_target_address.load(std::memory_order_acquire);
  if (address == nullptr) return SsdpTarget{kSsdpAddress, kSsdpPort};
  return SsdpTarget{address, g_target_port.load(std::memory_order_relaxed)};
}

void set_ssdp_target_for_testing(const char* address, int port) {
  g_target_port.store(port, std::memory_order_relaxed);
  g_target_address.store(address, std::memory_order_release);
}

}  // namespace quorv
