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

namespace quorv {

inline constexpr char SERVICE_WANIP[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr char SERVICE_WANPPP[] = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// One port-mapping entry as the gateway reported it.
struct PortMappingEntry {
  std::string description;
  std::string protocol;
  std::string external_port;
  std::string internal_client;
  std::string internal_port;

  bool operator==(const PortMappingEntry&) const = default;
};

// Splits "scheme://host[:port]/path". Writes each output as soon as it is known, so some
// may hold new values after a false result. Without a port the port is 80; the port text
// is read like atoi and cut to 16 bits. A ':' that comes after the first '/' belongs to the
// path. False without "://" or without a '/' after the host.
bool parseUrl(const std::string& url, std::string& host, uint16_t& port, std::string& path);

// Every operation is synchronous on the caller's thread and returns true on success; on
// failure it sets status 8 and last_error to a one-line message ending in "\n". One caller
// at a time. Every wait is bounded (upnp/timings.h). Only get_port_mappings writes to
// standard output (one line per entry).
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
  // at once and each later one after a pause; each attempt waits a bounded time.
  bool tcp_connect(const std::string& host, uint16_t port);

  // Sends request on tcp_socket and returns the response as received: status line,
  // headers and body, up to the end that its framing gives (or until the peer closes, a
  // wait for data times out, or a receive fails). Each receive's bytes are taken up to
  // their first zero byte. A response larger than kMaxResponseBytes gives the empty text.
  std::string http_exchange(const std::string& request);

  bool discovery();
  bool get_description();
  bool parser_description();

  bool add_port_mapping(const std::string& description, const std::string& internal_client, uint16_t external_port,
                        uint16_t internal_port, const std::string& protocol);
  bool del_port_mapping(uint16_t external_port, const std::string& protocol);
  // Lists every mapping (index 0, 1, ... until the gateway refuses an index); ends a
  // complete listing with true, status 8 and "Totally N mapping entries.\n".
  bool get_port_mappings();
  bool get_external_ip(std::string& address_out);
  // The same into a fixed-size buffer: cut to fit, always zero-terminated.
  bool get_external_ip(char* address_out, size_t size);
  bool parse_mapping_info();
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

 private:
  bool fail(const std::string& message);
  void close_tcp();
  void close_udp();
  // The shared start of every action: parse control_url and connect.
  bool action_connect(std::string& host, uint16_t& port, std::string& path, const char* parse_trace,
                      const char* connect_trace);
};

// The library's one gateway client, built when the library is loaded.
extern UpnpNat g_upnp_nat;

}  // namespace quorv
