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

struct Rule {
  std::string protocol;      // "tcp" or "udp"
  int listen_port = 0;       // 1-65535
  // The address the rule listens on, without brackets: empty for all IPv4 addresses,
  // "127.0.0.1", "::" (all, dual stack), "::1", "2001:db8::2".
  std::string listen_address;
  std::string dest_host;     // as written: a dotted address or a host name
  int dest_port = 0;         // 1-65535
  std::string dest_address;  // dotted IPv4 address of dest_host, once resolved
  std::string origin;        // where the rule was written: "FILE:LINE" or "command line"

  // Same forwarding: protocol, listen port, resolved destination and port. A rule whose
  // name now resolves elsewhere is a different rule.
  bool same_forwarding(const Rule& o) const {
    return protocol == o.protocol && listen_port == o.listen_port && dest_address == o.dest_address &&
           dest_port == o.dest_port;
  }
};

// Rules or the first error, which starts with the place it was found ("FILE:LINE: ...").
struct RulesOrError {
  std::vector<Rule> rules;
  std::string error;
  bool ok() const { return error.empty(); }
};

// One rule a line, "PROTOCOL LISTEN_PORT DEST_HOST DEST_PORT" separated by blanks or tabs;
// '#' starts a comment that runs to the end of the line; blank lines are skipped. The
// protocol is tcp or udp in any letter case. file_name only labels the rules and errors.
RulesOrError parse_rules_text(std::string_view text, const std::string& file_name);

// Command-line words taken four at a time as rules.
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
