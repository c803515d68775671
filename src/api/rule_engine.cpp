// add_rule, remove_rule: a rule's socket is opened here, on the caller's thread, and then
// handed to its home loop (tcp/, udp/), which owns it until the rule is freed.
#include "engine/rule_engine.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/records.h"
#include "engine/rule_home.h"
#include "tcp/tcp.h"
#include "udp/udp.h"
#include "util/text.h"
#include "util/trace.h"

namespace quorv {
namespace {

constexpr int kListenBacklog = 100;

AddError add_error_of(ZantraBindFailure failure) {
  switch (failure) {
    case ZantraBindFailure::kAddressInUse:
      return AddError::kAddressInUse;
    case ZantraBindFailure::kPermission:
      return AddError::kPermission;
    case ZantraBindFailure::kBadAddress:
      return AddError::kBadAddress;
    case ZantraBindFailure::kNoMemory:
      return AddError::kNoMemory;
    case ZantraBindFailure::kOther:
      break;
  }
  return AddError::kOther;
}

// Opens the rule's socket: listening (TCP) or bound (UDP, kept in listen_socket). kNoSocket
// and the socket error when it could not be opened.
zantra_socket_t open_socket(const ForwardRule& rule, bool tcp, int* error) {
  // Empty: every IPv4 address, as quorv_start has always listened.
  const char* at = rule.options.listen_address.empty() ? nullptr : rule.options.listen_address.c_str();
  const int v6only = rule.options.v6only ? 1 : 0;
  const int port = decimal_value(rule.listen_port);
  zantra_socket_t s = kNoSocket;
  if (tcp) {
    // Where accepted clients take the listener's options, they are set before it listens: a
    // client that connects the moment the port opens gets them too.
    void (*prepare)(zantra_socket_t) = zantra_socket_accept_keeps_options() ? tcp_prepare_session_socket : nullptr;
    if (zantra_socket_tcp_listen_with(&s, at, port, kListenBacklog, v6only, prepare) == kSocketOk) {
      zantra_socket_set_blocking(s, 0);
      return s;
    }
    *error = zantra_socket_last_error();
  } else {
    if (zantra_socket_udp_bind_at(&s, at, port, v6only) == kSocketOk) {
      zantra_socket_set_broadcast(s, 1);
      return s;
    }
    *error = zantra_socket_last_error();
  }
  if (s != kNoSocket) zantra_socket_close(s);
  return kNoSocket;
}

// A rule that never reached its loop: nothing of it may stay.
struct RuleDeleter {
  void operator()(ForwardRule* rule) const {
    if (rule->dump_file != nullptr) std::fclose(rule->dump_file);
    delete rule;
  }
};

}  // namespace

ForwardRule* add_rule(RuleSetup setup, std::shared_ptr<RuleListener> listener, AddError* error, int* system_error) {
  AddError ignored_error;
  int ignored_code;
  if (error == nullptr) error = &ignored_error;
  if (system_error == nullptr) system_error = &ignored_code;
  *error = AddError::kNone;
  *system_error = 0;

  std::unique_ptr<ForwardRule, RuleDeleter> rule(new_rule());
  if (!rule) {
    if (setup.dump_file != nullptr) std::fclose(setup.dump_file);
    *error = AddError::kNoMemory;
    return nullptr;
  }
  rule->dump_file = setup.dump_file;
  std::shared_ptr<RuleCounters> counters = rule->options.counters;
  rule->options = std::move(setup.options);
  if (!rule->options.counters) rule->options.counters = std::move(counters);
  rule->listener = std::move(listener);
  std::snprintf(rule->name, sizeof rule->name, "quorvcmd");
  copy_text(rule->protocol, setup.tcp ? "TCP" : "UDP");
  std::snprintf(rule->listen_port, sizeof rule->listen_port, "%d", setup.listen_port);
  copy_text(rule->dest_host, setup.dest_host.c_str());
  std::snprintf(rule->dest_port, sizeof rule->dest_port, "%d", setup.dest_port);
  std::snprintf(rule->dump_switch, sizeof rule->dump_switch, "%d", rule->dump_file != nullptr ? 1 : 0);
  trace_debug("listen port is %s, dest_port is %s\n", rule->listen_port, rule->dest_port);
  try {
    prepare_limits(rule.get(), setup.tcp);
  } catch (...) {
    *error = AddError::kNoMemory;
    return nullptr;
  }

  int code = 0;
  const zantra_socket_t s = open_socket(*rule, setup.tcp, &code);
  if (s == kNoSocket) {
    *error = add_error_of(zantra_socket_bind_failure(code));
    *system_error = code;
    return nullptr;
  }
  if (!setup.tcp) rule->listen_socket.store(s, std::memory_order_relaxed);
  rule->home_loop = &rule->loops.next_loop();
  if (!register_rule(rule.get())) {
    zantra_socket_close(s);
    *error = AddError::kNoMemory;
    return nullptr;
  }
  if (rule->options.view) rule->options.view->attach(rule.get());
  trace_event("port forwarding[%s] has been successfully started.\n", rule->name);
  // From the adoption on the home loop owns the socket and the rule.
  if (!(setup.tcp ? tcp_start_rule(rule.get(), s) : udp_start_rule(rule.get()))) {
    unregister_rule(rule.get());
    zantra_socket_close(s);
    *error = AddError::kNoMemory;
    return nullptr;
  }
  return rule.release();
}

void remove_rule(ForwardRule* rule, int grace_ms) {
  // Pinned through the registry: a second call may come when the rule is gone already.
  if (rule == nullptr || !pin_rule(rule)) return;
  request_rule_stop(rule, grace_ms);
  unpin_rule(rule);
}

bool update_rule(ForwardRule* rule, RuleUpdate update, std::function<void()> done) {
  if (rule == nullptr || !pin_rule(rule)) return false;
  if (rule->remove_requested.load(std::memory_order_acquire)) {
    unpin_rule(rule);
    return false;
  }
  bool posted = false;
  try {
    auto u = std::make_shared<RuleUpdate>(std::move(update));
    // The message holds the pin: the rule stays until it has run.
    posted = rule->home_loop->post([rule, u, done = std::move(done)](EventLoop&) {
      RuleOptions& o = rule->options;
      if (u->access_set) o.access = std::move(u->access);
      if (u->max_sessions >= 0) {
        o.max_sessions = u->max_sessions;
        rule->max_sessions = session_cap(o.max_sessions, std::strcmp(rule->protocol, "TCP") == 0);
      }
      if (u->udp_max_sessions >= 0) o.udp_max_sessions = u->udp_max_sessions;
      if (u->udp_timeout_ms >= 0) o.udp_timeout_ms = u->udp_timeout_ms;
      if (done) done();
      rule->pins.fetch_sub(1, std::memory_order_acq_rel);
      rule_home_check(rule);
    });
  } catch (...) {
  }
  if (!posted) unpin_rule(rule);
  return posted;
}

}  // namespace quorv
