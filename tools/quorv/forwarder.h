// The running rules of the quorv host, kept through the library's host interface
// (quorv_host.h): one context for the host, one rule handle per rule of the rules file, the
// router's verdicts printed from its events. The one place where a rule is started or stopped.
#pragma once

#include <quorv_host.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "router_words.h"
#include "rules.h"
#include "status.h"

namespace quorv::host {

// What the command line and the rules file say for every rule besides the rules themselves.
struct ForwarderOptions {
  bool quiet = false;
  bool open_router = false;
  uint32_t lease_seconds = 3600;
  uint32_t check_seconds = 30;
  std::string log;         // "", "-", "syslog" or a file
  std::string log_format;  // "", "text" or "json"
};

class Forwarder {
 public:
  // How long a stopped rule's sessions go on before they are cut (an idle rule goes at once).
  static constexpr int kStopGraceMs = 3000;

  explicit Forwarder(ForwarderOptions options);
  // Removes every rule still running (and its router mapping) and waits until they are gone.
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // false, with the reason in *error, when the library could not give the host a context.
  bool ok(std::string* error) const;
  // Opens the connection log the options name, before any rule starts; false with the
  // reason in *error ("cannot open the log ...").
  bool open_log(std::string* error);
  // Ends everything of the library (rules, router mappings) and writes every log line still
  // queued. Nothing may be called after it but log_dropped.
  void close();

  // Starts one resolved rule and prints it; false, with the reason on standard error, when
  // its port could not be opened.
  bool start_rule(const Rule& rule);

  // Stops rules (their ports are free when this returns; sessions go on for grace_ms) and
  // forgets them; with wait, also waits until nothing of them is left.
  void stop_rules(const std::vector<Rule>& rules, int grace_ms, bool wait);

  // Makes the running set equal wanted: rules that are gone stop, new ones start, rules with
  // the same forwarding keep their sessions. false when a rule could not be started.
  bool apply(const std::vector<Rule>& wanted);

  std::vector<Rule> running() const;

  // The running rules with their counters and, up to max_listed per rule, their live
  // sessions. Any thread.
  std::vector<RuleStatus> status(size_t max_listed) const;

  // The connection log: opened again (after rotation), and how many lines it dropped.
  void reopen_log();
  uint64_t log_dropped() const;

  // With the router: the exit status its verdicts call for (0 reachable, 3 not reachable, 4
  // no router answered), once every rule has its verdict.
  int router_status();

 private:
  struct Running {
    Rule rule;
    qv_rule* handle = nullptr;
    uint64_t ipv4_key = 0;  // the printer's keys of its router openings (0: none)
    uint64_t ipv6_key = 0;
  };
  static void on_event(qv_context* context, const qv_event* event, void* self);
  void handle(const qv_event& e);
  void say(const std::string& line);

  const ForwarderOptions options_;
  qv_context* context_ = nullptr;
  int context_error_ = QV_OK;
  uint64_t log_dropped_ = 0;  // counted at close

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Running> running_;           // under lock_
  std::vector<Running> removing_;          // asked to go, not yet gone; under lock_
  std::mutex out_lock_;
  VerdictPrinter verdicts_{stdout, stderr};
};

}  // namespace quorv::host
