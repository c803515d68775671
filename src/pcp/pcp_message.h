// PCP (version 2, RFC 6887: MAP and ANNOUNCE) and NAT-PMP (RFC 6886: external address and
// MAP) as bytes: requests built from values, answers read into values. Pure functions; the
// exchange with the router is pcp_client.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/address.h"

namespace quorv {

inline constexpr uint16_t kPcpServerPort = 5351;
// Both protocols cap a message at 1100 bytes; anything longer is not an answer.
inline constexpr size_t kMaxPcpMessage = 1100;

inline constexpr uint8_t kPcpVersion = 2;
inline constexpr uint8_t kNatPmpVersion = 0;
inline constexpr uint8_t kPcpOpAnnounce = 0;
inline constexpr uint8_t kPcpOpMap = 1;
inline constexpr uint8_t kNatPmpOpExternal = 0;
inline constexpr uint8_t kNatPmpOpMapUdp = 1;
inline constexpr uint8_t kNatPmpOpMapTcp = 2;

// PCP result codes that the client acts on.
inline constexpr uint8_t kPcpSuccess = 0;
inline constexpr uint8_t kPcpUnsuppVersion = 1;
inline constexpr uint8_t kPcpNotAuthorized = 2;
inline constexpr uint8_t kPcpNoResources = 8;
inline constexpr uint8_t kPcpCannotProvideExternal = 11;
inline constexpr uint8_t kPcpAddressMismatch = 12;
// NAT-PMP result codes.
inline constexpr uint16_t kNatPmpSuccess = 0;
inline constexpr uint16_t kNatPmpUnsupportedVersion = 1;
inline constexpr uint16_t kNatPmpRefused = 2;
inline constexpr uint16_t kNatPmpNetworkFailure = 3;
inline constexpr uint16_t kNatPmpOutOfResources = 4;

enum class Transport : uint8_t { kTcp, kUdp };

using PcpNonce = std::array<uint8_t, 12>;

struct PcpMapRequest {
  Transport transport = Transport::kTcp;
  uint16_t internal_port = 0;
  uint16_t suggested_external_port = 0;  // 0: any
  uint32_t lifetime = 0;                 // seconds; 0 deletes the mapping
  uint32_t client_address = 0;           // our source address as the router must see it
  uint32_t suggested_external_address = 0;
  PcpNonce nonce{};
  // A client on IPv6 (the router then opens a pinhole to it): its address is written as it
  // is (client_address is not used), and the suggested external address is all zeros, the
  // IPv6 "any".
  bool ipv6 = false;
  Ipv6Bytes client_address6{};
};

// 60 bytes: the common header and the MAP payload, IPv4 addresses written IPv4-mapped.
std::vector<uint8_t> pcp_encode_map(const PcpMapRequest& request);
// 24 bytes: an ANNOUNCE request, which a PCP server answers with its epoch and nothing else;
// the cheapest way to ask "do you speak PCP, and since when have you been up".
std::vector<uint8_t> pcp_encode_announce(uint32_t client_address);
std::vector<uint8_t> pcp_encode_announce(const Ipv6Bytes& client_address);
// 2 bytes: NAT-PMP's external address request.
std::vector<uint8_t> natpmp_encode_external_request();
// 12 bytes: NAT-PMP's MAP request (lifetime 0 deletes, with suggested external port 0).
std::vector<uint8_t> natpmp_encode_map(Transport transport, uint16_t internal_port, uint16_t suggested_external_port,
                                       uint32_t lifetime);

// One answer of either protocol, as read from a datagram.
struct RouterAnswer {
  uint8_t version = 0;   // kPcpVersion or kNatPmpVersion
  uint8_t opcode = 0;    // without the response bit
  uint16_t result = 0;   // PCP's 8-bit or NAT-PMP's 16-bit result code
  uint32_t epoch = 0;    // seconds since the router's mapping table was last lost
  uint32_t lifetime = 0; // granted lifetime (PCP: of any answer; NAT-PMP: of a MAP)
  bool has_map = false;  // the MAP fields below were present
  PcpNonce nonce{};      // PCP MAP only
  Transport transport = Transport::kTcp;
  uint16_t internal_port = 0;
  uint16_t external_port = 0;
  bool external_is_ipv4 = false;  // PCP: the assigned address was IPv4-mapped
  uint32_t external_address = 0;  // PCP MAP, or NAT-PMP's external address answer
  Ipv6Bytes external_address6{};  // PCP MAP: the assigned address field as it came
};

// Reads one datagram. Returns an empty text when it is a well-formed answer of either
// protocol (a version other than 0 and 2 is taken as a PCP header, so that a router's
// UNSUPP_VERSION for a newer version still reads); otherwise why it is not. An error
// answer may lack the opcode's fields (has_map false); a success answer never does. out is
// left empty (all zero) when the datagram is refused.
std::string decode_router_answer(const uint8_t* data, size_t size, RouterAnswer& out);

// "SUCCESS", "NO_RESOURCES", ... as RFC 6887 names them; "result N" for others.
std::string pcp_result_text(uint16_t result);
// "Success", "Network Failure", ... as RFC 6886 names them; "result N" for others.
std::string natpmp_result_text(uint16_t result);

// Whether a router's epoch shows that it kept its state since the previous answer
// (RFC 6887 section 8.5, the same test NAT-PMP clients apply): its epoch may not go back by
// more than one second, nor drift from our clock by more than 1/16 plus two seconds.
// The first answer is always fine. Seconds on our side come from a monotonic clock.
class EpochWatch {
 public:
  // false: the router lost its mappings (rebooted, purged its table) since the last look.
  bool accept(uint32_t server_epoch, int64_t client_seconds);
  void reset() { known_ = false; }

 private:
  bool known_ = false;
  uint32_t server_ = 0;
  int64_t client_ = 0;
};

}  // namespace quorv
