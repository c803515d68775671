// epoll-relay: a benchmark relay, not a product. The same relay as asio_relay.cpp beside it, on
// a raw epoll loop: what writing our own loop would buy.
//   - one loop thread per core, each with its own epoll instance, level-triggered;
//   - the listener belongs to the first loop, which accepts every waiting client on one wake
//     and hands each to the next loop in turn by registering the client socket with that
//     loop's epoll instance for writing: a new socket is writable at once, so that wakes the
//     loop (as a posted message would) and the loop starts the non-blocking connect itself;
//   - TCP_NODELAY on both sockets;
//   - each direction reads into the loop's one 10240-byte buffer and writes at once; only what
//     a partial write leaves is kept (copied to the session), and only then the interest
//     changes: the source stops being read, the destination is watched for room;
//   - an end of stream is passed on as a shutdown of the other socket's sending side; the
//     session ends when both directions have ended, or on the first error.
//
// usage: epoll-relay tcp LISTEN_PORT DEST_HOST DEST_PORT [THREADS]   (ends on SIGINT/SIGTERM)
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kBufferSize = 10240;
constexpr int kMaxEvents = 128;

struct Loop;
struct Conn;

// What an epoll registration points at: the listener (conn == nullptr) or one socket of a session.
struct Side {
  Conn* conn;
  int index;  // 0 client, 1 destination
};

// Direction i moves bytes from fd[i] to fd[1 - i].
struct Direction {
  std::unique_ptr<char[]> left;  // what a partial write left, only while it waits for room
  std::size_t left_size = 0;
  std::size_t left_sent = 0;
  bool done = false;  // the end of stream was read and passed on
};

struct Conn {
  Loop* loop;
  int fd[2];
  Side side[2];
  Direction dir[2];
  uint32_t interest[2] = {0, 0};
  bool parked[2] = {false, false};  // taken out of epoll: hung up while its direction waits for room
  bool started = false;  // the connect has been started (by the owning loop)
  bool connected = false;
  bool dead = false;
};

struct Loop {
  int ep = -1;
  char buffer[kBufferSize];
  std::vector<Conn*> graveyard;  // ended in this batch of events, freed after it
};

std::vector<Loop*> g_loops;
sockaddr_in g_dest{};
int g_listener = -1;
Side g_listener_side{nullptr, 0};
std::size_t g_next_loop = 0;

void end_conn(Conn* c) {
  if (c->dead) return;
  c->dead = true;
  ::close(c->fd[0]);  // closing also removes the registrations
  if (c->fd[1] >= 0) ::close(c->fd[1]);
  c->loop->graveyard.push_back(c);
}

// What socket k must be watched for: reading while its direction runs and has nothing left
// over, room while the other direction has something left over.
uint32_t wanted(const Conn* c, int k) {
  if (!c->connected) return k == 1 ? uint32_t{EPOLLOUT} : 0u;
  uint32_t ev = 0;
  if (!c->dir[k].done && c->dir[k].left == nullptr) ev |= EPOLLIN;
  if (c->dir[1 - k].left != nullptr) ev |= EPOLLOUT;
  return ev;
}

void update_interest(Conn* c) {
  for (int k = 0; k < 2; ++k) {
    uint32_t ev = wanted(c, k);
    if (c->parked[k] && ev == 0) continue;
    if (ev == c->interest[k] && !c->parked[k]) continue;
    c->interest[k] = ev;
    epoll_event e{};
    e.events = ev;
    e.data.ptr = &c->side[k];
    ::epoll_ctl(c->loop->ep, c->parked[k] ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c->fd[k], &e);
    c->parked[k] = false;
  }
}

// Reads once from fd[i] and writes what came at once. false: the session failed.
bool on_readable(Conn* c, int i) {
  Direction& d = c->dir[i];
  const int to = c->fd[1 - i];
  ssize_t n = ::recv(c->fd[i], c->loop->buffer, kBufferSize, 0);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0) {
    if (::shutdown(to, SHUT_WR) != 0) return false;  // pass the end on, keep the other way open
    d.done = true;
    return true;
  }
  ssize_t w = ::send(to, c->loop->buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
  if (w < 0) {
    if (errno != EAGAIN && errno != EINTR) return false;
    w = 0;
  }
  if (w < n) {
    d.left_size = static_cast<std::size_t>(n - w);
    d.left_sent = 0;
    d.left.reset(new char[d.left_size]);
    std::memcpy(d.left.get(), c->loop->buffer + w, d.left_size);
  }
  return true;
}

// Writes what direction i left over, once fd[1 - i] has room. false: the session failed.
bool on_writable(Conn* c, int i) {
  Direction& d = c->dir[i];
  if (d.left == nullptr) return true;
  ssize_t w = ::send(c->fd[1 - i], d.left.get() + d.left_sent, d.left_size - d.left_sent, MSG_NOSIGNAL);
  if (w < 0) return errno == EAGAIN || errno == EINTR;
  d.left_sent += static_cast<std::size_t>(w);
  if (d.left_sent == d.left_size) d.left.reset();
  return true;
}

void set_nodelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The first event of a handed-over client, on the loop that owns it: the connect to the
// destination starts; the client is not read until its result is known. false: it failed.
bool start_conn(Conn* c, uint32_t events) {
  c->started = true;
  if (events & (EPOLLERR | EPOLLHUP)) return false;
  int dest = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (dest < 0) return false;
  c->fd[1] = dest;
  set_nodelay(dest);
  if (::connect(dest, reinterpret_cast<const sockaddr*>(&g_dest), sizeof g_dest) != 0 && errno != EINPROGRESS) {
    return false;
  }
  epoll_event e{};
  e.events = EPOLLOUT;
  e.data.ptr = &c->side[1];
  if (::epoll_ctl(c->loop->ep, EPOLL_CTL_ADD, dest, &e) != 0) return false;
  c->interest[1] = EPOLLOUT;
  return true;
}

void accept_all();

void on_event(Side* side, uint32_t events) {
  Conn* c = side->conn;
  if (c == nullptr) return accept_all();
  if (c->dead) return;
  const int k = side->index;
  bool ok = true;
  if (!c->started) {
    ok = start_conn(c, events);
  } else if (!c->connected) {
    if (events & (EPOLLERR | EPOLLHUP)) {
      ok = false;  // a failed connect, or a client that reset while it was pending
    } else if (k == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(c->fd[1], SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      c->connected = ok;
    }
  } else {
    if (events & EPOLLOUT) ok = on_writable(c, 1 - k);
    if (ok && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && (c->interest[k] & EPOLLIN)) ok = on_readable(c, k);
    // An error or a hang-up is reported on every wake, whatever the interest. A hang-up while
    // the socket's direction waits for room may still have bytes to read (the peer sent its
    // end and we already passed ours on): the socket leaves epoll until reading resumes.
    // Otherwise nothing more can come from or go to the socket: the session ends.
    if (ok && (events & EPOLLERR)) ok = false;
    if (ok && (events & EPOLLHUP) && !(c->interest[k] & EPOLLIN)) {
      if (!c->dir[k].done && c->dir[k].left != nullptr) {
        ::epoll_ctl(c->loop->ep, EPOLL_CTL_DEL, c->fd[k], nullptr);
        c->parked[k] = true;
        c->interest[k] = 0;
      } else {
        ok = false;
      }
    }
  }
  if (ok && c->dir[0].done && c->dir[1].done) ok = false;  // both ways ended: the normal end
  if (!ok) return end_conn(c);
  update_interest(c);
}

// Takes every waiting client and hands it to the next loop, which owns the session from then on.
void accept_all() {
  for (;;) {
    int client = ::accept4(g_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) return;  // EAGAIN, or out of descriptors: the next wake tries again
    set_nodelay(client);
    Loop* loop = g_loops[g_next_loop++ % g_loops.size()];
    auto* c = new Conn{loop, {client, -1}, {}, {}};
    c->side[0] = Side{c, 0};
    c->side[1] = Side{c, 1};
    c->interest[0] = EPOLLOUT;
    epoll_event e{};
    e.events = EPOLLOUT;
    e.data.ptr = &c->side[0];
    // The last touch: from here on the loop owns the Conn and may already be running it.
    if (::epoll_ctl(loop->ep, EPOLL_CTL_ADD, client, &e) != 0) {
      ::close(client);
      delete c;
    }
  }
}

void loop_main(Loop* loop) {
  epoll_event events[kMaxEvents];
  for (;;) {
    int n = ::epoll_wait(loop->ep, events, kMaxEvents, -1);
    if (n < 0) continue;  // EINTR
    for (int k = 0; k < n; ++k) on_event(static_cast<Side*>(events[k].data.ptr), events[k].events);
    for (Conn* c : loop->graveyard) delete c;
    loop->graveyard.clear();
  }
}

bool parse_number(const char* text, long lo, long hi, long* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long listen_port = 0, dest_port = 0, threads = 0;
  if ((argc != 5 && argc != 6) || std::strcmp(argv[1], "tcp") != 0 ||
      !parse_number(argv[2], 0, 65535, &listen_port) || !parse_number(argv[4], 0, 65535, &dest_port) ||
      (argc == 6 && !parse_number(argv[5], 1, 256, &threads))) {
    std::fprintf(stderr, "usage: epoll-relay tcp LISTEN_PORT DEST_HOST DEST_PORT [THREADS]\n");
    return 2;
  }
  if (threads == 0) {
    unsigned cores = std::thread::hardware_concurrency();
    threads = cores == 0 ? 1 : cores;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(argv[3], argv[4], &hints, &found) != 0 || found == nullptr) {
    std::fprintf(stderr, "cannot resolve %s\n", argv[3]);
    return 1;
  }
  std::memcpy(&g_dest, found->ai_addr, sizeof g_dest);
  ::freeaddrinfo(found);

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // every thread inherits it; main waits below
  std::signal(SIGPIPE, SIG_IGN);

  g_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(g_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(listen_port));
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(g_listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(g_listener, SOMAXCONN) != 0) {
    std::fprintf(stderr, "listen on port %ld error: %s\n", listen_port, std::strerror(errno));
    return 1;
  }

  for (long i = 0; i < threads; ++i) {
    auto* loop = new Loop;
    loop->ep = ::epoll_create1(EPOLL_CLOEXEC);
    g_loops.push_back(loop);
  }
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.ptr = &g_listener_side;
  ::epoll_ctl(g_loops[0]->ep, EPOLL_CTL_ADD, g_listener, &e);
  for (Loop* loop : g_loops) std::thread(loop_main, loop).detach();  // loops run until the process ends

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  return 0;
}
