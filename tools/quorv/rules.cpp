// Rules parsing, checking and diffing for the quorv host.
#include "rules.h"

#include <algorithm>
#include <cctype>

#include "util/ascii.h"

namespace quorv::host {
namespace {

// Decimal port 1-65535, digits only (no sign, no blanks, no hex).
bool parse_port(std::string_view text, int* out) {
  // Five digits at most keep v no higher than 99999, so the sum below cannot overflow. Leading
  // zeros pass: "00080" is port 80.
  if (text.empty() || text.size() > 5) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // *out is written only after this check, so a failed parse leaves the caller's value alone.
  if (v < 1 || v > 65535) return false;
  *out = v;
  return true;
}

std::string lower(std::string_view text) {
  std::string s(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 have where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A rule with a long allow list fits in a few hundred bytes; a longer line is no rule.
constexpr size_t kMaxLineLength = 4096;

// Fits in an int, and parse_amount tests against it after each digit, so its running total cannot
// overflow however many digits are given.
constexpr int kMaxCount = 1000000000;
// Seconds are stored as milliseconds in an int: 2000000.999 becomes 2000000999, still below the
// int maximum of 2147483647.
constexpr long long kMaxSeconds = 2000000;  // a little over 23 days: any longer is no limit

// Ties an option word to its field in Limits. A key with seconds set is written in seconds but
// stored in milliseconds.
struct LimitKey {
  const char* key;
  int Limits::*field;
  bool seconds;
};
// set_limit, is_limit_key and Limits::over all walk this table. A limit without a row here would
// be refused as an option and never take its fallback value.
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
  // At least one digit must come before the point, so "" and ".5" are both refused.
  if (i == 0) return false;
  if (!seconds) {
    if (i != text.size()) return false;
    *out = static_cast<int>(whole);
    return true;
  }
  int fraction = 0;
  if (i < text.size()) {
    // The length counted here includes the point, so 2 to 4 characters mean one to three decimals;
    // "1." and "1.2345" fail.
    if (text[i] != '.' || text.size() - i < 2 || text.size() - i > 4) return false;
    // The first decimal is worth 100 ms, the next 10, the last 1: "1.25" gives 2*100 + 5*10 = 250,
    // and with the whole part 1250 ms.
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

// A rule's option words after its destination port.
bool is_option_word(std::string_view w) {
  // parse_words uses this to find where one rule's options end and the next rule begins, so a new
  // option without '=' must be added here or it would be read as the next rule's protocol.
  return w.find('=') != std::string_view::npos || w == "v6only" || w == "-4" || w == "-6";
}

// "8080", "127.0.0.1:8080", "[::1]:8080", "[fe80::1%eth0]:8080".
std::string parse_listen(std::string_view text, Rule* rule) {
  // Takes three forms: brackets for IPv6, ADDRESS:PORT split at the last colon, and a bare port,
  // for which address stays empty. Returns an empty string on success, like the other parsers here
  // that return text.
  const std::string quoted = "listen address \"" + std::string(text) + "\"";
  std::string_view address;
  std::string_view port = text;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return quoted + " is not [IPV6]:PORT";
    }
    // For "[::1]:8080" the bracket closes at index 4, so the address is the 3 characters from
    // index 1 and the port starts at index 6.
    address = text.substr(1, close - 1);
    port = text.substr(close + 2);
    IpAddress ip;
    if (!parse_ip(address, ip) || ip.family != 6) return quoted + ": \"" + std::string(address) + "\" is not an IPv6 address";
  } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
    IpAddress ip;
    // The split was at the last colon, so a colon left in the address means IPv6 without brackets,
    // where the end of the address and the port cannot be told apart.
    if (address.find(':') != std::string_view::npos) return quoted + ": an IPv6 address goes in brackets, [ADDRESS]:PORT";
    if (!parse_ip(address, ip)) return quoted + ": \"" + std::string(address) + "\" is not an IPv4 address";
  }
  if (!parse_port(port, &rule->listen_port)) {
    // A bare word is reported as a port alone; when an address was given too, the message quotes
    // the whole field and then the port part.
    return address.empty() && port == text ? "listen port \"" + std::string(text) + "\" is not 1-65535"
                                           : quoted + ": port \"" + std::string(port) + "\" is not 1-65535";
  }
  // 0.0.0.0 is what a bare port listens on: the same rule, written out.
  rule->listen_address = address == "0.0.0.0" ? std::string() : std::string(address);
  return {};
}

// Appends one entry to *list, in the order written, and returns an empty string; on an error the
// list is left as it was.
std::string parse_block_into(std::string_view text, bool allow, std::vector<AccessEntry>* list) {
  AccessEntry e;
  e.allow = allow;
  if (!parse_block(text, e.block)) {
    return "\"" + std::string(text) + "\" is not an address, ADDRESS/LENGTH or all";
  }
  // "10.0.0.1/8" is taken as 10.0.0.0/8; an operator who wrote it may have meant one
  // address, so the block must be written as the block it is.
  if (const size_t slash = text.find('/'); slash != std::string_view::npos && !e.block.everything) {
    // The address is parsed again without its length, because e.block holds just the resulting
    // block. If the two differ, the message shows the block as it should be written.
    IpAddress written;
    if (parse_ip(text.substr(0, slash), written) && unmapped(written) != e.block.base) {
      return "\"" + std::string(text) + "\" has bits set past its length: the block is " + format_block(e.block);
    }
  }
  list->push_back(e);
  return {};
}

// "localhost:80" or "10.0.0.2:80": a destination written with its port joined on.
bool joined_host_port(std::string_view text) {
  // Wants exactly one colon, not in first place, with a valid port after it. An IPv6 address has
  // at least two colons, so it is never taken for a joined host and port.
  const size_t colon = text.find(':');
  int port = 0;
  return colon != std::string_view::npos && colon > 0 && text.find(':', colon + 1) == std::string_view::npos &&
         parse_port(text.substr(colon + 1), &port);
}

// What to write instead of "allow BLOCK" or "deny BLOCK" among a rule's words.
std::string access_word_hint(std::string_view word, std::string_view block) {
  // block is the word that followed, quoted back in the suggestion; when the rule ended there it
  // is empty and the word BLOCK stands in.
  return "\"" + std::string(word) + "\" after a rule: a rule's own entry is " + std::string(word) + "=" +
         std::string(block.empty() ? "BLOCK" : block) + " (a line \"" + std::string(word) +
         " BLOCK\" of its own, or --" + std::string(word) + " BLOCK before the rules, is for every rule)";
}

// Limit keys that mean nothing to the other protocol's rules.
bool only_for_tcp(std::string_view key) { return key == "idle-timeout" || key == "connect-timeout"; }
bool only_for_udp(std::string_view key) { return key == "udp-timeout" || key == "udp-max-sessions"; }

std::string parse_rule_option(std::string_view w, Rule* rule, std::vector<std::string>* seen) {
  // allow= and deny= make a list; any other key said twice is a slip whichever one wins.
  const std::string_view key = w.substr(0, w.find('='));
  // rule->family itself records that one of these was given, so "-4 -6" is refused as well as "-4
  // -4". Other single-use keys are recorded in seen.
  if (key == "-4" || key == "-6") {
    if (rule->family != 0) return "-4 or -6 given twice";
  } else if (key != "allow" && key != "deny") {
    if (std::find(seen->begin(), seen->end(), key) != seen->end()) return "\"" + std::string(key) + "\" given twice";
    seen->emplace_back(key);
  }
  // Relies on make_rule having set rule->protocol, in lower case, before the options are read.
  if (rule->protocol == "udp" && only_for_tcp(key)) {
    return std::string(key) + " is for TCP rules" + (key == "idle-timeout" ? ": a UDP rule's is udp-timeout" : "");
  }
  if (rule->protocol == "tcp" && only_for_udp(key)) {
    return std::string(key) + " is for UDP rules" + (key == "udp-timeout" ? ": a TCP rule's is idle-timeout" : "");
  }
  // Compares the whole word, not the key: "v6only=1" passes this by and ends as an unknown option.
  if (w == "v6only") {
    rule->v6only = true;
  } else if (w == "-4" || w == "-6") {
    rule->family = w == "-4" ? 4 : 6;
  } else if (w.rfind("allow=", 0) == 0 || w.rfind("deny=", 0) == 0) {
    // The first letter is enough, since only the two prefixes tested above lead here.
    const bool allow = w[0] == 'a';
    std::string why = parse_block_into(w.substr(w.find('=') + 1), allow, &rule->access);
    if (!why.empty()) return (allow ? "allow: " : "deny: ") + why;
  } else if (size_t eq = w.find('='); eq != std::string_view::npos) {
    if (is_limit_key(w.substr(0, eq))) return set_limit(w.substr(0, eq), w.substr(eq + 1), &rule->limits);
    return "unknown option \"" + std::string(w) + "\"";
  } else {
    return "unexpected \"" + std::string(w) + "\" after the destination port";
  }
  return {};
}

// A whole line a rule's words leave unexplained: what the writer probably meant.
std::string rule_hint(const std::vector<std::string_view>& f) {
  // "tcp 8080 localhost:80"
  int port = 0;
  // With a valid port in the fourth field the line has the normal shape and is left to the
  // ordinary checks; the hint is for a port that is missing or replaced by something else.
  if (f.size() >= 3 && joined_host_port(f[2]) && (f.size() == 3 || !parse_port(f[3], &port))) {
    const size_t colon = f[2].find(':');
    return "destination \"" + std::string(f[2]) + "\": host and port are separate fields: " +
           std::string(f[2].substr(0, colon)) + " " + std::string(f[2].substr(colon + 1));
  }
  // "tcp 0.0.0.0 8080 10.0.0.2 80": the listen address and its port as two words.
  IpAddress ip;
  // (On the command line the rule's four words end before its destination port.)
  if (f.size() >= 4 && parse_ip(f[1], ip) && parse_port(f[2], &port)) {
    const std::string joined = ip.family == 6 ? "[" + std::string(f[1]) + "]:" + std::string(f[2])
                                              : std::string(f[1]) + ":" + std::string(f[2]);
    std::string fixed = std::string(f[0]) + " " + joined;
    // Copies at most the fields at index 3 and 4, the destination host and port; options after
    // them are left out of the suggestion.
    for (size_t i = 3; i < std::min<size_t>(f.size(), 5); ++i) fixed += " " + std::string(f[i]);
    return "listen address \"" + std::string(f[1]) + "\" and port \"" + std::string(f[2]) + "\" are one field: " + fixed;
  }
  return {};
}

// The error for a line whose first word is no protocol, with the fix when the line is a rule
// in the order ADDRESS PORT DEST_HOST DEST_PORT.
std::string unknown_protocol(const std::vector<std::string_view>& f) {
  // Reads f[0] without a check, so the callers must pass at least one field; both call it only
  // with four or more.
  IpAddress ip;
  int port = 0;
  if (f.size() >= 4 && parse_ip(f[0], ip) && parse_port(f[1], &port)) {
    const std::string listen = ip.family == 6 ? "[" + std::string(f[0]) + "]:" + std::string(f[1])
                                              : std::string(f[0]) + ":" + std::string(f[1]);
    return "\"" + std::string(f[0]) + "\" is no protocol: a rule starts with tcp or udp, then ADDRESS:PORT to listen "
           "on (tcp " + listen + " " + std::string(f[2]) + " " + std::string(f[3]) + ")";
  }
  return "unknown protocol \"" + std::string(f[0]) + "\" (tcp or udp)";
}

// Fills *rule from its fields, or returns what is wrong with them.
std::string make_rule(const std::vector<std::string_view>& f, Rule* rule) {
  if (f.size() >= 2 && (lower(f[0]) == "tcp" || lower(f[0]) == "udp")) {
    // Comes before the field count because "tcp 8080 localhost:80" has only three fields and would
    // otherwise be reported as missing one, without saying that host and port must be separated.
    if (std::string hint = rule_hint(f); !hint.empty()) return hint;
  }
  if (f.size() < 4) {
    return "missing field: a rule is PROTOCOL LISTEN_PORT DEST_HOST DEST_PORT";
  }
  rule->protocol = lower(f[0]);
  if (rule->protocol != "tcp" && rule->protocol != "udp") {
    return unknown_protocol(f);
  }
  if (std::string why = parse_listen(f[1], rule); !why.empty()) return why;
  rule->dest_host = std::string(f[2]);
  // "[::1]" for an IPv6 destination, as in a listen address.
  if (rule->dest_host.size() > 2 && rule->dest_host.front() == '[' && rule->dest_host.back() == ']') {
    rule->dest_host = rule->dest_host.substr(1, rule->dest_host.size() - 2);
  }
  // The library copies the destination into buffers of 255 bytes, and no host name is longer.
  if (rule->dest_host.size() > 253) return "destination host longer than 253 characters";
  if (!parse_port(f[3], &rule->dest_port)) return "destination port \"" + std::string(f[3]) + "\" is not 1-65535";
  // Starts empty for every rule, so the same option may appear in several rules but not twice in
  // one.
  std::vector<std::string> seen;
  for (size_t i = 4; i < f.size(); ++i) {
    // A bare allow or deny can never be valid here. Catching it before parse_rule_option gives the
    // hint with '=' instead of a plain "unexpected" error.
    if ((f[i] == "allow" || f[i] == "deny")) return access_word_hint(f[i], i + 1 < f.size() ? f[i + 1] : "");
    if (std::string why = parse_rule_option(f[i], rule, &seen); !why.empty()) return why;
  }
  // Checked after the loop, once every option has been read and the listen address is known.
  if (rule->v6only && !rule->listens_on_ipv6()) return "v6only needs an IPv6 listen address ([ADDRESS]:PORT)";
  return {};
}

// A line that is no rule: a setting for every rule.
std::string parse_setting_line(const std::vector<std::string_view>& f, Settings* settings) {
  const std::string keyword(f[0]);
  if (keyword == "allow" || keyword == "deny") {
    if (f.size() != 2) return keyword + " needs one address block: " + keyword + " ADDRESS[/LENGTH]|all";
    return parse_setting("--" + keyword, std::string(f[1]), settings);
  }
  if (keyword == "-4" || keyword == "-6") {
    if (f.size() != 1) return "unexpected \"" + std::string(f[1]) + "\" after " + keyword;
    return parse_setting(keyword, "", settings);
  }
  // A line shaped like a rule with a mistyped protocol.
  if (f.size() >= 4) return unknown_protocol(f);
  return "unknown setting \"" + keyword + "\"";
}

// The fields are views into line, so they are valid only as long as the text behind it. Carriage
// returns count as blanks, which keeps them out of the last field of a file with CRLF line ends.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    // Trailing blanks leave start equal to i; without this test they would add an empty field.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

// A negative value means "not set" and takes the fallback; zero is a setting and stays. With a
// fallback of 200, -1 becomes 200 and 0 remains 0.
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
    // parse_amount writes the field only when it succeeds, so a bad value leaves the earlier limit
    // in place.
    if (!parse_amount(value, k.seconds, &(limits->*k.field))) {
      return std::string(key) + " \"" + std::string(value) + "\" is not " +
             (k.seconds ? "a number of seconds (0 to 2000000, up to three decimals)" : "a number (0 to 1000000000)");
    }
    return {};
  }
  return "unknown option \"" + std::string(key) + "\"";
}

// Handles a keyword with at most one value; an empty value means that none was given. Address
// blocks and the family go on to parse_setting, which expects "--allow" and "--deny" with their
// dashes.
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
  if (keyword == "allow" || keyword == "deny") {
    if (value.empty()) return std::string(keyword) + " needs one address block: " + std::string(keyword) + " ADDRESS[/LENGTH]|all";
    return parse_setting("--" + std::string(keyword), std::string(value), settings);
  }
  if (keyword == "-4" || keyword == "-6") {
    if (!value.empty()) return "unexpected \"" + std::string(value) + "\" after " + std::string(keyword);
    return parse_setting(std::string(keyword), "", settings);
  }
  return "unknown setting \"" + std::string(keyword) + "\"";
}

namespace {

RulesOrError parse_lines(std::string_view text, const std::string& file_name) {
  RulesOrError result;
  size_t line_number = 0;
  // Editors on some systems save UTF-8 with a byte-order mark; it is no part of the first line.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    ++line_number;
    // On a last line without a newline, end is npos: the first substr then takes all the rest and
    // text becomes empty, which ends the loop. A newline at the very end does not add a further
    // line.
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Tested before the comment is cut off, so a long comment counts towards the limit too.
    if (line.size() > kMaxLineLength) {
      return {{}, {}, file_name + ":" + std::to_string(line_number) + ": line longer than " +
                          std::to_string(kMaxLineLength) + " bytes"};
    }
    // The host opens files by name as C strings: a NUL would cut a value short unseen.
    if (line.find('\0') != std::string_view::npos) {
      return {{}, {}, file_name + ":" + std::to_string(line_number) + ": a NUL byte in the line (not a text file?)"};
    }
    // There is no quoting: a '#' anywhere starts a comment, even in the middle of a word. Without
    // one, find gives npos and the line stays whole.
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> fields = split_fields(line);
    if (fields.empty()) continue;
    const std::string origin = file_name + ":" + std::to_string(line_number);
    const std::string first = lower(fields[0]);
    // The protocol words are excluded so that a short line such as "tcp 8080" reaches make_rule
    // and is reported as a rule with a missing field, not as an unknown setting.
    if (fields.size() <= 2 && first != "tcp" && first != "udp") {  // a global line
      std::string why = set_global(fields[0], fields.size() == 2 ? fields[1] : std::string_view(), &result.settings);
      if (!why.empty()) return {{}, {}, origin + ": " + why};
      continue;
    }
    Rule rule;
    // Kept in the rule because later messages, such as those of check_and_resolve, name the line
    // by it.
    rule.origin = origin;
    const std::string keyword = lower(fields[0]);
    std::string why = keyword == "tcp" || keyword == "udp" ? make_rule(fields, &rule)
                                                             : parse_setting_line(fields, &result.settings);
    // Any error returns empty rules and settings with the message, so a caller never gets the part
    // of a file that was read before the mistake.
    if (!why.empty()) return {{}, {}, rule.origin + ": " + why};
    if (keyword == "tcp" || keyword == "udp") result.rules.push_back(std::move(rule));
  }
  return result;
}

RulesOrError parse_words(const std::vector<std::string>& words) {
  RulesOrError result;
  size_t i = 0;
  while (i < words.size()) {
    std::vector<std::string_view> fields;
    // A rule takes four words whatever they are, then the option words. Fewer than four at the end
    // still go to make_rule, which reports the missing field. The views point into words, which
    // must not change meanwhile.
    for (size_t j = i; j < words.size() && j < i + 4; ++j) fields.push_back(words[j]);
    i += fields.size();
    while (i < words.size() && is_option_word(words[i])) fields.push_back(words[i++]);
    // "... 80 allow 10.0.0.0/8": the rule's own entry without its '='.
    if (fields.size() >= 4 && i < words.size() && (words[i] == "allow" || words[i] == "deny")) {
      // i is not moved past these words because the loop will not go round again: make_rule always
      // fails on a bare allow or deny in this place, and the second word is there for its hint.
      fields.push_back(words[i]);
      if (i + 1 < words.size()) fields.push_back(words[i + 1]);
    }
    Rule rule;
    rule.origin = "command line";
    std::string why = make_rule(fields, &rule);
    // Rules already stored plus one: an error in the third rule finds two in the list and says
    // "rule 3".
    if (!why.empty()) return {{}, {}, "command line, rule " + std::to_string(result.rules.size() + 1) + ": " + why};
    result.rules.push_back(std::move(rule));
  }
  return result;
}

// An error that quotes what a file or command line held, safe to print on a terminal.
RulesOrError printable(RulesOrError r) {
  // Changes only the message; rules and settings keep their bytes as written. Wrapping the whole
  // parser covers each of its error returns at once.
  r.error = ascii_printable(r.error);
  return r;
}

}  // namespace

RulesOrError parse_rules_text(std::string_view text, const std::string& file_name) {
  return printable(parse_lines(text, file_name));
}

RulesOrError parse_rule_words(const std::vector<std::string>& words) { return printable(parse_words(words)); }

std::string parse_setting(const std::string& option, const std::string& value, Settings* settings) {
  if (option == "-4" || option == "-6") {
    // A later -4 or -6 simply replaces the earlier one here, whereas within a rule a second one is
    // an error.
    settings->family = option == "-4" ? 4 : 6;
    return {};
  }
  if (option == "--allow" || option == "--deny") {
    std::string why = parse_block_into(value, option == "--allow", &settings->access);
    // substr(2) drops the two dashes, so the message starts with "allow: " or "deny: ".
    return why.empty() ? why : option.substr(2) + ": " + why;
  }
  return "unknown setting \"" + option + "\"";
}

void apply_settings(std::vector<Rule>* rules, const Settings& settings) {
  for (Rule& r : *rules) {
    // General entries go after the rule's own, so in a first-match reading such as
    // open_to_everyone the rule's own come first. Calling this twice on the same rules would
    // append the general entries twice.
    r.access.insert(r.access.end(), settings.access.begin(), settings.access.end());
    // Zero means that the rule named no family; a rule's own -4 or -6 is kept.
    if (r.family == 0) r.family = settings.family;
  }
}

bool Rule::same_forwarding(const Rule& o) const {
  // Takes its vector by value, so sorting leaves the rules' own address order alone.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // A name whose addresses come back in another order still names the same destination.
  return protocol == o.protocol && listen_address == o.listen_address && listen_port == o.listen_port &&
         v6only == o.v6only && dest_port == o.dest_port && access == o.access && limits == o.limits &&
         sorted(dest_addresses) == sorted(o.dest_addresses);
}

std::string check_and_resolve(std::vector<Rule>* rules, const AddressResolver& resolve) {
  // Port clashes are looked for in the whole list before any name is resolved, so a faulty list
  // costs no lookups. The listen address plays no part: two tcp rules on one port clash even on
  // different addresses, while tcp and udp may share it.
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
    // Cleared first so that resolving the same rules again replaces the old addresses instead of
    // adding to them.
    r.dest_addresses.clear();
    if (!resolve(r.dest_host, r.family, &r.dest_addresses, &why)) {
      return r.origin + ": cannot resolve \"" + r.dest_host + "\": " + why;
    }
    // The resolver may succeed and still give nothing, for example when a name has no address of
    // the family asked for; this also makes front() below valid.
    if (r.dest_addresses.empty()) {
      return r.origin + ": cannot resolve \"" + r.dest_host + "\": " +
             (r.family == 0 ? std::string("no address") : "no IPv" + std::to_string(r.family) + " address");
    }
    r.dest_address = r.dest_addresses.front();
  }
  return {};
}

std::string check_and_resolve(std::vector<Rule>* rules, const Resolver& resolve) {
  // Wraps a resolver that gives one address and knows no families.
  return check_and_resolve(rules, AddressResolver([&resolve](const std::string& host, int family, std::vector<std::string>* addresses,
                                             std::string* error) {
    std::string address;
    if (!resolve(host, &address, error)) return false;
    const bool v6 = address.find(':') != std::string::npos;
    // An address of the wrong family is dropped but the call still succeeds; the empty list then
    // makes the caller say "no IPv4 address" or "no IPv6 address" rather than show a resolver
    // error.
    if (family == 0 || family == (v6 ? 6 : 4)) addresses->push_back(address);
    return true;
  }));
}

namespace {

bool is_unspecified(const IpAddress& ip) {
  // Looks only at the bytes the family uses: 4 for IPv4, 16 for IPv6.
  return std::all_of(std::begin(ip.bytes), std::begin(ip.bytes) + (ip.family == 4 ? 4 : 16), [](uint8_t b) { return b == 0; });
}

bool is_loopback(const IpAddress& ip) {
  // For IPv4 the whole 127 block counts as loopback; for IPv6 it is the single address ::1 built
  // below.
  if (ip.family == 4) return ip.bytes[0] == 127;
  IpAddress one;
  one.family = 6;
  one.bytes[15] = 1;
  return ip == one;
}

// Whether a rule listening on listen_address (as a Rule holds it) receives what is sent to
// destination on its port.
bool listens_at(const Rule& rule, const IpAddress& destination, const std::vector<IpAddress>& local) {
  // destination must already have gone through unmapped(), as the caller does, or an IPv4 address
  // in IPv6 form would have the wrong family in the tests below.
  const bool is_local = is_loopback(destination) || is_unspecified(destination) ||
                        std::find(local.begin(), local.end(), destination) != local.end();
  if (rule.listen_address.empty()) return destination.family == 4 && is_local;
  // A "::" listener takes IPv4 traffic as well unless v6only is set, so a local IPv4 destination
  // can also lead back to it.
  if (rule.listen_address == "::") return is_local && (destination.family == 6 || !rule.v6only);
  IpAddress listen;
  if (!parse_ip(rule.listen_address, listen)) return false;
  listen = unmapped(listen);
  if (listen == destination) return true;
  // A connect to 0.0.0.0 or :: reaches the loopback address of its family.
  return is_unspecified(destination) && is_loopback(listen) && listen.family == destination.family;
}

}  // namespace

// Must run after check_and_resolve: it reads dest_addresses, and a rule that has none is passed
// over without a finding.
std::string find_self_forwarding(const std::vector<Rule>& rules, const std::vector<std::string>& local_addresses) {
  std::vector<IpAddress> local;
  for (const std::string& text : local_addresses) {
    IpAddress ip;
    // Local addresses that do not parse are left out; the others are normalised like the
    // destinations so that the comparison in listens_at matches.
    if (parse_ip(text, ip)) local.push_back(unmapped(ip));
  }
  for (const Rule& r : rules) {
    // Traffic sent to another port cannot arrive at this rule's own listener.
    if (r.dest_port != r.listen_port) continue;
    // Every resolved address is tried, not just dest_address, since one that leads back here is
    // enough.
    for (const std::string& d : r.dest_addresses) {
      IpAddress ip;
      if (!parse_ip(d, ip) || !listens_at(r, unmapped(ip), local)) continue;
      return r.origin + ": " + r.protocol + " " + std::to_string(r.listen_port) + " forwards to itself: " +
             format_endpoint(d, r.dest_port) + " is its own listening address";
    }
  }
  return {};
}

// Works in three passes: stop what is no longer wanted, widen the stops to rules sharing a port,
// then start what is new or was stopped on the way. Both lists need their addresses resolved,
// because same_forwarding compares them.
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
      // Compares the port without the protocol: if tcp 53 changes and udp 53 does not, udp 53 is
      // added to the stops.
      if (r.listen_port == changes.stop[i].listen_port && !contains(changes.stop, r)) changes.stop.push_back(r);
    }
  }
  for (const Rule& r : wanted) {
    // The second test brings back kept rules that went down only because they shared a port; in
    // the 53 example the new tcp rule and the old udp rule are both started.
    if (!contains(running, r) || contains(changes.stop, r)) changes.start.push_back(r);
  }
  return changes;
}

std::string reload_summary(const RuleChanges& changes, const std::vector<Rule>& wanted, const std::vector<Rule>& running,
                           const std::vector<std::string>& ignored) {
  auto among = [](const std::vector<Rule>& set, const Rule& r) {
    return std::any_of(set.begin(), set.end(), [&](const Rule& o) { return o.same_forwarding(r); });
  };
  size_t started = 0, failed = 0;
  // running must be the rules in force after the reload was tried: a rule that was to start and is
  // found there has started, otherwise it failed.
  for (const Rule& r : changes.start) (among(running, r) ? started : failed) += 1;
  // With 5 rules wanted and 2 to start, 3 are unchanged. The min keeps the unsigned subtraction
  // from wrapping round if more were started than wanted.
  const size_t unchanged = wanted.size() - std::min(wanted.size(), changes.start.size());
  std::vector<std::string> parts;
  // The count is given only beside some change; otherwise parts stays empty and the line is just
  // "reload: unchanged".
  if (unchanged > 0 && (started > 0 || failed > 0 || !changes.stop.empty())) {
    parts.push_back(std::to_string(unchanged) + (unchanged == 1 ? " rule" : " rules") + " unchanged");
  }
  if (started > 0) parts.push_back(std::to_string(started) + " started");
  if (!changes.stop.empty()) parts.push_back(std::to_string(changes.stop.size()) + " stopped");
  if (failed > 0) parts.push_back(std::to_string(failed) + " failed to start");
  std::string line = "reload: ";
  if (parts.empty()) {
    line += "unchanged";
  } else {
    // With 3 unchanged, 1 started, 1 stopped and 1 failed this gives "3 rules unchanged, 1
    // started, 1 stopped, 1 failed to start".
    for (size_t i = 0; i < parts.size(); ++i) line += (i ? ", " : "") + parts[i];
  }
  if (!ignored.empty()) {
    std::string names;
    for (size_t i = 0; i < ignored.size(); ++i) names += (i ? " and " : "") + ignored[i];
    line += "; " + names + (ignored.size() == 1 ? " is" : " are") + " read at start only: restart quorv to change " +
            (ignored.size() == 1 ? "it" : "them");
  }
  return line;
}

bool open_to_everyone(const Rule& rule) {
  if (!rule.listens_on_all()) return false;
  for (const AccessEntry& e : rule.access) {
    // The first entry that covers everything decides: "allow all" ahead of "deny all" gives true,
    // the other order false. Narrower entries before it are passed over.
    if (e.block.everything || e.block.prefix == 0) return e.allow;
  }
  return true;
}

// Needs a resolved rule, since it prints dest_address. The host is added in parentheses only when
// it differs, so a destination written as an address is not shown twice.
std::string describe(const Rule& rule) {
  std::string s = rule.protocol + " " +
                  format_endpoint(rule.listen_address.empty() ? "0.0.0.0" : rule.listen_address, rule.listen_port) +
                  " -> " + format_endpoint(rule.dest_address, rule.dest_port);
  if (rule.dest_host != rule.dest_address) s += " (" + rule.dest_host + ")";
  return s;
}

}  // namespace quorv::host
