// The quorv host's rules: file text to rules or an error with its line, the checks on a
// whole set, and what a reload stops and starts.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "rules.h"

namespace quorv::host {
namespace {

// "proto port host dport" per rule, to compare whole sets at once.
std::vector<std::string> brief(const std::vector<Rule>& rules) {
  std::vector<std::string> out;
  for (const Rule& r : rules) {
    out.push_back(r.protocol + " " + std::to_string(r.listen_port) + " " + r.dest_host + " " +
                  std::to_string(r.dest_port) + " @" + r.origin);
  }
  return out;
}

TEST(RulesText, RulesOrTheErrorWithItsLine) {
  struct Case {
    std::string text;
    std::vector<std::string> rules;
    const char* error;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"# only a comment\n\n   \t\n", {}, ""},
      {"tcp 1234 127.0.0.1 80", {"tcp 1234 127.0.0.1 80 @r.conf:1"}, ""},
      {"# web\nTCP\t8080  localhost 80   # to the local server\r\n\nudp 5353 10.0.0.2 53\n",
       {"tcp 8080 localhost 80 @r.conf:2", "udp 5353 10.0.0.2 53 @r.conf:4"},
       ""},
      {"tcp 1 a 65535\n", {"tcp 1 a 65535 @r.conf:1"}, ""},
      {"tcp 80 h 80#no blank before the comment", {"tcp 80 h 80 @r.conf:1"}, ""},
      {"tcp 80 h 80\nicmp 1 h 1\n", {}, "r.conf:2: unknown protocol \"icmp\" (tcp or udp)"},
      {"\n\ntcp 0 h 80", {}, "r.conf:3: listen port \"0\" is not 1-65535"},
      {"tcp 65536 h 80", {}, "r.conf:1: listen port \"65536\" is not 1-65535"},
      {"tcp -1 h 80", {}, "r.conf:1: listen port \"-1\" is not 1-65535"},
      {"tcp 0x50 h 80", {}, "r.conf:1: listen port \"0x50\" is not 1-65535"},
      {"tcp 99999999999 h 80", {}, "r.conf:1: listen port \"99999999999\" is not 1-65535"},
      {"udp 53 h 7a", {}, "r.conf:1: destination port \"7a\" is not 1-65535"},
      {"tcp 80 h", {}, "r.conf:1: missing field: a rule is PROTOCOL LISTEN_PORT DEST_HOST DEST_PORT"},
      {"tcp 80 h 80 extra", {}, "r.conf:1: unexpected \"extra\" after the destination port"},
      {"tcp 80 " + std::string(254, 'h') + " 80", {}, "r.conf:1: destination host longer than 253 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RulesOrError got = parse_rules_text(c.text, "r.conf");
    EXPECT_EQ(c.error, got.error);
    EXPECT_EQ(c.rules, brief(got.rules));
  }
}

TEST(RulesWords, FourAtATime) {
  RulesOrError ok = parse_rule_words({"tcp", "1234", "127.0.0.1", "80", "udp", "4321", "localhost", "5678"});
  EXPECT_EQ("", ok.error);
  EXPECT_EQ((std::vector<std::string>{"tcp 1234 127.0.0.1 80 @command line", "udp 4321 localhost 5678 @command line"}),
            brief(ok.rules));
  EXPECT_EQ("command line, rule 2: missing field: a rule is PROTOCOL LISTEN_PORT DEST_HOST DEST_PORT",
            parse_rule_words({"tcp", "1234", "127.0.0.1", "80", "udp", "4321"}).error);
}

// Limits as "max-sessions=N ..." for the keys that are set, to compare whole sets at once.
std::string limits_of(const Limits& l) {
  std::string out;
  auto add = [&](const char* key, int v) {
    if (v >= 0) out += std::string(out.empty() ? "" : " ") + key + "=" + std::to_string(v);
  };
  add("max-sessions", l.max_sessions);
  add("max-per-client", l.max_per_client);
  add("rate-per-client", l.rate_per_client);
  add("connect-timeout-ms", l.connect_timeout_ms);
  add("idle-timeout-ms", l.idle_timeout_ms);
  add("udp-timeout-ms", l.udp_timeout_ms);
  add("udp-max-sessions", l.udp_max_sessions);
  return out;
}

TEST(RulesLimits, OptionWordsGlobalLinesAndTheirErrors) {
  struct Case {
    std::string text;
    std::string rule_limits;  // of the last rule
    std::string global_limits;
    const char* error;
  };
  const Case cases[] = {
      {"tcp 80 h 80 max-sessions=10 max-per-client=2 rate-per-client=5", "max-sessions=10 max-per-client=2 rate-per-client=5",
       "", ""},
      {"tcp 80 h 80 connect-timeout=0.5 idle-timeout=600", "connect-timeout-ms=500 idle-timeout-ms=600000", "", ""},
      {"udp 53 h 53 udp-timeout=30 udp-max-sessions=1000", "udp-timeout-ms=30000 udp-max-sessions=1000", "", ""},
      {"tcp 80 h 80 connect-timeout=0.125 max-sessions=0", "max-sessions=0 connect-timeout-ms=125", "", ""},
      {"max-sessions 100\nconnect-timeout 5\nlog /var/log/q.log\nlog-format json\ntcp 80 h 80 max-sessions=7",
       "max-sessions=7", "max-sessions=100 connect-timeout-ms=5000", ""},
      {"tcp 80 h 80 max-sessions=-1", "", "", "r.conf:1: max-sessions \"-1\" is not a number (0 to 1000000000)"},
      {"tcp 80 h 80 max-sessions=1.5", "", "", "r.conf:1: max-sessions \"1.5\" is not a number (0 to 1000000000)"},
      {"tcp 80 h 80 idle-timeout=0.0001", "", "",
       "r.conf:1: idle-timeout \"0.0001\" is not a number of seconds (0 to 2000000, up to three decimals)"},
      {"tcp 80 h 80 idle-timeout=5.", "", "",
       "r.conf:1: idle-timeout \"5.\" is not a number of seconds (0 to 2000000, up to three decimals)"},
      {"tcp 80 h 80 udp-timeout=2000001", "", "",
       "r.conf:1: udp-timeout \"2000001\" is not a number of seconds (0 to 2000000, up to three decimals)"},
      {"tcp 80 h 80 speed=9", "", "", "r.conf:1: unknown option \"speed\""},
      {"\nmax-sessions\n", "", "", "r.conf:2: max-sessions \"\" is not a number (0 to 1000000000)"},
      {"log-format xml", "", "", "r.conf:1: log-format \"xml\" is not text or json"},
      {"colour blue", "", "", "r.conf:1: unknown keyword \"colour\""},
      {"tcp 80", "", "", "r.conf:1: missing field: a rule is PROTOCOL LISTEN_PORT DEST_HOST DEST_PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RulesOrError got = parse_rules_text(c.text, "r.conf");
    EXPECT_EQ(c.error, got.error);
    if (!got.ok()) continue;
    ASSERT_FALSE(got.rules.empty());
    EXPECT_EQ(c.rule_limits, limits_of(got.rules.back().limits));
    EXPECT_EQ(c.global_limits, limits_of(got.settings.limits));
  }
  RulesOrError logged = parse_rules_text("log syslog\nlog-format json\n", "r.conf");
  EXPECT_EQ("syslog", logged.settings.log);
  EXPECT_EQ("json", logged.settings.log_format);
}

TEST(RulesLimits, CommandLineOptionWordsBelongToTheRuleBefore) {
  RulesOrError got = parse_rule_words(
      {"tcp", "80", "h", "80", "max-per-client=3", "idle-timeout=1.5", "udp", "53", "h", "53", "udp-max-sessions=9"});
  ASSERT_EQ("", got.error);
  ASSERT_EQ(2u, got.rules.size());
  EXPECT_EQ("max-per-client=3 idle-timeout-ms=1500", limits_of(got.rules[0].limits));
  EXPECT_EQ("udp-max-sessions=9", limits_of(got.rules[1].limits));
  EXPECT_EQ("command line, rule 2: unknown option \"bogus\"",
            parse_rule_words({"tcp", "80", "h", "80", "udp", "53", "h", "53", "bogus=1"}).error);

  // A rule's own limit wins over the global one; a 0 of its own undoes it.
  Limits global;
  ASSERT_EQ("", set_limit("max-sessions", "100", &global));
  ASSERT_EQ("", set_limit("connect-timeout", "5", &global));
  Limits own;
  ASSERT_EQ("", set_limit("max-sessions", "0", &own));
  EXPECT_EQ("max-sessions=0 connect-timeout-ms=5000", limits_of(own.over(global)));

  // Changed limits make a different rule: a reload restarts it with them.
  Rule a = got.rules[0], b = got.rules[0];
  EXPECT_TRUE(a.same_forwarding(b));
  b.limits.max_per_client = 4;
  EXPECT_FALSE(a.same_forwarding(b));
}

bool fake_resolve(const std::string& host, std::string* address, std::string* error) {
  static const std::map<std::string, std::string> known = {
      {"localhost", "127.0.0.1"}, {"127.0.0.1", "127.0.0.1"}, {"10.0.0.2", "10.0.0.2"},
      {"10.0.0.9", "10.0.0.9"},   {"web", "10.0.0.9"}};
  auto it = known.find(host);
  if (it == known.end()) {
    *error = "Name or service not known";
    return false;
  }
  *address = it->second;
  return true;
}

TEST(RulesCheck, DuplicatesAndLookups) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"tcp 80 localhost 8080\nudp 80 localhost 8080\n", ""},
      {"tcp 80 localhost 8080\nudp 53 web 53\nTCP 80 10.0.0.2 80\n",
       "r.conf:3: tcp port 80 already has a rule (r.conf:1)"},
      {"tcp 80 localhost 80\nudp 53 nowhere.invalid 53\n",
       "r.conf:2: cannot resolve \"nowhere.invalid\": Name or service not known"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RulesOrError parsed = parse_rules_text(c.text, "r.conf");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(c.error, check_and_resolve(&parsed.rules, fake_resolve));
  }
  // Rules of the file and of the command line share one set of ports.
  std::vector<Rule> rules = parse_rules_text("udp 53 web 53", "r.conf").rules;
  rules.push_back(parse_rule_words({"udp", "53", "localhost", "5353"}).rules.at(0));
  EXPECT_EQ("command line: udp port 53 already has a rule (r.conf:1)", check_and_resolve(&rules, fake_resolve));

  std::vector<Rule> named = parse_rules_text("tcp 8080 localhost 80\ntcp 8081 10.0.0.2 80", "r.conf").rules;
  ASSERT_EQ("", check_and_resolve(&named, fake_resolve));
  EXPECT_EQ("tcp 0.0.0.0:8080 -> 127.0.0.1:80 (localhost)", describe(named[0]));
  EXPECT_EQ("tcp 0.0.0.0:8081 -> 10.0.0.2:80", describe(named[1]));
}

std::vector<Rule> resolved(const std::string& text) {
  RulesOrError parsed = parse_rules_text(text, "r.conf");
  EXPECT_TRUE(parsed.ok()) << parsed.error;
  EXPECT_EQ("", check_and_resolve(&parsed.rules, fake_resolve));
  return parsed.rules;
}

std::vector<std::string> described(const std::vector<Rule>& rules) {
  std::vector<std::string> out;
  for (const Rule& r : rules) out.push_back(describe(r));
  return out;
}

TEST(RulesDiff, OnlyChangedForwardingStopsOrStarts) {
  struct Case {
    const char* name;
    const char* running;
    const char* wanted;
    std::vector<std::string> stop;
    std::vector<std::string> start;
  };
  const Case cases[] = {
      {"same rules, written differently", "tcp 80 localhost 8080\n", "# now\nTCP 80 127.0.0.1 8080\n", {}, {}},
      {"one removed, one added", "tcp 80 localhost 8080\ntcp 81 web 81\n", "tcp 80 localhost 8080\nudp 53 web 53\n",
       {"tcp 0.0.0.0:81 -> 10.0.0.9:81 (web)"}, {"udp 0.0.0.0:53 -> 10.0.0.9:53 (web)"}},
      {"new destination port", "tcp 80 web 80\n", "tcp 80 web 8080\n", {"tcp 0.0.0.0:80 -> 10.0.0.9:80 (web)"},
       {"tcp 0.0.0.0:80 -> 10.0.0.9:8080 (web)"}},
      {"a name that now resolves elsewhere", "tcp 80 10.0.0.9 80\n", "tcp 80 localhost 80\n",
       {"tcp 0.0.0.0:80 -> 10.0.0.9:80"}, {"tcp 0.0.0.0:80 -> 127.0.0.1:80 (localhost)"}},
      {"the other protocol on a stopped port goes down and comes back", "tcp 53 web 53\nudp 53 web 53\n",
       "udp 53 web 53\n", {"tcp 0.0.0.0:53 -> 10.0.0.9:53 (web)", "udp 0.0.0.0:53 -> 10.0.0.9:53 (web)"},
       {"udp 0.0.0.0:53 -> 10.0.0.9:53 (web)"}},
      {"everything removed", "tcp 80 web 80\nudp 81 web 81\n", "",
       {"tcp 0.0.0.0:80 -> 10.0.0.9:80 (web)", "udp 0.0.0.0:81 -> 10.0.0.9:81 (web)"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuleChanges changes = diff_rules(resolved(c.running), resolved(c.wanted));
    EXPECT_EQ(c.stop, described(changes.stop));
    EXPECT_EQ(c.start, described(changes.start));
  }
}

}  // namespace
}  // namespace quorv::host
