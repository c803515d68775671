/*
 * Creates loopback sockets, moves bytes over them and inspects the process's own descriptors,
 * using Linux calls such as accept4 and the files under /proc. The transfer helpers turn their
 * limit into one deadline, wait in wait_for and then send or receive without blocking, so many
 * small pieces do not stretch the limit. Functions that create sockets return an Fd that owns the
 * descriptor. TcpServer keeps accepted connections as raw descriptors instead and closes them only
 * after its threads are joined.
 */
#include "support/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace quorv::test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait without limit". With 0 it still
// looks once, so data already there is found after the deadline.
int remaining_ms(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Also true when poll reports an error or hang-up, which it does unasked; the caller's next send
// or recv then tells which. After a signal the remaining time is computed anew.
bool wait_for(int fd, short events, Clock::time_point until) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, remaining_ms(until));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Binding to port 0 makes the kernel choose, and getsockname reads the choice back. The socket
// closes on return, so the port is not reserved for the caller.
int bound_port(int type) {
  Fd s(::socket(AF_INET, type, 0));
  sockaddr_in a = loopback(0);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  // release empties o, so a single object owns the descriptor afterwards; reset closes the one
  // held here before.
  if (this != &o) reset(o.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Fd tcp_holder(int port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The address stays zero, which is INADDR_ANY.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.get(), 1) != 0) return Fd();
  return s;
}

Fd tcp_connect_started(int port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The result of connect is not looked at: on a non-blocking socket it normally fails with
  // EINPROGRESS while the handshake goes on.
  return s;
}

Fd accept_within(int listener, std::chrono::milliseconds limit) {
  if (!wait_for(listener, POLLIN, Clock::now() + limit)) return Fd();
  return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

void set_nodelay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void shutdown_send(int fd) { ::shutdown(fd, SHUT_WR); }
void shutdown_both(int fd) { ::shutdown(fd, SHUT_RDWR); }

void reset_connection(Fd& fd) {
  // Linger on with zero seconds makes the close discard unsent data as well. The option has to be
  // set before fd.reset(), which does the closing.
  linger l{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd.reset();
}

std::string executable_path() {
  char exe[4096] = {};
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  // readlink writes no terminating zero, so the length it returns bounds the string. Failure gives
  // an empty string.
  return n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
}

namespace {

// The inodes of the sockets in /proc/net/<table> whose local port is port (and whose state
// is state, when given as the table's hex text).
std::vector<std::string> socket_inodes(const char* table, int port, const char* state) {
  std::vector<std::string> inodes;
  std::ifstream in(std::string("/proc/net/") + table);
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // The local column is ADDRESS:PORT in hex, so the port is parsed in base 16: 1F90 is 8080.
    size_t colon = local.find(':');
    if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    if (state != nullptr && st != state) continue;
    inodes.push_back(inode);
  }
  return inodes;
}

// Links the table's rows to this process: a socket's entry in /proc/self/fd is a link reading
// socket:[INODE]. Entries that are not links, such as "." and "..", make readlink fail and are
// skipped.
bool held_here(const std::vector<std::string>& inodes) {
  if (inodes.empty()) return false;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    char target[64] = {};
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(path.c_str(), target, sizeof target - 1) <= 0) continue;
    for (const std::string& inode : inodes) found = found || target == "socket:[" + inode + "]";
  }
  closedir(d);
  return found;
}

}  // namespace

bool udp_port_held_here(int port) { return held_here(socket_inodes("udp", port, nullptr)); }
// 0A is the listening state, so an established connection with the same local port does not match.
bool tcp_port_listening_here(int port) { return held_here(socket_inodes("tcp", port, "0A")); }

int free_tcp_port() { return bound_port(SOCK_STREAM); }
int free_udp_port() { return bound_port(SOCK_DGRAM); }

Fd tcp_listener(int backlog, int* port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(0);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.get(), backlog) != 0) return Fd();
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

SilentTcpDestination silent_tcp_destination() {
  SilentTcpDestination d;
  d.listener = tcp_listener(0, &d.port);
  sockaddr_in a = loopback(d.port);
  // On Linux a backlog of 0 still admits one connection, so four attempts overfill the queue. They
  // are non-blocking because those that find it full would otherwise hang here.
  for (int i = 0; d.listener && i < 4; ++i) {
    Fd f(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(f.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    d.fillers.push_back(std::move(f));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the fillers' handshakes complete
  return d;
}

Fd tcp_connect(int port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return s;
}

Fd tcp_connect_to(const char* address, int port) {
  addrinfo hints{};
  // Takes numeric addresses only, so no name lookup happens; a host name gives an invalid Fd.
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* at = nullptr;
  if (getaddrinfo(address, std::to_string(port).c_str(), &hints, &at) != 0) return Fd();
  Fd s(::socket(at->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Empties s instead of returning, so that freeaddrinfo runs on both outcomes.
  if (::connect(s.get(), at->ai_addr, at->ai_addrlen) != 0) s.reset();
  freeaddrinfo(at);
  return s;
}

bool send_all(int fd, const void* data, size_t n, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
    // process. MSG_DONTWAIT keeps even a blocking socket from waiting here, outside the deadline.
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLOUT, until)) return false;
      continue;
    }
    if (r < 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool recv_exact(int fd, void* data, size_t n, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    if (!wait_for(fd, POLLIN, until)) return false;
    ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // An end of stream before n bytes is a failure too; what arrived until then stays in data.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool recv_to_eof(int fd, std::string* out, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  char buf[65536];
  for (;;) {
    if (!wait_for(fd, POLLIN, until)) return false;
    ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r < 0) return false;
    if (r == 0) return true;
    // Appends to what out already holds, and keeps the partial text on failure. A null out
    // discards the bytes.
    if (out) out->append(buf, static_cast<size_t>(r));
  }
}

bool wait_closed(int fd, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  char buf[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN, until)) return false;
    ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0) return true;
  }
}

// The same n and seed give the same bytes. With n = 20, two draws fill 16 bytes and four more
// supply one byte each.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  for (; i < n; ++i) s[i] = static_cast<char>(rng());
  return s;
}

TcpServer::TcpServer(Handler handler) : handler_(std::move(handler)) {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = loopback(0);
  ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener_.get(), 1024);
  socklen_t len = sizeof a;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, because accept_loop uses listener_ and handler_ at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. Joining the acceptor first means open_ and workers_ no longer grow; shutting
// the connections down then wakes handlers blocked on them, so their joins can finish.
TcpServer::~TcpServer() {
  stopping_ = true;
  ::shutdown(listener_.get(), SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard<std::mutex> g(lock_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  // Closed only now, so no descriptor number is reused while a handler still works with it.
  // Handlers must therefore not close their fd themselves.
  for (int fd : open_) ::close(fd);
}

void TcpServer::accept_loop() {
  while (!stopping_) {
    // Waits in slices of 100 ms so that stopping_ is noticed even when no client connects.
    if (!wait_for(listener_.get(), POLLIN, Clock::now() + std::chrono::milliseconds(100))) continue;
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard<std::mutex> g(lock_);
    open_.push_back(fd);
    workers_.emplace_back([this, fd] { handler_(fd); });
  }
}

// Ends sending when the loop stops, so the peer reads the end of the stream; the closing is left
// to the destructor.
void TcpServer::echo(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    if (!send_all(fd, buf, static_cast<size_t>(r))) break;
  }
  ::shutdown(fd, SHUT_WR);
}

StderrCapture::StderrCapture() {
  char tmpl[] = "/tmp/quorv-stderr-XXXXXX";
  int fd = ::mkstemp(tmpl);
  path_ = tmpl;
  // Pushes out text buffered earlier while descriptor 2 still leads to the old target, keeping it
  // out of the capture.
  std::fflush(stderr);
  saved_ = ::dup(2);
  ::dup2(fd, 2);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  // Flushed before descriptor 2 is restored, so captured text does not spill into the real
  // standard error.
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  ::unlink(path_.c_str());
}

std::string StderrCapture::text() const {
  std::fflush(stderr);
  // Opens the file anew, which leaves the write position behind descriptor 2 alone, so capturing
  // continues after a call.
  std::ifstream in(path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quorv::test
