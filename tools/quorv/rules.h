// Forwarding rules as the quorv host reads them: parsing a rules file or command-line words
// into rules, checking a whole set (no two rules on one protocol and port, every destination
// resolved), and the difference between the running set and a newly read one. Pure
// functions: the name lookup is passed in, so they run without a network.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::host {

// The limits an operator sets, for one rule or for every rule; -1: not set at this level.
// Times in milliseconds. 0 asks for the default explicitly (no limit; the system's connect
// timeout; no idle timeout; UDP sessions expire after 300 s), so that a rule can undo a
// global setting.
struct Limits {
  int max_sessions = -1;
  int max_per_client = -1;
  int rate_per_client = -1;
  int connect_timeout_ms = -1;
  int idle_timeout_ms = -1;
  int udp_timeout_ms = -1;
  int udp_max_sessions = -1;

  // These limits, with every one left unset taken from fallback.
  Limits over(const Limits& fallback) const;
  bool operator==(const Limits&) const = default;
};

// Whether key ("max-sessions", ...) names a limit.
bool is_limit_key(std::string_view key);
// Sets the limit key to value (a count, or seconds with up to three decimals); empty, or what
// is wrong with it.
std::string set_limit(std::string_view key, std::string_view value, Limits* limits);

// What applies to every rule: the global lines of a file, or the options before the rules on
// the command line.
struct Settings {
  Limits limits;
  std::string log;         // "" (no log), "-" (standard error), "syslog" or a file
  std::string log_format;  // "" (text), "text" or "json"
};

// Sets a global keyword ("log", "log-format", or a limit key) to value; empty, or what is
// wrong. Unknown keywords are an error.
std::string set_global(std::string_view keyword, std::string_view value, Settings* settings);

struct Rule {
  std::string protocol;      // "tcp" or "udp"
  int listen_port = 0;       // 1-65535
  std::string dest_host;     // as written: a dotted address or a host name
  int dest_port = 0;         // 1-65535
  std::string dest_address;  // dotted IPv4 address of dest_host, once resolved
  std::string origin;        // where the rule was written: "FILE:LINE" or "command line"
  Limits limits;             // the rule's own; once loaded, with the global ones filled in

  // Same forwarding: protocol, listen port, resolved destination and port, and the same
  // limits. A rule whose name now resolves elsewhere is a different rule.
  bool same_forwarding(const Rule& o) const {
    return protocol == o.protocol && listen_port == o.listen_port && dest_address == o.dest_address &&
           dest_port == o.dest_port && limits == o.limits;
  }
};

// Rules or the first error, which starts with the place it was found ("FILE:LINE: ...").
struct RulesOrError {
  std::vector<Rule> rules;
  std::string error;
  Settings settings;  // the file's global lines
  bool ok() const { return error.empty(); }
};

// One rule a line, "PROTOCOL LISTEN_PORT DEST_HOST DEST_PORT [KEY=VALUE ...]" separated by
// blanks or tabs, or a global line "KEYWORD VALUE" ("max-sessions 100", "log FILE");
// '#' starts a comment that runs to the end of the line; blank lines are skipped. The
// protocol is tcp or udp in any letter case. file_name only labels the rules and errors.
RulesOrError parse_rules_text(std::string_view text, const std::string& file_name);

// Command-line words as rules: four words each, followed by the option words (KEY=VALUE)
// that belong to it.
RulesOrError parse_rule_words(const std::vector<std::string>& words);

// Looks up host: true with the dotted IPv4 address in *address, or false with the reason
// in *error.
using Resolver = std::function<bool(const std::string& host, std::string* address, std::string* error)>;

// Checks a complete set: an error when two rules share protocol and listen port; otherwise
// resolves every destination (setting dest_address) and gives the first lookup failure.
std::string check_and_resolve(std::vector<Rule>* rules, const Resolver& resolve);

// What a reload does: rules to stop and rules to start; every other running rule stays.
// The library stops rules by listen port alone, so when a TCP and a UDP rule share a port
// and one of them goes, the other is stopped and started again as well.
struct RuleChanges {
  std::vector<Rule> stop;
  std::vector<Rule> start;
};
RuleChanges diff_rules(const std::vector<Rule>& running, const std::vector<Rule>& wanted);

// "tcp 0.0.0.0:1234 -> 127.0.0.1:80", followed by " (NAME)" when the destination was given
// as a name.
std::string describe(const Rule& rule);

}  // namespace quorv::host
