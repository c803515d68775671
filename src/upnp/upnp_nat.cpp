// UpnpNat: the socket work and the walk through descriptions and SOAP answers. Request
// texts come from soap.h, SSDP answers are read by ssdp.h, and where an HTTP response ends
// is told by http_message.h.
#include "upnp/upnp_nat.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "upnp/http_message.h"
#include "upnp/soap.h"
#include "upnp/ssdp.h"
#include "upnp/timings.h"
#include "util/address.h"
#include "util/trace.h"
#include "xml/xml.h"

namespace quorv {

// Socket, status, error text and results are all members, and the methods here take no lock, so
// callers must not run two operations on this object at once.
UpnpNat g_upnp_nat;

namespace {

// Each receive of an HTTP response takes at most this much.
constexpr int kReceiveChunk = 102400;

// Type texts are compared whole, version suffix included, so each level of the device tree needs
// one constant per version.
constexpr char kIgdType[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
constexpr char kWanDeviceType[] = "urn:schemas-upnp-org:device:WANDevice:1";
constexpr char kWanConnectionDeviceType[] = "urn:schemas-upnp-org:device:WANConnectionDevice:1";
constexpr char kIgdType2[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:2";
constexpr char kWanDeviceType2[] = "urn:schemas-upnp-org:device:WANDevice:2";
constexpr char kWanConnectionDeviceType2[] = "urn:schemas-upnp-org:device:WANConnectionDevice:2";

using Clock = std::chrono::steady_clock;

constexpr char kNoEnvelope[] = "Fail to get mapping info from response data.(NO \"SOAP-ENV:Envelope\" node.)\n";
constexpr char kNoBody[] = "Fail to get mapping info from response data.(NO \"SOAP-ENV:Body\" node.)\n";

// Looks for the text anywhere in the answer, not just in the status line. An empty answer, as
// after a timeout without data, counts as not accepted.
bool accepted(const std::string& response) { return response.find("200 OK") != std::string::npos; }

// The first "device" child of parent whose deviceType text is type; the empty node when
// there is none. The count compares whole names, the lookup local names, as the queries do.
XmlNode find_device(const XmlNode& parent, const char* type) {
  int n = parent.child_count("device");
  for (int i = 0; i < n; ++i) {
    XmlNode d = parent.get_child_node("device", i);
    if (d.is_empty()) break;
    // A device without type text gives null here, which must not reach strcmp; the loop moves on
    // to the next device.
    const char* t = d.get_child_node("deviceType", 0).get_text(0);
    if (t != nullptr && std::strcmp(t, type) == 0) return d;
  }
  return XmlNode();
}

// The version 1 device of a level, else the version 2 one.
XmlNode find_device(const XmlNode& parent, const char* type, const char* type2) {
  // A version 1 device wins even when a version 2 device stands before it in the document.
  XmlNode d = find_device(parent, type);
  return d.is_empty() ? find_device(parent, type2) : d;
}

// Microseconds left until deadline, at most cap_ms; 0 once it has passed.
int remaining_us(Clock::time_point deadline, int cap_ms) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // The minimum is taken in long long before narrowing. With a cap of 5000 ms, 7 s left gives
  // 5000000 and 2 s left gives 2000000.
  return static_cast<int>(std::min<long long>(left, static_cast<long long>(cap_ms) * 1000));
}

std::string text_or_empty(const XmlNode& node) {
  const char* t = node.get_text(0);
  return t ? std::string(t) : std::string();
}

// Connects s to host:port, waiting at most timeout_ms. Leaves errno for the trace.
int connect_bounded(zantra_socket_t s, const char* host, uint16_t port, int timeout_ms) {
  // A blocking connect would wait as long as the system likes. The socket is still non-blocking
  // when it is handed on after success.
  if (zantra_socket_set_blocking(s, 0) != kSocketOk) return kSocketError;
  int r = zantra_socket_connect(s, host, port);
  if (r == kSocketOk) return r;
  // An attempt in progress is the normal case for a non-blocking connect; any other error is final
  // for this socket.
  if (!zantra_socket_error_in_progress(zantra_socket_last_error())) return r;
  r = zantra_socket_wait(s, 0, timeout_ms * 1000);
  if (r != kSocketOk) return r;
  // The end of the wait only says that the attempt is over, so the socket is asked whether it
  // succeeded.
  return zantra_socket_connect_result(s);
}

// The absolute control URL of the IPv6 firewall service in a service list; empty without one.
std::string firewall_control(const XmlNode& service_list, const std::string& base) {
  int services = service_list.child_count("service");
  for (int i = 0; i < services; ++i) {
    XmlNode s = service_list.get_child_node("service", i);
    if (s.is_empty()) break;
    const char* type = s.find_child_node("serviceType").get_text(0);
    if (type == nullptr || std::strcmp(type, SERVICE_WANIPV6FC) != 0) continue;
    const char* control = s.find_child_node("controlURL").get_text(0);
    // The first firewall service decides: without a control URL the result is empty, and later
    // services are not looked at.
    if (control == nullptr) return "";
    std::string url = control;
    if (url.find("http://") == std::string::npos && url.find("HTTP://") == std::string::npos) url = base + url;
    return url;
  }
  return "";
}

}  // namespace

// The size in the oversize text is written out, so it has to change together with
// kMaxResponseBytes. The empty string after the switch covers a value outside the enumeration.
const char* describe(HttpOutcome outcome) {
  switch (outcome) {
    case HttpOutcome::kComplete: return "the gateway answered";
    case HttpOutcome::kNoAnswer: return "the gateway did not answer";
    case HttpOutcome::kTimedOut: return "the gateway's answer did not complete in time";
    case HttpOutcome::kFailed: return "the connection to the gateway failed";
    case HttpOutcome::kTruncated: return "the gateway's answer was cut short";
    case HttpOutcome::kOversize: return "the gateway's answer is larger than 1048576 bytes";
  }
  return "";
}

UpnpNat::~UpnpNat() {
  close_tcp();
  close_udp();
}

// Returns false so that a caller can record the message and leave in one statement. It overwrites
// status and last_error, so the latest failure is the one that stays.
bool UpnpNat::fail(const std::string& message) {
  status = 8;
  last_error = message;
  return false;
}

// Leaves last_fault alone when the answer holds no fault. Its callers clear last_fault before they
// start, so a text found there afterwards belongs to the latest action.
void UpnpNat::note_fault(const std::string& response) {
  SoapFault fault;
  if (parse_soap_fault(response, &fault)) last_fault = fault.code + " " + fault.description;
}

// Resetting the handle makes a second call harmless, which matters because tcp_connect and the
// destructor both call this whatever happened before.
void UpnpNat::close_tcp() {
  if (tcp_socket != kNoSocket) zantra_socket_close(tcp_socket);
  tcp_socket = kNoSocket;
}

void UpnpNat::close_udp() {
  if (udp_socket != kNoSocket) zantra_socket_close(udp_socket);
  udp_socket = kNoSocket;
}

// The count governs every later tcp_connect. With zero or less its loop does not run, and each
// connect fails without creating a socket.
bool UpnpNat::init(int32_t attempt_count) {
  attempts = attempt_count;
  status = 0;
  return true;  // the POSIX socket layer needs no start-up
}

// Tries up to attempts times and on success leaves the open socket in tcp_socket for
// http_exchange. The caller has to close it; on failure no socket stays open.
bool UpnpNat::tcp_connect(const std::string& host, uint16_t port) {
  // A connection that an earlier step left open would otherwise be lost here.
  close_tcp();
  UpnpTimings t = upnp_timings();
  int result = kSocketError;
  int error = 0;
  for (int32_t attempt = 1; attempt <= attempts; ++attempt) {
    // Pacing between attempts only: the first one goes out at once.
    if (attempt > 1) upnp_sleep(t.connect_pause_ms);
    // A socket whose connect failed is in no state to try again; each attempt gets its own.
    zantra_socket_t s = kNoSocket;
    result = zantra_socket_tcp_create(&s);
    if (result == kSocketOk) result = connect_bounded(s, host.c_str(), port, t.connect_timeout_ms);
    // Read before the failed socket is closed, since closing could replace the error that the
    // trace below reports.
    error = zantra_socket_last_error();
    if (result == kSocketOk) {
      tcp_socket = s;
      char local[16] = "";
      int local_port = 0;
      // Failing to learn the local address does not fail the connection; local_address is then
      // empty. Sixteen bytes hold the longest dotted IPv4 text, 15 characters, and its terminator.
      local_address = zantra_socket_local_address(s, local, &local_port) == kSocketOk ? local : "";
      status = 2;
      return true;
    }
    if (s != kNoSocket) zantra_socket_close(s);
  }
  fail("Fail to connect to " + host + ":" + std::to_string(port) + " (using TCP)\n");
  trace_debug("connect error[%s]\n", last_error.c_str());
  trace_debug("connect result is %d, last error is %d\n", result, error);
  return false;
}

// Sends one request and collects the answer until its framing says it is whole, the peer closes,
// an error occurs or time runs out. The returned text may be partial; last_exchange tells how the
// exchange ended. The socket stays open in every case.
std::string UpnpNat::http_exchange(const std::string& request) {
  UpnpTimings t = upnp_timings();
  std::string text;
  // Set in advance so that the return without a socket below reports a failure and not the outcome
  // of an earlier exchange.
  last_exchange = HttpOutcome::kFailed;
  if (tcp_socket == kNoSocket) return text;
  // One deadline covers sending and receiving, so time spent on the send shortens what is left for
  // the answer.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(t.exchange_timeout_ms);
  // A failed send shows up as a response without the expected content.
  zantra_socket_send_all(tcp_socket, request.data(), static_cast<int>(request.size()), nullptr,
                         remaining_us(deadline, t.send_timeout_ms));
  std::vector<char> buffer(kReceiveChunk);
  std::string raw;  // every byte received, for the framing
  for (;;) {
    int wait_us = remaining_us(deadline, t.receive_timeout_ms);
    // With no time left the wait is skipped and counted as a timeout, so the same branch handles
    // both.
    int w = wait_us > 0 ? zantra_socket_wait(tcp_socket, 1, wait_us) : kSocketTimeout;
    if (w != kSocketOk) {
      trace_debug("http_exchange: no data in time, %zu bytes so far\n", raw.size());
      if (w != kSocketTimeout) {
        last_exchange = HttpOutcome::kFailed;
      } else {
        last_exchange = raw.empty() ? HttpOutcome::kNoAnswer : HttpOutcome::kTimedOut;
      }
      break;
    }
    int n = kReceiveChunk;
    int r = zantra_socket_read_nowait(tcp_socket, buffer.data(), &n);
    // Readiness without data is not an error. The loop waits again, and the deadline still limits
    // how often.
    if (r == kSocketTimeout) continue;
    if (r != kSocketOk) {
      last_exchange = HttpOutcome::kFailed;
      break;
    }
    if (n == 0) {
      // The peer closed: a whole answer only when its framing left the end to the close.
      if (raw.empty()) {
        last_exchange = HttpOutcome::kNoAnswer;
      } else {
        // A body that runs until the close is complete now. With any other framing the close came
        // too early.
        bool until_close = http_response_framing(raw).kind == HttpFraming::kUntilClose;
        last_exchange = until_close ? HttpOutcome::kComplete : HttpOutcome::kTruncated;
      }
      break;
    }
    // Needed to find this receive's share: with 500 bytes held, 300 arriving and a response length
    // of 700, the share is 200 and the last 100 bytes are left out.
    size_t before = raw.size();
    raw.append(buffer.data(), static_cast<size_t>(n));
    HttpFraming f = http_response_framing(raw);
    bool done = f.kind == HttpFraming::kComplete;
    // Once the response is complete only its own length counts, not bytes that arrived behind it.
    // Until then everything received counts, which bounds the memory used.
    if ((done && f.length > kMaxResponseBytes) || (!done && raw.size() > kMaxResponseBytes)) {
      trace_debug("http_exchange: response larger than %zu bytes, dropped\n", kMaxResponseBytes);
      last_exchange = HttpOutcome::kOversize;
      return std::string();
    }
    // This receive's share of the response: up to the end of the response when that is in,
    // and up to its first zero byte.
    size_t take = done ? f.length - before : static_cast<size_t>(n);
    // The cut affects text only. raw keeps the zero bytes, because the framing would miscount the
    // body without them.
    const char* zero = static_cast<const char*>(std::memchr(buffer.data(), '\0', take));
    if (zero != nullptr) take = static_cast<size_t>(zero - buffer.data());
    text.append(buffer.data(), take);
    if (done) {
      last_exchange = HttpOutcome::kComplete;
      break;
    }
  }
  return text;
}

// First half of reading a device: fetches the text that parser_description then takes from
// device_description. True means only that the connection was made; an empty or partial answer
// shows up when the text is parsed.
bool UpnpNat::get_description() {
  std::string host;
  std::string path;
  uint16_t port = 0;
  bool parsed = parseUrl(describe_url, host, port, path);
  trace_debug("get_description:describe_url[%s],host[%s],port[%d],path[%s]\n", describe_url.c_str(), host.c_str(),
              port, path.c_str());
  if (!parsed) {
    trace_debug("get_description error\n");
    return fail("Failed to parseURl: " + describe_url + "\n");
  }
  if (!tcp_connect(host, port)) {
    trace_debug("tcp_connect error host[%s], port[%d]\n", host.c_str(), port);
    return false;
  }
  device_description = http_exchange(description_request(path, host, port));
  trace_debug("response is %s\n", device_description.c_str());
  // The connection stays open; parser_description closes it.
  return true;
}

// Walks from the gateway device through the WAN device and the WAN connection device to its
// service list, and takes the first usable service. It sets base_URL, service_type and
// control_url, on which the actions rely, so it has to succeed before any of them is called.
bool UpnpNat::parser_description() {
  // Every failing step leaves through here, so the connection that get_description left open is
  // closed on failure as well.
  auto step_failed = [this](const std::string& message) {
    trace_debug("last_error is %s\n", message.c_str());
    close_tcp();
    return fail(message);
  };

  // Cleared before the first step that can fail, so the firewall URL of a previously read device
  // does not survive a failed parse.
  firewall_control_url.clear();
  // The stored text is the raw HTTP answer, so chunk framing has to be removed before it can be
  // read as XML.
  XmlNode root = xml_parse_string(http_dechunked(device_description).c_str(), "root");
  trace_debug("parser_description step 1\n");
  if (root.is_empty()) {
    return step_failed("The device descripe XML file is not a valid XML file. Cann't find root element.\n");
  }

  const char* url_base = root.get_child_node("URLBase", 0).get_text(0);
  if (url_base != nullptr) {
    base_URL = url_base;
  } else {
    size_t slash = describe_url.size() > 7 ? describe_url.find('/', 7) : std::string::npos;
    if (slash == std::string::npos) {
      return step_failed("Fail to get base_URL from XMLNode \"URLBase\" or describe_url.\n");
    }
    base_URL = describe_url.substr(0, slash);
  }
  trace_debug("parser_description step 2\n");

  // The version is chosen anew at each level, so a version 2 gateway holding version 1 devices is
  // followed as well.
  XmlNode igd = find_device(root, kIgdType, kIgdType2);
  if (igd.is_empty()) {
    return step_failed("Fail to find device \"urn:schemas-upnp-org:device:InternetGatewayDevice:1 \"\n");
  }
  trace_debug("parser_description step 3\n");

  XmlNode device_list = igd.get_child_node("deviceList", 0);
  if (device_list.is_empty()) {
    return step_failed(" Fail to find deviceList of device \"urn:schemas-upnp-org:device:InternetGatewayDevice:1 \"\n");
  }
  trace_debug("parser_description step 4\n");

  XmlNode wan = find_device(device_list, kWanDeviceType, kWanDeviceType2);
  trace_debug("parser_description step 5\n");
  if (wan.is_empty()) return step_failed("Fail to find device \"urn:schemas-upnp-org:device:WANDevice:1 \"\n");
  trace_debug("parser_description step 6\n");

  XmlNode wan_list = wan.get_child_node("deviceList", 0);
  if (wan_list.is_empty()) {
    return step_failed(" Fail to find deviceList of device \"urn:schemas-upnp-org:device:WANDevice:1 \"\n");
  }
  trace_debug("parser_description step 7\n");

  XmlNode wcd = find_device(wan_list, kWanConnectionDeviceType, kWanConnectionDeviceType2);
  if (wcd.is_empty()) {
    return step_failed("Fail to find device \"urn:schemas-upnp-org:device:WANConnectionDevice:1\"\n");
  }
  trace_debug("parser_description step 8\n");

  XmlNode service_list = wcd.get_child_node("serviceList", 0);
  if (service_list.is_empty()) {
    return step_failed("Fail to find serviceList of device \"urn:schemas-upnp-org:device:WANConnectionDevice:1\"\n");
  }
  trace_debug("parser_description step 9\n");

  XmlNode service;
  const char* chosen_type = nullptr;
  const char* wcd_type = wcd.get_child_node("deviceType", 0).get_text(0);
  // The version 2 IP service is accepted only under a version 2 connection device; the other two
  // types are accepted under either version.
  const bool version2 = wcd_type != nullptr && std::strcmp(wcd_type, kWanConnectionDeviceType2) == 0;
  int services = service_list.child_count("service");
  for (int i = 0; i < services; ++i) {
    XmlNode s = service_list.get_child_node("service", i);
    if (s.is_empty()) break;
    const char* type = s.find_child_node("serviceType").get_text(0);
    // Document order decides between several matching services; no type is preferred over another.
    if (type != nullptr && (std::strcmp(type, SERVICE_WANIP) == 0 || std::strcmp(type, SERVICE_WANPPP) == 0 ||
                            (version2 && std::strcmp(type, SERVICE_WANIP2) == 0))) {
      service = s;
      chosen_type = type;
      break;
    }
  }
  trace_debug("parser_description step 10\n");
  if (service.is_empty()) return step_failed("can't find  \" SERVICE_WANIP \" or \" SERVICE_WANPPP \" service.\n");

  service_type = chosen_type;
  trace_debug("parser_description step 11\n");
  // An absent firewall service is no failure: the URL stays empty and the walk goes on.
  firewall_control_url = firewall_control(service_list, base_URL);

  // Without a control URL every later action would go to the base URL itself.
  const char* control = service.find_child_node("controlURL").get_text(0);
  if (control == nullptr) return step_failed("Fail to find controlURL of service \"" + service_type + "\"\n");
  std::string control_text = control;
  // A control URL that names its own host is used as it stands. Otherwise it is appended to the
  // base, with no slash added.
  if (control_text.find("http://") == std::string::npos && control_text.find("HTTP://") == std::string::npos) {
    control_url = base_URL + control_text;
  } else {
    control_url = control_text;
  }
  trace_debug("parser_description step 12\n");

  close_tcp();
  status = 4;
  return true;
}

// Common start of the single-request actions: splits control_url into the parts the request needs
// and opens the connection. On false the error is already recorded; on true the caller has to
// close the socket. Either trace text may be null.
bool UpnpNat::action_connect(std::string& host, uint16_t& port, std::string& path, const char* parse_trace,
                             const char* connect_trace) {
  if (!parseUrl(control_url, host, port, path)) {
    if (parse_trace) trace_debug("%s", parse_trace);
    return fail("Fail to parseURl: " + control_url + "\n");
  }
  if (!tcp_connect(host, port)) {
    if (connect_trace) trace_debug("%s", connect_trace);
    return false;
  }
  return true;
}

bool UpnpNat::add_port_mapping(const std::string& description, const std::string& internal_client,
                               uint16_t external_port, uint16_t internal_port, const std::string& protocol,
                               uint32_t lease_seconds) {
  // Cleared before anything can fail, so a connect failure does not leave an older action's fault
  // on show.
  last_fault.clear();
  std::string host;
  std::string path;
  uint16_t port = 0;
  if (!action_connect(host, port, path, "add port forwarding error 1\n", "add port forwarding error 2\n")) {
    return false;
  }
  std::string request = soap_request(
      path, host, port, service_type, "AddPortMapping",
      add_port_mapping_arguments(external_port, protocol, internal_port, internal_client, description, lease_seconds));
  trace_debug("add port forwarding buffer is %s\n", request.c_str());
  std::string response = http_exchange(request);
  trace_debug("add port forwarding resp buffer is %s\n", response.c_str());
  // Closed before the answer is judged, so none of the returns below has to do it.
  close_tcp();
  // A lost or oversized answer ends here too, since its text lacks the success line. last_fault
  // then stays empty unless the text held a fault.
  if (!accepted(response)) {
    note_fault(response);
    return fail("Fail to add port mapping (" + description + "/" + protocol + ")\n");
  }
  status = 5;
  return true;
}

bool UpnpNat::del_port_mapping(uint16_t external_port, const std::string& protocol) {
  last_fault.clear();
  std::string host;
  std::string path;
  uint16_t port = 0;
  // The null arguments switch off the trace lines; the error is recorded all the same.
  if (!action_connect(host, port, path, nullptr, nullptr)) return false;
  std::string request = soap_request(path, host, port, service_type, "DeletePortMapping",
                                     del_port_mapping_arguments(external_port, protocol));
  std::string response = http_exchange(request);
  close_tcp();
 if (!accepted(response)) {
    note_fault(response);
    return fail("Fail to del port mapping (" + protocol + "/" + std::to_string(external_port) + ")\n");
  }
  status = 5;
  return true;
}

// Asks for entries by index from 0, with a new connection for each, until the gateway refuses one.
// Entries read before a failure stay in the lists, so the lists are complete only when this
// returns true.
bool UpnpNat::get_port_mappings() {
  mapping_list.clear();
  mapping_entries.clear();
  std::string host;
  std::string path;
  uint16_t port = 0;
  // Parsed once ahead of the loop, as host, port and path are the same for every index.
  if (!parseUrl(control_url, host, port, path)) {
    fail("Fail to parseURl: " + control_url + "\n");
    trace_debug("parseUrl error is %s\n", last_error.c_str());
    trace_debug("control_url is %s,host is %s,port is %d,path is %s\n", control_url.c_str(), host.c_str(), port,
                path.c_str());
    return false;
  }
  for (int32_t i = 0;; ++i) {
    // Bounds the walk against a gateway that accepts every index: with a limit of 100, indexes 0
    // to 99 are requested and none after them.
    if (i == listing_limit) {
      return fail("Fail to list port mappings: the gateway lists more than " + std::to_string(listing_limit) +
                  " entries.\n");
    }
    if (!tcp_connect(host, port)) return false;
    std::string request =
        soap_request(path, host, port, service_type, "GetGenericPortMappingEntry", get_generic_entry_arguments(i));
    trace_debug("get port forwarding info req is %s\n", request.c_str());
    std::string response = http_exchange(request);
    trace_debug("22:mapping_info is %s\n", mapping_info.c_str());
    // parse_mapping_info reads this member and not an argument, so it must be set before that
    // call.
    mapping_info = response;
    trace_debug("get port forwarding info resp is %s\n", mapping_info.c_str());
    if (last_exchange != HttpOutcome::kComplete) {
      // Only the gateway's own answer past the last index ends the list; a lost answer
      // would otherwise pass for the end of it.
      close_tcp();
      return fail("Fail to get port mapping entry " + std::to_string(i) + ": " + describe(last_exchange) + "\n");
    }
    // Here fail only stores the count. After three entries last_error reads "Totally 3 mapping
    // entries." and status is 8 although the result is true, so callers must go by the return
    // value.
    if (!accepted(mapping_info)) {
      // The gateway refuses the first index past the end: the listing is complete.
      fail("Totally " + std::to_string(i) + " mapping entries.\n");
      trace_debug("get port forwarding parse_mapping_info error\n");
      close_tcp();
      return true;
    }
    if (!parse_mapping_info()) {
      trace_debug("parse_mapping_info error\n");
      close_tcp();
      return false;
    }
    status = 7;
    close_tcp();
  }
}

namespace {

// The action's response element inside a SOAP answer, or the message saying what is missing.
XmlNode soap_response_element(const std::string& response, const char* element, std::string* missing) {
  // The caller uses the returned element after env and body are gone, so an XmlNode has to keep
  // its tree alive by itself.
  XmlNode env = xml_parse_string(http_dechunked(response).c_str(), "Envelope");
  if (env.is_empty()) {
    *missing = kNoEnvelope;
    return env;
  }
  XmlNode body = env.find_child_node("Body");
  if (body.is_empty()) {
    *missing = kNoBody;
    return body;
  }
  XmlNode resp = body.find_child_node(element);
  if (resp.is_empty()) {
    *missing = std::string("Fail to get mapping info from response data.(NO \"u:") + element + "\" node.)\n";
  }
  return resp;
}

}  // namespace

// Reads the entry in mapping_info and appends it to both lists. Nothing is appended until all five
// values are found, so the lists stay equal in length and order.
bool UpnpNat::parse_mapping_info() {
  trace_debug("mapping_info is %s\n", mapping_info.c_str());
  std::string missing;
  XmlNode resp = soap_response_element(mapping_info, "GetGenericPortMappingEntryResponse", &missing);
  if (resp.is_empty()) return fail(missing);
  // The order matters: the references below pick the values by position, and the size 5 is
  // repeated in the array and the loop.
  static constexpr const char* kValues[] = {"NewExternalPort", "NewProtocol", "NewInternalPort", "NewInternalClient",
                                            "NewPortMappingDescription"};
  std::string values[5];
  for (int i = 0; i < 5; ++i) {
    XmlNode node = resp.get_child_node(kValues[i], 0);
    // Only a missing element is an error. One without text, such as an empty description, is
    // stored as an empty string.
    if (node.is_empty()) {
      return fail(std::string("Fail to get mapping info from response data.(NO \"") + kValues[i] + "\" node.)\n");
    }
    values[i] = text_or_empty(node);
  }
  const std::string& external_port = values[0];
  const std::string& protocol = values[1];
  const std::string& internal_port = values[2];
  const std::string& internal_client = values[3];
  const std::string& description = values[4];
  // Port 8080, TCP, description "web", client "a" and internal port 80 give "8080/TCP[web]-->a:80"
  // and a line end.
  mapping_list.push_back(external_port + "/" + protocol + "[" + description + "]-->" + internal_client + ":" +
                         internal_port + "\r\n");
  mapping_entries.push_back(PortMappingEntry{description, protocol, external_port, internal_client, internal_port});
  return true;
}

bool UpnpNat::get_external_ip(std::string& address_out) {
  last_fault.clear();
  std::string host;
  std::string path;
  uint16_t port = 0;
  if (!action_connect(host, port, path, nullptr, nullptr)) return false;
  std::string response = http_exchange(soap_request(path, host, port, service_type, "GetExternalIPAddress", ""));
  close_tcp();
  if (!accepted(response)) {
    note_fault(response);
    return fail("Fail to get router internet ip.\n");
  }
  // The parser has already recorded its own message, which says more than a general one would.
  if (!parse_external_ip(response, address_out)) return false;
  status = 7;
  return true;
}

bool UpnpNat::parse_external_ip(const std::string& response, std::string& address_out) {
  std::string missing;
  XmlNode resp = soap_response_element(response, "GetExternalIPAddressResponse", &missing);
  if (resp.is_empty()) return fail(missing);
  XmlNode value = resp.get_child_node("NewExternalIPAddress", 0);
  if (value.is_empty()) {
    return fail("Fail to get mapping info from response data.(NO \"NewExternalIPAddress\" node.)\n");
  }
  std::string address = text_or_empty(value);
  // A gateway without a connection upstream answers with an empty address.
  if (address.empty()) return fail("the gateway reports no external address (not connected?)\n");
  // Written only after every check has passed, so the caller's string is unchanged on failure.
  address_out = address;
  return true;
}

// Runs the same query and copies the result into a caller's buffer. With a null buffer or size 0
// the query still runs and its success is returned, but nothing is written.
bool UpnpNat::get_external_ip(char* address_out, size_t size) {
  std::string address;
  if (!get_external_ip(address)) return false;
  if (address_out != nullptr && size > 0) {
    // One byte is reserved for the terminator: with a size of 8, an 11-character address is cut to
    // 7 characters without an error.
    size_t n = std::min(address.size(), size - 1);
    std::memcpy(address_out, address.data(), n);
    address_out[n] = '\0';
  }
  return true;
}

// Looks up one mapping by external port and protocol. The two outputs are written only once the
// response element is found.
bool UpnpNat::get_specific_port_mapping(uint16_t external_port, const std::string& protocol,
                                        std::string& internal_client, uint16_t& internal_port) {
  last_fault.clear();
  std::string host;
  std::string path;
  uint16_t port = 0;
  if (!action_connect(host, port, path, nullptr, nullptr)) return false;
  // The same three arguments name the entry as for a delete.
  std::string response = http_exchange(soap_request(path, host, port, service_type, "GetSpecificPortMappingEntry",
                                                    del_port_mapping_arguments(external_port, protocol)));
  close_tcp();
  // An answer that never came is reported with the same message as a refusal; last_exchange and
  // last_fault tell them apart.
  if (!accepted(response)) {
    note_fault(response);
    return fail("No port mapping (" + protocol + "/" + std::to_string(external_port) + ")\n");
  }
  std::string missing;
  XmlNode resp = soap_response_element(response, "GetSpecificPortMappingEntryResponse", &missing);
  if (resp.is_empty()) return fail(missing);
  // Unlike in parse_mapping_info, a missing value is no failure here: the client becomes empty and
  // the port 0, and the result is still true.
  internal_client = text_or_empty(resp.get_child_node("NewInternalClient", 0));
  internal_port = static_cast<uint16_t>(std::atoi(text_or_empty(resp.get_child_node("NewInternalPort", 0)).c_str()));
  status = 7;
  return true;
}

}  // namespace quorv
