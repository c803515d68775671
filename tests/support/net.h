// Loopback peers for tests: real sockets, real servers, bounded waits.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorv::test {

// A file descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A port on 127.0.0.1 that was free a moment ago (the kernel picked it).
int free_tcp_port();
int free_udp_port();

// Whether a socket of this process holds the port: a UDP socket bound to it, or a TCP socket
// listening on it. Other processes' sockets do not count: a port this process let go may be
// handed to another test program of the same run at once, so a probe that binds the port
// (or reads the whole machine's table) would see a stranger's socket as ours.
bool udp_port_held_here(int port);
bool tcp_port_listening_here(int port);

// A TCP socket listening on 127.0.0.1 at a port the kernel picks (stored in *port).
Fd tcp_listener(int backlog, int* port);

// A destination that never answers a connection attempt: a listener on 127.0.0.1 whose accept
// queue is full, so the system drops every later handshake. The fillers hold the queue.
struct SilentTcpDestination {
  Fd listener;
  std::vector<Fd> fillers;
  int port = 0;
};
SilentTcpDestination silent_tcp_destination();

// A blocking TCP connection to 127.0.0.1:port; an invalid Fd when refused.
Fd tcp_connect(int port);
// The same to address:port, an address of either family.
Fd tcp_connect_to(const char* address, int port);

// A TCP socket bound to port on all local addresses and listening (an invalid Fd when the
// port is taken): another program that holds the port.
Fd tcp_holder(int port);

// A connection attempt to 127.0.0.1:port that does not wait for the handshake.
Fd tcp_connect_started(int port);

// The next connection on a listening socket, or an invalid Fd when none comes in time.
Fd accept_within(int listener, std::chrono::milliseconds limit);

// Switches Nagle's delay off (TCP_NODELAY), as interactive programs do.
void set_nodelay(int fd);

// Ends sending (the peer reads the end of the stream), or both directions.
void shutdown_send(int fd);
void shutdown_both(int fd);
// Closes the connection with a reset (SO_LINGER 0) instead of an orderly end.
void reset_connection(Fd& fd);

// The full path of the running program, as the system reports it.
std::string executable_path();

// Whole-buffer helpers with an overall time limit; false on failure or timeout.
bool send_all(int fd, const void* data, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));
bool recv_exact(int fd, void* data, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));
// Reads until the peer ends the stream (true) or the limit passes / an error (false).
bool recv_to_eof(int fd, std::string* out, std::chrono::milliseconds limit = std::chrono::seconds(30));
// True when the peer has ended the stream (EOF or reset) within the limit, reading and
// discarding whatever arrives before.
bool wait_closed(int fd, std::chrono::milliseconds limit);

std::string random_bytes(size_t n, unsigned seed);

// A TCP server on 127.0.0.1 (port chosen by the kernel) that runs handler(fd) on a thread
// per connection. The destructor stops accepting, shuts down open connections and joins.
class TcpServer {
 public:
  using Handler = std::function<void(int fd)>;
  explicit TcpServer(Handler handler);
  ~TcpServer();
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

  // Common handlers.
  static void echo(int fd);

 private:
  void accept_loop();
  Fd listener_;
  int port_ = 0;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex lock_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Captures what the process writes to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string text() const;  // what was written so far

 private:
  int saved_ = -1;
  std::string path_;
};

}  // namespace quorv::test
