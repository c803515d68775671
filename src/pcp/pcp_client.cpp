#include "pcp/pcp_client.h"

#include <chrono>
#include <random>

#include "util/address.h"

namespace quorv {
namespace {

int64_t monotonic_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

PcpNonce random_nonce() {
  std::random_device device;
  PcpNonce n;
  for (uint8_t& b : n) b = static_cast<uint8_t>(device());
  return n;
}

uint8_t natpmp_map_opcode(Transport t) { return t == Transport::kTcp ? kNatPmpOpMapTcp : kNatPmpOpMapUdp; }

}  // namespace

const char* describe(RouterProtocol p) {
  switch (p) {
    case RouterProtocol::kPcp: return "PCP";
    case RouterProtocol::kNatPmp: return "NAT-PMP";
    case RouterProtocol::kUpnp: return "UPnP";
    case RouterProtocol::kNone: return "none";
  }
  return "none";
}

PcpClient::PcpClient(std::string gateway_address, uint16_t router_port)
    : gateway(std::move(gateway_address)), port(router_port) {}

PcpClient::~PcpClient() { close(); }

bool PcpClient::open() {
  if (socket_ != kNoSocket) return true;
  // Windows Sockets must be started in every program that asks (quorv-upnp may ask the
  // router before anything else has); a no-op elsewhere, and a repeat only adds a reference.
  if (!started_) started_ = zantra_socket_startup();
  zantra_socket_t s = kNoSocket;
  if (zantra_socket_create_like(&s, gateway.c_str(), 0) != kSocketOk) {
    last_error = "cannot open a UDP socket";
    return false;
  }
  char local[64] = {};
  int local_port = 0;
  // Connected: the system picks our source address towards the router (which PCP must
  // name), and datagrams from any other sender never reach us.
  if ((!source.empty() && zantra_socket_bind_to(s, source.c_str(), 0) != kSocketOk) ||
      zantra_socket_connect_to(s, gateway.c_str(), port) != kSocketOk || zantra_socket_set_blocking(s, 0) != kSocketOk ||
      zantra_socket_local_text(s, local, sizeof local, &local_port) != kSocketOk) {
    zantra_socket_close(s);
    last_error = "cannot reach " + gateway + ":" + std::to_string(port);
    return false;
  }
  socket_ = s;
  local_address = local;
  return true;
}

void PcpClient::close() {
  if (socket_ != kNoSocket) zantra_socket_close(socket_);
  socket_ = kNoSocket;
}

void PcpClient::forget() {
  close();
  protocol = RouterProtocol::kNone;
  external_address = 0;
  epoch_.reset();
}

uint32_t PcpClient::client_address() const {
  uint32_t a = 0;
  parse_ipv4(local_address, a);
  return a;
}

bool PcpClient::client_address6(Ipv6Bytes& out) const { return parse_ipv6(local_address, out); }

void PcpClient::note_epoch(uint32_t epoch) {
  last_epoch = epoch;
  if (!epoch_.accept(epoch, monotonic_seconds())) epoch_lost = true;
}

template <typename Want>
PcpClient::Outcome PcpClient::exchange(const std::vector<uint8_t>& request, Want want, RouterAnswer& answer) {
  answered = false;
  if (!open()) return Outcome::kFailed;
  uint8_t buffer[kMaxPcpMessage + 4];
  for (int wait : waits_ms) {
    int length = static_cast<int>(request.size());
    if (zantra_socket_send(socket_, request.data(), &length, 0) != kSocketOk) {
      last_error = "cannot send to " + gateway + ":" + std::to_string(port);
      close();
      return Outcome::kFailed;
    }
    const int64_t deadline = monotonic_ms() + wait;
    for (int64_t left = wait; left > 0; left = deadline - monotonic_ms()) {
      int r = zantra_socket_wait(socket_, 1, static_cast<int>(left * 1000));
      if (r == kSocketTimeout) break;
      if (r != kSocketOk) {
        last_error = "cannot wait for " + gateway + ":" + std::to_string(port);
        close();
        return Outcome::kFailed;
      }
      int got = sizeof buffer;
      if (zantra_socket_recv(socket_, buffer, &got, 0) != kSocketOk) {
        if (got == 0 && zantra_socket_error_would_block(zantra_socket_last_error())) continue;
        // On a connected UDP socket this is the router's host refusing the port (ICMP):
        // nothing there speaks PCP or NAT-PMP, and waiting longer will not change that.
        last_error = "nothing answers on " + gateway + ":" + std::to_string(port);
        close();
        return Outcome::kFailed;
      }
      // A datagram longer than any answer fills the buffer past the limit and is refused.
      if (!decode_router_answer(buffer, static_cast<size_t>(got), answer).empty()) continue;
      if (!want(answer)) continue;  // an answer to an earlier request, or another client's
      answered = true;
      last_result = answer.result;
      return Outcome::kAnswer;
    }
  }
  last_error = "no answer from " + gateway + ":" + std::to_string(port);
  return Outcome::kNoAnswer;
}

bool PcpClient::natpmp_address() {
  RouterAnswer a;
  // A router that speaks only PCP answers with its own version and UNSUPP_VERSION: no
  // reason to wait for an answer that will not come.
  Outcome o = exchange(
      natpmp_encode_external_request(),
      [](const RouterAnswer& x) {
        return (x.version == kNatPmpVersion && x.opcode == kNatPmpOpExternal) ||
               (x.version != kNatPmpVersion && x.result == kPcpUnsuppVersion);
      },
      a);
  if (o != Outcome::kAnswer) return false;
  if (a.version != kNatPmpVersion) {
    answered = false;  // not in NAT-PMP
    last_error = "the router answered NAT-PMP with PCP UNSUPP_VERSION";
    return false;
  }
  note_epoch(a.epoch);
  if (a.result != kNatPmpSuccess) {
    last_error = "NAT-PMP " + natpmp_result_text(a.result);
    return false;
  }
  external_address = a.external_address;
  return true;
}

bool PcpClient::probe() {
  if (!open()) return false;
  // A router known to speak only NAT-PMP is asked its address straight away; its epoch
  // goes on being compared with the earlier answers.
  if (protocol == RouterProtocol::kNatPmp) {
    natpmp_address();
    return answered;
  }
  RouterAnswer a;
  Ipv6Bytes client6{};
  const bool ipv6 = client_address6(client6);
  Outcome o = exchange(
      ipv6 ? pcp_encode_announce(client6) : pcp_encode_announce(client_address()),
      [](const RouterAnswer& x) {
        return (x.version == kPcpVersion && x.opcode == kPcpOpAnnounce) || x.version == kNatPmpVersion;
      },
      a);
  if (o != Outcome::kAnswer) return false;
  if (a.version == kNatPmpVersion) {
    // A NAT-PMP router answers anything of another version with "unsupported version".
    protocol = RouterProtocol::kNatPmp;
    epoch_.reset();
    natpmp_address();
    return answered;  // a refused address request still shows the router speaks NAT-PMP
  }
  note_epoch(a.epoch);
  protocol = RouterProtocol::kPcp;
  if (a.result != kPcpSuccess) last_error = "PCP " + pcp_result_text(a.result);
  return true;
}

bool PcpClient::map(Transport transport, uint16_t internal_port, uint16_t suggested_external_port, uint32_t lifetime,
                    RouterMapping& out, const PcpNonce* nonce) {
  if (protocol == RouterProtocol::kNone && !probe()) return false;
  RouterAnswer a;
  if (protocol == RouterProtocol::kPcp) {
    PcpMapRequest r;
    r.transport = transport;
    r.internal_port = internal_port;
    r.suggested_external_port = suggested_external_port;
    r.lifetime = lifetime;
    r.client_address = client_address();
    r.ipv6 = client_address6(r.client_address6);
    r.nonce = nonce != nullptr ? *nonce : random_nonce();
    Outcome o = exchange(
        pcp_encode_map(r),
        [&](const RouterAnswer& x) {
          // An error answer without the MAP fields cannot show its nonce; it is still the
          // router's word on this request, the only one outstanding.
          return x.version == kPcpVersion && x.opcode == kPcpOpMap &&
                 (!x.has_map || (x.nonce == r.nonce && x.transport == transport && x.internal_port == internal_port));
        },
        a);
    if (o != Outcome::kAnswer) return false;
    note_epoch(a.epoch);
    // We suggest no address, so anything but zero here is the router's own word on its
    // external address, also in a refusal (a router behind another NAT names it there).
    if (a.has_map && a.external_is_ipv4 && a.external_address != 0) external_address = a.external_address;
    if (a.result != kPcpSuccess) {
      last_error = "PCP " + pcp_result_text(a.result);
      return false;
    }
    out = RouterMapping{transport, internal_port, a.external_port, a.external_is_ipv4 ? a.external_address : 0,
                        a.lifetime, r.nonce, a.external_address6};
    return true;
  }
  const uint8_t opcode = natpmp_map_opcode(transport);
  Outcome o = exchange(
      natpmp_encode_map(transport, internal_port, suggested_external_port, lifetime),
      [&](const RouterAnswer& x) {
        return x.version == kNatPmpVersion && x.opcode == opcode && (!x.has_map || x.internal_port == internal_port);
      },
      a);
  if (o != Outcome::kAnswer) return false;
  note_epoch(a.epoch);
  if (a.result != kNatPmpSuccess) {
    last_error = "NAT-PMP " + natpmp_result_text(a.result);
    return false;
  }
  // NAT-PMP's MAP answer has no address: the address request tells it.
  if (lifetime > 0 && external_address == 0) natpmp_address();
  out = RouterMapping{transport, internal_port, a.external_port, external_address, a.lifetime, {}};
  return true;
}

bool PcpClient::unmap(const RouterMapping& m) {
  RouterMapping ignored;
  // A delete names the internal port (and for PCP the nonce); NAT-PMP wants external port 0.
  return map(m.transport, m.internal_port, protocol == RouterProtocol::kPcp ? m.external_port : 0, 0, ignored,
             &m.nonce);
}

}  // namespace quorv
