// Starting and stopping the host's rules through the library's exports.
#include "forwarder.h"

#include <quorv.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "api/start.h"
#include "host_platform.h"
#include "upnp_forward.h"

namespace quorv::host {
namespace {

constexpr auto kPortReleaseLimit = std::chrono::seconds(20);
constexpr auto kPortOpenLimit = std::chrono::seconds(10);

// What the rules file and command line say about a rule beyond its four values.
RuleOptions options_for(const Rule& /*rule*/) {
  RuleOptions options;
  return options;
}

}  // namespace

void Forwarder::say(const std::string& line) {
  if (quiet_) return;
  std::lock_guard<std::mutex> hold(out_lock_);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool Forwarder::start_rule(const Rule& rule) {
  std::string why;
  if (!port_is_free(rule.protocol, rule.listen_port, &why)) {
    std::fprintf(stderr, "quorv: %s: cannot listen on %s port %d: %s\n", rule.origin.c_str(), rule.protocol.c_str(),
                 rule.listen_port, why.c_str());
    return false;
  }
  if (quorv::start_rule(rule.protocol.c_str(), rule.listen_port, rule.dest_address.c_str(), rule.dest_port,
                        options_for(rule)) == -1) {
    std::fprintf(stderr, "quorv: %s: cannot start %s\n", rule.origin.c_str(), describe(rule).c_str());
    return false;
  }
  // The rule opens its port on a thread of its own: wait until it holds the port, so that
  // the line below means the port takes clients.
  const auto deadline = std::chrono::steady_clock::now() + kPortOpenLimit;
  while (port_is_free(rule.protocol, rule.listen_port, &why)) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "quorv: %s: %s port %d is not open yet\n", rule.origin.c_str(), rule.protocol.c_str(),
                   rule.listen_port);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  running_.push_back(rule);
  say(describe(rule));
  if (upnp_) open_on_router(rule);
  return true;
}

namespace {

// A rule on IPv6 gets a pinhole; one on "::" takes IPv4 clients as well (dual stack), so it
// gets the IPv4 mapping too, like a rule on IPv4 addresses.
bool listens_on_ipv6(const Rule& rule) { return rule.listen_address.find(':') != std::string::npos; }
bool listens_on_ipv4(const Rule& rule) { return !listens_on_ipv6(rule) || rule.listen_address == "::"; }

}  // namespace

void Forwarder::open_on_router(const Rule& rule) {
  if (listens_on_ipv4(rule)) upnp_->open(rule.protocol, rule.listen_port);
  if (listens_on_ipv6(rule)) upnp_->open(rule.protocol, rule.listen_port, rule.listen_address);
}

void Forwarder::close_on_router(const Rule& rule) {
  if (listens_on_ipv4(rule)) upnp_->close(rule.protocol, rule.listen_port);
  if (listens_on_ipv6(rule)) upnp_->close(rule.protocol, rule.listen_port, rule.listen_address);
}

void Forwarder::stop_rule(const Rule& rule, bool wait_for_port) {
  if (upnp_) close_on_router(rule);  // safe on several threads: it locks
  quorv_stop(rule.listen_port);
  const auto deadline = std::chrono::steady_clock::now() + kPortReleaseLimit;
  std::string why;
  while (wait_for_port && !port_is_free(rule.protocol, rule.listen_port, &why)) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "quorv: %s port %d is still in use after its rule was stopped: %s\n",
                   rule.protocol.c_str(), rule.listen_port, why.c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  say("stopped " + describe(rule));
}

void Forwarder::stop_rules(std::vector<Rule> rules, bool wait_for_port) {
  std::vector<std::thread> stoppers;
  for (const Rule& r : rules) stoppers.emplace_back([this, &r, wait_for_port] { stop_rule(r, wait_for_port); });
  for (std::thread& t : stoppers) t.join();
  std::erase_if(running_, [&](const Rule& r) {
    for (const Rule& s : rules) {
      if (s.same_forwarding(r)) return true;
    }
    return false;
  });
}

bool Forwarder::apply(const std::vector<Rule>& wanted) {
  RuleChanges changes = diff_rules(running_, wanted);
  stop_rules(changes.stop, true);
  bool all = true;
  for (const Rule& r : changes.start) all = start_rule(r) && all;
  return all;
}

}  // namespace quorv::host
