#include "control_server.h"

#include <algorithm>
#include <cstring>

#include "host_platform.h"

namespace quorv::host {
namespace {

// Listening sockets are told apart from clients by these tags.
char g_control_tag;
char g_metrics_tag;

std::string http_response(const char* status, const char* type, const std::string& body, bool with_body) {
  std::string out = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (with_body) out += body;
  return out;
}

}  // namespace

struct ControlServer::Client {
  zantra_socket_t fd = kNoSocket;
  bool http = false;
  std::string peer;         // the metrics client's address; empty on the control socket
  std::string in;           // the request so far
  std::string out;          // the answer, once there is one
  size_t sent = 0;
  bool answering = false;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

ControlServer::ControlServer(ControlAnswer control, MetricsPage metrics)
    : control_(std::move(control)), metrics_(std::move(metrics)) {}

ControlServer::~ControlServer() {
  quit_.store(true, std::memory_order_release);
  poller_.wake();
  if (thread_.joinable()) thread_.join();
  for (auto& c : clients_) zantra_socket_close(c->fd);
  if (control_listener_ != kNoSocket) zantra_socket_close(control_listener_);
  if (metrics_listener_ != kNoSocket) zantra_socket_close(metrics_listener_);
}

bool ControlServer::start(zantra_socket_t control_listener, zantra_socket_t metrics_listener) {
  control_listener_ = control_listener;
  metrics_listener_ = metrics_listener;
  if (!poller_.ok()) return false;
  if (control_listener_ != kNoSocket && !poller_.add(control_listener_, &g_control_tag, true, false)) return false;
  if (metrics_listener_ != kNoSocket && !poller_.add(metrics_listener_, &g_metrics_tag, true, false)) return false;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    return false;
  }
  return true;
}

void ControlServer::run() {
  ZantraPollEvent events[32];
  while (!quit_.load(std::memory_order_acquire)) {
    // Woken often enough to cut a silent client within a fraction of kRequestLimit.
    int n = poller_.wait(events, 32, 250);
    if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // never spin on a failing wait
    for (int i = 0; i < n; ++i) {
      if (events[i].tag == &g_control_tag) {
        accept_from(control_listener_, false);
      } else if (events[i].tag == &g_metrics_tag) {
        accept_from(metrics_listener_, true);
      } else {
        on_client(static_cast<Client*>(events[i].tag), events[i]);
      }
    }
    // A client that neither asks nor takes its answer in time is dropped; so is one done.
    const auto now = std::chrono::steady_clock::now();
    for (auto& c : clients_) {
      if (c->fd == kNoSocket) continue;
      if (now - c->since > kClientLimit || (!c->answering && now - c->since > kRequestLimit)) drop(c.get());
    }
    std::erase_if(clients_, [](const std::unique_ptr<Client>& c) { return c->fd == kNoSocket; });
  }
}

void ControlServer::accept_from(zantra_socket_t listener, bool http) {
  for (int i = 0; i < 32; ++i) {
    std::string peer;
    zantra_socket_t fd = accept_client(listener, &peer);
    if (fd == kNoSocket) return;
    if (!http) peer.clear();  // one user's socket: its clients are told apart by nothing
    bool room = false;
    try {
      room = make_room(http, peer);
    } catch (...) {
      room = false;
    }
    if (!room) {
      say_busy(fd, http);
      continue;
    }
    try {
      auto c = std::make_unique<Client>();
      c->fd = fd;
      c->http = http;
      c->peer = std::move(peer);
      if (!poller_.add(fd, c.get(), true, false)) {
        zantra_socket_close(fd);
        continue;
      }
      clients_.push_back(std::move(c));
    } catch (...) {
      zantra_socket_close(fd);
    }
  }
}

bool ControlServer::make_room(bool http, const std::string& peer) {
  // The clients of the new one's kind, and of those the peer's own.
  size_t of_kind = 0, of_peer = 0;
  for (const auto& c : clients_) {
    if (c->fd == kNoSocket || c->http != http) continue;
    ++of_kind;
    if (http && c->peer == peer) ++of_peer;
  }
  const bool peer_full = http && of_peer >= kMaxMetricsPerPeer;
  const bool kind_full = of_kind >= (http ? kMaxMetricsClients : kMaxControlClients);
  if (!peer_full && !kind_full) return true;
  // The one that has waited longest without a whole request; a peer at its own limit gives
  // up its oldest client even while it is answered, so one address never holds more.
  Client* oldest = nullptr;
  for (const auto& c : clients_) {
    if (c->fd == kNoSocket || c->http != http || (peer_full && c->peer != peer)) continue;
    if (c->answering && !peer_full) continue;
    const bool better = oldest == nullptr || (oldest->answering && !c->answering) ||
                        (oldest->answering == c->answering && c->since < oldest->since);
    if (better) oldest = c.get();
  }
  if (oldest == nullptr) return false;
  drop(oldest);
  return true;
}

void ControlServer::say_busy(zantra_socket_t fd, bool http) {
  // Whatever the client sent already is read first: closing on unread bytes would reset the
  // connection, and the client would see that instead of the answer.
  char buf[2048];
  int n = sizeof buf;
  zantra_socket_read_nowait(fd, buf, &n);
  const std::string text = http ? http_response("503 Service Unavailable", "text/plain; charset=utf-8",
                                                "busy: too many clients, try again\n", true)
                                : std::string("error: busy: too many clients, try again\n");
  n = static_cast<int>(text.size());
  zantra_socket_write_nowait(fd, text.data(), &n);  // a new socket's buffer takes these bytes
  zantra_socket_close(fd);
}

void ControlServer::drop(Client* c) {
  if (c->fd == kNoSocket) return;
  poller_.remove(c->fd);
  zantra_socket_close(c->fd);
  c->fd = kNoSocket;
}

void ControlServer::on_client(Client* c, const ZantraPollEvent& e) {
  if (c->fd == kNoSocket) return;
  if (e.failed) {
    drop(c);
    return;
  }
  if (!c->answering && e.readable) {
    char buf[2048];
    int n = sizeof buf;
    int r = zantra_socket_read_nowait(c->fd, buf, &n);
    if (r == kSocketTimeout) return;
    if (r != kSocketOk || n == 0) {
      drop(c);  // gone, or ended its stream before a whole request
      return;
    }
    c->in.append(buf, static_cast<size_t>(n));
    const bool whole = c->http ? (c->in.find("\r\n\r\n") != std::string::npos || c->in.find("\n\n") != std::string::npos)
                               : c->in.find('\n') != std::string::npos;
    if (!whole && c->in.size() < kMaxRequest) return;
    bool ok = false;
    try {
      ok = answer(c);
    } catch (...) {
      ok = false;  // out of memory: this client goes, the host stays
    }
    if (!ok) {
      drop(c);
      return;
    }
    c->answering = true;
    if (!poller_.change(c->fd, c, false, true)) {
      drop(c);
      return;
    }
  }
  if (c->answering && (e.writable || e.readable)) {
    while (c->sent < c->out.size()) {
      int n = static_cast<int>(std::min<size_t>(c->out.size() - c->sent, 1 << 20));
      int r = zantra_socket_write_nowait(c->fd, c->out.data() + c->sent, &n);
      if (r == kSocketTimeout) return;
      if (r != kSocketOk) {
        drop(c);
        return;
      }
      c->sent += static_cast<size_t>(n);
    }
    drop(c);  // all of it sent: the end of the stream ends the answer
  }
}

bool ControlServer::answer(Client* c) {
  if (!c->http) {
    const size_t end = c->in.find('\n');
    if (end == std::string::npos) return false;  // a line longer than any request
    std::string line = c->in.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    c->out = control_(line);
    if (c->out.empty()) c->out = "error: unknown request\n";
    return true;
  }
  // HTTP: only the request line matters; the page is small and every answer ends the
  // connection, so there are no bodies, ranges or keep-alive to handle.
  const size_t end = c->in.find_first_of("\r\n");
  const std::string line = c->in.substr(0, end);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || line.compare(sp2 + 1, 5, "HTTP/") != 0) {
    c->out = http_response("400 Bad Request", "text/plain; charset=utf-8", "bad request\n", true);
    return true;
  }
  const std::string method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  target = target.substr(0, target.find('?'));
  if (method != "GET" && method != "HEAD") {
    c->out = http_response("405 Method Not Allowed", "text/plain; charset=utf-8", "only GET\n", true);
  } else if (target != "/metrics") {
    c->out = http_response("404 Not Found", "text/plain; charset=utf-8", "try /metrics\n", method == "GET");
  } else {
    c->out = http_response("200 OK", "text/plain; version=0.0.4; charset=utf-8", metrics_(), method == "GET");
  }
  return true;
}

}  // namespace quorv::host
