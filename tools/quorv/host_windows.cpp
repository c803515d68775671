// Windows side of the quorv host. Ctrl-C, Ctrl-Break and the closing of the console arrive on
// a thread of the system's own; the handler wakes the main thread through an event. Windows has
// no SIGHUP, so a running host is never asked to reload.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>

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

bool port_is_free(const std::string& protocol, int port, std::string* why) {
  if (!start_winsock()) {
    *why = "Windows Sockets did not start";
    return false;
  }
  const bool tcp = protocol == "tcp";
  SOCKET s = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) {
    *why = error_text(::WSAGetLastError());
    return false;
  }
  // The library's listener takes its port exclusively; probe the same way.
  BOOL on = TRUE;
  if (tcp) ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<u_short>(port));
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok) *why = error_text(::WSAGetLastError());
  ::closesocket(s);
  return ok;
}

bool resolve_ipv4(const std::string& host, std::string* address, std::string* error) {
  in_addr dotted{};
  if (::inet_pton(AF_INET, host.c_str(), &dotted) == 1) {
    *address = host;
    return true;
  }
  if (!start_winsock()) {
    *error = "Windows Sockets did not start";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    *error = error_text(rc);
    if (found) ::freeaddrinfo(found);
    return false;
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  *address = text;
  return true;
}

std::unique_ptr<LogOutput> open_system_log(std::string* error) {
  *error = "--log syslog: there is no system log on Windows; use --log FILE or --log -";
  return nullptr;
}

// Windows has no per-process descriptor limit to raise.
void raise_descriptor_limit() {}

}  // namespace quorv::host
