// POSIX side of the quorv host: signals through sigwait, port probes, getaddrinfo.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "host_platform.h"

namespace quorv::host {
namespace {

sigset_t host_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void prepare_events() {
  // A shell may start us with SIGINT ignored (a background job) or nohup with SIGHUP
  // ignored; ignored signals never reach sigwait, so take them back.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGHUP, SIG_DFL);
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set = host_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

HostEvent wait_for_event() {
  sigset_t set = host_signals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig == SIGHUP ? HostEvent::kReload : HostEvent::kStop;
}

bool port_is_free(const std::string& protocol, const std::string& address, int port, bool v6only, std::string* why) {
  const bool tcp = protocol == "tcp";
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  hints.ai_family = address.empty() ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* at = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(), &hints, &at);
  if (rc != 0 || at == nullptr) {
    *why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    if (at) freeaddrinfo(at);
    return false;
  }
  int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::strerror(errno);
    freeaddrinfo(at);
    return false;
  }
  // The same options the library's rule uses: TCP reuses the address (sessions of an old
  // rule in TIME_WAIT do not block), UDP does not; IPv6 takes IPv4 too unless v6only.
  int on = 1;
  if (tcp) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (at->ai_family == AF_INET6) {
    int only = v6only ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  bool ok = ::bind(fd, at->ai_addr, at->ai_addrlen) == 0;
  if (!ok) *why = std::strerror(errno);
  ::close(fd);
  freeaddrinfo(at);
  return ok;
}

bool resolve_addresses(const std::string& host, int family, std::vector<std::string>* addresses,
                       std::string* error) {
  addrinfo hints{};
  hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    *error = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    if (found) freeaddrinfo(found);
    return false;
  }
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST] = {};
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (std::find(addresses->begin(), addresses->end(), text) == addresses->end()) addresses->push_back(text);
  }
  freeaddrinfo(found);
  return true;
}

void raise_descriptor_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace quorv::host
