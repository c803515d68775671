// The quorv host's rules-file parser on any text, and the same words as a command line: an
// error is one printable line, every rule it takes has a protocol and ports in range, and the
// checks on a whole set (duplicates, loops, the reload difference) take whatever it took.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rules.h"

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_result(const quorv::host::RulesOrError& r) {
  for (char c : r.error) check(c >= 0x20 && c <= 0x7e);
  if (!r.ok()) return;
  for (const quorv::host::Rule& rule : r.rules) {
    check(rule.protocol == "tcp" || rule.protocol == "udp");
    check(rule.listen_port >= 1 && rule.listen_port <= 65535);
    check(rule.dest_port >= 1 && rule.dest_port <= 65535);
    check(!rule.dest_host.empty() && rule.dest_host.size() <= 253);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  quorv::host::RulesOrError parsed = quorv::host::parse_rules_text(text, "f");
  check_result(parsed);
  if (parsed.ok()) {
    // Every destination taken as its own address: the set checks run without a lookup.
    std::vector<quorv::host::Rule> rules = parsed.rules;
    quorv::host::apply_settings(&rules, parsed.settings);
    const std::string error = quorv::host::check_and_resolve(
        &rules, quorv::host::AddressResolver([](const std::string& host, int, std::vector<std::string>* addresses,
                                                std::string*) {
          addresses->push_back(host);
          return true;
        }));
    if (error.empty()) {
      quorv::host::find_self_forwarding(rules, {"127.0.0.1", "::1", "192.0.2.1"});
      quorv::host::RuleChanges changes = quorv::host::diff_rules(rules, {});
      check(changes.stop.size() >= rules.size());
      check(quorv::host::diff_rules(rules, rules).start.empty());
    }
  }
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of(" \t\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  check_result(quorv::host::parse_rule_words(words));
  return 0;
}
