// The UPnP gateway client: finds the Internet gateway device by SSDP, reads its device
// description to find the WAN connection service, and calls that service's SOAP actions
// to add, delete and list port mappings and to read the external address. The text
// handling lives in ssdp.h, http_message.h and soap.h; this object owns the sockets and
// the state between the steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/socket.h"
#include "upnp/soap.h"
#include "upnp/ssdp.h"

namespace quorv {

inline constexpr char SERVICE_WANIP[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr char SERVICE_WANPPP[] = "urn:schemas-upnp-org:service:WANPPPConnection:1";
// Version 2 gateways name their IP connection service so; they answer the same actions.
inline constexpr char SERVICE_WANIP2[] = "urn:schemas-upnp-org:service:WANIPConnection:2";
// Version 2 gateways open IPv6 pinholes (inbound firewall openings, no translation) with it.
inline constexpr char SERVICE_WANIPV6FC[] = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1";
// Longest pinhole lease the service takes.
inline constexpr uint32_t kMaxPinholeLease = 86400;

// A gateway that accepts every index would make a listing run for ever.
inline constexpr int32_t kMaxListedEntries = 65536;

// How the latest HTTP exchange ended.
enum class HttpOutcome {
  kComplete,   // a whole response, as its framing (or the peer's close) tells
  kNoAnswer,   // nothing came before the peer closed or the time ran out
  kTimedOut,   // part of a response came, the rest not within the time allowed
  kFailed,     // sending or receiving failed (a reset connection, for one)
  kTruncated,  // the peer closed before the end that the response's framing announced
  kOversize,   // the response grew past kMaxResponseBytes
};
// A short phrase for messages: "the gateway did not answer".
const char* describe(HttpOutcome outcome);

// One port-mapping entry as the gateway reported it.
struct PortMappingEntry {
  std::string description;
  std::string protocol;
  std::string external_port;
  std::string internal_client;
  std::string internal_port;

  bool operator==(const PortMappingEntry&) const = default;
};

// Splits "scheme://host[:port]/path"; an IPv6 host is bracketed and comes out without them. Writes each output as soon as it is known, so some
// may hold new values after a false result. Without a port the port is 80; the port text
// is read like atoi and cut to 16 bits. A ':' that comes after the first '/' belongs to the
// path. False without "://" or without a '/' after the host.
bool parseUrl(const std::string& url, std::string& host, uint16_t& port, std::string& path);

// Every operation is synchronous on the caller's thread and returns true on success; on
// failure it sets status 8 and last_error to a one-line message ending in "\n". One caller
// at a time. Every wait is bounded (upnp/timings.h). Nothing is printed: a listing's
// entries are left in mapping_entries for the caller to show.
class UpnpNat {
 public:
  UpnpNat() = default;
  // Releases texts and lists, and closes a connection that get_description left open.
  ~UpnpNat();
  UpnpNat(const UpnpNat&) = delete;
  UpnpNat& operator=(const UpnpNat&) = delete;

  // Stores the attempt count (for discovery and tcp_connect) and sets status 0.
  bool init(int32_t attempts);

  // Opens tcp_socket to host (dotted quad) and port: up to `attempts` attempts, the first
  // at once and each later one after a pause; each attempt waits a bounded time. On
  // success local_address is this machine's address on the connection.
  bool tcp_connect(const std::string& host, uint16_t port);

  // Sends request on tcp_socket and returns the response as received: status line,
  // headers and body, up to the end that its framing gives (or until the peer closes, a
  // wait for data times out, or a receive fails). Each receive's bytes are taken up to
  // their first zero byte. A response larger than kMaxResponseBytes gives the empty text.
  // The whole exchange takes at most exchange_timeout_ms; last_exchange says how it ended.
  std::string http_exchange(const std::string& request);

  // Sends one search and reads the answers that arrive within `attempts` waits. Answers
  // are ranked and bounded as SsdpAnswers says; every device taken is asked for its
  // description at once beside the others (a few at a time, the preferred host's always),
  // each within its own deadline (timings' device_timeout_ms), so that a slow or broken
  // device holds up nobody. A device counts only when its description leads to a usable
  // connection service and every URL it names is on its own address (the sender of its
  // answer). The gateway kept is in describe_url, its description read and walked
  // (device_description, base_URL, service_type, control_url set) and local_address is
  // this machine's address towards it: a caller goes straight to the actions. Returns as
  // soon as the preferred host's gateway (or, without a preferred host, any gateway) is
  // known; otherwise when the waits are over and every device asked has answered or run
  // out of time. Opens no thread.
  bool discovery();
  bool get_description();
  // Takes a version 1 gateway; where a level has no version 1 device, the version 2 one,
  // whose WANIPConnection:2 service then counts beside the version 1 services.
  bool parser_description();

  // A refused add, delete or address request leaves the gateway's UPnP error, if it sent
  // one, in last_fault. lease_seconds 0 asks for a mapping without an end.
  bool add_port_mapping(const std::string& description, const std::string& internal_client, uint16_t external_port,
                        uint16_t internal_port, const std::string& protocol,
                        uint32_t lease_seconds = kDefaultLeaseSeconds);
  bool del_port_mapping(uint16_t external_port, const std::string& protocol);
  // The gateway's entry for one external port and protocol (GetSpecificPortMappingEntry):
  // false when it holds none (last_fault then says 714 NoSuchEntryInArray) or cannot say.
  bool get_specific_port_mapping(uint16_t external_port, const std::string& protocol, std::string& internal_client,
                                 uint16_t& internal_port);
  // Lists every mapping (index 0, 1, ... until the gateway refuses an index); ends a
  // complete listing with true, status 8 and "Totally N mapping entries.\n". Only a whole
  // answer that is not "200 OK" ends it: no answer, a failed, cut or oversize answer, or
  // more than kMaxListedEntries entries fail it (the entries read so far are kept).
  bool get_port_mappings();
  // An empty address (a gateway without a connection upstream) is a failure.
  bool get_external_ip(std::string& address_out);
  // The same into a fixed-size buffer: cut to fit, always zero-terminated.
  bool get_external_ip(char* address_out, size_t size);
  bool parse_mapping_info();

  // IPv6 pinholes (upnp/pinhole.cpp), on the WANIPv6FirewallControl service that
  // parser_description found beside the connection service (firewall_control_url). Each
  // action connects to firewall_host (an IPv6 literal, a link-local one with its zone) or,
  // when that is empty, to the control URL's host, on the control URL's port; from
  // pinhole_source when that is set. The gateway lets a client open pinholes only to
  // itself: an add, update or delete must come from the pinhole's internal client.
  bool get_firewall_status(bool& enabled, bool& inbound_allowed);
  // protocol: 6 (TCP) or 17 (UDP). Any remote host and port may come in. unique_id is the
  // gateway's name for the pinhole, for update and delete.
  bool add_pinhole(const std::string& internal_client, uint16_t internal_port, int protocol, uint32_t lease_seconds,
                   uint16_t& unique_id);
  bool update_pinhole(uint16_t unique_id, uint32_t lease_seconds);
  bool delete_pinhole(uint16_t unique_id);

  // The address out of a GetExternalIPAddress answer (whole HTTP response); no I/O. On
  // failure sets status 8 and last_error, and leaves address_out alone.
  bool parse_external_ip(const std::string& response, std::string& address_out);

  std::string mapping_info;
  std::vector<std::string> mapping_list;
  std::vector<PortMappingEntry> mapping_entries;
  zantra_socket_t udp_socket = kNoSocket;
  zantra_socket_t tcp_socket = kNoSocket;
  int32_t status = 0;
  int32_t attempts = 0;
  std::string service_type;
  std::string describe_url;
  std::string control_url;
  std::string base_URL;
  std::string device_description;
  std::string last_error;
  // The UPnP error of the latest refused action, as "718 ConflictInMappingEntry"; empty
  // when the gateway gave none.
  std::string last_fault;
  // This machine's address on the latest connection to the gateway.
  std::string local_address;
  HttpOutcome last_exchange = HttpOutcome::kComplete;
  // discovery: the gateway at this address (the default route's next hop) wins over any
  // other that answers within the wait; after it, the first that reports a public external
  // address (asked only then), then the first usable one. Empty: the first usable one.
  std::string preferred_host;
  // The WANIPv6FirewallControl service's absolute control URL; empty when the gateway's
  // description has none.
  std::string firewall_control_url;
  std::string firewall_host;
  std::string pinhole_source;
  // discovery: every description URL that answered the latest search and was taken, in
  // the order the answers came.
  std::vector<std::string> discovered;
  // discovery: answers refused and devices passed over in the latest search, and why
  // (at most kMaxPassedOver of each kind).
  std::vector<SsdpRefusal> passed_over;
  // Most entries a listing reads (tests lower it).
  int32_t listing_limit = kMaxListedEntries;

 private:
  bool fail(const std::string& message);
  void note_fault(const std::string& response);
  void close_tcp();
  void close_udp();
  // tcp_connect for either family, bound to source unless that is empty.
  bool connect_from(const std::string& source, const std::string& host, uint16_t port);
  // Parses firewall_control_url and connects for a pinhole action; host_header gets the
  // text for the request's Host line.
  bool pinhole_connect(std::string& host_header, uint16_t& port, std::string& path);
  std::string pinhole_exchange(const char* action, const std::string& arguments, const std::string& host_header,
                               uint16_t port, const std::string& path);
  // The shared start of every action: parse control_url and connect.
  bool action_connect(std::string& host, uint16_t& port, std::string& path, const char* parse_trace,
                      const char* connect_trace);
};

// The library's one gateway client, built when the library is loaded.
extern UpnpNat g_upnp_nat;

}  // namespace quorv
