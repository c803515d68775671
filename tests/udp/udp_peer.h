// Real datagram peers on loopback for the UDP tests: clients, destinations, an echo server,
// and probes of what the kernel says about a port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "support/net.h"
#include "support/process.h"

namespace quorv::test {

struct Datagram {
  std::string data;
  std::string from_address;
  int from_port = 0;
};

inline sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A datagram socket bound to 127.0.0.1 (port 0: any free port). Closed by the destructor.
class UdpPeer {
 public:
  explicit UdpPeer(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close_fd();
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpPeer() { close_fd(); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int port() const { return port_; }

  bool send_to(int port, const std::string& data) const {
    sockaddr_in a = loopback(port);
    return ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(data.size());
  }

  // One datagram (empty ones included), or false when none came in time.
  bool receive(Datagram* out, std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    return receive_now(out);
  }

  bool receive_now(Datagram* out) const {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    out->data.resize(65536);
    ssize_t n = ::recvfrom(fd_, out->data.data(), out->data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                           &len);
    if (n < 0) return false;
    char text[16] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    out->data.resize(static_cast<size_t>(n));
    out->from_address = text;
    out->from_port = ntohs(from.sin_port);
    return true;
  }

 private:
  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  int port_ = 0;
};

// Sends small datagrams from peer to a loopback port, many per call, until flooding turns
// false: as fast as the kernel takes them, or with a pause after each call.
inline void flood(const UdpPeer& peer, int port, const std::atomic<bool>& flooding,
                  std::chrono::microseconds pause = std::chrono::microseconds(0)) {
  constexpr int kBatch = 64;
  char payload[64];
  std::memset(payload, 'f', sizeof payload);
  sockaddr_in to = loopback(port);
  iovec iov{payload, sizeof payload};
  mmsghdr messages[kBatch] = {};
  for (mmsghdr& m : messages) {
    m.msg_hdr.msg_name = &to;
    m.msg_hdr.msg_namelen = sizeof to;
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
  while (flooding.load(std::memory_order_relaxed)) {
    ::sendmmsg(peer.fd(), messages, kBatch, MSG_NOSIGNAL);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

// Answers every datagram with the same bytes, from its own thread, until destroyed.
class UdpEcho {
 public:
  explicit UdpEcho(int port = 0) : peer_(port) {
    if (peer_.ok()) thread_ = std::thread([this] { run(); });
  }
  ~UdpEcho() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return peer_.ok(); }
  int port() const { return peer_.port(); }
  long answered() const { return answered_.load(); }

 private:
  void run() {
    Datagram d;
    while (!stop_.load()) {
      if (!peer_.receive(&d, std::chrono::milliseconds(20))) continue;
      if (peer_.send_to(d.from_port, d.data)) answered_.fetch_add(1);
    }
  }
  UdpPeer peer_;
  std::atomic<bool> stop_{false};
  std::atomic<long> answered_{0};
  std::thread thread_;
};

// Whether some socket anywhere on the machine holds the UDP port on all local addresses or on
// the loopback address: for ports of another process (the demo). A port of this process is
// asked with udp_port_held_here, which no other program of the run can disturb.
inline bool udp_port_bound(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return bound;
}

// Bytes waiting in the receive queue of the UDP socket bound to port, from /proc/net/udp
// (-1 when there is no such socket).
inline long udp_receive_queue(int port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    size_t colon = local.find(':');
    if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

// The process's open descriptors, leaving out one that a sanitizer's helper thread opens
// for a moment now and then (it reads /proc): the least of a few looks.
inline int descriptor_count() {
  int least = open_descriptor_count();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    least = std::min(least, open_descriptor_count());
  }
  return least;
}

// Lets the process hold at least want descriptors; false when the hard limit is lower.
inline bool ensure_descriptor_limit(rlim_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= want) return true;
  if (lim.rlim_max < want) return false;
  lim.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

}  // namespace quorv::test
