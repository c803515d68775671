// IPv6 pinholes through the gateway's WANIPv6FirewallControl service. Unlike a port
// mapping, a pinhole translates nothing: it lets the internet reach one of this machine's
// own global addresses and ports through the router's firewall. The gateway trusts the
// source address of the control connection, so every action goes over IPv6 from the
// pinhole's internal client.
#include "upnp/pinhole.h"

#include <chrono>

#include "upnp/http_message.h"
#include "upnp/soap.h"
#include "upnp/timings.h"
#include "upnp/upnp_nat.h"
#include "util/trace.h"
#include "xml/xml.h"

namespace quorv {

// Only internal_client is text, so it alone goes through xml_escape; decimal numbers hold nothing
// that XML would misread.
std::string add_pinhole_arguments(std::string_view internal_client, uint16_t internal_port, int protocol,
                                  uint32_t lease_seconds) {
  // An empty RemoteHost and RemotePort 0 are the service's wildcards: anyone may come in.
  return "<RemoteHost></RemoteHost>\r\n<RemotePort>0</RemotePort>\r\n<InternalClient>" + xml_escape(internal_client) +
         "</InternalClient>\r\n<InternalPort>" + std::to_string(internal_port) + "</InternalPort>\r\n<Protocol>" +
         std::to_string(protocol) + "</Protocol>\r\n<LeaseTime>" + std::to_string(lease_seconds) + "</LeaseTime>\r\n";
}

// The lease travels as NewLeaseTime here, not as the LeaseTime that add_pinhole_arguments writes.
std::string update_pinhole_arguments(uint16_t unique_id, uint32_t lease_seconds) {
  return "<UniqueID>" + std::to_string(unique_id) + "</UniqueID>\r\n<NewLeaseTime>" + std::to_string(lease_seconds) +
         "</NewLeaseTime>\r\n";
}

std::string pinhole_id_arguments(uint16_t unique_id) { return "<UniqueID>" + std::to_string(unique_id) + "</UniqueID>\r\n"; }

// Each step down checks for an empty node, so out is written only once the whole path exists. With
// action "AddPinhole" the element looked for under Body is "AddPinholeResponse".
bool soap_response_value(const std::string& response, std::string_view action, const char* value, std::string& out) {
  XmlNode env = xml_parse_string(http_dechunked(response).c_str(), "Envelope");
  if (env.is_empty()) return false;
  XmlNode body = env.find_child_node("Body");
  if (body.is_empty()) return false;
  XmlNode resp = body.find_child_node((std::string(action) + "Response").c_str());
  if (resp.is_empty()) return false;
  XmlNode node = resp.get_child_node(value, 0);
  if (node.is_empty()) return false;
  const char* text = node.get_text(0);
  // An element that is present but has no text still succeeds, with an empty out; callers must
  // judge the value themselves, as parse_pinhole_id does by refusing empty text.
  out = text ? text : "";
  return true;
}

// Blanks around the number are dropped, but a sign or a blank inside it is refused. out is written
// only on success.
bool parse_pinhole_id(std::string_view text, uint16_t& out) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Five digits are enough for 65535, and the cap keeps v at 99999 or less, well inside uint32_t.
  // Leading zeros count: "00007" gives 7, "000007" is refused.
  if (text.empty() || text.size() > 5) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  // Five digits can still overshoot: "65536" passes the loop and is refused here, before the cast
  // would turn it into 0.
  if (v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

namespace {

bool accepted(const std::string& response) { return response.find("200 OK") != std::string::npos; }

}  // namespace

// Makes up to `attempts` tries, each with a fresh socket, and pauses only between tries, not
// before the first. Any earlier connection is closed first, because success overwrites tcp_socket.
// Within a try r carries the first failure past the remaining steps.
bool UpnpNat::connect_from(const std::string& source, const std::string& host, uint16_t port) {
  close_tcp();
  UpnpTimings t = upnp_timings();
  for (int32_t attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) upnp_sleep(t.connect_pause_ms);
    // Owned here until it is connected; then tcp_socket owns it.
    zantra_socket_t s = kNoSocket;
    int r = zantra_socket_create_like(&s, host.c_str(), 1);
    // The source has to be bound before connecting, or the system would pick the address itself.
    // Port 0 leaves the local port to the system; an empty source skips the bind.
    if (r == kSocketOk && !source.empty()) r = zantra_socket_bind_to(s, source.c_str(), 0);
    if (r == kSocketOk) r = zantra_socket_set_blocking(s, 0);
    if (r == kSocketOk) {
      r = zantra_socket_connect_to(s, host.c_str(), port);
      // On a non-blocking socket a connect still in progress is no failure yet. The wait bounds it
      // by connect_timeout_ms, and since a refused connection also ends the wait, the socket's own
      // result decides.
      if (r != kSocketOk && zantra_socket_error_in_progress(zantra_socket_last_error())) {
        r = zantra_socket_wait(s, 0, t.connect_timeout_ms * 1000);
        if (r == kSocketOk) r = zantra_socket_connect_result(s);
      }
    }
    if (r == kSocketOk) {
      tcp_socket = s;
      char local[64] = "";
      int local_port = 0;
      // A local address that cannot be read does not fail the connection; local_address is just
      // left empty.
      local_address = zantra_socket_local_text(s, local, sizeof local, &local_port) == kSocketOk ? local : "";
      status = 2;
      return true;
    }
    // The error is read before the close below, which could replace it.
    trace_debug("connect to [%s]:%u from [%s] failed: %d\n", host.c_str(), port, source.c_str(),
                zantra_socket_last_error());
    if (s != kNoSocket) zantra_socket_close(s);
  }
  return fail("Fail to connect to " + host + ":" + std::to_string(port) + " (using TCP)" +
              (source.empty() ? "" : " from " + source) + "\n");
}

// The three outputs are what pinhole_exchange needs for its request, so this runs first in every
// pinhole action. firewall_host, when set, replaces only the URL's host; port and path still come
// from the URL.
bool UpnpNat::pinhole_connect(std::string& host_header, uint16_t& port, std::string& path) {
  std::string host;
  if (firewall_control_url.empty()) return fail("the gateway offers no IPv6 firewall control\n");
  if (!parseUrl(firewall_control_url, host, port, path)) return fail("Fail to parseURl: " + firewall_control_url + "\n");
  if (!firewall_host.empty()) host = firewall_host;
  // The Host line names the address without its zone, which means nothing to the gateway.
  const std::string bare = host.substr(0, host.find('%'));
  // An IPv6 address needs brackets because soap_request appends ":port" to it: "fe80::1%3" becomes
  // "[fe80::1]" here, while connect_from still gets the zone.
  host_header = bare.find(':') != std::string::npos ? "[" + bare + "]" : bare;
  return connect_from(pinhole_source, host, port);
}

// Needs the connection pinhole_connect opened, and closes it whatever the answer, so each action
// connects anew. A refused response is passed to note_fault but still returned, leaving the caller
// to test it again and word its own failure.
std::string UpnpNat::pinhole_exchange(const char* action, const std::string& arguments, const std::string& host_header,
                                      uint16_t port, const std::string& path) {
  std::string request = soap_request(path, host_header, port, SERVICE_WANIPV6FC, action, arguments);
  trace_debug("%s request is %s\n", action, request.c_str());
  std::string response = http_exchange(request);
  trace_debug("%s response is %s\n", action, response.c_str());
  close_tcp();
  if (!accepted(response)) note_fault(response);
  return response;
}

// Both values are read before either output is set, so a failure leaves enabled and
// inbound_allowed as they were.
bool UpnpNat::get_firewall_status(bool& enabled, bool& inbound_allowed) {
  last_fault.clear();
  std::string host, path;
  uint16_t port = 0;
  if (!pinhole_connect(host, port, path)) return false;
  std::string response = pinhole_exchange("GetFirewallStatus", "", host, port, path);
  std::string e, a;
  if (!accepted(response)) return fail("Fail to get the IPv6 firewall status.\n");
  if (!soap_response_value(response, "GetFirewallStatus", "FirewallEnabled", e) ||
      !soap_response_value(response, "GetFirewallStatus", "InboundPinholeAllowed", a)) {
    return fail("Fail to read the IPv6 firewall status from the response.\n");
  }
  // Only the exact texts "1" and "true" count as true; anything else, empty text included, reads
  // as false.
  enabled = e == "1" || e == "true";
  inbound_allowed = a == "1" || a == "true";
  status = 7;
  return true;
}

// unique_id is set only by a successful parse and is untouched on failure. It is the handle
// update_pinhole and delete_pinhole take.
bool UpnpNat::add_pinhole(const std::string& internal_client, uint16_t internal_port, int protocol,
                          uint32_t lease_seconds, uint16_t& unique_id) {
  last_fault.clear();
  std::string host, path;
  uint16_t port = 0;
  if (!pinhole_connect(host, port, path)) return false;
  std::string response = pinhole_exchange(
      "AddPinhole", add_pinhole_arguments(internal_client, internal_port, protocol, lease_seconds), host, port, path);
  const std::string what = "[" + internal_client + "]:" + std::to_string(internal_port);
  if (!accepted(response)) return fail("Fail to add pinhole (" + what + ")\n");
  std::string id;
  if (!soap_response_value(response, "AddPinhole", "UniqueID", id) || !parse_pinhole_id(id, unique_id)) {
    return fail("Fail to read the pinhole's UniqueID (" + what + ")\n");
  }
  status = 5;
  return true;
}

// Success rests on the accepted response alone; no value is read out of it.
bool UpnpNat::update_pinhole(uint16_t unique_id, uint32_t lease_seconds) {
  last_fault.clear();
  std::string host, path;
  uint16_t port = 0;
  if (!pinhole_connect(host, port, path)) return false;
  std::string response =
      pinhole_exchange("UpdatePinhole", update_pinhole_arguments(unique_id, lease_seconds), host, port, path);
  if (!accepted(response)) return fail("Fail to update pinhole " + std::to_string(unique_id) + "\n");
  status = 5;
  return true;
}

bool UpnpNat::delete_pinhole(uint16_t unique_id) {
  last_fault.clear();
  std::string host, path;
  uint16_t port = 0;
  if (!pinhole_connect(host, port, path)) return false;
  std::string response = pinhole_exchange("DeletePinhole", pinhole_id_arguments(unique_id), host, port, path);
  if (!accepted(response)) return fail("Fail to delete pinhole " + std::to_string(unique_id) + "\n");
  status = 5;
  return true;
}

}  // namespace quorv
