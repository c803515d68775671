/*
 * Turns the counters of the rules it is given into text lines, one JSON document or Prometheus
 * text, and converts a status request to and from its one-line form. The text and JSON views both
 * take their counters from fields and session_fields, so a counter added there appears in both;
 * the metrics page has its own table and needs its own row. The functions build strings from their
 * arguments and keep no state between calls.
 */
#include "status.h"

#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "util/address.h"

namespace quorv::host {
namespace {

std::string listen_text(const Rule& r) {
  return format_endpoint(r.listen_address.empty() ? "0.0.0.0" : r.listen_address, r.listen_port);
}
// Uses the resolved address, not the name as written; the JSON view adds that name separately.
std::string dest_text(const Rule& r) { return format_endpoint(r.dest_address, r.dest_port); }

std::string u64(uint64_t v) { return std::to_string(v); }

// One decimal, so 12.34 gives 12.3. The JSON view writes the result without quotes, as a number.
std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", s);
  return text;
}

// The counters in the order every view shows them; datagrams only for UDP rules.
struct Field {
  // Points at a string literal, so copies need no ownership. JSON uses it as a key without
  // escaping, so it must hold no quotes or backslashes.
  const char* name;
  uint64_t value;
};
// connect_failures is for TCP rules alone, so a TCP rule yields seven fields and a UDP rule eight.
std::vector<Field> fields(const Rule& rule, const RuleFigures& f) {
  std::vector<Field> out{{"active", f.active}, {"sessions", f.sessions}, {"bytes_to_dest", f.bytes_to_dest},
                         {"bytes_to_client", f.bytes_to_client}};
  if (rule.protocol == "udp") {
    out.push_back({"datagrams_to_dest", f.datagrams_to_dest});
    out.push_back({"datagrams_to_client", f.datagrams_to_client});
  }
  out.push_back({"denied", f.denied});
  out.push_back({"limited", f.limited});
  if (rule.protocol == "tcp") out.push_back({"connect_failures", f.connect_failures});
  return out;
}

std::vector<Field> session_fields(const Rule& rule, const SessionFigures& s) {
  std::vector<Field> out{{"bytes_to_dest", s.bytes_to_dest}, {"bytes_to_client", s.bytes_to_client}};
  if (rule.protocol == "udp") {
    out.push_back({"datagrams_to_dest", s.datagrams_to_dest});
    out.push_back({"datagrams_to_client", s.datagrams_to_client});
  }
  return out;
}

// A JSON string: quotes, backslashes and control characters escaped.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  // The unsigned type matters: as a signed char, a UTF-8 byte of 0x80 or more would be negative,
  // pass the test for control characters and be escaped wrongly.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A Prometheus label value: backslash, quote and line feed escaped.
std::string label_value(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Adds just the escaping backslash; the character itself follows at the end of the loop. A
    // line feed is replaced whole, hence the continue that skips that append.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// ADDRESS:PORT, an IPv6 address in brackets (the way the trace and the log write it).
std::string client_text(const SessionFigures& s) { return format_endpoint(s.client_address, s.client_port); }

std::string text_status(const std::vector<RuleStatus>& rules, bool sessions) {
  std::string out;
  for (const RuleStatus& r : rules) {
    out += describe(r.rule) + ":";
    for (const Field& f : fields(r.rule, r.figures)) out += std::string(" ") + f.name + " " + u64(f.value);
    out += "\n";
    // Also skips the closing "and N more" line, so a plain request gets one line per rule.
    if (!sessions) continue;
    for (const SessionFigures& s : r.figures.live) {
      out += "  " + client_text(s) + " age " + seconds(s.age_seconds);
      for (const Field& f : session_fields(r.rule, s)) out += std::string(" ") + f.name + " " + u64(f.value);
      out += "\n";
    }
    if (r.figures.unlisted > 0) out += "  and " + u64(r.figures.unlisted) + " more\n";
  }
  return out;
}

std::string json_status(const std::vector<RuleStatus>& rules, bool sessions) {
  std::string out = "{\"rules\":[";
  for (size_t i = 0; i < rules.size(); ++i) {
    const RuleStatus& r = rules[i];
    // The comma goes before each entry but the first, so an empty rule list still gives valid
    // JSON: {"rules":[]}.
    if (i > 0) out += ",";
    out += "{\"protocol\":" + json_string(r.rule.protocol) + ",\"listen\":" + json_string(listen_text(r.rule)) +
           ",\"destination\":" + json_string(dest_text(r.rule));
    // Present when the rule was written with a name that differs from its resolved address; a
    // reader must treat the key as optional.
    if (r.rule.dest_host != r.rule.dest_address) out += ",\"destination_name\":" + json_string(r.rule.dest_host);
    for (const Field& f : fields(r.rule, r.figures)) out += ",\"" + std::string(f.name) + "\":" + u64(f.value);
    if (sessions) {
      out += ",\"live\":[";
      for (size_t k = 0; k < r.figures.live.size(); ++k) {
        const SessionFigures& s = r.figures.live[k];
        if (k > 0) out += ",";
        out += "{\"client\":" + json_string(client_text(s)) + ",\"age_seconds\":" + seconds(s.age_seconds);
        for (const Field& f : session_fields(r.rule, s)) out += ",\"" + std::string(f.name) + "\":" + u64(f.value);
        out += "}";
      }
      // Written even when zero, unlike in the text view, so both live and unlisted are there
      // whenever sessions were asked for.
      out += "],\"unlisted\":" + u64(r.figures.unlisted);
    }
    out += "}";
  }
  return out + "]}\n";
}

}  // namespace

// Splits on whitespace, so a trailing line feed does no harm, and the options may come in either
// order or repeat. An empty line fails. After an unknown later word *out may already be partly
// filled, so use it only on true.
bool parse_status_request(const std::string& line, StatusRequest* out) {
  std::istringstream words(line);
  std::string w;
  if (!(words >> w) || w != "status") return false;
  *out = StatusRequest{};
  while (words >> w) {
    if (w == "sessions") {
      out->sessions = true;
    } else if (w == "json") {
      out->json = true;
    } else {
      return false;
    }
  }
  return true;
}

// The inverse of parse_status_request: both flags set give "status sessions json" and a line feed.
std::string status_request_line(const StatusRequest& r) {
  return std::string("status") + (r.sessions ? " sessions" : "") + (r.json ? " json" : "") + "\n";
}

std::string format_status(const std::vector<RuleStatus>& rules, const StatusRequest& r) {
  return r.json ? json_status(rules, r.sessions) : text_status(rules, r.sessions);
}

std::string format_metrics(const std::vector<RuleStatus>& rules) {
  struct Metric {
    const char* name;
    const char* type;
    const char* help;
    // A pointer to member lets one loop read a different counter for each row; it fits uint64_t
    // members of RuleFigures.
    uint64_t RuleFigures::*value;
    const char* only;  // the protocol it applies to, or nullptr
  };
  static const Metric kMetrics[] = {
      {"quorv_active_sessions", "gauge", "Sessions of the rule that have not ended.", &RuleFigures::active, nullptr},
      {"quorv_sessions_total", "counter", "Sessions the rule has started.", &RuleFigures::sessions, nullptr},
      {"quorv_bytes_to_dest_total", "counter", "Bytes from clients delivered to the destination.",
       &RuleFigures::bytes_to_dest, nullptr},
      {"quorv_bytes_to_client_total", "counter", "Bytes from the destination delivered to clients.",
       &RuleFigures::bytes_to_client, nullptr},
      {"quorv_datagrams_to_dest_total", "counter", "Datagrams from clients delivered to the destination.",
       &RuleFigures::datagrams_to_dest, "udp"},
      {"quorv_datagrams_to_client_total", "counter", "Datagrams from the destination delivered to clients.",
       &RuleFigures::datagrams_to_client, "udp"},
      {"quorv_denied_total", "counter", "Clients turned away by an allow or deny list.", &RuleFigures::denied, nullptr},
      {"quorv_limited_total", "counter", "Clients turned away or sessions ended by a limit.", &RuleFigures::limited,
       nullptr},
      {"quorv_connect_failures_total", "counter", "Connections to the destination that failed.",
       &RuleFigures::connect_failures, "tcp"},
  };
  std::string out;
  // Metrics outside, rules inside: the Prometheus format wants all samples of a metric in one
  // group after its HELP and TYPE lines.
  for (const Metric& m : kMetrics) {
    out += std::string("# HELP ") + m.name + " " + m.help + "\n# TYPE " + m.name + " " + m.type + "\n";
    for (const RuleStatus& r : rules) {
      if (m.only != nullptr && r.rule.protocol != m.only) continue;
      // The three labels tell the rules' series apart. As the destination is the resolved address,
      // a name that resolves elsewhere after a reload starts a new series.
      out += std::string(m.name) + "{protocol=\"" + label_value(r.rule.protocol) + "\",listen=\"" +
             label_value(listen_text(r.rule)) + "\",destination=\"" + label_value(dest_text(r.rule)) + "\"} " +
             u64(r.figures.*m.value) + "\n";
    }
  }
  return out;
}

}  // namespace quorv::host
