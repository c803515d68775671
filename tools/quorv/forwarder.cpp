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
RuleOptions options_for(const Rule& rule) {
  RuleOptions options;
  options.listen_address = rule.listen_address;
  options.v6only = rule.v6only;
  options.dest_addresses = rule.dest_addresses;
  options.access = rule.access;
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
  if (!port_is_free(rule.protocol, rule.listen_address, rule.listen_port, rule.v6only, &why)) {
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
  while (port_is_free(rule.protocol, rule.listen_address, rule.listen_port, rule.v6only, &why)) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "quorv: %s: %s port %d is not open yet\n", rule.origin.c_str(), rule.protocol.c_str(),
                   rule.listen_port);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  running_.push_back(rule);
  say(describe(rule));
  if (upnp_ && open_to_everyone(rule)) {
    std::fprintf(stderr,
                 "quorv: warning: %s listens on all addresses and has no allow list: the router opens it to "
                 "everyone on the internet\n",
                 describe(rule).c_str());
  }
  // The rule's listen address and family (rule.listens_on_ipv6()) tell which kind of opening it needs.
  if (upnp_) upnp_->open(rule.protocol, rule.listen_port);
  return true;
}

void Forwarder::stop_rule(const Rule& rule, bool wait_for_port) {
  if (upnp_) upnp_->close(rule.protocol, rule.listen_port);  // safe on several threads: it locks
  quorv_stop(rule.listen_port);
  const auto deadline = std::chrono::steady_clock::now() + kPortReleaseLimit;
  std::string why;
  while (wait_for_port && !port_is_free(rule.protocol, rule.listen_address, rule.listen_port, rule.v6only, &why)) {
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
