/*
 * Plays a router over UDP on loopback: a background thread takes datagrams, records them and sends
 * back whatever a handler returns for them. The rest builds PCP and NAT-PMP answers byte by byte
 * in network order, and a ready-made handler that parses a request just far enough to choose among
 * them. The test's thread and the router's thread share the list of requests under a lock, and the
 * stop flag and request count as atomics.
 */
#include "pcp/fake_router.h"

#include <gtest/gtest.h>

namespace quorv::test {

FakeRouter::FakeRouter(Handler handler) : handler_(std::move(handler)) {
  zantra_socket_startup();  // Windows Sockets, before the first socket of a test
  // Port 0 lets the system pick a free port, read back below for port(). If the bind fails, no
  // thread starts and port() stays 0.
  if (zantra_socket_udp_bind(&socket_, "127.0.0.1", 0) != kSocketOk) {
    ADD_FAILURE() << "fake router: cannot bind";
    return;
  }
  char address[16];
  int port = 0;
  zantra_socket_local_address(socket_, address, &port);
  zantra_socket_set_blocking(socket_, 0);
  port_ = static_cast<uint16_t>(port);
  // The thread starts last, since run() uses the socket at once.
  thread_ = std::thread([this] { run(); });
}

FakeRouter::~FakeRouter() {
  // The order matters: the thread must have left run() before its socket is closed.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (socket_ != kNoSocket) zantra_socket_close(socket_);
}

std::vector<Bytes> FakeRouter::received() {
  std::lock_guard<std::mutex> l(lock_);
  return received_;
}

void FakeRouter::run() {
  uint8_t buffer[2048];
  while (!stop_) {
    if (zantra_socket_wait(socket_, 1, 20000) != kSocketOk) continue;
    int n = sizeof buffer;
    char from[16] = {};
    int from_port = 0;
    if (zantra_socket_udp_recv(socket_, buffer, &n, 0, from, &from_port) != kSocketOk) continue;
    Bytes request(buffer, buffer + n);
    {
      std::lock_guard<std::mutex> l(lock_);
      // The request is stored before the count goes up, so a test that polls requests() finds it
      // in received().
      received_.push_back(request);
    }
    ++requests_;
    for (const Bytes& answer : handler_(request)) {
      int length = static_cast<int>(answer.size());
      zantra_socket_udp_send(socket_, answer.data(), &length, 0, from, from_port);
    }
  }
}

namespace {
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<uint16_t>(v));
}
uint16_t get16(const Bytes& b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
}  // namespace

Bytes pcp_answer(const Bytes& request, uint8_t result, uint32_t epoch, uint32_t lifetime, uint32_t external_address,
                 uint16_t external_port) {
  // A request of 60 bytes or more gets 36 bytes of MAP fields after the header; a shorter one gets
  // the bare 24-byte header.
  Bytes b(request.size() >= 60 ? 60 : 24, 0);
  b[0] = 2;
  b[1] = static_cast<uint8_t>(request[1] | 0x80);
  b[3] = result;
  put32(b, 4, lifetime);
  put32(b, 8, epoch);
  if (b.size() == 60) {
    std::copy(request.begin() + 24, request.begin() + 40, b.begin() + 24);  // nonce, protocol
    put16(b, 40, get16(request, 40));
    put16(b, 42, external_port);
    // Bytes 44 to 55 form the ::ffff: prefix that carries an IPv4 address in an IPv6 field.
    b[54] = 0xff;
    b[55] = 0xff;
    put32(b, 56, external_address);
  }
  return b;
}

Bytes natpmp_answer(const Bytes& request, uint16_t result, uint32_t epoch, uint32_t external_address,
                    uint16_t external_port, uint32_t lifetime) {
  if (request[1] == 0) {
    Bytes b(12, 0);
    b[1] = 0x80;
    put16(b, 2, result);
    put32(b, 4, epoch);
    put32(b, 8, external_address);
    return b;
  }
  Bytes b(16, 0);
  b[1] = static_cast<uint8_t>(0x80 | request[1]);
  put16(b, 2, result);
  put32(b, 4, epoch);
  put16(b, 8, get16(request, 4));
  put16(b, 10, external_port);
  put32(b, 12, lifetime);
  return b;
}

Bytes natpmp_unsupported_version(const Bytes& request, uint32_t epoch) {
  Bytes b(8, 0);
  b[1] = static_cast<uint8_t>(0x80 | request[1]);
  put16(b, 2, kNatPmpUnsupportedVersion);
  put32(b, 4, epoch);
  return b;
}

FakeRouter::Handler simple_router(uint8_t version, uint32_t external_address, std::function<uint32_t()> epoch,
                                  uint16_t port_shift) {
  return [=](const Bytes& r) -> std::vector<Bytes> {
    if (r.size() < 2) return {};
    if (r[0] == 2) {
      if (version != 2) return {natpmp_unsupported_version(r, epoch())};
      if (r.size() < 60) return {pcp_answer(r, 0, epoch(), 0, 0, 0)};
      // The top byte is widened to 32 bits before its shift by 24, which could overflow an int.
      // Lifetime 0 is a delete, answered with external port 0.
      const uint32_t lifetime = (uint32_t{r[4]} << 24) | (uint32_t{r[5]} << 16) | (uint32_t{r[6]} << 8) | r[7];
      const uint16_t internal = get16(r, 40);
      return {pcp_answer(r, 0, epoch(), lifetime, external_address,
                         lifetime == 0 ? 0 : static_cast<uint16_t>(internal + port_shift))};
    }
    if (r[1] == 0) return {natpmp_answer(r, 0, epoch(), external_address, 0, 0)};
    if (r.size() < 12) return {};
    const uint32_t lifetime = (uint32_t{r[8]} << 24) | (uint32_t{r[9]} << 16) | (uint32_t{r[10]} << 8) | r[11];
    // A NAT-PMP mapping answer has no address field, so the 0 passed as the address goes nowhere.
    return {natpmp_answer(r, 0, epoch(), 0, lifetime == 0 ? 0 : static_cast<uint16_t>(get16(r, 4) + port_shift),
                          lifetime)};
  };
}

}  // namespace quorv::test
