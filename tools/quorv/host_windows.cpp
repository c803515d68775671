// Windows side of the quorv host. Ctrl-C, Ctrl-Break and the closing of the console arrive on
// a thread of the system's own; the handler wakes the main thread through an event. Windows has
// no SIGHUP, so a running host is never asked to reload.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host_platform.h"

namespace quorv::host {
namespace {

HANDLE g_stop_event = nullptr;

BOOL WINAPI on_console_event(DWORD /*event*/) {
  ::SetEvent(g_stop_event);
  // Closing the console ends the process when this returns: give main time to stop rules.
  ::Sleep(INFINITE);
  return TRUE;
}

// The probes and the lookup run before quorv_init; Winsock counts its start-ups, so one more
// for the host's own use is harmless.
bool start_winsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

std::string error_text(int code) { return "error " + std::to_string(code); }

}  // namespace

void prepare_events() {
  g_stop_event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

HostEvent wait_for_event() {
  ::WaitForSingleObject(g_stop_event, INFINITE);
  return HostEvent::kStop;
}

bool port_is_free(const std::string& protocol, const std::string& address, int port, bool v6only, std::string* why) {
  if (!start_winsock()) {
    *why = "Windows Sockets did not start";
    return false;
  }
  const bool tcp = protocol == "tcp";
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  hints.ai_family = address.empty() ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* at = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(), &hints, &at);
  if (rc != 0 || at == nullptr) {
    *why = error_text(rc);
    if (at) ::freeaddrinfo(at);
    return false;
  }
  SOCKET s = ::socket(at->ai_family, at->ai_socktype, 0);
  if (s == INVALID_SOCKET) {
    *why = error_text(::WSAGetLastError());
    ::freeaddrinfo(at);
    return false;
  }
  // The library's listener takes its port exclusively; probe the same way.
  BOOL on = TRUE;
  if (tcp) ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  if (at->ai_family == AF_INET6) {
    DWORD only = v6only ? 1 : 0;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only), sizeof only);
  }
  bool ok = ::bind(s, at->ai_addr, static_cast<int>(at->ai_addrlen)) == 0;
  if (!ok) *why = error_text(::WSAGetLastError());
  ::closesocket(s);
  ::freeaddrinfo(at);
  return ok;
}

bool resolve_addresses(const std::string& host, int family, std::vector<std::string>* addresses,
                       std::string* error) {
  if (!start_winsock()) {
    *error = "Windows Sockets did not start";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    *error = error_text(rc);
    if (found) ::freeaddrinfo(found);
    return false;
  }
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST] = {};
    if (::getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      continue;
    }
    if (std::find(addresses->begin(), addresses->end(), text) == addresses->end()) addresses->push_back(text);
  }
  ::freeaddrinfo(found);
  return true;
}

// Windows has no per-process descriptor limit to raise.
void raise_descriptor_limit() {}

}  // namespace quorv::host
