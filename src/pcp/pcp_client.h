// The exchange with the router over PCP, stepping down to NAT-PMP: one UDP socket connected
// to the router's port 5351, requests sent again on a bounded schedule until an answer that
// matches comes. Each call blocks for at most the sum of `waits_ms` (3.75 s by default);
// an ICMP refusal (nothing listens there) ends it at once. One caller at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/socket.h"
#include "pcp/pcp_message.h"

namespace quorv {

// The protocols a router may be asked in. A PcpClient speaks the first two; kUpnp names the
// UPnP gateway client, so that the router component reports all three with one type.
enum class RouterProtocol : uint8_t { kNone, kPcp, kNatPmp, kUpnp };
// "PCP", "NAT-PMP", "UPnP", "none".
const char* describe(RouterProtocol p);

struct RouterMapping {
  Transport transport = Transport::kTcp;
  uint16_t internal_port = 0;
  uint16_t external_port = 0;
  uint32_t external_address = 0;  // PCP: from the MAP answer; NAT-PMP: from its address answer
  uint32_t lifetime = 0;          // as granted
  PcpNonce nonce{};
  Ipv6Bytes external_address6{};  // PCP over IPv6: the address the router opened (ours)               // PCP: kept, so that a renewal or delete names the same mapping
};

class PcpClient {
 public:
  // gateway: the router's dotted quad (the default route's next hop), or its IPv6 address
  // (a link-local one with its zone) to open IPv6 pinholes; port: its PCP port.
  explicit PcpClient(std::string gateway, uint16_t port = kPcpServerPort);
  ~PcpClient();
  PcpClient(const PcpClient&) = delete;
  PcpClient& operator=(const PcpClient&) = delete;

  // Finds out which protocol the router speaks: a PCP ANNOUNCE first; a NAT-PMP answer
  // (unsupported version) switches to NAT-PMP, whose external address request then answers.
  // true when the router answered in either (protocol set; an error result, such as
  // NAT-PMP's Network Failure for a router without a public address, leaves last_error
  // set); with NAT-PMP, external_address holds the router's answer.
  bool probe();

  // Asks for a mapping of internal_port to suggested_external_port (0: any) for lifetime
  // seconds. Probes first when that has not been done. A renewal passes the earlier
  // mapping's nonce. On a refusal last_result holds the router's code.
  bool map(Transport transport, uint16_t internal_port, uint16_t suggested_external_port, uint32_t lifetime,
           RouterMapping& out, const PcpNonce* nonce = nullptr);
  // Removes a mapping that map made (lifetime 0).
  bool unmap(const RouterMapping& m);

  // Drops what was learnt of the router (protocol, epoch): the next call probes again.
  void forget();

  const std::string gateway;
  const uint16_t port;
  // Set before the first call: the address to send from (over IPv6, the global address
  // that the pinholes lead to; the router takes the client address of a request only from
  // its source). Empty: the system picks it.
  std::string source;
  RouterProtocol protocol = RouterProtocol::kNone;
  std::string local_address;       // our address towards the router
  // The router's external address as it last reported it: NAT-PMP's address answer, or the
  // address field of a PCP MAP answer, a refusal's included (0: unknown).
  uint32_t external_address = 0;
  bool answered = false;           // the latest call had an answer in the protocol asked, whatever it said
  uint16_t last_result = 0;        // the router's result code of the latest answer
  std::string last_error;          // one line without "\n": "PCP NO_RESOURCES", "no answer from ..."
  // Set when an answer's epoch shows that the router lost its mappings since the previous
  // answer (a reboot, a purged table); the owner clears it once it has mapped again.
  bool epoch_lost = false;
  uint32_t last_epoch = 0;
  // The waits for an answer before each sending; RFC 6886 starts at 250 ms and doubles.
  std::vector<int> waits_ms = {250, 500, 1000, 2000};

 private:
  enum class Outcome { kAnswer, kNoAnswer, kFailed };
  // Sends request until an answer for which `want` holds arrives. kFailed with last_error
  // set when the socket cannot be opened or the router's host refuses the datagrams.
  template <typename Want>
  Outcome exchange(const std::vector<uint8_t>& request, Want want, RouterAnswer& answer);
  bool open();
  void close();
  bool natpmp_address();
  void note_epoch(uint32_t epoch);
  uint32_t client_address() const;
  // Our address when we talk to the router over IPv6.
  bool client_address6(Ipv6Bytes& out) const;

  zantra_socket_t socket_ = kNoSocket;
  bool started_ = false;
  EpochWatch epoch_;
};

}  // namespace quorv
