// What `quorv status` and the metrics page show: one entry per running rule with its
// counters, as text lines, JSON, or the Prometheus text format. Pure functions of the figures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rules.h"

namespace quorv::host {

// One live session's figures, as the library's status snapshot gives them.
struct SessionFigures {
  std::string client_address;  // IPv4 or IPv6 text, without brackets
  int client_port = 0;
  double age_seconds = 0;
  uint64_t bytes_to_dest = 0;
  uint64_t bytes_to_client = 0;
  uint64_t datagrams_to_dest = 0;
  uint64_t datagrams_to_client = 0;
};

// A rule's figures: its counters, and its live sessions when they were asked for.
struct RuleFigures {
  bool running = false;
  uint64_t active = 0;
  uint64_t sessions = 0;
  uint64_t bytes_to_dest = 0;
  uint64_t bytes_to_client = 0;
  uint64_t datagrams_to_dest = 0;
  uint64_t datagrams_to_client = 0;
  uint64_t denied = 0;
  uint64_t limited = 0;
  uint64_t connect_failures = 0;
  std::vector<SessionFigures> live;
  uint64_t unlisted = 0;  // active sessions left out of live
};

struct RuleStatus {
  Rule rule;
  RuleFigures figures;
};

// A request on the control socket: "status", then any of "sessions" and "json", one line.
struct StatusRequest {
  bool sessions = false;
  bool json = false;
};
// false for a line that is not such a request.
bool parse_status_request(const std::string& line, StatusRequest* out);
std::string status_request_line(const StatusRequest& r);

// Sessions listed per rule at most; the rest are counted.
constexpr size_t kMaxListedSessions = 10000;

// One line per rule ("tcp 0.0.0.0:8080 -> 127.0.0.1:80: active 1 sessions 3 ..."), each
// followed by its live sessions with r.sessions; or one JSON document with r.json.
std::string format_status(const std::vector<RuleStatus>& rules, const StatusRequest& r);

// The Prometheus text exposition of the same counters.
std::string format_metrics(const std::vector<RuleStatus>& rules);

}  // namespace quorv::host
