// quorv-evloop: a benchmark prototype of the other relay design, not a product. A TCP rule's
// sessions are relayed by event loops (one per core, epoll, edge-triggered) instead of two
// threads per session; the bytes take the library's splice path (zantra_pipe_fill/drain).
// The rule thread, its accept loop, the session records with their traces and sweep, and the
// stop check stay the library's. UDP rules run through the library itself (quorv_start).
//
// usage: quorv-evloop PROTOCOL LISTEN_PORT DEST_HOST DEST_PORT [...]   (SIGINT/SIGTERM stop)
#include <quorv.h>

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/records.h"
#include "engine/stop.h"
#include "net/pipe.h"
#include "tcp/tcp.h"
#include "util/durations.h"
#include "util/text.h"
#include "util/trace.h"

namespace {

using namespace quorv;

constexpr int kSpliceChunk = 256 * 1024;
constexpr int kSparePipes = 64;  // empty pipes a loop keeps for its next busy direction
constexpr int kListenBacklog = 100;

struct Conn;

// What an epoll registration points at: one socket of a session.
struct Side {
  Conn* conn;
  int index;  // 0 client, 1 destination
};

// One direction: from socket `index` to the other one.
struct Direction {
  ZantraPipe pipe;
  bool source_ended = false;  // the source sent its end of stream
  bool done = false;          // ... and it was passed on
};

struct Loop;

struct Conn {
  ForwardSession* session;
  Loop* loop;
  int fd[2];
  Side side[2];
  Direction dir[2];  // dir[0]: client -> destination, dir[1]: destination -> client
  bool connected = false;
  bool dead = false;
};

struct Loop {
  int ep = -1;
  std::vector<ZantraPipe> spare;
  std::vector<Conn*> graveyard;  // ended in this batch of events, freed after it
  std::thread thread;

  bool take_pipe(ZantraPipe* p) {
    if (!spare.empty()) {
      *p = spare.back();
      spare.pop_back();
      return true;
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    *p = ZantraPipe{fds[0], fds[1], 0};
    return true;
  }

  void give_pipe(ZantraPipe* p) {
    if (p->read_end < 0) return;
    if (p->buffered == 0 && static_cast<int>(spare.size()) < kSparePipes) {
      spare.push_back(*p);
    } else {
      ::close(p->read_end);
      ::close(p->write_end);
    }
    *p = ZantraPipe{};
  }
};

std::vector<Loop*> g_loops;

// Ends a session: closes both sockets (under the session's lock, against the teardown's
// shutdown) and marks the record finished for the rule's sweep. The Conn lives until the
// end of the batch, since later events of the batch may still name it.
void end_conn(Conn* c) {
  if (c->dead) return;
  c->dead = true;
  c->loop->give_pipe(&c->dir[0].pipe);
  c->loop->give_pipe(&c->dir[1].pipe);
  ForwardSession* s = c->session;
  session_close_socket(s, s->dest_socket);
  session_close_socket(s, s->client_socket);  // the last touch: the sweep may free s now
  c->loop->graveyard.push_back(c);
}

// Moves what one direction can move without waiting. false: the session failed.
bool pump(Conn* c, int i) {
  Direction& d = c->dir[i];
  if (d.done) return true;
  const int from = c->fd[i];
  const int to = c->fd[1 - i];
  for (;;) {
    if (d.pipe.buffered > 0) {
      int r = zantra_pipe_drain(&d.pipe, to);
      if (r == kSocketTimeout) return true;  // resumes on EPOLLOUT of `to`
      if (r != kSocketOk) return false;
    }
    if (d.source_ended) {
      ::shutdown(to, SHUT_WR);  // pass the end on, keep the other way open
      d.done = true;
      c->loop->give_pipe(&d.pipe);
      return true;
    }
    if (d.pipe.read_end < 0 && !c->loop->take_pipe(&d.pipe)) return false;
    int moved = 0;
    int r = zantra_pipe_fill(&d.pipe, from, kSpliceChunk, &moved);
    if (r == kSocketTimeout) {
      c->loop->give_pipe(&d.pipe);  // an idle direction holds no pipe
      return true;
    }
    if (r != kSocketOk) return false;
    if (moved == 0) d.source_ended = true;
  }
}

void on_event(Side* side, uint32_t events) {
  Conn* c = side->conn;
  if (c->dead) return;
  if (!c->connected) {
    if (side->index != 1) return;  // client data waits in its socket until the connect is done
    if (zantra_socket_connect_result(c->fd[1]) != kSocketOk) {
      end_conn(c);
      return;
    }
    c->connected = true;
    if (!pump(c, 0) || !pump(c, 1)) end_conn(c);
  } else {
    const int i = side->index;
    bool ok = true;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ok = pump(c, i);
    if (ok && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) ok = pump(c, 1 - i);
    if (!ok) end_conn(c);
  }
  if (!c->dead && c->dir[0].done && c->dir[1].done) end_conn(c);
}

void loop_main(Loop* loop) {
  epoll_event events[128];
  for (;;) {
    int n = ::epoll_wait(loop->ep, events, 128, -1);
    if (n < 0) continue;  // EINTR
    for (int k = 0; k < n; ++k) on_event(static_cast<Side*>(events[k].data.ptr), events[k].events);
    for (Conn* c : loop->graveyard) delete c;
    loop->graveyard.clear();
  }
}

// Hands an accepted client to a loop: a session record as the library keeps it, a
// non-blocking connect to the destination, both sockets registered with the loop.
void start_session(ForwardRule* rule, zantra_socket_t client, const char* address, int port, Loop* loop) {
  ForwardSession* s = new_session(rule);
  zantra_socket_t dest = kNoSocket;
  if (s == nullptr || zantra_socket_tcp_create(&dest) != kSocketOk) {
    zantra_socket_close(client);
    if (s != nullptr) free_session(s);
    return;
  }
  s->client_socket.store(client, std::memory_order_relaxed);
  s->dest_socket.store(dest, std::memory_order_relaxed);
  copy_text(s->client_address, address);
  s->client_port = port;
  rule->sessions.push_back(s);
  trace_event("port forwarding[%s],session of from [%s:%d] to [%s:%s] has started.\n", rule->name,
              s->client_address, s->client_port, rule->dest_host, rule->dest_port);

  zantra_socket_set_blocking(client, 0);
  zantra_socket_set_blocking(dest, 0);
  zantra_socket_set_nodelay(client, 1);
  zantra_socket_set_nodelay(dest, 1);
  auto* c = new Conn{s, loop, {client, dest}, {}, {}};
  c->side[0] = Side{c, 0};
  c->side[1] = Side{c, 1};
  if (zantra_socket_connect(dest, rule->dest_host, decimal_value(rule->dest_port)) == kSocketOk) {
    c->connected = true;
  } else if (!zantra_socket_error_in_progress(zantra_socket_last_error())) {
    session_close_socket(s, s->dest_socket);
    session_close_socket(s, s->client_socket);
    delete c;
    return;
  }
  // From here on the loop owns the Conn; an event may arrive before the second add returns.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &c->side[1];
  ::epoll_ctl(loop->ep, EPOLL_CTL_ADD, dest, &ev);
  ev.data.ptr = &c->side[0];
  ::epoll_ctl(loop->ep, EPOLL_CTL_ADD, client, &ev);
}

bool all_finished(const ForwardRule* rule) {
  for (const ForwardSession* s : rule->sessions) {
    if (s->client_socket.load(std::memory_order_acquire) != kNoSocket) return false;
  }
  return true;
}

// The library's TCP rule loop, with two differences: every waiting connection is taken on
// one wake, and a session goes to a loop instead of to threads of its own.
void tcp_rule(ForwardRule* rule) {
  const int port = decimal_value(rule->listen_port);
  zantra_socket_t listener = kNoSocket;
  if (zantra_socket_tcp_listen(&listener, port, kListenBacklog) != kSocketOk) {
    std::fprintf(stderr, "listen on port %s error!\n", rule->listen_port);
    delete rule;
    return;
  }
  zantra_socket_set_blocking(listener, 0);
  trace_event("port forwarding[%s] has been successfully started.\n", rule->name);
  size_t next_loop = 0;
  for (;;) {
    for (;;) {
      zantra_socket_t client = kNoSocket;
      char address[16] = {};
      int client_port = 0;
      if (zantra_socket_accept(listener, &client, address, &client_port) != kSocketOk) break;
      start_session(rule, client, address, client_port, g_loops[next_loop++ % g_loops.size()]);
    }
    if (take_stop_request(port)) break;
    tcp_sweep_sessions(rule);
    zantra_socket_wait(listener, 1, durations().idle_turn_ms * 1000);
  }
  zantra_socket_close(listener);
  // Teardown: wake every session's loop through a shutdown and wait until each has ended.
  for (ForwardSession* s : rule->sessions) session_shutdown_sockets(s);
  while (!all_finished(rule)) usleep(10000);
  for (ForwardSession* s : rule->sessions) free_session(s);
  rule->sessions.clear();
  delete rule;
}

bool parse_port(const char* text, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 65535) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 1) % 4 != 0) {
    std::fprintf(stderr, "usage: quorv-evloop PROTOCOL LISTEN_PORT DEST_HOST DEST_PORT [...]\n");
    return 2;
  }
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // every thread inherits it; main waits below
  std::signal(SIGPIPE, SIG_IGN);
  if (quorv_init("quorv-evloop") != 0) return 1;

  unsigned cores = std::thread::hardware_concurrency();
  for (unsigned i = 0; i < (cores == 0 ? 1 : cores); ++i) {
    auto* loop = new Loop;
    loop->ep = ::epoll_create1(EPOLL_CLOEXEC);
    g_loops.push_back(loop);
    loop->thread = std::thread(loop_main, loop);
    loop->thread.detach();  // loops run until the process ends
  }

  std::vector<std::thread> tcp_rules;
  std::vector<int> tcp_ports;
  for (int i = 1; i < argc; i += 4) {
    int listen_port = 0, dest_port = 0;
    if (!parse_port(argv[i + 1], &listen_port) || !parse_port(argv[i + 3], &dest_port)) return 2;
    if (std::strcmp(argv[i], "tcp") == 0) {
      ForwardRule* rule = new_rule();
      std::snprintf(rule->name, sizeof rule->name, "TCP:%d", listen_port);
      std::snprintf(rule->protocol, sizeof rule->protocol, "TCP");
      std::snprintf(rule->listen_port, sizeof rule->listen_port, "%d", listen_port);
      copy_text(rule->dest_host, argv[i + 2]);
      std::snprintf(rule->dest_port, sizeof rule->dest_port, "%d", dest_port);
      tcp_ports.push_back(listen_port);
      tcp_rules.emplace_back(tcp_rule, rule);
    } else if (quorv_start(argv[i], listen_port, argv[i + 2], dest_port) != 0) {
      return 1;
    }
  }
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  for (int port : tcp_ports) post_stop_request(port);
  for (std::thread& t : tcp_rules) t.join();
  return 0;
}
