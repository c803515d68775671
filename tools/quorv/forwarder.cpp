// Starting and stopping the host's rules through the host interface.
#include "forwarder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/limits.h"

namespace quorv::host {
namespace {

constexpr auto kGoneLimit = std::chrono::seconds(20);

// A UDP rule's udp-max-sessions when the operator set none: half the descriptors the process
// may hold (one per UDP session). Past it the least recently used session makes room, so a
// flood of new source addresses pushes out its own sessions instead of taking every
// descriptor and keeping new clients out until the flood's sessions expire. The other half is
// room for sessions on their way out, TCP sessions and the host. 0 (none) without a limit.
int default_udp_max_sessions(long descriptor_limit) {
  if (descriptor_limit <= 0) return 0;
  return static_cast<int>(std::clamp<long>(descriptor_limit / 2 - 32, 16, 1L << 30));
}

// The system's words for what kept a port from opening, as the host has always printed them.
const char* open_failure(int code) {
  switch (code) {
    case QV_ERR_ADDRESS_IN_USE: return "Address already in use";
    case QV_ERR_PERMISSION: return "Permission denied";
    case QV_ERR_BAD_ADDRESS: return "Cannot assign requested address";
    default: return qv_strerror(code);
  }
}

struct Config {
  qv_config* c = nullptr;
  Config() { qv_config_new(&c); }
  ~Config() { qv_config_free(c); }
};

// The rule as options of the host interface; QV_OK or the first option refused.
int configure(const Rule& rule, const ForwarderOptions& o, qv_config* c) {
  int rc = QV_OK;
  auto i = [&](qv_option opt, int64_t v) {
    if (rc == QV_OK) rc = qv_config_set_int(c, opt, v);
  };
  auto s = [&](qv_option opt, const std::string& v) {
    if (rc == QV_OK) rc = qv_config_set_str(c, opt, v.c_str());
  };
  s(QV_OPT_PROTOCOL, rule.protocol);
  s(QV_OPT_LISTEN_ADDRESS, rule.listen_address);
  i(QV_OPT_LISTEN_PORT, rule.listen_port);
  i(QV_OPT_V6ONLY, rule.v6only ? 1 : 0);
  // The first address names the rule in the trace; every address is tried in turn.
  s(QV_OPT_DESTINATION, rule.dest_address);
  for (const std::string& a : rule.dest_addresses) s(QV_OPT_DEST_ADDRESS, a);
  i(QV_OPT_DEST_PORT, rule.dest_port);
  for (const AccessEntry& e : rule.access) s(e.allow ? QV_OPT_ALLOW : QV_OPT_DENY, format_block(e.block));
  const Limits& l = rule.limits;  // unset (-1) and 0 both leave the library's default
  i(QV_OPT_MAX_SESSIONS, std::max(l.max_sessions, 0));
  i(QV_OPT_MAX_PER_CLIENT, std::max(l.max_per_client, 0));
  i(QV_OPT_RATE_PER_CLIENT, std::max(l.rate_per_client, 0));
  i(QV_OPT_CONNECT_TIMEOUT_MS, std::max(l.connect_timeout_ms, 0));
  i(QV_OPT_IDLE_TIMEOUT_MS, std::max(l.idle_timeout_ms, 0));
  i(QV_OPT_UDP_TIMEOUT_MS, std::max(l.udp_timeout_ms, 0));
  if (rule.protocol == "udp") {
    i(QV_OPT_UDP_MAX_SESSIONS,
      l.udp_max_sessions > 0 ? l.udp_max_sessions : default_udp_max_sessions(platform::descriptor_limit()));
  }
  if (!o.log.empty()) {
    s(QV_OPT_LOG, o.log);
    s(QV_OPT_LOG_FORMAT, o.log_format);
  }
  return rc;
}

template <typename T>
bool has_handle(const std::vector<T>& list, qv_rule* handle) {
  return std::any_of(list.begin(), list.end(), [&](const auto& r) { return r.handle == handle; });
}

}  // namespace

Forwarder::Forwarder(ForwarderOptions options) : options_(std::move(options)) {
  qv_context_config cfg;
  QV_INIT(cfg);
  cfg.callback = &Forwarder::on_event;
  cfg.user_data = this;
  context_error_ = qv_context_new(&cfg, &context_);
  if (context_error_ == QV_OK && options_.open_router) {
    qv_router_config router;
    QV_INIT(router);
    router.lease_seconds = options_.lease_seconds;
    router.check_seconds = options_.check_seconds;
    context_error_ = qv_router_configure(context_, &router);
  }
}

Forwarder::~Forwarder() { close(); }

void Forwarder::close() {
  // Removes what still runs, the router's mappings included, and waits for it (bounded).
  if (context_ == nullptr) return;
  log_dropped_ = qv_context_log_dropped(context_);
  qv_context_free(context_);
  context_ = nullptr;
}

bool Forwarder::open_log(std::string* error) {
  if (options_.log.empty()) return true;
  char why[512];
  if (qv_context_open_log(context_, options_.log.c_str(), options_.log_format.c_str(), why, sizeof why) == QV_OK) {
    return true;
  }
  *error = why[0] != '\0' ? why : "cannot open the log " + options_.log;
  return false;
}

bool Forwarder::ok(std::string* error) const {
  if (context_error_ == QV_OK) return true;
  *error = std::string("cannot start the library: ") + qv_strerror(context_error_);
  return false;
}

void Forwarder::say(const std::string& line) {
  if (options_.quiet) return;
  std::lock_guard<std::mutex> hold(out_lock_);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void Forwarder::on_event(qv_context*, const qv_event* e, void* self) { static_cast<Forwarder*>(self)->handle(*e); }

// On the library's thread, one event at a time.
void Forwarder::handle(const qv_event& e) {
  if (e.type == QV_EVENT_RULE_REMOVED) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = std::find_if(removing_.begin(), removing_.end(), [&](const Running& r) { return r.handle == e.rule; });
    if (it != removing_.end()) {
      if (it->ipv4_key != 0) verdicts_.forget(it->ipv4_key);
      if (it->ipv6_key != 0) verdicts_.forget(it->ipv6_key);
      removing_.erase(it);
    }
    changed_.notify_all();
    return;
  }
  if (e.type != QV_EVENT_ROUTER) return;
  uint64_t key = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const std::vector<Running>* list : {&running_, &removing_}) {
      for (const Running& r : *list) {
        if (r.handle == e.rule) key = e.ipv6 ? r.ipv6_key : r.ipv4_key;
      }
    }
  }
  if (key != 0) verdicts_.event(key, news_of(e));
}

bool Forwarder::start_rule(const Rule& rule) {
  Config config;
  int rc = config.c == nullptr ? QV_ERR_NO_MEMORY : configure(rule, options_, config.c);
  qv_rule* handle = nullptr;
  if (rc == QV_OK) rc = qv_rule_add(context_, config.c, nullptr, &handle);
  if (rc == QV_ERR_ADDRESS_IN_USE || rc == QV_ERR_PERMISSION || rc == QV_ERR_BAD_ADDRESS) {
    std::fprintf(stderr, "quorv: %s: cannot listen on %s port %d: %s\n", rule.origin.c_str(), rule.protocol.c_str(),
                 rule.listen_port, open_failure(rc));
    return false;
  }
  if (rc != QV_OK) {
    std::fprintf(stderr, "quorv: %s: cannot start %s: %s\n", rule.origin.c_str(), describe(rule).c_str(),
                 qv_strerror(rc));
    return false;
  }
  // The rule holds its port now: the line below means the port takes clients.
  Running running{rule, handle};
  const bool v6 = rule.listens_on_ipv6();
  // A rule on "::" takes IPv4 clients as well unless it is v6only: the router opens both.
  const bool v4 = !v6 || (rule.listen_address == "::" && !rule.v6only);
  const bool udp = rule.protocol == "udp";
  const auto port = static_cast<uint16_t>(rule.listen_port);
  if (options_.open_router) {
    if (v4) running.ipv4_key = verdicts_.add(udp, port, v6 ? "" : rule.listen_address, false);
    if (v6) running.ipv6_key = verdicts_.add(udp, port, rule.listen_address, true);
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    running_.push_back(running);
  }
  say(describe(rule));
  if (!options_.open_router) return true;
  if (open_to_everyone(rule)) {
    std::fprintf(stderr,
                 "quorv: warning: %s listens on all addresses and has no allow list: the router opens it to "
                 "everyone on the internet\n",
                 describe(rule).c_str());
  }
  qv_rule_open(handle, 0);
  // The verdict lines come in the order of the rules, as they always have.
  if (running.ipv4_key != 0) verdicts_.wait(running.ipv4_key, false);
  if (running.ipv6_key != 0) verdicts_.wait(running.ipv6_key, false);
  return true;
}

void Forwarder::stop_rules(const std::vector<Rule>& rules, int grace_ms, bool wait) {
  std::vector<Running> stopping;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const Rule& r : rules) {
      auto it =
          std::find_if(running_.begin(), running_.end(), [&](const Running& x) { return x.rule.same_forwarding(r); });
      if (it == running_.end()) continue;
      stopping.push_back(*it);
      removing_.push_back(*it);
      running_.erase(it);
    }
  }
  // Each handle stops its own rule: a TCP and a UDP rule on one port are two rules.
  for (const Running& r : stopping) {
    qv_rule_remove(r.handle, grace_ms);  // its port is free when this returns
    say("stopped " + describe(r.rule));
  }
  if (!wait) return;
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait_for(hold, kGoneLimit, [&] {
    return std::none_of(stopping.begin(), stopping.end(), [&](const Running& r) { return has_handle(removing_, r.handle); });
  });
}

std::vector<Rule> Forwarder::running() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<Rule> out;
  for (const Running& r : running_) out.push_back(r.rule);
  return out;
}

std::vector<RuleStatus> Forwarder::status(size_t max_listed) const {
  std::vector<RuleStatus> out;
  qv_status* snapshot = nullptr;
  if (qv_status_take(context_, max_listed, &snapshot) != QV_OK) return out;
  std::lock_guard<std::mutex> hold(lock_);
  for (size_t i = 0; i < qv_status_rules(snapshot); ++i) {
    qv_rule_status s;
    QV_INIT(s);
    if (qv_status_rule(snapshot, i, &s) != QV_OK) continue;
    auto it = std::find_if(running_.begin(), running_.end(), [&](const Running& r) { return r.handle == s.rule; });
    if (it == running_.end()) continue;  // stopping: no longer one of the host's rules
    RuleStatus st;
    st.rule = it->rule;
    RuleFigures& f = st.figures;
    f.running = s.running != 0;
    f.active = s.active;
    f.sessions = s.sessions;
    f.bytes_to_dest = s.bytes_to_dest;
    f.bytes_to_client = s.bytes_to_client;
    f.datagrams_to_dest = s.datagrams_to_dest;
    f.datagrams_to_client = s.datagrams_to_client;
    f.denied = s.denied;
    f.limited = s.limited;
    f.connect_failures = s.connect_failures;
    f.unlisted = s.unlisted;
    for (size_t j = 0; j < qv_status_sessions(snapshot, i); ++j) {
      qv_session_status ss;
      QV_INIT(ss);
      if (qv_status_session(snapshot, i, j, &ss) != QV_OK) continue;
      SessionFigures sf;
      sf.client_address = ss.client_address;
      sf.client_port = ss.client_port;
      sf.age_seconds = ss.age_seconds;
      sf.bytes_to_dest = ss.bytes_to_dest;
      sf.bytes_to_client = ss.bytes_to_client;
      sf.datagrams_to_dest = ss.datagrams_to_dest;
      sf.datagrams_to_client = ss.datagrams_to_client;
      f.live.push_back(std::move(sf));
    }
    out.push_back(std::move(st));
  }
  qv_status_free(snapshot);
  return out;
}

void Forwarder::reopen_log() { qv_context_reopen_logs(context_); }

uint64_t Forwarder::log_dropped() const {
  return context_ != nullptr ? qv_context_log_dropped(context_) : log_dropped_;
}

int Forwarder::router_status() {
  switch (verdicts_.worst()) {
    case Verdict::kNoRouter: return 4;
    case Verdict::kNotReachable: return 3;
    default: return 0;
  }
}

bool Forwarder::apply(const std::vector<Rule>& wanted) {
  RuleChanges changes = diff_rules(running(), wanted);
  // Removed rules let their sessions run on for a few seconds, as a stop always has.
  stop_rules(changes.stop, kStopGraceMs, false);
  bool all = true;
  for (const Rule& r : changes.start) all = start_rule(r) && all;
  return all;
}

}  // namespace quorv::host
