/*
 * Turns the datagrams that answer one SSDP search into a bounded, ranked list of description URLs.
 * Each datagram enters through offer, which extracts a URL, checks the size, looks for a
 * duplicate, tests the URL against the sender's address and only then applies the two slot limits,
 * so a refused answer uses up no slot. Refusals are noted for diagnosis up to a cap, and ranked
 * puts the preferred host's URLs first. Where the search goes is kept separately, in two
 * process-wide atomics that a test can replace.
 */
#include "upnp/ssdp.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "upnp/upnp_nat.h"
#include "util/address.h"
#include "util/ascii.h"

namespace quorv {
namespace {

// Only the pointer is kept, so the text behind it must outlive every search that may still read
// it. Null selects the standard group.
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

std::string device_url_problem(std::string_view url, std::string_view device, bool loopback_allowed) {
  if (url.size() > kMaxDescriptionUrl) return "its URL is longer than " + std::to_string(kMaxDescriptionUrl) + " bytes";
  // Any other scheme (https, file, a device's own) is nothing this client speaks, and a
  // case variant of http would pass the host checks below unread.
  if (url.substr(0, 7) != "http://") return "its URL is not http://";
  std::string host, path;
  uint16_t port = 0;
  std::string text(url);
  if (!parseUrl(text, host, port, path)) return "its URL has no host and path";
  uint32_t address = 0;
  if (!parse_ipv4(host, address)) return "its URL's host " + ascii_printable(host) + " is not an IPv4 address";
  // The port text is read leniently: only the digits that name the port exactly may stand
  // there, so "http://a:99999/" cannot become another port than the one written.
  size_t authority_end = text.find('/', 7);
  std::string authority = text.substr(7, authority_end - 7);
  size_t colon = authority.find(':');
  if (colon != std::string::npos) {
    std::string digits = authority.substr(colon + 1);
    // Printing the parsed port back must give the same digits. "99999" fails because no 16-bit
    // port prints that way, and "080" fails on its leading zero.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::to_string(port) != digits) {
      return "its URL's port is not 1-65535";
    }
  }
  if (port == 0) return "its URL's port is not 1-65535";
  // A device that names loopback would have this machine send requests to its own
  // loopback-only services; one that names another host, to a host of its choice.
  if ((address >> 24) == 127 && !loopback_allowed) return "its URL names loopback (" + host + ")";
  if (host != device) return "its URL names another host (" + host + ")";
  return std::string();
}

SsdpAnswers::Taken SsdpAnswers::refuse(std::string_view sender, std::string_view url, std::string why) {
  if (refused_.size() < kMaxPassedOver) {
    // A URL can be refused for its very length, so only its first 200 bytes are kept.
    std::string shown(url.substr(0, std::min<size_t>(url.size(), 200)));
    refused_.push_back(SsdpRefusal{std::string(sender), ascii_printable(shown), std::move(why)});
  }
  return Taken::kRefused;
}

SsdpAnswers::Taken SsdpAnswers::offer(std::string_view sender, std::string_view datagram) {
  std::string url;
  if (!parse_ssdp_answer(datagram, &url)) return Taken::kIgnored;
  if (datagram.size() > kMaxSsdpAnswer) {
    return refuse(sender, "", "its answer is larger than " + std::to_string(kMaxSsdpAnswer) + " bytes");
  }
  // Checked before the limits, so a host that repeats a URL already taken gets kDuplicate even
  // when its slots are full.
  if (std::find_if(arrived_.begin(), arrived_.end(), [&](const SsdpCandidate& c) { return c.url == url; }) !=
      arrived_.end()) {
    return Taken::kDuplicate;
  }
  std::string problem = device_url_problem(url, sender, loopback_allowed_);
  if (!problem.empty()) return refuse(sender, url, problem);
  const bool preferred = !preferred_host_.empty() && sender == preferred_host_;
  size_t from_sender = static_cast<size_t>(
      std::count_if(arrived_.begin(), arrived_.end(), [&](const SsdpCandidate& c) { return c.from == sender; }));
  // This limit holds for the preferred host too. Equality is enough because the list grows by one
  // at a time.
  if (from_sender == kMaxUrlsPerHost) {
    return refuse(sender, url, "its host announced more than " + std::to_string(kMaxUrlsPerHost) + " devices");
  }
  if (!preferred && others_ == kMaxOtherDevices) {
    return refuse(sender, url, "more than " + std::to_string(kMaxOtherDevices) + " other devices answered");
  }
  if (!preferred) ++others_;
  arrived_.push_back(SsdpCandidate{url, std::string(sender), preferred});
  return Taken::kNew;
}

std::vector<SsdpCandidate> SsdpAnswers::ranked() const {
  std::vector<SsdpCandidate> r = arrived_;
  // Stability keeps arrival order within each group: other A, preferred B, other C becomes B, A,
  // C.
  std::stable_partition(r.begin(), r.end(), [](const SsdpCandidate& c) { return c.preferred; });
  return r;
}

SsdpTarget ssdp_target() {
  const char* address = g_target_address.load(std::memory_order_acquire);
  if (address == nullptr) return SsdpTarget{kSsdpAddress, kSsdpPort};
  return SsdpTarget{address, g_target_port.load(std::memory_order_relaxed)};
}

void set_ssdp_target_for_testing(const char* address, int port) {
  // The port goes first and the address is released after it, so a reader that acquires the new
  // address also sees its port.
  g_target_port.store(port, std::memory_order_relaxed);
  g_target_address.store(address, std::memory_order_release);
}

}  // namespace quorv
