// The SSDP search that finds the gateway, and the reading of its answers. Pure text
// handling plus where the search goes; the socket work is in upnp_nat.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// What discovery keeps of the answers to one search. Every device on the network answers
// (media servers, printers, TVs) and any of them may send whatever it likes: these bound
// what one answer, one host and all the other hosts together can make the client do.
inline constexpr size_t kMaxSsdpAnswer = 8192;      // real answers are a few hundred bytes
inline constexpr size_t kMaxDescriptionUrl = 1024;  // longer is no device's
inline constexpr size_t kMaxUrlsPerHost = 4;        // root devices one host announces
inline constexpr size_t kMaxOtherDevices = 16;      // from all hosts but the preferred one
inline constexpr size_t kMaxPassedOver = 16;        // refusals remembered for a diagnosis

// Why url cannot be one of the device at address `device` (the sender of its SSDP
// answer): empty when it is an "http://" URL whose host is that address, with a port
// 1-65535 and a path. A loopback host is refused even when it is the sender, unless
// loopback_allowed (a test that pointed the search at its own loopback responder).
std::string device_url_problem(std::string_view url, std::string_view device, bool loopback_allowed);

// One description URL worth fetching, and who announced it.
struct SsdpCandidate {
  std::string url;
  std::string from;        // the sender's address
  bool preferred = false;  // from the preferred host (the default route's gateway)
  bool operator==(const SsdpCandidate&) const = default;
};

// An answer that was not taken, and why, as a diagnosis shows it.
struct SsdpRefusal {
  std::string from;
  std::string url;  // empty when the answer had none that could be read
  std::string why;
  bool operator==(const SsdpRefusal&) const = default;
};

// The answers of one search, ranked: those of the preferred host first, in the order they
// came, then the others in the order they came. The preferred host has slots of its own,
// so that no number of other answers, in any order, keeps it out. Pure: no sockets.
class SsdpAnswers {
 public:
  enum class Taken {
    kNew,        // a new candidate
    kDuplicate,  // a URL already taken
    kIgnored,    // no answer at all (a search of another client, a notification)
    kRefused,    // an answer whose URL is unusable or over a bound (see refused())
  };
  SsdpAnswers(std::string preferred_host, bool loopback_allowed)
      : preferred_host_(std::move(preferred_host)), loopback_allowed_(loopback_allowed) {}

  Taken offer(std::string_view sender, std::string_view datagram);
  // Every candidate taken, in rank order.
  std::vector<SsdpCandidate> ranked() const;
  // Every candidate taken, in the order the answers came.
  const std::vector<SsdpCandidate>& arrived() const { return arrived_; }
  // The first kMaxPassedOver refusals of answers that named a URL.
  const std::vector<SsdpRefusal>& refused() const { return refused_; }

 private:
  Taken refuse(std::string_view sender, std::string_view url, std::string why);

  std::string preferred_host_;
  bool loopback_allowed_;
  std::vector<SsdpCandidate> arrived_;
  std::vector<SsdpRefusal> refused_;
  size_t others_ = 0;
};

// Where the search is sent: the SSDP group unless a test has pointed it at its own
// loopback responder (address nullptr restores the group).
struct SsdpTarget {
  const char* address;
  int port;
};
SsdpTarget ssdp_target();
void set_ssdp_target_for_testing(const char* address, int port);

}  // namespace quorv
