// Forwarding rules as the quorv host reads them: parsing a rules file or command-line words
// into rules, checking a whole set (no two rules on one protocol and port, every destination
// resolved), and the difference between the running set and a newly read one. Pure
// functions: the name lookup is passed in, so they run without a network.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/address.h"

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
  std::vector<AccessEntry> access;  // checked after each rule's own entries
  int family = 0;                   // for rules that name none
  Limits limits;
  std::string log;         // "" (no log), "-" (standard error), "syslog" or a file
  std::string log_format;  // "" (text), "text" or "json"
};

// Sets a global keyword ("log", "log-format", a limit key, "allow", "deny", "-4", "-6") to
// value; empty, or what is wrong. Unknown keywords are an error.
std::string set_global(std::string_view keyword, std::string_view value, Settings* settings);

struct Rule {
  std::string protocol;        // "tcp" or "udp"
  std::string listen_address;  // as written, without brackets; empty: every IPv4 address (0.0.0.0)
  int listen_port = 0;         // 1-65535
  bool v6only = false;         // an IPv6 listen address takes no IPv4 clients
  int family = 0;              // 4 or 6: the destination's addresses of that family only
  std::string dest_host;       // as written: an address or a host name
  int dest_port = 0;           // 1-65535
  // The rule's own allow/deny entries, followed by the global ones once settings are applied.
  std::vector<AccessEntry> access;
  std::vector<std::string> dest_addresses;  // dest_host resolved, in the order to try
  std::string dest_address;                 // the first of them
  std::string origin;          // where the rule was written: "FILE:LINE" or "command line"
  Limits limits;               // the rule's own; once loaded, with the global ones filled in

  // Whether the rule listens on IPv6 (a router needs a pinhole for it, not a port mapping).
  bool listens_on_ipv6() const { return listen_address.find(':') != std::string::npos; }
  // Whether it listens on every address of its family: reachable from wherever packets come.
  bool listens_on_all() const { return listen_address.empty() || listen_address == "::"; }

  // Same forwarding: protocol, listen address and port, resolved destination and port, who
  // may connect, and the same limits. A rule whose name now resolves elsewhere is a different
  // rule.
  bool same_forwarding(const Rule& o) const;
};

// Rules or the first error, which starts with the place it was found ("FILE:LINE: ...").
struct RulesOrError {
  std::vector<Rule> rules;
  Settings settings;  // the file's global lines
  std::string error;
  bool ok() const { return error.empty(); }
};

// One rule a line, "PROTOCOL LISTEN DEST_HOST DEST_PORT [OPTION ...]" separated by blanks or
// tabs; '#' starts a comment that runs to the end of the line; blank lines are skipped. The
// protocol is tcp or udp in any letter case. LISTEN is a port (every IPv4 address), or
// ADDRESS:PORT with an IPv6 address in brackets. Options: v6only, -4, -6, allow=BLOCK and
// deny=BLOCK (BLOCK: ADDRESS, ADDRESS/LEN or all; repeatable, checked in order), and limits
// as KEY=VALUE. Any other line is a setting for every rule ("allow BLOCK", "deny BLOCK",
// "-4", "-6", "max-sessions 100", "log FILE"). file_name only labels the rules and errors.
RulesOrError parse_rules_text(std::string_view text, const std::string& file_name);

// Command-line words as rules: four words each, then the option words that belong to it (a
// word with '=', or v6only, -4, -6).
RulesOrError parse_rule_words(const std::vector<std::string>& words);

// One command-line setting: "--allow BLOCK", "--deny BLOCK" (value given), "-4", "-6".
// Empty when taken into *settings, otherwise what is wrong.
std::string parse_setting(const std::string& option, const std::string& value, Settings* settings);

// Adds settings to every rule: their allow/deny entries after the rule's own, their family
// where the rule names none.
void apply_settings(std::vector<Rule>* rules, const Settings& settings);

// Looks up host: true with its addresses of the family (4 or 6; 0 for both) in *addresses,
// in the order the system gives them, or false with the reason in *error.
using AddressResolver = std::function<bool(const std::string& host, int family, std::vector<std::string>* addresses,
                                           std::string* error)>;
// A lookup that gives a single address of any family.
using Resolver = std::function<bool(const std::string& host, std::string* address, std::string* error)>;

// Checks a complete set: an error when two rules share protocol and listen port; otherwise
// resolves every destination (setting dest_addresses and dest_address) and gives the first
// lookup failure.
std::string check_and_resolve(std::vector<Rule>* rules, const AddressResolver& resolve);
std::string check_and_resolve(std::vector<Rule>* rules, const Resolver& resolve);

// The first rule that would forward to its own listening socket (one of its destination
// addresses is where it listens, on its own port), as an error with the rule's origin; empty
// when there is none. local_addresses: this machine's addresses as text; loopback and the
// unspecified addresses (which reach this machine) count without being listed.
std::string find_self_forwarding(const std::vector<Rule>& rules, const std::vector<std::string>& local_addresses);

// What a reload does: rules to stop and rules to start; every other running rule stays.
// The library stops rules by listen port alone, so when a TCP and a UDP rule share a port
// and one of them goes, the other is stopped and started again as well.
struct RuleChanges {
  std::vector<Rule> stop;
  std::vector<Rule> start;
};
RuleChanges diff_rules(const std::vector<Rule>& running, const std::vector<Rule>& wanted);

// The line a reload prints: "reload: 2 rules unchanged, 1 started, 1 stopped", or "reload:
// unchanged". changes: what the reload set out to do (diff_rules before it); wanted: the rules
// read; running: the rules running after it (a rule to start that is not among them failed).
// ignored: settings that changed in the file but are read at start only.
std::string reload_summary(const RuleChanges& changes, const std::vector<Rule>& wanted, const std::vector<Rule>& running,
                           const std::vector<std::string>& ignored);

// Whether a rule takes whoever comes from anywhere: it listens on all addresses and its list
// admits an address it does not name (no "deny all" or deny of a whole family before an
// allow of one). Published on a router, it is open to the whole internet.
bool open_to_everyone(const Rule& rule);

// "tcp 0.0.0.0:1234 -> 127.0.0.1:80", followed by " (NAME)" when the destination was given
// as a name; a listen address as given ("tcp [::]:8080 -> [2001:db8::1]:80").
std::string describe(const Rule& rule);

}  // namespace quorv::host
