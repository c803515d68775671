// Small stand-ins for a gateway on loopback (port 0): an HTTP server whose answers a test
// programs, and an SSDP responder. Each runs one thread that the destructor stops and joins.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorv::test {

// What the server does with one connection.
struct Reply {
  enum Kind {
    kClose,        // send bytes, then close
    kKeepOpen,     // send bytes, wait for the client to close; if it has not within the
                   // limit, send `late` and close
    kNeverAnswer,  // send nothing; wait for the client to close; if it has not within the
                   // limit, send bytes and close
    kReset,        // send bytes, then reset the connection (RST instead of FIN)
    kTrickle,      // send bytes one at a time, 50 ms apart, until the client closes
  };
  Reply() = default;
  Reply(std::string b, Kind k = kClose, std::string l = std::string())
      : bytes(std::move(b)), kind(k), late(std::move(l)) {}
  std::string bytes;
  Kind kind = kClose;
  std::string late;
};

class FakeGateway {
 public:
  using Handler = std::function<Reply(const std::string& request)>;
  explicit FakeGateway(Handler handler) : FakeGateway(std::move(handler), "127.0.0.1") {}
  // Listening at another local IPv4 address (127.0.0.2, or one added in a test's namespace).
  FakeGateway(Handler handler, std::string address);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  uint16_t port() const { return port_; }
  // "http://ADDRESS:PORT" followed by path.
  std::string url(const std::string& path) const;
  // Every request received, whole, in order.
  std::vector<std::string> requests() const;
  // Whether the client closed each kKeepOpen/kNeverAnswer connection before the limit.
  std::vector<bool> client_closed() const;

  // How long kKeepOpen and kNeverAnswer wait for the client.
  static constexpr int kClientCloseLimitMs = 10000;

 private:
  void run();
  void serve(int client);

  Handler handler_;
  std::string address_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<bool> client_closed_;
  std::thread thread_;
};

// A complete HTTP response around body, the way the real gateway frames it.
std::string http_response(const std::string& status, const std::string& body);
// The same with a chunked body, cut into chunks of `piece` bytes (the last may be shorter).
std::string chunked_response(const std::string& status, const std::string& body, size_t piece);
// The body of a captured response (everything after the blank line).
std::string body_of(const std::string& response);
// A file under tests/data/upnp/, whole.
std::string read_data(const std::string& name);
// The SOAP action a request names ("AddPortMapping"), or the GET path.
std::string request_target(const std::string& request);

// Answers every datagram it receives with the programmed datagrams, after a delay.
class FakeSsdp {
 public:
  FakeSsdp(std::vector<std::string> answers, int delay_ms);
  ~FakeSsdp();
  FakeSsdp(const FakeSsdp&) = delete;
  FakeSsdp& operator=(const FakeSsdp&) = delete;

  uint16_t port() const { return port_; }
  std::vector<std::string> received() const;

 private:
  void run();

  std::vector<std::string> answers_;
  int delay_ms_;
  int socket_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

}  // namespace quorv::test
