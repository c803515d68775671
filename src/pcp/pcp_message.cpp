/*
 * Turns request values into PCP and NAT-PMP datagrams and reads router datagrams back into one
 * RouterAnswer. The encoders append big-endian fields to a byte vector in wire order, so the order
 * of the calls is the format. Decoding enters at decode_router_answer, which picks the protocol by
 * the first byte and hands over to a decoder that checks a length before reading the fields it
 * covers. Only EpochWatch keeps state between calls: the last epoch and our own clock reading,
 * against which the next answer is judged.
 */
#include "pcp/pcp_message.h"

namespace quorv {
namespace {

// Top bit of the second byte: clear in a request, set in its answer, so the answer to opcode 1
// carries 0x81.
constexpr uint8_t kResponseBit = 0x80;
constexpr size_t kPcpHeader = 24;
constexpr size_t kPcpMapPayload = 36;
constexpr uint8_t kIanaTcp = 6;
constexpr uint8_t kIanaUdp = 17;

// High byte first: 5351 (0x14e7) is written as 0x14, 0xe7.
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
// An IPv4 address in PCP's 16-byte field: ::ffff:a.b.c.d.
void put_mapped(std::vector<uint8_t>& b, uint32_t v) {
  b.insert(b.end(), 10, 0);
  b.push_back(0xff);
  b.push_back(0xff);
  put32(b, v);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Widened before the shift, since a uint16_t would be promoted to a signed int, which a high value
// shifted by 16 can overflow.
uint32_t get32(const uint8_t* p) { return (uint32_t{get16(p)} << 16) | get16(p + 2); }

// Request layout only: an answer has its result code in byte 3, and its epoch at byte 8, where a
// request starts the client address.
void pcp_header(std::vector<uint8_t>& b, uint8_t opcode, uint32_t lifetime, uint32_t client) {
  b.push_back(kPcpVersion);
  b.push_back(opcode);
  put16(b, 0);
  put32(b, lifetime);
  put_mapped(b, client);
}

void pcp_header(std::vector<uint8_t>& b, uint8_t opcode, uint32_t lifetime, const Ipv6Bytes& client) {
  b.push_back(kPcpVersion);
  b.push_back(opcode);
  put16(b, 0);
  put32(b, lifetime);
  b.insert(b.end(), client.begin(), client.end());
}

// Writes into out before all checks are done; the caller clears it when an error text comes back.
std::string decode_natpmp(const uint8_t* d, size_t n, RouterAnswer& out) {
  if (n < 8) return "NAT-PMP answer shorter than 8 bytes";
  if ((d[1] & kResponseBit) == 0) return "a NAT-PMP request, not an answer";
  out.version = kNatPmpVersion;
  out.opcode = static_cast<uint8_t>(d[1] & ~kResponseBit);
  out.result = get16(d + 2);
  out.epoch = get32(d + 4);
  if (out.result != kNatPmpSuccess) return "";  // an error answer may stop after the epoch
  switch (out.opcode) {
    case kNatPmpOpExternal:
      if (n < 12) return "NAT-PMP external address answer shorter than 12 bytes";
      out.external_address = get32(d + 8);
      out.external_is_ipv4 = true;
      return "";
    case kNatPmpOpMapUdp:
    case kNatPmpOpMapTcp:
      if (n < 16) return "NAT-PMP mapping answer shorter than 16 bytes";
      out.has_map = true;
      out.transport = out.opcode == kNatPmpOpMapTcp ? Transport::kTcp : Transport::kUdp;
      out.internal_port = get16(d + 8);
      out.external_port = get16(d + 10);
      out.lifetime = get32(d + 12);
      return "";
    default:
      return "NAT-PMP answer to an unknown opcode " + std::to_string(out.opcode);
  }
}

std::string decode_pcp(const uint8_t* d, size_t n, RouterAnswer& out) {
  if (n < kPcpHeader) return "PCP answer shorter than 24 bytes";
  // Counted over the whole datagram, options included: 60 and 64 bytes pass, 62 is refused.
  if (n % 4 != 0) return "PCP answer not a multiple of 4 bytes";
  if ((d[1] & kResponseBit) == 0) return "a PCP request, not an answer";
  out.version = d[0];
  out.opcode = static_cast<uint8_t>(d[1] & ~kResponseBit);
  out.result = d[3];
  out.lifetime = get32(d + 4);
  out.epoch = get32(d + 8);
  // Only version 2 has the MAP layout read below. For any other version the header is enough to
  // carry the result, even if the opcode is 1.
  if (out.version != kPcpVersion || out.opcode != kPcpOpMap) return "";
  if (n < kPcpHeader + kPcpMapPayload) {
    return out.result == kPcpSuccess ? "PCP MAP answer without its MAP fields" : "";
  }
  const uint8_t* m = d + kPcpHeader;
  out.has_map = true;
  for (size_t i = 0; i < out.nonce.size(); ++i) out.nonce[i] = m[i];
  if (m[12] == kIanaTcp) {
    out.transport = Transport::kTcp;
  } else if (m[12] == kIanaUdp) {
    // With an error result an unknown protocol number is let through, and transport then keeps its
    // default, kTcp.
    out.transport = Transport::kUdp;
  } else if (out.result == kPcpSuccess) {
    return "PCP MAP answer for protocol " + std::to_string(m[12]);
  }
  // Offsets within the payload: nonce 0-11, protocol 12, three reserved bytes, ports at 16 and 18,
  // address at 20-35.
  out.internal_port = get16(m + 16);
  out.external_port = get16(m + 18);
  const uint8_t* a = m + 20;
  out.external_is_ipv4 = true;
  // IPv4-mapped means ten zero bytes, then ff ff; only then are the last four bytes an IPv4
  // address.
  for (int i = 0; i < 10; ++i) out.external_is_ipv4 = out.external_is_ipv4 && a[i] == 0;
  out.external_is_ipv4 = out.external_is_ipv4 && a[10] == 0xff && a[11] == 0xff;
  out.external_address = out.external_is_ipv4 ? get32(a + 12) : 0;
  for (size_t i = 0; i < out.external_address6.size(); ++i) out.external_address6[i] = a[i];
  return "";
}

}  // namespace

std::vector<uint8_t> pcp_encode_map(const PcpMapRequest& r) {
  std::vector<uint8_t> b;
  b.reserve(kPcpHeader + kPcpMapPayload);
  if (r.ipv6) {
    pcp_header(b, kPcpOpMap, r.lifetime, r.client_address6);
  } else {
    pcp_header(b, kPcpOpMap, r.lifetime, r.client_address);
  }
  b.insert(b.end(), r.nonce.begin(), r.nonce.end());
  b.push_back(r.transport == Transport::kTcp ? kIanaTcp : kIanaUdp);
  // Reserved bytes, which bring the ports to payload offset 16, where decode_pcp also reads them.
  b.insert(b.end(), 3, 0);
  put16(b, r.internal_port);
  put16(b, r.suggested_external_port);
  if (r.ipv6) {
    b.insert(b.end(), 16, 0);
  } else {
    put_mapped(b, r.suggested_external_address);
  }
  return b;
}

std::vector<uint8_t> pcp_encode_announce(uint32_t client_address) {
  std::vector<uint8_t> b;
  b.reserve(kPcpHeader);
  pcp_header(b, kPcpOpAnnounce, 0, client_address);
  return b;
}

std::vector<uint8_t> pcp_encode_announce(const Ipv6Bytes& client_address) {
  std::vector<uint8_t> b;
  b.reserve(kPcpHeader);
  pcp_header(b, kPcpOpAnnounce, 0, client_address);
  return b;
}

std::vector<uint8_t> natpmp_encode_external_request() { return {kNatPmpVersion, kNatPmpOpExternal}; }

std::vector<uint8_t> natpmp_encode_map(Transport transport, uint16_t internal_port, uint16_t suggested_external_port,
                                       uint32_t lifetime) {
  std::vector<uint8_t> b{kNatPmpVersion, transport == Transport::kTcp ? kNatPmpOpMapTcp : kNatPmpOpMapUdp, 0, 0};
  put16(b, internal_port);
  put16(b, suggested_external_port);
  put32(b, lifetime);
  return b;
}

std::string decode_router_answer(const uint8_t* data, size_t size, RouterAnswer& out) {
  // The client reuses one RouterAnswer for successive datagrams, so fields of an earlier one must
  // not survive.
  out = RouterAnswer{};
  if (data == nullptr || size < 2) return "answer shorter than 2 bytes";
  if (size > kMaxPcpMessage) return "answer longer than 1100 bytes";
  std::string error = data[0] == kNatPmpVersion ? decode_natpmp(data, size, out) : decode_pcp(data, size, out);
  if (!error.empty()) out = RouterAnswer{};
  return error;
}

std::string pcp_result_text(uint16_t result) {
  static const char* const kNames[] = {"SUCCESS",          "UNSUPP_VERSION",   "NOT_AUTHORIZED",
                                       "MALFORMED_REQUEST", "UNSUPP_OPCODE",    "UNSUPP_OPTION",
                                       "MALFORMED_OPTION",  "NETWORK_FAILURE",  "NO_RESOURCES",
                                       "UNSUPP_PROTOCOL",   "USER_EX_QUOTA",    "CANNOT_PROVIDE_EXTERNAL",
                                       "ADDRESS_MISMATCH",  "EXCESSIVE_REMOTE_PEERS"};
  // The code is the index, so the order of the names is fixed by the protocol: 8 gives
  // NO_RESOURCES.
  if (result < std::size(kNames)) return kNames[result];
  return "result " + std::to_string(result);
}

std::string natpmp_result_text(uint16_t result) {
  static const char* const kNames[] = {"Success", "Unsupported Version", "Not Authorized/Refused", "Network Failure",
                                       "Out of resources", "Unsupported opcode"};
  if (result < std::size(kNames)) return kNames[result];
  return "result " + std::to_string(result);
}

bool EpochWatch::accept(uint32_t server_epoch, int64_t client_seconds) {
  bool kept = true;
  if (known_) {
    // Compared in 64 bits so that adding 1 to the highest epoch cannot wrap to 0. After an epoch
    // of 100, 99 still passes and 98 counts as a loss.
    if (static_cast<int64_t>(server_epoch) + 1 < static_cast<int64_t>(server_)) {
      kept = false;
    } else {
      const int64_t c = client_seconds - client_;
      const int64_t s = static_cast<int64_t>(server_epoch) - static_cast<int64_t>(server_);
      // c and s are the seconds passed on our clock and on the router's. Each may trail the other
      // by a sixteenth of the larger count plus two seconds: with c = 160, s passes from 148 to
      // 172.
      kept = !(c + 2 < s - s / 16 || s + 2 < c - c / 16);
    }
  }
  // Stored after a loss too, so one reboot is reported once and later answers are measured from
  // the new epoch.
  known_ = true;
  server_ = server_epoch;
  client_ = client_seconds;
  return kept;
}

}  // namespace quorv
