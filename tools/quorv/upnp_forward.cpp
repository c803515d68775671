// The gateway side of `quorv --upnp`: one UpnpNat, used under one lock by the host's thread
// (open, close) and by the renewal thread.
#include "upnp_forward.h"

#include <algorithm>
#include <chrono>

#include "util/ascii.h"

namespace quorv {
namespace {

constexpr char kDescription[] = "quorv";

std::string upper(const std::string& protocol) { return protocol == "udp" ? "UDP" : "TCP"; }
std::string lower(const std::string& protocol) { return protocol == "UDP" ? "udp" : "tcp"; }

// The client's message without its line end, safe for a terminal, with the gateway's error.
std::string reason(const UpnpNat& nat) {
  std::string_view e = nat.last_error;
  if (!e.empty() && e.back() == '\n') e.remove_suffix(1);
  std::string r = ascii_printable(e);
  if (!nat.last_fault.empty()) r += " (" + ascii_printable(nat.last_fault) + ")";
  return r;
}

}  // namespace

UpnpForwarder::UpnpForwarder(uint32_t lease_seconds, int32_t attempts, FILE* out, FILE* err)
    : lease_seconds_(lease_seconds), attempts_(attempts), out_(out), err_(err) {
  if (lease_seconds_ > 0) renewer_ = std::thread([this] { renew_loop(); });
}

UpnpForwarder::~UpnpForwarder() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (renewer_.joinable()) renewer_.join();
}

bool UpnpForwarder::ready() {
  if (searched_) return found_;
  searched_ = true;
  nat_.init(attempts_);
  found_ = nat_.discovery();  // leaves the found gateway's description read and walked
  if (!found_) {
    std::fprintf(err_, "quorv: warning: no UPnP gateway: %s; rules are reachable on the local network only\n",
                 reason(nat_).c_str());
  } else if (nat_.local_address.empty()) {
    found_ = false;
    std::fprintf(err_, "quorv: warning: this machine's address towards the gateway is unknown\n");
  }
  std::fflush(err_);
  return found_;
}

void UpnpForwarder::open(const std::string& protocol, int port) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ready()) return;
  Mapping m{upper(protocol), static_cast<uint16_t>(port)};
  // local_address is this machine's address on the connection that reached the gateway.
  if (!nat_.add_port_mapping(kDescription, nat_.local_address, m.port, m.port, m.protocol, lease_seconds_)) {
    std::fprintf(err_, "quorv: the gateway refused %s %d: %s; the rule runs locally\n", lower(m.protocol).c_str(),
                 port, reason(nat_).c_str());
    std::fflush(err_);
    return;
  }
  mappings_.push_back(m);
  std::string address;
  if (nat_.get_external_ip(address)) {
    std::fprintf(out_, "%s %d reachable at %s:%d\n", lower(m.protocol).c_str(), port, ascii_printable(address).c_str(),
                 port);
  } else {
    std::fprintf(out_, "%s %d forwarded by the gateway; its external address is unknown: %s\n",
                 lower(m.protocol).c_str(), port, reason(nat_).c_str());
  }
  std::fflush(out_);
}

void UpnpForwarder::remove(const Mapping& m) {
  if (!nat_.del_port_mapping(m.port, m.protocol)) {
    std::fprintf(err_, "quorv: could not remove the gateway's mapping of %s %d: %s\n", lower(m.protocol).c_str(),
                 m.port, reason(nat_).c_str());
    std::fflush(err_);
  }
}

void UpnpForwarder::close(const std::string& protocol, int port) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string p = upper(protocol);
  auto it = std::find_if(mappings_.begin(), mappings_.end(),
                         [&](const Mapping& m) { return m.protocol == p && m.port == port; });
  if (it == mappings_.end()) return;
  remove(*it);
  mappings_.erase(it);
}

void UpnpForwarder::close_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Mapping& m : mappings_) remove(m);
  mappings_.clear();
}

void UpnpForwarder::renew_loop() {
  // Asking again at half the lease leaves the other half for a gateway that is slow to answer.
  const auto period = std::chrono::seconds(std::max<uint32_t>(1, lease_seconds_ / 2));
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (wake_.wait_for(lock, period, [this] { return stopping_; })) return;
    for (const Mapping& m : mappings_) {
      if (!nat_.add_port_mapping(kDescription, nat_.local_address, m.port, m.port, m.protocol, lease_seconds_)) {
        std::fprintf(err_, "quorv: the gateway refused to renew %s %d: %s\n", lower(m.protocol).c_str(), m.port,
                     reason(nat_).c_str());
        std::fflush(err_);
      }
    }
  }
}

}  // namespace quorv
