// The words of `quorv --open-router`: the router component's events turned into today's
// verdict lines and warnings, and the waits that make the host's output come in rule order.
#include "upnp_forward.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "util/ascii.h"

namespace quorv {

// The component's event as the words take it: its codes are the host interface's, in order.
RouterNews news_of(const RouterEvent& e) {
  RouterNews n;
  n.state = static_cast<int>(e.state) + 1;
  n.protocol = static_cast<int>(e.protocol);
  n.reason = static_cast<int>(e.reason);
  n.ipv6 = e.ipv6;
  n.external_address = e.external_address;
  n.external_port = e.external_port;
  n.router_address = e.router_address;
  n.unfiltered = e.unfiltered;
  n.detail = e.detail;
  n.earlier = earlier_detail(e);
  return n;
}

std::string verdict_words(const RouterEvent& e, uint16_t port, const std::string& listen_address) {
  return verdict_words(news_of(e), port, listen_address);
}

Verdict verdict_of(const RouterEvent& e) { return verdict_of(news_of(e)); }

// Hands the component's events, on the router's thread, to the printer.
class UpnpForwarder::Printer : public RouterListener {
 public:
  explicit Printer(VerdictPrinter& printer) : printer_(printer) {}
  void router_event(const RouterEvent& e) override { printer_.event(e.id, news_of(e)); }

 private:
  VerdictPrinter& printer_;
};

namespace {

bool is_ipv6_listen(const std::string& listen_address) { return listen_address.find(':') != std::string::npos; }
Transport transport_of(const std::string& protocol) { return protocol == "udp" ? Transport::kUdp : Transport::kTcp; }
bool is_udp(const std::string& protocol) { return protocol == "udp"; }

}  // namespace

UpnpForwarder::UpnpForwarder(RouterOptions options, FILE* out, FILE* err)
    : verdicts_(out, err),
      printer_(std::make_shared<Printer>(verdicts_)),
      router_(std::make_unique<Router>(std::move(options), printer_)) {}

UpnpForwarder::~UpnpForwarder() = default;

Verdict UpnpForwarder::open(const std::string& protocol, int port, const std::string& listen_address) {
  const Transport t = transport_of(protocol);
  const uint16_t p = static_cast<uint16_t>(port);
  const uint64_t id = verdicts_.add(is_udp(protocol), p, listen_address, is_ipv6_listen(listen_address));
  router_->open(id, t, p, listen_address);
  return verdicts_.wait(id, false);
}

void UpnpForwarder::close(const std::string& protocol, int port, const std::string& listen_address) {
  const uint64_t id =
      verdicts_.find(is_udp(protocol), static_cast<uint16_t>(port), listen_address, is_ipv6_listen(listen_address));
  if (id == 0) return;
  router_->close(id);
  verdicts_.wait(id, true);
  verdicts_.forget(id);
}

void UpnpForwarder::close_all() {
  router_->close_all();
  verdicts_.forget_all();
}

Verdict UpnpForwarder::worst() const { return verdicts_.worst(); }

std::string UpnpForwarder::protocol_name() const { return verdicts_.protocol_name(); }

}  // namespace quorv
