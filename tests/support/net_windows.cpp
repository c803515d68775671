// The loopback peers of tests/support/net.h on Winsock. A socket travels as an int: Windows
// socket handles are small numbers that fit (the system keeps handles below 2^24 in practice).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/net.h"

namespace quorv::test {
namespace {

using Clock = std::chrono::steady_clock;

// Test programs may use sockets before (or without) the library's quorv_init.
void ensure_winsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

SOCKET sock(int fd) { return static_cast<SOCKET>(fd); }

int new_socket(int type) {
  ensure_winsock();
  SOCKET s = ::socket(AF_INET, type, 0);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

int remaining_ms(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

bool wait_for(int fd, short events, Clock::time_point until) {
  WSAPOLLFD p{sock(fd), events, 0};
  return ::WSAPoll(&p, 1, remaining_ms(until)) > 0;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int port_of(int fd) {
  sockaddr_in a{};
  int len = sizeof a;
  ::getsockname(sock(fd), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int bound_port(int type) {
  Fd s(new_socket(type));
  sockaddr_in a = loopback(0);
  if (::bind(sock(s.get()), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return port_of(s.get());
}

void set_nonblocking(int fd, bool on) {
  u_long v = on ? 1 : 0;
  ::ioctlsocket(sock(fd), FIONBIO, &v);
}

// One receive that does not wait: > 0 bytes, 0 at the end, -1 on failure, -2 when nothing is
// there yet.
int recv_now(int fd, char* buf, int n) {
  set_nonblocking(fd, true);
  int r = ::recv(sock(fd), buf, n, 0);
  int e = WSAGetLastError();
  set_nonblocking(fd, false);
  if (r == SOCKET_ERROR) return e == WSAEWOULDBLOCK ? -2 : -1;
  return r;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::closesocket(sock(fd_));
  fd_ = fd;
}

int free_tcp_port() { return bound_port(SOCK_STREAM); }
int free_udp_port() { return bound_port(SOCK_DGRAM); }

Fd tcp_listener(int backlog, int* port) {
  Fd s(new_socket(SOCK_STREAM));
  sockaddr_in a = loopback(0);
  if (::bind(sock(s.get()), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(sock(s.get()), backlog) != 0) {
    return Fd();
  }
  *port = port_of(s.get());
  return s;
}

Fd tcp_connect(int port) {
  Fd s(new_socket(SOCK_STREAM));
  sockaddr_in a = loopback(port);
  if (::connect(sock(s.get()), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return s;
}

Fd tcp_connect_to(const char* address, int port) {
  ensure_winsock();
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* at = nullptr;
  if (::getaddrinfo(address, std::to_string(port).c_str(), &hints, &at) != 0) return Fd();
  const SOCKET raw = ::socket(at->ai_family, SOCK_STREAM, 0);
  Fd s(raw == INVALID_SOCKET ? -1 : static_cast<int>(raw));
  if (::connect(sock(s.get()), at->ai_addr, static_cast<int>(at->ai_addrlen)) != 0) s.reset();
  ::freeaddrinfo(at);
  return s;
}

Fd tcp_holder(int port) {
  Fd s(new_socket(SOCK_STREAM));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  if (::bind(sock(s.get()), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(sock(s.get()), 1) != 0) {
    return Fd();
  }
  return s;
}

Fd tcp_connect_started(int port) {
  Fd s(new_socket(SOCK_STREAM));
  set_nonblocking(s.get(), true);
  sockaddr_in a = loopback(port);
  ::connect(sock(s.get()), reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

SilentTcpDestination silent_tcp_destination() {
  SilentTcpDestination d;
  d.listener = tcp_listener(0, &d.port);
  for (int i = 0; d.listener && i < 4; ++i) d.fillers.push_back(tcp_connect_started(d.port));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the fillers' handshakes complete
  return d;
}

// Windows offers no cheap map from a port to the process that holds it (Wine answers the owner
// tables only in part): a connect that is taken tells that the port still listens. The Windows
// suite runs two programs at most at once, whose listeners take ports the system picks, so a
// port a rule just let go is seldom another program's listener already.
bool tcp_port_listening_here(int port) { return static_cast<bool>(tcp_connect(port)); }

// Windows lists no socket table to read: a bind of the port, which a socket that holds it
// refuses (no address reuse is asked for), tells instead.
bool udp_port_held_here(int port) {
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool held = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == SOCKET_ERROR;
  ::closesocket(s);
  return held;
}

Fd accept_within(int listener, std::chrono::milliseconds limit) {
  if (!wait_for(listener, POLLRDNORM, Clock::now() + limit)) return Fd();
  SOCKET s = ::accept(sock(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? Fd() : Fd(static_cast<int>(s));
}

void set_nodelay(int fd) {
  BOOL on = TRUE;
  ::setsockopt(sock(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

void shutdown_send(int fd) { ::shutdown(sock(fd), SD_SEND); }
void shutdown_both(int fd) { ::shutdown(sock(fd), SD_BOTH); }

void reset_connection(Fd& fd) {
  linger l{1, 0};
  ::setsockopt(sock(fd.get()), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  fd.reset();
}

std::string executable_path() {
  char exe[MAX_PATH + 1] = {};
  DWORD n = ::GetModuleFileNameA(nullptr, exe, MAX_PATH);
  return std::string(exe, n);
}

bool send_all(int fd, const void* data, size_t n, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    if (!wait_for(fd, POLLWRNORM, until)) return false;
    int chunk = n > 65536 ? 65536 : static_cast<int>(n);
    int r = ::send(sock(fd), p, chunk, 0);
    if (r == SOCKET_ERROR) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool recv_exact(int fd, void* data, size_t n, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    if (!wait_for(fd, POLLRDNORM, until)) return false;
    int r = recv_now(fd, p, n > 65536 ? 65536 : static_cast<int>(n));
    if (r == -2) continue;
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
    if (!wait_for(fd, POLLRDNORM, until)) return false;
    int r = recv_now(fd, buf, sizeof buf);
    if (r == -2) continue;
    if (r < 0) return false;
    if (r == 0) return true;
    if (out) out->append(buf, static_cast<size_t>(r));
  }
}

bool wait_closed(int fd, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  char buf[4096];
  for (;;) {
    if (!wait_for(fd, POLLRDNORM, until)) return false;
    int r = recv_now(fd, buf, sizeof buf);
    if (r == -2) continue;
    if (r <= 0) return true;
  }
}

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
  listener_.reset(new_socket(SOCK_STREAM));
  sockaddr_in a = loopback(0);
  ::bind(sock(listener_.get()), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(sock(listener_.get()), SOMAXCONN);
  port_ = port_of(listener_.get());
  acceptor_ = std::thread([this] { accept_loop(); });
}

TcpServer::~TcpServer() {
  stopping_ = true;
  acceptor_.join();  // it looks at stopping_ at least every 100 ms
  {
    std::lock_guard<std::mutex> g(lock_);
    for (int fd : open_) ::shutdown(sock(fd), SD_BOTH);
  }
  for (auto& t : workers_) t.join();
  for (int fd : open_) ::closesocket(sock(fd));
}

void TcpServer::accept_loop() {
  while (!stopping_) {
    if (!wait_for(listener_.get(), POLLRDNORM, Clock::now() + std::chrono::milliseconds(100))) continue;
    SOCKET s = ::accept(sock(listener_.get()), nullptr, nullptr);
    if (s == INVALID_SOCKET) continue;
    int fd = static_cast<int>(s);
    ++accepted_;
    std::lock_guard<std::mutex> g(lock_);
    open_.push_back(fd);
    workers_.emplace_back([this, fd] { handler_(fd); });
  }
}

void TcpServer::echo(int fd) {
  // Under Wine a shutdown from another thread does not wake a blocked receive: wait in turns
  // that look at the socket, so the server's destructor is never stuck behind a receive.
  char buf[65536];
  for (;;) {
    WSAPOLLFD p{sock(fd), POLLRDNORM, 0};
    int w = ::WSAPoll(&p, 1, 100);
    if (w < 0) break;
    if (w == 0) continue;
    int r = recv_now(fd, buf, sizeof buf);
    if (r == -2) continue;
    if (r <= 0) break;
    if (!send_all(fd, buf, static_cast<size_t>(r))) break;
  }
  ::shutdown(sock(fd), SD_SEND);
}

StderrCapture::StderrCapture() {
  char dir[MAX_PATH + 1] = {};
  char file[MAX_PATH + 1] = {};
  ::GetTempPathA(MAX_PATH, dir);
  ::GetTempFileNameA(dir, "qvs", 0, file);
  path_ = file;
  std::fflush(stderr);
  int fd = ::_open(file, _O_WRONLY | _O_TRUNC | _O_BINARY);
  saved_ = ::_dup(2);
  ::_dup2(fd, 2);
  ::_close(fd);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  ::_dup2(saved_, 2);
  ::_close(saved_);
  ::DeleteFileA(path_.c_str());
}

std::string StderrCapture::text() const {
  std::fflush(stderr);
  std::ifstream in(path_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quorv::test
