// Rules parsing, checking and diffing for the quorv host.
#include "rules.h"

#include <algorithm>
#include <cctype>

namespace quorv::host {
namespace {

// Decimal port 1-65535, digits only (no sign, no blanks, no hex).
bool parse_port(std::string_view text, int* out) {
  if (text.empty() || text.size() > 5) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return false;
  *out = v;
  return true;
}

std::string lower(std::string_view text) {
  std::string s(text);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

constexpr int kMaxCount = 1000000000;
constexpr long long kMaxSeconds = 2000000;  // a little over 23 days: any longer is no limit

struct LimitKey {
  const char* key;
  int Limits::*field;
  bool seconds;
};
constexpr LimitKey kLimitKeys[] = {
    {"max-sessions", &Limits::max_sessions, false},
    {"max-per-client", &Limits::max_per_client, false},
    {"rate-per-client", &Limits::rate_per_client, false},
    {"connect-timeout", &Limits::connect_timeout_ms, true},
    {"idle-timeout", &Limits::idle_timeout_ms, true},
    {"udp-timeout", &Limits::udp_timeout_ms, true},
    {"udp-max-sessions", &Limits::udp_max_sessions, false},
};

// Digits only, then for seconds an optional fraction of up to three digits.
bool parse_amount(std::string_view text, bool seconds, int* out) {
  size_t i = 0;
  long long whole = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    whole = whole * 10 + (text[i] - '0');
    if (whole > kMaxCount) return false;
    ++i;
  }
  if (i == 0) return false;
  if (!seconds) {
    if (i != text.size()) return false;
    *out = static_cast<int>(whole);
    return true;
  }
  int fraction = 0;
  if (i < text.size()) {
    if (text[i] != '.' || text.size() - i < 2 || text.size() - i > 4) return false;
    int scale = 100;
    for (++i; i < text.size(); ++i, scale /= 10) {
      if (text[i] < '0' || text[i] > '9') return false;
      fraction += (text[i] - '0') * scale;
    }
  }
  if (whole > kMaxSeconds) return false;
  *out = static_cast<int>(whole * 1000 + fraction);
  return true;
}

// Fills *rule from its four fields and its option words, or returns what is wrong with them.
std::string make_rule(const std::vector<std::string_view>& f, Rule* rule) {
  if (f.size() < 4) {
    return "missing field: a rule is PROTOCOL LISTEN_PORT DEST_HOST DEST_PORT";
  }
  for (size_t i = 4; i < f.size(); ++i) {
    const size_t eq = f[i].find('=');
    if (eq == std::string_view::npos) return "unexpected \"" + std::string(f[i]) + "\" after the destination port";
    std::string why = set_limit(f[i].substr(0, eq), f[i].substr(eq + 1), &rule->limits);
    if (!why.empty()) return why;
  }
  rule->protocol = lower(f[0]);
  if (rule->protocol != "tcp" && rule->protocol != "udp") {
    return "unknown protocol \"" + std::string(f[0]) + "\" (tcp or udp)";
  }
  if (!parse_port(f[1], &rule->listen_port)) return "listen port \"" + std::string(f[1]) + "\" is not 1-65535";
  rule->dest_host = std::string(f[2]);
  // The library copies the destination into buffers of 255 bytes, and no host name is longer.
  if (rule->dest_host.size() > 253) return "destination host longer than 253 characters";
  if (!parse_port(f[3], &rule->dest_port)) return "destination port \"" + std::string(f[3]) + "\" is not 1-65535";
  return {};
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

Limits Limits::over(const Limits& fallback) const {
  Limits merged = *this;
  for (const LimitKey& k : kLimitKeys) {
    if (merged.*k.field < 0) merged.*k.field = fallback.*k.field;
  }
  return merged;
}

bool is_limit_key(std::string_view key) {
  for (const LimitKey& k : kLimitKeys) {
    if (key == k.key) return true;
  }
  return false;
}

std::string set_limit(std::string_view key, std::string_view value, Limits* limits) {
  for (const LimitKey& k : kLimitKeys) {
    if (key != k.key) continue;
    if (!parse_amount(value, k.seconds, &(limits->*k.field))) {
      return std::string(key) + " \"" + std::string(value) + "\" is not " +
             (k.seconds ? "a number of seconds (0 to 2000000, up to three decimals)" : "a number (0 to 1000000000)");
    }
    return {};
  }
  return "unknown option \"" + std::string(key) + "\"";
}

std::string set_global(std::string_view keyword, std::string_view value, Settings* settings) {
  if (keyword == "log") {
    if (value.empty()) return "log needs FILE, syslog or -";
    settings->log = std::string(value);
    return {};
  }
  if (keyword == "log-format") {
    if (value != "text" && value != "json") return "log-format \"" + std::string(value) + "\" is not text or json";
    settings->log_format = std::string(value);
    return {};
  }
  if (is_limit_key(keyword)) return set_limit(keyword, value, &settings->limits);
  return "unknown keyword \"" + std::string(keyword) + "\"";
}

RulesOrError parse_rules_text(std::string_view text, const std::string& file_name) {
  RulesOrError result;
  size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> fields = split_fields(line);
    if (fields.empty()) continue;
    const std::string origin = file_name + ":" + std::to_string(line_number);
    const std::string first = lower(fields[0]);
    if (fields.size() <= 2 && first != "tcp" && first != "udp") {  // a global line
      std::string why = set_global(fields[0], fields.size() == 2 ? fields[1] : std::string_view(), &result.settings);
      if (!why.empty()) return {{}, origin + ": " + why, {}};
      continue;
    }
    Rule rule;
    rule.origin = origin;
    std::string why = make_rule(fields, &rule);
    if (!why.empty()) return {{}, rule.origin + ": " + why, {}};
    result.rules.push_back(std::move(rule));
  }
  return result;
}

RulesOrError parse_rule_words(const std::vector<std::string>& words) {
  RulesOrError result;
  size_t i = 0;
  for (int number = 1; i < words.size(); ++number) {
    std::vector<std::string_view> fields;
    for (; i < words.size() && (fields.size() < 4 || words[i].find('=') != std::string::npos); ++i) {
      fields.push_back(words[i]);
    }
    Rule rule;
    rule.origin = "command line";
    std::string why = make_rule(fields, &rule);
    if (!why.empty()) return {{}, "command line, rule " + std::to_string(number) + ": " + why, {}};
    result.rules.push_back(std::move(rule));
  }
  return result;
}

std::string check_and_resolve(std::vector<Rule>* rules, const Resolver& resolve) {
  for (size_t i = 0; i < rules->size(); ++i) {
    const Rule& r = (*rules)[i];
    for (size_t j = 0; j < i; ++j) {
      const Rule& earlier = (*rules)[j];
      if (earlier.protocol == r.protocol && earlier.listen_port == r.listen_port) {
        return r.origin + ": " + r.protocol + " port " + std::to_string(r.listen_port) + " already has a rule (" +
               earlier.origin + ")";
      }
    }
  }
  for (Rule& r : *rules) {
    std::string why;
    if (!resolve(r.dest_host, &r.dest_address, &why)) {
      return r.origin + ": cannot resolve \"" + r.dest_host + "\": " + why;
    }
  }
  return {};
}

RuleChanges diff_rules(const std::vector<Rule>& running, const std::vector<Rule>& wanted) {
  auto contains = [](const std::vector<Rule>& set, const Rule& r) {
    return std::any_of(set.begin(), set.end(), [&](const Rule& o) { return o.same_forwarding(r); });
  };
  RuleChanges changes;
  for (const Rule& r : running) {
    if (!contains(wanted, r)) changes.stop.push_back(r);
  }
  // A stop names only a port: a kept rule on a port being stopped goes down too and comes
  // back (the loop picks up rules it adds itself, for any number of sharers).
  for (size_t i = 0; i < changes.stop.size(); ++i) {
    for (const Rule& r : running) {
      if (r.listen_port == changes.stop[i].listen_port && !contains(changes.stop, r)) changes.stop.push_back(r);
    }
  }
  for (const Rule& r : wanted) {
    if (!contains(running, r) || contains(changes.stop, r)) changes.start.push_back(r);
  }
  return changes;
}

std::string describe(const Rule& rule) {
  std::string s = rule.protocol + " 0.0.0.0:" + std::to_string(rule.listen_port) + " -> " + rule.dest_address + ":" +
                  std::to_string(rule.dest_port);
  if (rule.dest_host != rule.dest_address) s += " (" + rule.dest_host + ")";
  return s;
}

}  // namespace quorv::host
