// quorv-soak: runs the library in a host process of its own (host.cpp) and drives it for a
// given time with a hard day's mix: bulk TCP transfers and echo sessions that verify every
// byte, half-closing, resetting and silent clients, destinations that refuse or restart,
// hundreds of UDP clients, UDP destinations that vanish, and rules started and stopped
// while traffic flows. It checks as it goes that every byte reaches only its own peer,
// unchanged, that quiet sessions are never cut, and that after each round of rules the
// host's descriptors, threads and memory are back where they were. Prints its figures;
// exits 1 on any broken invariant.
//
// Everything runs on loopback. Destinations bind port 0; the rules' listen ports are picked
// at run time below the kernel's ephemeral range, so the many client connections never take
// them first.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host.h"

namespace quorv::soak {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------
// Settings and figures

struct Settings {
  int seconds = 120;          // whole run
  int round_seconds = 30;     // traffic time of one round of rules
  int udp_clients = 200;      // UDP client sockets
  int tcp_workers = 8;        // threads that run TCP clients one after the other
  int bulk_max_kib = 8192;    // largest bulk transfer
  int rss_tolerance_mib = 16; // growth over the first round's RSS that is still the allocator's
  int cycle_ms = 6000;        // how often the cycling rules move to a new port
};

// A session that does not move a byte for this long is hung.
constexpr auto kStall = 60s;
// A UDP datagram without an answer for this long is lost.
constexpr auto kUdpWait = 2s;
// After a round's rules were stopped, the host gets this long to free everything.
constexpr auto kSettle = 45s;
// The longest a command to the host may take (a stop takes 2 s, a start none).
constexpr auto kHostAnswer = 60s;

struct Figures {
  std::atomic<uint64_t> tcp_ok{0}, tcp_cut{0}, tcp_refused{0};
  std::atomic<uint64_t> bytes_verified_client{0}, bytes_verified_destination{0};
  std::atomic<uint64_t> udp_sent{0}, udp_verified{0}, udp_lost_stable{0}, udp_lost_faulty{0};
  std::atomic<uint64_t> resets{0}, silent_clients{0}, refused_destination_sessions{0};
  std::atomic<uint64_t> destination_restarts{0}, udp_destination_vanished{0}, udp_unreachable_sent{0};
  std::atomic<uint64_t> rule_cycles{0}, rounds{0};
};

Figures g_fig;
std::mutex g_fail_lock;
std::vector<std::string> g_failures;
std::atomic<bool> g_failed{false};

void fail(const std::string& what) {
  std::lock_guard<std::mutex> lock(g_fail_lock);
  if (g_failures.size() < 50) g_failures.push_back(what);
  g_failed = true;
  std::fprintf(stderr, "soak: FAIL %s\n", what.c_str());
}

// ---------------------------------------------------------------------------------------
// Byte patterns: a session's stream is its 8-byte id followed by bytes that depend on the
// id and the offset, so a byte out of place or from another session shows.

uint8_t stream_byte(uint64_t id, uint64_t offset) {
  if (offset < 8) return static_cast<uint8_t>(id >> (8 * offset));
  uint64_t x = id * 0x9E3779B97F4A7C15ull + (offset >> 9) * 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return static_cast<uint8_t>(x >> (offset & 31)) ^ static_cast<uint8_t>(offset * 131u);
}

void fill_stream(uint64_t id, uint64_t offset, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = stream_byte(id, offset + i);
}

// Index of the first byte that differs, or n.
size_t check_stream(uint64_t id, uint64_t offset, const uint8_t* in, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (in[i] != stream_byte(id, offset + i)) return i;
  }
  return n;
}

std::atomic<uint64_t> g_next_id{1};

// ---------------------------------------------------------------------------------------
// Sockets

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

// A loopback socket bound to port (0: any); listening when it is a stream socket.
Fd bound_socket(int type, int port) {
  Fd s(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!s) return s;
  // Only for listeners (a restarted server binds its port again at once). On a datagram
  // socket it would let the kernel hand one port to two sockets.
  int one = 1;
  if (type == SOCK_STREAM) setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  if (type == SOCK_STREAM && listen(s.get(), 256) != 0) return Fd();
  return s;
}

// Ports of destinations that go away for a while: no rule may take them meanwhile.
std::mutex g_reserved_lock;
std::vector<int> g_reserved_ports;

// A port that neither TCP nor UDP uses now, below the ephemeral range so that no client
// connection of this run takes it. With reserve set, it stays out of later picks.
int pick_listen_port(std::mt19937& rng, bool reserve = false) {
  std::uniform_int_distribution<int> any(12000, 30000);
  for (int tries = 0; tries < 1000; ++tries) {
    int port = any(rng);
    std::lock_guard<std::mutex> lock(g_reserved_lock);
    if (std::find(g_reserved_ports.begin(), g_reserved_ports.end(), port) != g_reserved_ports.end()) continue;
    Fd t = bound_socket(SOCK_STREAM, port);
    Fd u = bound_socket(SOCK_DGRAM, port);
    if (!t || !u) continue;
    if (reserve) g_reserved_ports.push_back(port);
    return port;
  }
  return -1;
}

// Connects with a bounded wait. An empty Fd when refused or timed out (*refused tells).
Fd tcp_connect(int port, bool* refused) {
  *refused = false;
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return s;
  sockaddr_in a = loopback(port);
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) {
      *refused = errno == ECONNREFUSED;
      return Fd();
    }
    pollfd p{s.get(), POLLOUT, 0};
    if (poll(&p, 1, 10000) != 1) return Fd();
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      *refused = err == ECONNREFUSED;
      return Fd();
    }
  }
  return s;
}

// ---------------------------------------------------------------------------------------
// The host process and what can be seen of it from outside

struct Usage {
  int fds = 0;
  int threads = 0;
  long rss_kib = 0;
};

int count_entries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

class Host {
 public:
  bool launch() {
    int to_host[2];
    int from_host[2];
    if (pipe2(to_host, O_CLOEXEC) != 0 || pipe2(from_host, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(to_host[0], 0);
      dup2(from_host[1], 1);
      char self[] = "/proc/self/exe";
      char mode[] = "--host";
      char* argv[] = {self, mode, nullptr};
      execv(self, argv);
      _exit(127);
    }
    ::close(to_host[0]);
    ::close(from_host[1]);
    to_ = fdopen(to_host[1], "w");
    from_.reset(from_host[0]);
    return to_ != nullptr && answer() == "ready 0";
  }

  ~Host() {
    if (to_) fclose(to_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // One command, one line of answer; the empty text when the host is gone or has not
  // answered within kHostAnswer (a hung export is a finding, not a reason to wait forever).
  std::string call(const std::string& command) {
    std::lock_guard<std::mutex> lock(call_lock_);
    if (std::fprintf(to_, "%s\n", command.c_str()) < 0 || std::fflush(to_) != 0) return "";
    return answer();
  }

  bool start(const char* protocol, int port, int dest_port) {
    return call(std::string("start ") + protocol + " " + std::to_string(port) + " 127.0.0.1 " +
                std::to_string(dest_port)) == "0";
  }

  Usage usage() const {
    Usage u;
    std::string proc = "/proc/" + std::to_string(pid_);
    u.fds = count_entries(proc + "/fd");
    u.threads = count_entries(proc + "/task");
    std::ifstream status(proc + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::atol(line.c_str() + 6);
    }
    return u;
  }

  // True while the process runs; otherwise reaps it once and keeps its status.
  bool alive() {
    std::lock_guard<std::mutex> lock(wait_lock_);
    if (reaped_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = status;
      return false;
    }
    return true;
  }

  // Asks the host to end and waits; its exit status (a sanitizer's leak report makes it
  // non-zero), or -1 when it died by a signal.
  int finish() {
    if (alive()) {
      std::fprintf(to_, "exit\n");
      std::fflush(to_);
      std::lock_guard<std::mutex> lock(wait_lock_);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  void kill_now() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }

  std::string how_it_ended() const {
    if (WIFSIGNALED(status_)) return "killed by signal " + std::to_string(WTERMSIG(status_));
    return "exited with status " + std::to_string(WEXITSTATUS(status_));
  }

 private:
  std::string answer() {
    std::string s;
    auto end = Clock::now() + kHostAnswer;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{from_.get(), POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) {
        fail("the host did not answer within " + std::to_string(kHostAnswer.count()) + " s");
        return "";
      }
      char c;
      if (read(from_.get(), &c, 1) != 1) return "";
      if (c == '\n') return s;
      s += c;
    }
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  Fd from_;
  std::mutex call_lock_;
  std::mutex wait_lock_;
  bool reaped_ = false;
  int status_ = 0;
};

// Samples the host every 100 ms: peaks, and whether it still runs.
class Monitor {
 public:
  explicit Monitor(Host& host) : host_(host), thread_([this] { run(); }) {}
  ~Monitor() {
    stop_ = true;
    thread_.join();
  }
  Usage peak() {
    std::lock_guard<std::mutex> lock(lock_);
    return peak_;
  }

 private:
  void run() {
    while (!stop_) {
      if (!host_.alive()) {
        if (!reported_) fail("the host process ended during the run: " + host_.how_it_ended());
        reported_ = true;
      } else {
        Usage u = host_.usage();
        std::lock_guard<std::mutex> lock(lock_);
        peak_.fds = std::max(peak_.fds, u.fds);
        peak_.threads = std::max(peak_.threads, u.threads);
        peak_.rss_kib = std::max(peak_.rss_kib, u.rss_kib);
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  Host& host_;
  std::mutex lock_;
  Usage peak_;
  std::atomic<bool> stop_{false};
  bool reported_ = false;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------
// Destinations

// A TCP destination that checks every byte it gets against the stream of the session id
// in the first 8 bytes, and echoes it. restart() drops the listener and resets every
// connection, then listens again on the same port, as a restarted server would.
class EchoServer {
 public:
  // A server that restarts needs a port no client connection can take while it is down:
  // one from pick_listen_port. Port 0 for any.
  explicit EchoServer(int port = 0) : listener_(bound_socket(SOCK_STREAM, port)), port_(local_port(listener_.get())) {
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~EchoServer() {
    stop_ = true;
    accept_thread_.join();
    std::lock_guard<std::mutex> lock(lock_);
    for (Conn& c : conns_) shutdown(c.fd.get(), SHUT_RDWR);
    for (Conn& c : conns_) c.thread.join();
  }
  int port() const { return port_; }

  // Gone for `down`, then back on the same port.
  void restart(std::chrono::milliseconds down) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      listener_.reset();
      for (Conn& c : conns_) {
        linger l{1, 0};  // reset, as a server that died would
        setsockopt(c.fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        shutdown(c.fd.get(), SHUT_RDWR);
      }
    }
    g_fig.destination_restarts++;
    std::this_thread::sleep_for(down);
    Fd again = bound_socket(SOCK_STREAM, port_);
    if (!again) fail("echo destination could not listen again on port " + std::to_string(port_));
    std::lock_guard<std::mutex> lock(lock_);
    listener_ = std::move(again);
  }

 private:
  struct Conn {
    Fd fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void accept_loop() {
    while (!stop_) {
      int listener;
      {
        std::lock_guard<std::mutex> lock(lock_);
        listener = listener_.get();
        reap();
      }
      if (listener < 0) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      std::lock_guard<std::mutex> lock(lock_);
      if (listener_.get() != listener) continue;  // restarted meanwhile
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Conn& c = conns_.emplace_back();
      c.fd.reset(fd);
      c.thread = std::thread([&c] {
        serve(c.fd.get());
        c.done = true;
      });
    }
  }

  void reap() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done) {
        it->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  static void serve(int fd) {
    std::vector<uint8_t> buf(65536);
    uint64_t id = 0;
    uint64_t offset = 0;
    auto last = Clock::now();
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, 1000);
      if (r == 0) {
        // A silent client may be held open a while; only a stall far past that is news.
        if (Clock::now() - last > 10min) return;
        continue;
      }
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      last = Clock::now();
      for (ssize_t i = 0; i < n && offset + i < 8; ++i) id |= static_cast<uint64_t>(buf[i]) << (8 * (offset + i));
      // The id's own bytes are only known once all eight are in.
      uint64_t from = offset < 8 ? 8 - offset : 0;
      if (offset + n > 8) {
        size_t bad = check_stream(id, offset + from, buf.data() + from, static_cast<size_t>(n) - from);
        if (bad != static_cast<size_t>(n) - from) {
          fail("destination got a wrong byte in session " + std::to_string(id) + " at offset " +
               std::to_string(offset + from + bad));
          break;
        }
      }
      offset += static_cast<uint64_t>(n);
      g_fig.bytes_verified_destination += static_cast<uint64_t>(n);
      size_t sent = 0;
      while (sent < static_cast<size_t>(n)) {
        ssize_t s = send(fd, buf.data() + sent, static_cast<size_t>(n) - sent, MSG_NOSIGNAL);
        if (s <= 0) return;
        sent += static_cast<size_t>(s);
      }
    }
    // The client half-closed (or reset): close our side too.
  }

  std::mutex lock_;
  Fd listener_;
  int port_;
  std::list<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
};

// UDP datagram layout: client key (8), sequence (4), total length (4), then the stream of
// (key ^ sequence) from offset 16.
constexpr size_t kUdpHead = 16;

void make_datagram(uint64_t key, uint32_t seq, size_t len, std::vector<uint8_t>* out) {
  out->resize(len);
  std::memcpy(out->data(), &key, 8);
  std::memcpy(out->data() + 8, &seq, 4);
  uint32_t l = static_cast<uint32_t>(len);
  std::memcpy(out->data() + 12, &l, 4);
  fill_stream(key ^ seq, kUdpHead, out->data() + kUdpHead, len - kUdpHead);
}

bool datagram_intact(const uint8_t* d, size_t len) {
  if (len < kUdpHead) return false;
  uint64_t key;
  uint32_t seq;
  uint32_t l;
  std::memcpy(&key, d, 8);
  std::memcpy(&seq, d + 8, 4);
  std::memcpy(&l, d + 12, 4);
  return l == len && check_stream(key ^ seq, kUdpHead, d + kUdpHead, len - kUdpHead) == len - kUdpHead;
}

// A UDP destination that checks each datagram and sends it back. With vanish_every set it
// closes its socket now and then (senders get port unreachable) and binds again.
class UdpEcho {
 public:
  // One that vanishes needs a port from pick_listen_port, as EchoServer's restarts do.
  explicit UdpEcho(int port = 0, std::chrono::milliseconds vanish_every = 0ms)
      : sock_(bound_socket(SOCK_DGRAM, port)), port_(local_port(sock_.get())), vanish_every_(vanish_every) {
    thread_ = std::thread([this] { run(); });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void run() {
    std::vector<uint8_t> buf(65536);
    auto next_vanish = Clock::now() + vanish_every_;
    while (!stop_) {
      if (vanish_every_ > 0ms && Clock::now() >= next_vanish) {
        sock_.reset();
        g_fig.udp_destination_vanished++;
        std::this_thread::sleep_for(1500ms);
        sock_ = bound_socket(SOCK_DGRAM, port_);
        if (!sock_) fail("UDP destination could not bind again on port " + std::to_string(port_));
        next_vanish = Clock::now() + vanish_every_;
      }
      pollfd p{sock_.get(), POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(sock_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      if (!datagram_intact(buf.data(), static_cast<size_t>(n))) {
        fail("UDP destination got a damaged datagram of " + std::to_string(n) + " bytes");
        continue;
      }
      sendto(sock_.get(), buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  Fd sock_;
  int port_;
  std::chrono::milliseconds vanish_every_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------
// Rules of one round

struct Rules {
  std::atomic<int> tcp_stable{0}, tcp_refused{0}, tcp_restarting{0}, tcp_cycling{0};
  std::atomic<int> udp_stable{0}, udp_vanishing{0}, udp_unreachable{0}, udp_cycling{0};
};

// ---------------------------------------------------------------------------------------
// TCP clients

enum class Outcome { kOk, kCut, kRefused, kBroken };

// One session through port: sends `total` bytes of its stream (at most `window` ahead of
// what came back), checks every byte that comes back, then either half-closes and expects
// the end, or closes once everything is back.
Outcome tcp_session(int port, size_t total, size_t window, bool half_close, const char* what) {
  bool refused = false;
  Fd s = tcp_connect(port, &refused);
  if (!s) return refused ? Outcome::kRefused : Outcome::kCut;
  uint64_t id = g_next_id++;
  std::vector<uint8_t> out(65536);
  std::vector<uint8_t> in(65536);
  size_t sent = 0;
  size_t got = 0;
  bool write_closed = false;
  auto last = Clock::now();
  for (;;) {
    if (!half_close && got == total) return Outcome::kOk;
    if (sent == total && half_close && !write_closed) {
      shutdown(s.get(), SHUT_WR);
      write_closed = true;
    }
    short events = POLLIN;
    if (sent < total && sent - got < window) events |= POLLOUT;
    pollfd p{s.get(), events, 0};
    int r = poll(&p, 1, 1000);
    if (r == 0) {
      if (Clock::now() - last > kStall) {
        fail(std::string(what) + ": session " + std::to_string(id) + " stalled at " + std::to_string(got) + "/" +
             std::to_string(total) + " bytes back");
        return Outcome::kBroken;
      }
      continue;
    }
    if (p.revents & POLLOUT) {
      size_t n = std::min({out.size(), total - sent, window - (sent - got)});
      fill_stream(id, sent, out.data(), n);
      ssize_t w = send(s.get(), out.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        sent += static_cast<size_t>(w);
        last = Clock::now();
      } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return Outcome::kCut;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(s.get(), in.data(), in.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {
        // The end: complete only if everything came back and we had finished sending.
        if (got == total && half_close && write_closed) return Outcome::kOk;
        return Outcome::kCut;
      }
      if (got + static_cast<size_t>(n) > sent) {
        fail(std::string(what) + ": session " + std::to_string(id) + " got more bytes back than it sent");
        return Outcome::kBroken;
      }
      size_t bad = check_stream(id, got, in.data(), static_cast<size_t>(n));
      if (bad != static_cast<size_t>(n)) {
        fail(std::string(what) + ": session " + std::to_string(id) + " got a wrong byte back at offset " +
             std::to_string(got + bad));
        return Outcome::kBroken;
      }
      got += static_cast<size_t>(n);
      g_fig.bytes_verified_client += static_cast<uint64_t>(n);
      last = Clock::now();
    }
  }
}

void count(Outcome o, bool must_complete, const char* what) {
  switch (o) {
    case Outcome::kOk:
      g_fig.tcp_ok++;
      break;
    case Outcome::kCut:
      g_fig.tcp_cut++;
      if (must_complete) fail(std::string(what) + ": a session was cut short though nothing disturbed it");
      break;
    case Outcome::kRefused:
      g_fig.tcp_refused++;
      if (must_complete) fail(std::string(what) + ": the rule refused a connection");
      break;
    case Outcome::kBroken:
      break;  // already reported
  }
}

struct Silent {
  Fd fd;
  Clock::time_point until;
};

// Closes the silent clients whose time is up, after checking that the forwarder kept them.
void release_silent(std::vector<Silent>* silent, bool all) {
  auto now = Clock::now();
  for (auto it = silent->begin(); it != silent->end();) {
    if (!all && it->until > now) {
      ++it;
      continue;
    }
    char c;
    ssize_t n = recv(it->fd.get(), &c, 1, MSG_DONTWAIT);
    if (!all && !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
      fail("stable rule: a client that was merely quiet was cut");
    }
    it = silent->erase(it);
  }
}

void tcp_worker(const Settings& cfg, const Rules& rules, const std::atomic<bool>& stop, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, 99);
  std::vector<Silent> silent;
  while (!stop && !g_failed) {
    release_silent(&silent, false);
    int a = pick(rng);
    size_t small = 1 + rng() % 8192;
    if (a < 12) {  // bulk, half-closed, through the stable rule
      size_t total = 65536 + rng() % (static_cast<size_t>(cfg.bulk_max_kib) * 1024);
      count(tcp_session(rules.tcp_stable, total, total, true, "stable rule, bulk"), true, "stable rule, bulk");
    } else if (a < 40) {  // interactive echo: one block at a time
      size_t total = small * (1 + rng() % 20);
      bool half = rng() % 2 == 0;
      count(tcp_session(rules.tcp_stable, total, small, half, "stable rule, echo"), true, "stable rule, echo");
    } else if (a < 48) {  // a client that sends a little and resets
      bool refused = false;
      Fd s = tcp_connect(rules.tcp_stable, &refused);
      if (!s) {
        count(refused ? Outcome::kRefused : Outcome::kCut, true, "stable rule, reset");
        continue;
      }
      uint64_t id = g_next_id++;
      std::vector<uint8_t> out(small);
      fill_stream(id, 0, out.data(), out.size());
      send(s.get(), out.data(), out.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 50));
      linger l{1, 0};
      setsockopt(s.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      g_fig.resets++;
    } else if (a < 54) {  // a client that connects and never sends
      if (silent.size() >= 6) continue;
      bool refused = false;
      Fd s = tcp_connect(rules.tcp_stable, &refused);
      if (!s) {
        count(refused ? Outcome::kRefused : Outcome::kCut, true, "stable rule, silent");
        continue;
      }
      silent.push_back(Silent{std::move(s), Clock::now() + std::chrono::milliseconds(1000 + rng() % 9000)});
      g_fig.silent_clients++;
    } else if (a < 62) {  // a destination that refuses: the session must simply end
      Outcome o = tcp_session(rules.tcp_refused, small, small, true, "refusing destination");
      if (o == Outcome::kOk) fail("refusing destination: a session completed with no destination");
      g_fig.refused_destination_sessions++;
    } else if (a < 80) {  // a destination that restarts now and then
      size_t total = small * (1 + rng() % 10);
      count(tcp_session(rules.tcp_restarting, total, small, rng() % 2 == 0, "restarting destination"), false,
            "restarting destination");
    } else {  // the rule that is stopped and started again while we talk
      size_t total = a < 95 ? small * (1 + rng() % 10) : 65536 + rng() % (1 << 20);
      count(tcp_session(rules.tcp_cycling, total, a < 95 ? small : total, true, "cycling rule"), false,
            "cycling rule");
    }
  }
  release_silent(&silent, true);
}

// ---------------------------------------------------------------------------------------
// UDP clients

struct UdpClient {
  Fd fd;
  uint64_t key = 0;
  int kind = 0;  // 0 stable, 1 vanishing destination, 2 unreachable, 3 cycling
  uint32_t seq = 0;
  bool waiting = false;
  Clock::time_point sent_at;
  Clock::time_point next_send;
  std::vector<uint8_t> last;
};

// A client that goes away keeps its old socket until the round ends: were its port given
// to another client, the forwarder's session for that address would rightly answer the
// newcomer with the old client's datagrams.
void open_udp(UdpClient* c, std::vector<Fd>* retired) {
  if (c->fd) retired->push_back(std::move(c->fd));
  c->fd = bound_socket(SOCK_DGRAM, 0);
  c->key = g_next_id++;
  c->waiting = false;
}

void udp_worker(int clients, const Rules& rules, const std::atomic<bool>& stop, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<UdpClient> all(static_cast<size_t>(clients));
  std::vector<Fd> retired;
  for (size_t i = 0; i < all.size(); ++i) {
    open_udp(&all[i], &retired);
    int k = static_cast<int>(rng() % 100);
    all[i].kind = k < 70 ? 0 : k < 80 ? 1 : k < 90 ? 2 : 3;
    all[i].next_send = Clock::now() + std::chrono::milliseconds(rng() % 500);
  }
  std::vector<pollfd> polls(all.size());
  std::vector<uint8_t> buf(65536);
  while (!stop && !g_failed) {
    auto now = Clock::now();
    for (UdpClient& c : all) {
      if (c.waiting && now - c.sent_at > kUdpWait) {
        c.waiting = false;
        (c.kind == 0 ? g_fig.udp_lost_stable : g_fig.udp_lost_faulty)++;
      }
      if (c.waiting || now < c.next_send) continue;
      // Now and then a client goes away and comes back from a new port: a new session.
      if (rng() % 100 == 0) open_udp(&c, &retired);
      int port = c.kind == 0 ? rules.udp_stable : c.kind == 1 ? rules.udp_vanishing : c.kind == 2 ? rules.udp_unreachable
                                                                                                   : rules.udp_cycling;
      make_datagram(c.key, ++c.seq, kUdpHead + rng() % 1400, &c.last);
      sockaddr_in to = loopback(port);
      if (sendto(c.fd.get(), c.last.data(), c.last.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        c.next_send = now + 100ms;  // port unreachable from the last datagram, reported here
        continue;
      }
      g_fig.udp_sent++;
      if (c.kind == 2) g_fig.udp_unreachable_sent++;
      c.waiting = true;
      c.sent_at = now;
    }
    for (size_t i = 0; i < all.size(); ++i) polls[i] = pollfd{all[i].fd.get(), POLLIN, 0};
    if (poll(polls.data(), polls.size(), 20) <= 0) continue;
    for (size_t i = 0; i < all.size(); ++i) {
      if (!(polls[i].revents & (POLLIN | POLLERR))) continue;
      UdpClient& c = all[i];
      ssize_t n = recv(c.fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) continue;  // an unreachable report
      if (c.kind == 2) {
        fail("a datagram came back through a rule whose destination does not exist");
        continue;
      }
      // An answer is always the last datagram this very client sent (an earlier one that
      // came late is still ours, and counted when it is whole).
      uint64_t key = 0;
      if (n >= 8) std::memcpy(&key, buf.data(), 8);
      if (key != c.key) {
        fail("a UDP client (kind " + std::to_string(c.kind) + ") got another client's datagram");
        continue;
      }
      if (!datagram_intact(buf.data(), static_cast<size_t>(n))) {
        fail("a UDP client (kind " + std::to_string(c.kind) + ") got a damaged datagram of " + std::to_string(n) +
             " bytes");
        continue;
      }
      g_fig.udp_verified++;
      if (c.waiting && static_cast<size_t>(n) == c.last.size() && std::memcmp(buf.data(), c.last.data(), c.last.size()) == 0) {
        c.waiting = false;
        c.next_send = Clock::now() + std::chrono::milliseconds(20 + rng() % 300);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Rounds

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

std::string usage_text(const Usage& u) {
  char text[128];
  std::snprintf(text, sizeof text, "%d descriptors, %d threads, %ld KiB RSS", u.fds, u.threads, u.rss_kib);
  return text;
}

// Starts a rule and, for TCP, waits until it accepts.
bool start_rule(Host& host, const char* protocol, int port, int dest_port) {
  if (!host.start(protocol, port, dest_port)) {
    fail(std::string("quorv_start refused ") + protocol + " " + std::to_string(port));
    return false;
  }
  if (std::strcmp(protocol, "tcp") != 0) return true;
  bool up = wait_until(
      [&] {
        bool refused = false;
        return static_cast<bool>(tcp_connect(port, &refused));
      },
      10000ms);
  if (!up) fail("the TCP rule on port " + std::to_string(port) + " did not come up");
  return up;
}

// The UDP rule answers once the echo comes back through it.
bool udp_rule_answers(int port) {
  Fd s = bound_socket(SOCK_DGRAM, 0);
  std::vector<uint8_t> d;
  make_datagram(g_next_id++, 1, 64, &d);
  sockaddr_in to = loopback(port);
  return wait_until(
      [&] {
        sendto(s.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{s.get(), POLLIN, 0};
        if (poll(&p, 1, 200) != 1) return false;
        uint8_t back[128];
        return recv(s.get(), back, sizeof back, MSG_DONTWAIT) == static_cast<ssize_t>(d.size());
      },
      10000ms);
}

struct Destinations {
  explicit Destinations(std::mt19937& rng)
      : restarting(pick_listen_port(rng, true)),
        udp_vanishing(pick_listen_port(rng, true), std::chrono::milliseconds(4000)) {}
  EchoServer echo;
  EchoServer restarting;
  UdpEcho udp_echo;
  UdpEcho udp_vanishing;
};

void run_round(const Settings& cfg, Host& host, Destinations& dest, std::mt19937& rng, int traffic_seconds) {
  Rules rules;
  int closed_tcp = pick_listen_port(rng);  // nobody listens: the destination refuses
  int closed_udp = pick_listen_port(rng);  // nobody bound: port unreachable
  struct Start {
    const char* protocol;
    std::atomic<int>* port;
    int dest;
  };
  Start starts[] = {
      {"tcp", &rules.tcp_stable, dest.echo.port()},          {"tcp", &rules.tcp_refused, closed_tcp},
      {"tcp", &rules.tcp_restarting, dest.restarting.port()}, {"tcp", &rules.tcp_cycling, dest.echo.port()},
      {"udp", &rules.udp_stable, dest.udp_echo.port()},       {"udp", &rules.udp_vanishing, dest.udp_vanishing.port()},
      {"udp", &rules.udp_unreachable, closed_udp},            {"udp", &rules.udp_cycling, dest.udp_echo.port()},
  };
  std::string stops = "stop";
  for (Start& s : starts) {
    *s.port = pick_listen_port(rng);
    if (!start_rule(host, s.protocol, *s.port, s.dest)) break;
    stops += ' ';
    stops += std::to_string(s.port->load());
  }
  if (!g_failed && !udp_rule_answers(rules.udp_stable)) fail("the stable UDP rule does not answer");
  if (g_failed) {
    host.call(stops);
    return;
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < cfg.tcp_workers; ++i) workers.emplace_back(tcp_worker, std::cref(cfg), std::cref(rules), std::cref(stop), rng());
  const int udp_threads = 4;
  for (int i = 0; i < udp_threads; ++i) {
    int n = cfg.udp_clients / udp_threads + (i < cfg.udp_clients % udp_threads ? 1 : 0);
    workers.emplace_back(udp_worker, n, std::cref(rules), std::cref(stop), rng());
  }
  const unsigned restart_seed = rng();
  std::thread restarter([&, restart_seed] {
    std::mt19937 r(restart_seed);
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2000 + r() % 3000));
      if (!stop) dest.restarting.restart(std::chrono::milliseconds(200 + r() % 800));
    }
  });

  // The cycling rules move to a new port while their clients talk: the new rule starts,
  // then the old one is stopped with its sessions under way.
  auto end = Clock::now() + std::chrono::seconds(traffic_seconds);
  while (Clock::now() < end && !g_failed) {
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(cfg.cycle_ms), end - Clock::now()));
    if (Clock::now() >= end) break;
    int old_tcp = rules.tcp_cycling;
    int old_udp = rules.udp_cycling;
    int new_tcp = pick_listen_port(rng);
    int new_udp = pick_listen_port(rng);
    if (!start_rule(host, "tcp", new_tcp, dest.echo.port()) || !start_rule(host, "udp", new_udp, dest.udp_echo.port())) {
      break;
    }
    rules.tcp_cycling = new_tcp;
    rules.udp_cycling = new_udp;
    host.call("stop " + std::to_string(old_tcp) + " " + std::to_string(old_udp));
    g_fig.rule_cycles++;
  }
  stop = true;
  for (std::thread& t : workers) t.join();
  restarter.join();

  stops = "stop";
  for (Start& s : starts) {
    stops += ' ';
    stops += std::to_string(s.port->load());
  }
  host.call(stops);
  g_fig.rounds++;
}

Settings parse_args(int argc, char** argv) {
  Settings s;
  if (argc % 2 == 0) argv[argc - 1] = const_cast<char*>("--help");
  for (int i = 1; i < argc; i += 2) {
    std::string k = argv[i];
    int v = i + 1 < argc ? std::atoi(argv[i + 1]) : 0;
    if (k == "--seconds") s.seconds = v;
    else if (k == "--round") s.round_seconds = v;
    else if (k == "--udp-clients") s.udp_clients = v;
    else if (k == "--tcp-workers") s.tcp_workers = v;
    else if (k == "--bulk-max-kib") s.bulk_max_kib = v;
    else if (k == "--rss-tolerance-mib") s.rss_tolerance_mib = v;
    else if (k == "--cycle-ms") s.cycle_ms = v;
    else {
      std::fprintf(stderr,
                   "usage: quorv-soak [--seconds N] [--round N] [--udp-clients N] [--tcp-workers N] "
                   "[--bulk-max-kib N] [--rss-tolerance-mib N] [--cycle-ms N]\n");
      std::exit(2);
    }
  }
  return s;
}

int run_driver(const Settings& cfg) {
  signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  auto t0 = Clock::now();
  Host host;
  if (!host.launch()) {
    std::fprintf(stderr, "soak: the host process did not start\n");
    return 1;
  }
  Usage start = host.usage();
  // The last resort against a hang that nothing above foresaw: the run ends, host included.
  std::mutex watch_lock;
  std::condition_variable watch_wake;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(watch_lock);
    if (!watch_wake.wait_for(lock, std::chrono::seconds(cfg.seconds) + 10min, [&] { return finished; })) {
      std::fprintf(stderr, "soak: FAIL the run did not end in time; ending it and the host\n");
      host.kill_now();
      _exit(1);
    }
  });
  std::mt19937 rng(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
  g_next_id = (static_cast<uint64_t>(rng()) << 24) | 1;
  std::printf("soak: %d s in rounds of %d s, %d UDP clients, %d TCP workers; host at start: %s\n", cfg.seconds,
              cfg.round_seconds, cfg.udp_clients, cfg.tcp_workers, usage_text(start).c_str());
  std::fflush(stdout);

  Usage after_first{};
  Usage last{};
  {
    Monitor monitor(host);
    Destinations dest(rng);
    const auto end = t0 + std::chrono::seconds(cfg.seconds);
    // A round needs its traffic time plus some 10 s to start and stop its rules.
    while (!g_failed) {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(end - Clock::now()).count() - 10;
      if (g_fig.rounds > 0 && left < 5) break;
      int traffic = static_cast<int>(std::clamp<long>(left, 5, cfg.round_seconds));
      run_round(cfg, host, dest, rng, traffic);
      if (g_failed) break;
      bool settled = wait_until(
          [&] {
            Usage u = host.usage();
            return u.fds == start.fds && u.threads == start.threads;
          },
          kSettle);
      last = host.usage();
      std::printf("soak: round %llu done after %lld s: host %s\n", static_cast<unsigned long long>(g_fig.rounds.load()),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count()),
                  usage_text(last).c_str());
      std::fflush(stdout);
      if (!settled) {
        fail("after round " + std::to_string(g_fig.rounds) + " the host holds " + usage_text(last) +
             ", at start it held " + usage_text(start));
        break;
      }
      if (g_fig.rounds == 1) {
        after_first = last;
      } else if (last.rss_kib > after_first.rss_kib + cfg.rss_tolerance_mib * 1024L) {
        fail("after round " + std::to_string(g_fig.rounds) + " the host's RSS is " + std::to_string(last.rss_kib) +
             " KiB, after the first round it was " + std::to_string(after_first.rss_kib) + " KiB");
      }
    }
    Usage peak = monitor.peak();
    std::printf("soak: host peak: %s\n", usage_text(peak).c_str());
  }

  int host_status = host.finish();
  {
    std::lock_guard<std::mutex> lock(watch_lock);
    finished = true;
  }
  watch_wake.notify_all();
  watchdog.join();
  if (host_status != 0 && !g_failed) fail("the host " + host.how_it_ended() + " at its end");
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count();
  const Figures& f = g_fig;
  std::printf(
      "soak: %lld s, %llu rounds, %llu rule cycles\n"
      "soak: TCP sessions: %llu complete, %llu cut by a fault, %llu refused; bytes verified: %llu at clients, %llu at "
      "destinations\n"
      "soak: UDP datagrams: %llu sent, %llu verified back, lost %llu (stable rule) and %llu (faulty destinations)\n"
      "soak: faults injected: %llu resets, %llu silent clients, %llu sessions to a refusing destination, %llu "
      "destination restarts, %llu UDP destination vanishings, %llu datagrams to an unreachable port, %llu rule cycles\n"
      "soak: host at start: %s; after the first round: %s; after the last: %s\n",
      static_cast<long long>(seconds), (unsigned long long)f.rounds.load(), (unsigned long long)f.rule_cycles.load(),
      (unsigned long long)f.tcp_ok.load(), (unsigned long long)f.tcp_cut.load(), (unsigned long long)f.tcp_refused.load(),
      (unsigned long long)f.bytes_verified_client.load(), (unsigned long long)f.bytes_verified_destination.load(),
      (unsigned long long)f.udp_sent.load(), (unsigned long long)f.udp_verified.load(),
      (unsigned long long)f.udp_lost_stable.load(), (unsigned long long)f.udp_lost_faulty.load(),
      (unsigned long long)f.resets.load(), (unsigned long long)f.silent_clients.load(),
      (unsigned long long)f.refused_destination_sessions.load(), (unsigned long long)f.destination_restarts.load(),
      (unsigned long long)f.udp_destination_vanished.load(), (unsigned long long)f.udp_unreachable_sent.load(),
      (unsigned long long)f.rule_cycles.load(), usage_text(start).c_str(),
      f.rounds > 0 && after_first.fds > 0 ? usage_text(after_first).c_str() : "-",
      last.fds > 0 ? usage_text(last).c_str() : "-");
  if (g_failed) {
    std::lock_guard<std::mutex> lock(g_fail_lock);
    std::printf("soak: FAILED (%zu findings)\n", g_failures.size());
    for (const std::string& s : g_failures) std::printf("  %s\n", s.c_str());
    return 1;
  }
  std::printf("soak: passed\n");
  return 0;
}

}  // namespace
}  // namespace quorv::soak

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--host") == 0) return quorv::soak::run_host();
  return quorv::soak::run_driver(quorv::soak::parse_args(argc, argv));
}
