// POSIX side of the quorv host: signals through sigwait, port probes, getaddrinfo.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "host_platform.h"

namespace quorv::host {
namespace {

// prepare_events blocks this set and wait_for_event waits on it, so both must use the same one:
// sigwait needs its signals blocked beforehand. A signal added here also needs its own case in
// wait_for_event, or it would count as a stop.
sigset_t host_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  return set;
}

// An AF_UNIX address for path; false when the path does not fit.
bool unix_address(const std::string& path, sockaddr_un* a, std::string* why) {
  *a = sockaddr_un{};
  a->sun_family = AF_UNIX;
  // The >= keeps a byte for the terminating zero: with Linux's 108-byte sun_path, a path of 107
  // bytes fits and one of 108 is refused.
  if (path.empty() || path.size() >= sizeof a->sun_path) {
    *why = "path too long for a socket (at most " + std::to_string(sizeof a->sun_path - 1) + " bytes)";
    return false;
  }
  // Copies no terminator; the zeroed structure already holds it.
  std::memcpy(a->sun_path, path.c_str(), path.size());
  return true;
}

// A connected stream socket to the AF_UNIX socket at path, or -1 with the reason.
int connect_unix(const std::string& path, std::string* why) {
  // The caller closes the returned descriptor. It is a blocking one, so ask_control_socket polls
  // before each read to keep its deadline.
  sockaddr_un a;
  if (!unix_address(path, &a, why)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::strerror(errno);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *why = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void prepare_events() {
  // A shell may start us with SIGINT ignored (a background job) or nohup with SIGHUP
  // ignored; ignored signals never reach sigwait, so take them back.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGHUP, SIG_DFL);
  std::signal(SIGUSR1, SIG_DFL);
  // Writing to a connection whose peer has gone then fails with EPIPE instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set = host_signals();
  // A blocked signal stays pending, so one that arrives before wait_for_event runs is still
  // delivered there.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

HostEvent wait_for_event() {
  sigset_t set = host_signals();
  int sig = 0;
  // sigwait returns an error number rather than setting errno, and sig is meaningful only after a
  // return of 0.
  while (sigwait(&set, &sig) != 0) {
  }
  if (sig == SIGHUP) return HostEvent::kReload;
  return sig == SIGUSR1 ? HostEvent::kReopenLog : HostEvent::kStop;
}

std::vector<std::string> local_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface can be listed without an address; reading its family would dereference null.
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

// Appends to *text without clearing it, so pass an empty string if max_size is to measure the file
// alone. After a failure *text may hold the part read so far.
bool read_regular_file(const std::string& path, size_t max_size, std::string* text, std::string* why) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, and the host
  // with it (signals included).
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  struct stat st {};
  // The check is on the open descriptor, not the path, so the file examined is the very one read
  // below even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    ::close(fd);
    return false;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so *text outgrows the limit by at most one 4096-byte buffer before
    // the read is given up. A file of exactly max_size bytes passes.
    if (text->size() > max_size) {
      *why = "larger than " + std::to_string(max_size >> 20) + " MiB, not a rules file";
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

void raise_descriptor_limit() {
  rlimit lim{};
  // Raising the soft limit up to the hard one needs no privilege: 1024 with a hard limit of 4096
  // becomes 4096. If it fails, the process goes on with the limit it has.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

std::string default_control_path() {
  if (::geteuid() == 0) return "/run/quorv/quorv.sock";
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  // A relative directory counts as none, since the socket's place would depend on the working
  // directory.
  if (dir == nullptr || *dir != '/') return "";
  return std::string(dir) + "/quorv.sock";
}

bool open_control_socket(const std::string& path, zantra_socket_t* out, std::string* why) {
  sockaddr_un a;
  if (!unix_address(path, &a, why)) return false;
  // The result is ignored: the directory usually exists already, and if it could not be made, bind
  // below reports the failure.
  if (path == default_control_path() && path.rfind("/run/quorv/", 0) == 0) ::mkdir("/run/quorv", 0755);
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link is refused as not a socket instead of being
  // followed.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *why = "exists and is not a socket";
      return false;
    }
    std::string ignored;
    // A socket file outlives its process, and bind fails while the path exists. Connecting tells a
    // live host from a leftover file.
    int other = connect_unix(path, &ignored);
    if (other >= 0) {
      ::close(other);
      *why = "another quorv answers there";
      return false;
    }
    ::unlink(path.c_str());  // left by a host that did not end cleanly
  }
  // Non-blocking because ControlServer accepts until no connection is left; a blocking accept
  // would then hold up its only thread.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  // Owner only before anyone can connect: nobody can while the socket does not listen.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    *why = std::strerror(errno);
    ::close(fd);
    return false;
  }
  *out = fd;
  return true;
}

void remove_control_socket(const std::string& path) { ::unlink(path.c_str()); }

bool open_tcp_listener(const std::string& address, int port, zantra_socket_t* out, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric only: a host name fails here at once instead of waiting on a name lookup.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    *why = "not a numeric address: " + address;
    if (found) freeaddrinfo(found);
    return false;
  }
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int on = 1;
  // SO_REUSEADDR lets a restarted host bind while old connections on the port are still in
  // TIME_WAIT. The chain stops at the first call that fails.
  bool ok = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0;
  freeaddrinfo(found);
  if (!ok) {
    *why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  *out = fd;
  return true;
}

zantra_socket_t accept_client(zantra_socket_t listener, std::string* peer) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the flags
  // are given again.
  int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return kNoSocket;
  char text[NI_MAXHOST] = {};
  peer->clear();
  // A local client has no such address and leaves *peer empty. ControlServer compares this text to
  // count the metrics clients of one address.
  if ((a.ss_family == AF_INET || a.ss_family == AF_INET6) &&
      ::getnameinfo(reinterpret_cast<sockaddr*>(&a), len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
    *peer = text;
  }
  return fd;
}

bool ask_control_socket(const std::string& path, const std::string& request, std::string* answer, std::string* why) {
  int fd = connect_unix(path, why);
  if (fd < 0) return false;
  constexpr size_t kMaxAnswer = 64 << 20;
  // One deadline covers the whole answer, so a host that trickles bytes cannot extend it: after 4
  // s, the next poll waits at most 6 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A host too busy answers so and closes, maybe before the request is sent: read whatever
  // it said even when the send failed.
  const bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  // Kept now because the calls below may overwrite errno.
  const std::string send_error = sent ? "" : std::strerror(errno);
  bool ok = true;
  char buf[16384];
  while (ok) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      *why = "no answer within 10 s";
      ok = false;
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The answer carries no length; the host closing the connection marks its end.
    if (n == 0) break;
    if (n < 0 || answer->size() + static_cast<size_t>(n) > kMaxAnswer) {
      *why = n < 0 ? std::strerror(errno) : "answer too long";
      ok = false;
      break;
    }
    answer->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // With nothing received, the failed send is the better explanation and replaces any reason from
  // the read loop.
  if (!sent && answer->empty()) {
    *why = send_error;
    return false;
  }
  // Text that did arrive counts as an answer even if a later read failed, so a busy message
  // followed by a reset still reaches the user.
  return ok || !answer->empty();
}

// The 0 leaves NOTIFY_SOCKET in the environment; unsetting it would silence every later call.
void notify_service(const char* state) { sd_notify(0, state); }

}  // namespace quorv::host
