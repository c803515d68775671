/*
 * Plays an HTTP server and an SSDP responder over real local sockets, each on its own thread that
 * takes one connection or datagram at a time. An accepted connection goes to serve, which reads
 * and records the request, asks the test's handler for a Reply and acts out its kind; run then
 * closes the socket. Waits for input are cut into 20 ms polls that recheck the stop flag, so a
 * silent client does not hold up the destructor's join. The recorded vectors are shared with the
 * test's thread under the mutex, and their getters return copies.
 */
#include "upnp/fake_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorv::test {
namespace {

using Clock = std::chrono::steady_clock;

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back into *port. A
// stream socket also listens here, so clients can connect before the first accept.
int bind_loopback(int type, uint16_t* port, const char* address = "127.0.0.1") {
  int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(address);
  a.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) throw std::runtime_error("bind");
  if (type == SOCK_STREAM && ::listen(s, 16) < 0) throw std::runtime_error("listen");
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

bool readable(int s, int ms) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// One send may take only part of the bytes, so the loop goes on from done. A client that has gone
// ends it quietly, and MSG_NOSIGNAL keeps that from raising SIGPIPE in the test process.
void send_all(int s, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(s, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Whether the request (head and Content-Length body) is all in.
bool request_complete(const std::string& r) {
  size_t head_end = r.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  size_t length = 0;
  size_t line = 0;
  while (line < head_end) {
    // This always finds a line end, because the last header line ends at head_end itself. For "GET
    // / HTTP/1.1" and a blank line, head_end is 14, next is 14 and line becomes 16, which ends the
    // loop.
    size_t next = r.find("\r\n", line);
    if (strncasecmp(r.c_str() + line, "Content-Length:", 15) == 0) length = std::strtoul(r.c_str() + line + 15, nullptr, 10);
    line = next + 2;
  }
  return r.size() >= head_end + 4 + length;
}

}  // namespace

FakeGateway::FakeGateway(Handler handler, std::string address)
    : handler_(std::move(handler)), address_(std::move(address)) {
  // The socket must exist before the thread that polls it, and port_ is final once the constructor
  // returns.
  listener_ = bind_loopback(SOCK_STREAM, &port_, address_.c_str());
  thread_ = std::thread([this] { run(); });
}

FakeGateway::~FakeGateway() {
  stop_ = true;
  // Joining before the close keeps the thread from using a closed descriptor.
  thread_.join();
  ::close(listener_);
}

std::string FakeGateway::url(const std::string& path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + path;
}

std::vector<std::string> FakeGateway::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<bool> FakeGateway::client_closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_closed_;
}

void FakeGateway::run() {
  while (!stop_) {
    if (!readable(listener_, 20)) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    serve(client);
    ::close(client);
  }
}

void FakeGateway::serve(int client) {
  std::string request;
  char buffer[4096];
  // A request still incomplete at this limit, or cut off by the client, is recorded and handed to
  // the handler as far as it came.
  auto until = Clock::now() + std::chrono::milliseconds(kClientCloseLimitMs);
  while (!stop_ && !request_complete(request) && Clock::now() < until) {
    if (!readable(client, 20)) continue;
    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  {
    // The lock ends before the handler runs, so a handler may call requests() without deadlock and
    // finds the current request there.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  Reply reply = handler_(request);
  if (reply.kind == Reply::kClose) {
    send_all(client, reply.bytes);
    return;
  }
  if (reply.kind == Reply::kReset) {
    send_all(client, reply.bytes);
    linger hard{1, 0};  // close() then sends a reset
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    return;
  }
  if (reply.kind == Reply::kTrickle) {
    for (char c : reply.bytes) {
      if (stop_ || ::send(client, &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return;
  }
  if (reply.kind == Reply::kKeepOpen) send_all(client, reply.bytes);
  bool closed = false;
  until = Clock::now() + std::chrono::milliseconds(kClientCloseLimitMs);
  while (!stop_ && !closed && Clock::now() < until) {
    if (!readable(client, 20)) continue;
    // An orderly close gives 0 and a reset gives -1; both count as closed. Further bytes from the
    // client are discarded and the wait goes on.
    closed = ::recv(client, buffer, sizeof buffer, 0) <= 0;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    client_closed_.push_back(closed);
  }
  if (!closed) send_all(client, reply.kind == Reply::kKeepOpen ? reply.late : reply.bytes);
}

std::string http_response(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nServer: test UPnP/1.1\r\nExt:\r\n\r\n" + body;
}

// piece must be above zero or the loop never advances. A 10-byte body with piece 4 gives chunks of
// 4, 4 and 2; sizes are hexadecimal, so 26 bytes are announced as "1a".
std::string chunked_response(const std::string& status, const std::string& body, size_t piece) {
  std::string r = "HTTP/1.1 " + status + "\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += piece) {
    size_t n = std::min(piece, body.size() - at);
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    r += size + body.substr(at, n) + "\r\n";
  }
  return r + "0\r\n\r\n";
}

std::string body_of(const std::string& response) {
  size_t head_end = response.find("\r\n\r\n");
  return head_end == std::string::npos ? std::string() : response.substr(head_end + 4);
}

std::string read_data(const std::string& name) {
  std::ifstream in(std::string(QUORV_UPNP_TEST_DATA) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing test data " + name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string request_target(const std::string& request) {
  // For "GET /a.xml HTTP/1.1" the second space is at 10, so 6 characters are taken from position
  // 4.
  if (request.rfind("GET ", 0) == 0) return request.substr(4, request.find(' ', 4) - 4);
  size_t hash = request.find('#');
  size_t quote = request.find('"', hash);
  if (hash == std::string::npos || quote == std::string::npos) return std::string();
  return request.substr(hash + 1, quote - hash - 1);
}

FakeSsdp::FakeSsdp(std::vector<std::string> answers, int delay_ms) : answers_(std::move(answers)), delay_ms_(delay_ms) {
  socket_ = bind_loopback(SOCK_DGRAM, &port_);
  thread_ = std::thread([this] { run(); });
}

FakeSsdp::~FakeSsdp() {
  stop_ = true;
  thread_.join();
  ::close(socket_);
}

std::vector<std::string> FakeSsdp::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void FakeSsdp::run() {
  // Large enough for the biggest UDP datagram, so none is cut short.
  std::vector<char> buffer(65536);
  while (!stop_) {
    if (!readable(socket_, 20)) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    {
      // Recorded before the delay, so a client that has an answer can already find its datagram in
      // received().
      std::lock_guard<std::mutex> lock(mutex_);
      received_.emplace_back(buffer.data(), static_cast<size_t>(n));
    }
    // Like a real device, answer a little later than at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
    for (const std::string& a : answers_) {
      ::sendto(socket_, a.data(), a.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

}  // namespace quorv::test
