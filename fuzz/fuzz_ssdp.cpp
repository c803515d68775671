// parse_ssdp_answer on any datagram, and the description URL it finds through parseUrl, as
// discovery and get_description use them; then the same datagram offered to discovery's
// ranking from the address it names and from another, beside the gateway's own answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

  // Whatever the datagram, from whichever sender and however often, the gateway's answer
  // keeps the first rank and every candidate is on the address it came from.
  const std::string gateway = "10.254.0.1";
  const std::string gateway_url = "http://10.254.0.1:5000/rootDesc.xml";
  quorv::SsdpAnswers answers(gateway, false);
  for (const std::string& sender : {host, std::string("10.254.0.7"), gateway}) {
    for (int i = 0; i < 20; ++i) answers.offer(sender, datagram);
  }
  answers.offer(gateway, "HTTP/1.1 200 OK\r\nLOCATION: " + gateway_url + "\r\n\r\n");
  std::vector<quorv::SsdpCandidate> ranked = answers.ranked();
  check(!ranked.empty() && ranked.front().preferred && ranked.front().from == gateway);
  check(ranked.size() <= quorv::kMaxOtherDevices + quorv::kMaxUrlsPerHost);
  check(answers.refused().size() <= quorv::kMaxPassedOver);
  bool has_gateway = false;
  for (const quorv::SsdpCandidate& c : ranked) {
    check(quorv::device_url_problem(c.url, c.from, false).empty());
    check(c.url.size() <= quorv::kMaxDescriptionUrl);
    has_gateway = has_gateway || c.url == gateway_url;
  }
  // No datagram, from any sender, keeps the gateway's own answer out.
  check(has_gateway);
  return 0;
}
