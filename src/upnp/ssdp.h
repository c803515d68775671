// The SSDP search that finds the gateway, and the reading of its answers. Pure text
// handling plus where the search goes; the socket work is in upnp_nat.cpp.
#pragma once

#include <string>
#include <string_view>

namespace quorv {

// The one search datagram. The search target is the standard lower-case
// "upnp:rootdevice": the most widespread gateway daemon compares it case-sensitively and
// ignores other spellings.
inline constexpr char kSsdpSearchRequest[] =
    "M-SEARCH * HTTP/1.1\r\nST:upnp:rootdevice\r\nMX: 3\r\nMan:\"ssdp:discover\"\r\nHOST: 239.255.255.250:1900\r\n\r\n";

inline constexpr char kSsdpAddress[] = "239.255.255.250";
inline constexpr int kSsdpPort = 1900;

// Largest datagram read per discovery attempt.
inline constexpr int kSsdpMaxDatagram = 102400;

// An answer is recognised by its content alone: it must contain "200 OK" and an
// "http://" that a carriage return follows somewhere later; the description URL is the
// text from that "http://" up to the carriage return. The answer is taken up to its
// first zero byte, as text. Returns false (and leaves *url alone) otherwise.
bool parse_ssdp_answer(std::string_view datagram, std::string* url);

// Where the search is sent: the SSDP group unless a test has pointed it at its own
// loopback responder (address nullptr restores the group).
struct SsdpTarget {
  const char* address;
  int port;
};
SsdpTarget ssdp_target();
void set_ssdp_target_for_testing(const char* address, int port);

}  // namespace quorv
