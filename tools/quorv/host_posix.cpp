// POSIX side of the quorv host: signals through sigwait, port probes, getaddrinfo.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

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
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

void prepare_events() {
  // A shell may start us with SIGINT ignored (a background job) or nohup with SIGHUP
  // ignored; ignored signals never reach sigwait, so take them back.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGHUP, SIG_DFL);
  std::signal(SIGUSR1, SIG_DFL);
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set = host_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

HostEvent wait_for_event() {
  sigset_t set = host_signals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  if (sig == SIGHUP) return HostEvent::kReload;
  return sig == SIGUSR1 ? HostEvent::kReopenLog : HostEvent::kStop;
}

namespace {

class SystemLog final : public LogOutput {
 public:
  SystemLog() { ::openlog("quorv", LOG_PID, LOG_DAEMON); }
  ~SystemLog() override { ::closelog(); }
  void write(const char* line, size_t n) override {
    ::syslog(LOG_INFO, "%.*s", static_cast<int>(n), line);
  }
};

}  // namespace

std::unique_ptr<LogOutput> open_system_log(std::string* /*error*/) {
  return std::unique_ptr<LogOutput>(new SystemLog);
}

bool port_is_free(const std::string& protocol, int port, std::string* why) {
  const bool tcp = protocol == "tcp";
  int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  // The same options the library's rule uses: TCP reuses the address (sessions of an old
  // rule in TIME_WAIT do not block), UDP does not.
  int on = 1;
  if (tcp) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok) *why = std::strerror(errno);
  ::close(fd);
  return ok;
}

bool resolve_ipv4(const std::string& host, std::string* address, std::string* error) {
  in_addr dotted{};
  if (inet_pton(AF_INET, host.c_str(), &dotted) == 1) {
    *address = host;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    *error = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    if (found) freeaddrinfo(found);
    return false;
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  *address = text;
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
