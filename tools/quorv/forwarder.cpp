// Starting and stopping the host's rules through the engine's rule interface.
#include "forwarder.h"

#include <quorv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "engine/rule_engine.h"
#include "host_platform.h"
#include "platform/limits.h"
#include "util/durations.h"
#include "upnp_forward.h"

namespace quorv::host {
namespace {

constexpr auto kPortReleaseLimit = std::chrono::seconds(20);

// A UDP rule's udp-max-sessions when the operator set none: half the descriptors the process
// may hold (one per UDP session). Past it the least recently used session makes room, so a
// flood of new source addresses pushes out its own sessions instead of taking every
// descriptor and keeping new clients out until the flood's sessions expire. The other half is
// room for sessions on their way out, TCP sessions and the host. 0 (none) without a limit.
int default_udp_max_sessions(long descriptor_limit) {
  if (descriptor_limit <= 0) return 0;
  return static_cast<int>(std::clamp<long>(descriptor_limit / 2 - 32, 16, 1L << 30));
}

// What the rules file and command line say about a rule beyond its four values.
RuleOptions options_for(const Rule& rule, const std::shared_ptr<ConnectionLog>& log) {
  RuleOptions options;
  options.log = log;
  const Limits& l = rule.limits;  // unset (-1) and 0 both leave the library's default
  options.max_sessions = std::max(l.max_sessions, 0);
  options.max_per_client = std::max(l.max_per_client, 0);
  options.rate_per_client = std::max(l.rate_per_client, 0);
  options.connect_timeout_ms = std::max(l.connect_timeout_ms, 0);
  options.idle_timeout_ms = std::max(l.idle_timeout_ms, 0);
  options.udp_timeout_ms = std::max(l.udp_timeout_ms, 0);
  if (rule.protocol == "udp") {
    options.udp_max_sessions =
        l.udp_max_sessions > 0 ? l.udp_max_sessions : default_udp_max_sessions(platform::descriptor_limit());
  }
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
  Watched watched{rule, std::make_shared<RuleCounters>(), std::make_shared<RuleView>(), nullptr};
  RuleSpec spec;
  spec.tcp = rule.protocol == "tcp";
  spec.listen_port = rule.listen_port;
  spec.dest_host = rule.dest_address;
  spec.dest_port = rule.dest_port;
  spec.options = options_for(rule, log_.lock());
  spec.options.counters = watched.counters;
  spec.options.view = watched.view;
  // The rule holds its port once this returns: the line below means the port takes clients.
  AddError error = AddError::kNone;
  int code = 0;
  watched.handle = add_rule(std::move(spec), nullptr, &error, &code);
  if (watched.handle == nullptr) {
    // Taken by another program since the look above, or out of memory.
    std::fprintf(stderr, "quorv: %s: cannot start %s\n", rule.origin.c_str(), describe(rule).c_str());
    return false;
  }
  running_.push_back(rule);
  {
    std::lock_guard<std::mutex> hold(watched_lock_);
    watched_.push_back(std::move(watched));
  }
  say(describe(rule));
  if (upnp_ && open_to_everyone(rule)) {
    std::fprintf(stderr,
                 "quorv: warning: %s listens on all addresses and has no allow list: the router opens it to "
                 "everyone on the internet\n",
                 describe(rule).c_str());
  }
  if (upnp_) open_on_router(rule);
  return true;
}

namespace {

// A rule on IPv6 gets a pinhole; one on "::" takes IPv4 clients as well (dual stack) unless
// it is v6only, so it gets the IPv4 mapping too, like a rule on IPv4 addresses.
bool listens_on_ipv6(const Rule& rule) { return rule.listens_on_ipv6(); }
bool listens_on_ipv4(const Rule& rule) {
  return !rule.listens_on_ipv6() || (rule.listen_address == "::" && !rule.v6only);
}

}  // namespace

void Forwarder::open_on_router(const Rule& rule) {
  // An IPv4 rule on one address is mapped only when the router can forward to it.
  if (listens_on_ipv4(rule)) {
    upnp_->open(rule.protocol, rule.listen_port, rule.listens_on_ipv6() ? "" : rule.listen_address);
  }
  if (listens_on_ipv6(rule)) upnp_->open(rule.protocol, rule.listen_port, rule.listen_address);
}

void Forwarder::close_on_router(const Rule& rule) {
  if (listens_on_ipv4(rule)) upnp_->close(rule.protocol, rule.listen_port);
  if (listens_on_ipv6(rule)) upnp_->close(rule.protocol, rule.listen_port, rule.listen_address);
}

void Forwarder::stop_rule(const Rule& rule, bool wait_for_port) {
  if (upnp_) close_on_router(rule);  // safe on several threads: it locks
  {
    // Its sessions go on for the teardown's grace; an idle rule is gone at once.
    std::lock_guard<std::mutex> hold(watched_lock_);
    for (const Watched& w : watched_) {
      if (w.rule.same_forwarding(rule)) remove_rule(w.handle, durations().teardown_wait_ms);
    }
  }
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
  auto stopped = [&](const Rule& r) {
    for (const Rule& s : rules) {
      if (s.same_forwarding(r)) return true;
    }
    return false;
  };
  std::erase_if(running_, stopped);
  std::lock_guard<std::mutex> hold(watched_lock_);
  std::erase_if(watched_, [&](const Watched& w) { return stopped(w.rule); });
}

std::vector<RuleStatus> Forwarder::status(size_t max_listed) const {
  std::lock_guard<std::mutex> hold(watched_lock_);
  std::vector<RuleStatus> out;
  out.reserve(watched_.size());
  for (const Watched& w : watched_) out.push_back({w.rule, w.view->read(*w.counters, max_listed)});
  return out;
}

bool Forwarder::apply(const std::vector<Rule>& wanted) {
  RuleChanges changes = diff_rules(running_, wanted);
  stop_rules(changes.stop, true);
  bool all = true;
  for (const Rule& r : changes.start) all = start_rule(r) && all;
  return all;
}

}  // namespace quorv::host
