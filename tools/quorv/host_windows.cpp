// Windows side of the quorv host. Ctrl-C, Ctrl-Break and the closing of the console arrive on
// a thread of the system's own; the handler wakes the main thread through an event. Windows has
// no SIGHUP, so a running host is never asked to reload.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host_platform.h"

namespace quorv::host {
namespace {

// Set by the console handler on the system's thread and waited for by wait_for_event. It is null
// until prepare_events has run, so that call has to come before the wait.
HANDLE g_stop_event = nullptr;

// The kind of event is not looked at: Ctrl-C and closing the window stop the host the same way.
// The sleep has no end, so this thread stays here until main returns and the process goes with it.
BOOL WINAPI on_console_event(DWORD /*event*/) {
  ::SetEvent(g_stop_event);
  // Closing the console ends the process when this returns: give main time to stop rules.
  ::Sleep(INFINITE);
  return TRUE;
}

// The probes and the lookup run before quorv_init; Winsock counts its start-ups, so one more
// for the host's own use is harmless.
bool start_winsock() {
  // The lambda runs once, on the first call, even if several threads arrive together. Its result
  // is kept, so a failed start is not tried again and later callers get false at once.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

std::string error_text(int code) { return "error " + std::to_string(code); }

bool unix_address(const std::string& path, sockaddr_un* a, std::string* why) {
  *a = sockaddr_un{};
  a->sun_family = AF_UNIX;
  // One byte stays free for the terminating zero, which the clearing of *a above has already put
  // there. With the 108 bytes sun_path has on Windows, a path of 107 bytes fits and one of 108 is
  // refused.
  if (path.empty() || path.size() >= sizeof a->sun_path) {
    *why = "path too long for a socket (at most " + std::to_string(sizeof a->sun_path - 1) + " bytes)";
    return false;
  }
  std::memcpy(a->sun_path, path.c_str(), path.size());
  return true;
}

// A connected stream socket to the AF_UNIX socket at path, or INVALID_SOCKET with the reason.
SOCKET connect_unix(const std::string& path, std::string* why) {
  sockaddr_un a;
  if (!unix_address(path, &a, why)) return INVALID_SOCKET;
  if (!start_winsock()) {
    *why = "Windows Sockets did not start";
    return INVALID_SOCKET;
  }
  SOCKET s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    *why = "no AF_UNIX sockets here (" + error_text(::WSAGetLastError()) + ")";
    return INVALID_SOCKET;
  }
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *why = error_text(::WSAGetLastError());
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  // The socket is still a blocking one. ask_control_socket counts on that when it expects a single
  // send to take the whole request.
  return s;
}

bool set_nonblocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

}  // namespace

void prepare_events() {
  // The event is manual-reset and starts unset: once set it stays set, so a Ctrl-C that comes
  // before main begins to wait is not lost. It is created before the handler is registered, which
  // needs it.
  g_stop_event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

// kStop is the one value returned here, so main's branches for reloading and for reopening the log
// are not taken on Windows.
HostEvent wait_for_event() {
  ::WaitForSingleObject(g_stop_event, INFINITE);
  return HostEvent::kStop;
}

// Windows has no per-process descriptor limit to raise.
void raise_descriptor_limit() {}

// An empty list means the addresses could not be read, not only that there are none; the caller
// gets no error.
std::vector<std::string> local_addresses() {
  std::vector<std::string> out;
  if (!start_winsock()) return out;
  ULONG size = 16384;
  std::vector<unsigned char> buffer;
  ULONG r = ERROR_BUFFER_OVERFLOW;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // A buffer that is too small makes the call write the needed size into size, and the next round
  // allocates that much. Adapters can appear between two calls, hence a third try before giving
  // up.
  for (int tries = 0; tries < 3 && r == ERROR_BUFFER_OVERFLOW; ++tries) {
    buffer.resize(size);
    r = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (r != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      char text[NI_MAXHOST] = {};
      if (::getnameinfo(u->Address.lpSockaddr, u->Address.iSockaddrLength, text, sizeof text, nullptr, 0,
                        NI_NUMERICHOST) != 0) {
        continue;
      }
      std::string address(text);
      // Cuts the scope from a link-local address: "fe80::1%12" becomes "fe80::1". Without a '%'
      // find gives npos, and substr then keeps the whole text.
      out.push_back(address.substr(0, address.find('%')));
    }
  }
  return out;
}

// Appends to *text without clearing it, and max_size counts what was there before. On failure
// *text may hold part of the file, so callers should use it only after true.
bool read_regular_file(const std::string& path, size_t max_size, std::string* text, std::string* why) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) {
    *why = ec.message();
    return false;
  }
  if (!std::filesystem::is_regular_file(status)) {
    *why = std::filesystem::is_directory(status) ? "Is a directory" : "not a regular file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = "cannot open";
    return false;
  }
  char buf[4096];
  // The last read usually comes up short and fails, yet gcount still tells how much it got. A file
  // of 5000 bytes gives 4096, then 904 from a failed read, then 0, which ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text->append(buf, static_cast<size_t>(in.gcount()));
    if (text->size() > max_size) {
      *why = "larger than " + std::to_string(max_size >> 20) + " MiB, not a rules file";
      return false;
    }
  }
  if (in.bad()) {
    *why = "read error";
    return false;
  }
  return true;
}

// The user's own local application folder: only its owner (and the system's administrators)
// may open what is in it, which makes the socket there the user's alone.
std::string default_control_path() {
  const char* dir = std::getenv("LOCALAPPDATA");
  if (dir == nullptr || *dir == '\0') return "";
  return std::string(dir) + "\\quorv.sock";
}

bool open_control_socket(const std::string& path, zantra_socket_t* out, std::string* why) {
  sockaddr_un a;
  if (!unix_address(path, &a, why)) return false;
  // Binding fails on a path that already exists, so a leftover file has to go first. Connecting
  // tells the two cases apart: an answer means a running host, and its socket is left alone.
  if (::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    std::string ignored;
    SOCKET other = connect_unix(path, &ignored);
    if (other != INVALID_SOCKET) {
      ::closesocket(other);
      *why = "another quorv answers there";
      return false;
    }
    ::DeleteFileA(path.c_str());  // left by a host that did not end cleanly
  }
  if (!start_winsock()) {
    *why = "Windows Sockets did not start";
    return false;
  }
  SOCKET s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    *why = "no AF_UNIX sockets here (" + error_text(::WSAGetLastError()) + ")";
    return false;
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, SOMAXCONN) != 0 || !set_nonblocking(s)) {
    *why = error_text(::WSAGetLastError());
    ::closesocket(s);
    return false;
  }
  *out = static_cast<zantra_socket_t>(s);
  return true;
}

// On Windows the socket's file stays after the socket is closed, so it is deleted by name. The
// result is ignored: a file already gone is fine.
void remove_control_socket(const std::string& path) { ::DeleteFileA(path.c_str()); }

bool open_tcp_listener(const std::string& address, int port, zantra_socket_t* out, std::string* why) {
  if (!start_winsock()) {
    *why = "Windows Sockets did not start";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST keeps getaddrinfo from asking DNS, so a host name fails here at once instead of
  // waiting for a lookup.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    *why = "not a numeric address: " + address;
    if (found) ::freeaddrinfo(found);
    return false;
  }
  SOCKET s = ::socket(found->ai_family, SOCK_STREAM, 0);
  // SO_EXCLUSIVEADDRUSE must be set before bind. Without it, Windows may let another process that
  // sets SO_REUSEADDR bind the same port and take connections.
  BOOL on = TRUE;
  bool ok = s != INVALID_SOCKET &&
            ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) == 0 &&
            ::bind(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0 && ::listen(s, SOMAXCONN) == 0 &&
            set_nonblocking(s);
  ::freeaddrinfo(found);
  if (!ok) {
    *why = error_text(::WSAGetLastError());
    if (s != INVALID_SOCKET) ::closesocket(s);
    return false;
  }
  *out = static_cast<zantra_socket_t>(s);
  return true;
}

// *peer becomes the numeric address of a TCP client and stays empty for one on the control socket,
// which has no such address. If accept itself fails, *peer keeps its old value.
zantra_socket_t accept_client(zantra_socket_t listener, std::string* peer) {
  sockaddr_storage a{};
  int len = sizeof a;
  SOCKET s = ::accept(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&a), &len);
  if (s == INVALID_SOCKET) return kNoSocket;
  char text[NI_MAXHOST] = {};
  peer->clear();
  if ((a.ss_family == AF_INET || a.ss_family == AF_INET6) &&
      ::getnameinfo(reinterpret_cast<sockaddr*>(&a), len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
    *peer = text;
  }
  if (!set_nonblocking(s)) {
    ::closesocket(s);
    return kNoSocket;
  }
  return static_cast<zantra_socket_t>(s);
}

bool ask_control_socket(const std::string& path, const std::string& request, std::string* answer, std::string* why) {
  SOCKET s = connect_unix(path, why);
  if (s == INVALID_SOCKET) return false;
  constexpr size_t kMaxAnswer = 64 << 20;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool ok = ::send(s, request.data(), static_cast<int>(request.size()), 0) == static_cast<int>(request.size());
  if (!ok) *why = error_text(::WSAGetLastError());
  char buf[16384];
  while (ok) {
    // The deadline is fixed before the request is sent, so the 10 seconds cover the whole answer
    // and do not start again with each piece. After 4 seconds of reading, the next poll waits at
    // most 6.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    WSAPOLLFD p{s, POLLRDNORM, 0};
    if (left.count() <= 0 || ::WSAPoll(&p, 1, static_cast<INT>(left.count())) <= 0) {
      *why = "no answer within 10 s";
      ok = false;
      break;
    }
    int n = ::recv(s, buf, sizeof buf, 0);
    // The answer carries no length here: the other side closing the connection marks its end.
    if (n == 0) break;
    if (n < 0 || answer->size() + static_cast<size_t>(n) > kMaxAnswer) {
      *why = n < 0 ? error_text(::WSAGetLastError()) : "answer too long";
      ok = false;
      break;
    }
    answer->append(buf, static_cast<size_t>(n));
  }
  ::closesocket(s);
  return ok;
}

// No service manager to tell.
void notify_service(const char* /*state*/) {}

}  // namespace quorv::host
