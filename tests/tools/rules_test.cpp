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
    // The origin goes in too, so a wrong line number fails the comparison. Blank and comment lines
    // count: a rule after a comment, another rule and an empty line must read "@r.conf:4".
    out.push_back(r.protocol + " " + std::to_string(r.listen_port) + " " + r.dest_host + " " +
                  std::to_string(r.dest_port) + " @" + r.origin);
  }
  return out;
}

// Each row is parsed as a whole file named r.conf. One bad line voids the file: "tcp 80 h 80"
// followed by an icmp line expects an empty rule list, not the first rule. Several rows sit right
// at a limit. "tcp 80 h 80 # " is 14 bytes, so 4082 more make 4096 and pass, while 4083 make 4097
// and fail; the newline is not counted, but the comment is.
TEST(RulesText, RulesOrTheErrorWithItsLine) {
  struct Case {
    // A std::string rather than a C string, because one row holds a NUL byte in the middle: built
    // from a plain pointer, that text would end at the NUL and the parser would not see the rest.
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
      // A byte-order mark is no part of the first line.
      {"\xEF\xBB\xBFtcp 80 h 80\n", {"tcp 80 h 80 @r.conf:1"}, ""},
      {"tcp 80 h 80\n\xEF\xBB\xBFtcp 81 h 81\n", {}, "r.conf:2: unknown protocol \"\\xef\\xbb\\xbftcp\" (tcp or udp)"},
      // Bytes that are no text are refused, and shown escaped.
      {std::string("log /x/l\0og.txt\n", 17), {}, "r.conf:1: a NUL byte in the line (not a text file?)"},
      {"tcp 80 h\x1b[2J 8\x07", {}, "r.conf:1: destination port \"8\\x07\" is not 1-65535"},
      {"tcp 80 h 80 # " + std::string(4082, 'c') + "\n", {"tcp 80 h 80 @r.conf:1"}, ""},
      {"tcp 80 h 80 # " + std::string(4083, 'c') + "\n", {}, "r.conf:1: line longer than 4096 bytes"},
      // The common slips, with their fix.
      {"tcp 8080 localhost:80", {}, "r.conf:1: destination \"localhost:80\": host and port are separate fields: localhost 80"},
      {"tcp 8080 10.0.0.2:80 max-sessions=3", {},
       "r.conf:1: destination \"10.0.0.2:80\": host and port are separate fields: 10.0.0.2 80"},
      {"0.0.0.0 8080 10.0.0.2 80", {},
       "r.conf:1: \"0.0.0.0\" is no protocol: a rule starts with tcp or udp, then ADDRESS:PORT to listen on "
       "(tcp 0.0.0.0:8080 10.0.0.2 80)"},
      {"tcp 0.0.0.0 8080 10.0.0.2 80", {},
       "r.conf:1: listen address \"0.0.0.0\" and port \"8080\" are one field: tcp 0.0.0.0:8080 10.0.0.2 80"},
      {"udp :: 53 h 53", {}, "r.conf:1: listen address \"::\" and port \"53\" are one field: udp [::]:53 h 53"},
      {"tcp 80 h 80 allow 10.0.0.0/8", {},
       "r.conf:1: \"allow\" after a rule: a rule's own entry is allow=10.0.0.0/8 (a line \"allow BLOCK\" of its own, "
       "or --allow BLOCK before the rules, is for every rule)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RulesOrError got = parse_rules_text(c.text, "r.conf");
    EXPECT_EQ(c.error, got.error);
    // Compared for the failing rows as well, which checks that an error comes with no rules at
    // all, whatever was parsed before the bad line.
    EXPECT_EQ(c.rules, brief(got.rules));
  }
}

// The words arrive as one flat list with no line breaks, so errors count rules instead of lines:
// "udp 4321" after a complete rule is rule 2 with two fields missing. Rules that parse carry the
// plain origin "command line", without a number.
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
    // A negative value means the key was not given. Zero has to be printed, because
    // "max-sessions=0" is a setting of its own and must stay distinguishable from an absent one.
    if (v >= 0) out += std::string(out.empty() ? "" : " ") + key + "=" + std::to_string(v);
  };
  // The order of these calls fixes the order of the keys in the result, whatever order the text
  // had. "connect-timeout=0.125 max-sessions=0" is therefore expected as "max-sessions=0
  // connect-timeout-ms=125".
  add("max-sessions", l.max_sessions);
  add("max-per-client", l.max_per_client);
  add("rate-per-client", l.rate_per_client);
  // Timeouts are written in seconds but kept in milliseconds: 0.5 becomes 500. Three decimals are
  // the finest step that leaves a whole number, and the largest accepted value, 2000000 seconds,
  // gives 2000000000, which still fits a 32-bit int.
  add("connect-timeout-ms", l.connect_timeout_ms);
  add("idle-timeout-ms", l.idle_timeout_ms);
  add("udp-timeout-ms", l.udp_timeout_ms);
  add("udp-max-sessions", l.udp_max_sessions);
  return out;
}

// Limits reach the parser in two forms: "key=value" words behind a rule, and "key value" lines of
// their own. A protocol mismatch is an error on a rule but not on a global line, so idle-timeout
// may stand above a file that has nothing but UDP rules.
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
      {"udp 53 h 53 udp-timeout=2000001", "", "",
       "r.conf:1: udp-timeout \"2000001\" is not a number of seconds (0 to 2000000, up to three decimals)"},
      {"tcp 80 h 80 speed=9", "", "", "r.conf:1: unknown option \"speed=9\""},
      {"\nmax-sessions\n", "", "", "r.conf:2: max-sessions \"\" is not a number (0 to 1000000000)"},
      {"log-format xml", "", "", "r.conf:1: log-format \"xml\" is not text or json"},
      {"colour blue", "", "", "r.conf:1: unknown setting \"colour\""},
      {"tcp 80", "", "", "r.conf:1: missing field: a rule is PROTOCOL LISTEN_PORT DEST_HOST DEST_PORT"},
      // A key said twice, and limits the rule's protocol has no use for.
      {"tcp 80 h 80 max-sessions=1 max-sessions=2", "", "", "r.conf:1: \"max-sessions\" given twice"},
      {"tcp 80 h 80 idle-timeout=1 idle-timeout=1", "", "", "r.conf:1: \"idle-timeout\" given twice"},
      {"tcp [::]:80 h 80 v6only v6only", "", "", "r.conf:1: \"v6only\" given twice"},
      {"tcp 80 h 80 -4 -6", "", "", "r.conf:1: -4 or -6 given twice"},
      {"udp 53 h 53 idle-timeout=5", "", "", "r.conf:1: idle-timeout is for TCP rules: a UDP rule's is udp-timeout"},
      {"udp 53 h 53 connect-timeout=5", "", "", "r.conf:1: connect-timeout is for TCP rules"},
      {"tcp 80 h 80 udp-timeout=5", "", "", "r.conf:1: udp-timeout is for UDP rules: a TCP rule's is idle-timeout"},
      {"tcp 80 h 80 udp-max-sessions=5", "", "", "r.conf:1: udp-max-sessions is for UDP rules"},
      // Globals apply to the rules of their protocol only, so either kind may stand there.
      {"idle-timeout 5\nudp-timeout 9\nudp 53 h 53", "", "idle-timeout-ms=5000 udp-timeout-ms=9000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RulesOrError got = parse_rules_text(c.text, "r.conf");
    EXPECT_EQ(c.error, got.error);
    // Rows that expect an error end here. Their rule list is empty, so there is no last rule to
    // look at.
    if (!got.ok()) continue;
    // Calling back() on an empty vector is undefined, so this has to be a fatal check. It leaves
    // the whole test, and the rows after it do not run.
    ASSERT_FALSE(got.rules.empty());
    // Parsing keeps the two sets of limits apart. With "max-sessions 100" as a line and
    // max-sessions=7 on the rule, the rule holds 7 and the settings hold 100; nothing is merged at
    // this stage.
    EXPECT_EQ(c.rule_limits, limits_of(got.rules.back().limits));
    EXPECT_EQ(c.global_limits, limits_of(got.settings.limits));
  }
  // A file with settings and no rule parses without error. It is checked outside the table because
  // the loop above insists on at least one rule.
  RulesOrError logged = parse_rules_text("log syslog\nlog-format json\n", "r.conf");
  EXPECT_EQ("syslog", logged.settings.log);
  EXPECT_EQ("json", logged.settings.log_format);
}

// Option words attach to the rule whose four fields came just before them, and the next word that
// is no option begins a new rule. Here "udp" ends the options of the first rule, and 1.5 seconds
// are stored as 1500 milliseconds.
TEST(RulesLimits, CommandLineOptionWordsBelongToTheRuleBefore) {
  RulesOrError got = parse_rule_words(
      {"tcp", "80", "h", "80", "max-per-client=3", "idle-timeout=1.5", "udp", "53", "h", "53", "udp-max-sessions=9"});
  ASSERT_EQ("", got.error);
  // Fatal, since the lines below index both rules.
  ASSERT_EQ(2u, got.rules.size());
  EXPECT_EQ("max-per-client=3 idle-timeout-ms=1500", limits_of(got.rules[0].limits));
  EXPECT_EQ("udp-max-sessions=9", limits_of(got.rules[1].limits));
  EXPECT_EQ("command line, rule 2: unknown option \"bogus=1\"",
            parse_rule_words({"tcp", "80", "h", "80", "udp", "53", "h", "53", "bogus=1"}).error);

  // A rule's own limit wins over the global one; a 0 of its own undoes it.
  Limits global;
  ASSERT_EQ("", set_limit("max-sessions", "100", &global));
  ASSERT_EQ("", set_limit("connect-timeout", "5", &global));
  Limits own;
  // Zero is stored as a given value, not as unset. In the merge below it therefore beats the
  // global 100, while the connect timeout, which the rule leaves unset, is filled with the global
  // 5 seconds as 5000 milliseconds.
  ASSERT_EQ("", set_limit("max-sessions", "0", &own));
  EXPECT_EQ("max-sessions=0 connect-timeout-ms=5000", limits_of(own.over(global)));

  // Changed limits make a different rule: a reload restarts it with them.
  Rule a = got.rules[0], b = got.rules[0];
  // The two copies must compare equal first; otherwise the false expected below could come from
  // something other than the changed limit.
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
    // The text left in *error ends up after the host's name in the message: cannot resolve
    // "nowhere.invalid": Name or service not known.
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
    // Takes the rules by pointer because it also writes to them: the addresses it looks up are
    // stored in each rule, where describe and diff_rules find them later.
    EXPECT_EQ(c.error, check_and_resolve(&parsed.rules, fake_resolve));
  }
  // Rules of the file and of the command line share one set of ports.
  std::vector<Rule> rules = parse_rules_text("udp 53 web 53", "r.conf").rules;
  // at(0) throws if the words did not parse, where [0] would read past the end of an empty vector.
  rules.push_back(parse_rule_words({"udp", "53", "localhost", "5353"}).rules.at(0));
  EXPECT_EQ("command line: udp port 53 already has a rule (r.conf:1)", check_and_resolve(&rules, fake_resolve));

  std::vector<Rule> named = parse_rules_text("tcp 8080 localhost 80\ntcp 8081 10.0.0.2 80", "r.conf").rules;
  ASSERT_EQ("", check_and_resolve(&named, fake_resolve));
  // The name as written is added in brackets when it differs from the address it resolved to; the
  // numeric destination on the next line has no such suffix. A rule with a bare port is shown as
  // listening on 0.0.0.0.
  EXPECT_EQ("tcp 0.0.0.0:8080 -> 127.0.0.1:80 (localhost)", describe(named[0]));
  EXPECT_EQ("tcp 0.0.0.0:8081 -> 10.0.0.2:80", describe(named[1]));
}

// Parses and resolves but does not apply settings, so the text passed in should hold rules alone.
// The checks are EXPECT and not ASSERT because an ASSERT may be used only in a function that
// returns void.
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
    // The running set comes first and the wanted one second; swapped, stops and starts would trade
    // places.
    RuleChanges changes = diff_rules(resolved(c.running), resolved(c.wanted));
    // Vectors compare element by element, so the order counts as well: the rules to stop are
    // expected in the order of the running file.
    EXPECT_EQ(c.stop, described(changes.stop));
    EXPECT_EQ(c.start, described(changes.start));
  }
}

// Builds by hand what would be running after a reload and checks the one-line summary. Counts of
// zero are left out: clearing a file of two rules gives "reload: 2 stopped" with no word on
// started or unchanged.
TEST(RulesDiff, TheLineAReloadPrints) {
  struct Case {
    const char* running;
    const char* wanted;
    bool all_start;  // otherwise the first rule to start fails
    // Names of settings that changed but take effect at start only. They are passed straight to
    // the summary, which switches between "is ... it" for one name and "are ... them" for two.
    std::vector<std::string> ignored;
    const char* line;
  };
  const Case cases[] = {
      {"tcp 80 web 80\n", "tcp 80 web 80\n", true, {}, "reload: unchanged"},
      {"", "", true, {}, "reload: unchanged"},
      {"tcp 80 web 80\ntcp 81 web 81\ntcp 82 web 82\n", "tcp 80 web 80\ntcp 81 web 81\nudp 53 web 53\ntcp 83 web 83\n",
       true, {}, "reload: 2 rules unchanged, 2 started, 1 stopped"},
      {"tcp 80 web 80\n", "tcp 80 web 80\ntcp 81 web 81\n", true, {}, "reload: 1 rule unchanged, 1 started"},
      {"tcp 80 web 80\nudp 81 web 81\n", "", true, {}, "reload: 2 stopped"},
      {"", "tcp 80 web 80\ntcp 81 web 81\n", false, {}, "reload: 1 started, 1 failed to start"},
      // The other rule on a stopped port comes back: it counts as stopped and started.
      {"tcp 53 web 53\nudp 53 web 53\n", "udp 53 web 53\n", true, {}, "reload: 1 started, 2 stopped"},
      {"tcp 80 web 80\n", "tcp 80 web 80\n", true, {"log"},
       "reload: unchanged; log is read at start only: restart quorv to change it"},
      {"tcp 80 web 80\n", "tcp 81 web 81\n", true, {"log", "log-format"},
       "reload: 1 started, 1 stopped; log and log-format are read at start only: restart quorv to change them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::vector<Rule> running = resolved(c.running), wanted = resolved(c.wanted);
    const RuleChanges changes = diff_rules(running, wanted);
    // What runs afterwards: the kept rules and those started, less one that failed.
    std::vector<Rule> after;
    for (const Rule& r : running) {
      bool stopped = false;
      // The kept rules are found by leaving out every running rule that forwards the same as a
      // stopped one. In the port 53 row both running rules are stopped, so udp 53 returns through
      // the start list below.
      for (const Rule& s : changes.stop) stopped = stopped || s.same_forwarding(r);
      if (!stopped) after.push_back(r);
    }
    for (size_t i = 0; i < changes.start.size(); ++i) {
      // With all_start false, index 0 is skipped to play a rule that could not be started. Two
      // wanted rules then leave one running, hence "1 started, 1 failed to start".
      if (c.all_start || i > 0) after.push_back(changes.start[i]);
    }
    // The changes list what was meant to start; a failure shows up only by its absence from the
    // rules running afterwards. That is why the summary needs both.
    EXPECT_EQ(c.line, reload_summary(changes, wanted, after, c.ignored));
  }
}

// The listen address, option words and settings lines, as the rule ends up with them.
std::string full(const Rule& r) {
  // The address is put in brackets even when it is IPv4 or empty. "[]" shows that a bare port
  // leaves the field empty after parsing, although describe prints such a rule with 0.0.0.0.
  std::string s = r.protocol + " [" + r.listen_address + "]:" + std::to_string(r.listen_port) + " " + r.dest_host +
                  " " + std::to_string(r.dest_port);
  if (r.v6only) s += " v6only";
  // Zero means no family was asked for and prints nothing; 4 and 6 give back the option word, -4
  // or -6.
  if (r.family) s += " -" + std::to_string(r.family);
  // Entries are printed in list order, since the order decides which one a client meets first.
  for (const AccessEntry& e : r.access) s += (e.allow ? " allow=" : " deny=") + format_block(e.block);
  return s;
}

TEST(RulesText, ListenAddressesOptionsAndSettings) {
  struct Case {
    std::string text;
    std::vector<std::string> rules;  // after the file's settings were applied
    const char* error;
  };
  const Case cases[] = {
      {"tcp 8080 h 80", {"tcp []:8080 h 80"}, ""},
      {"tcp 127.0.0.1:8080 h 80", {"tcp [127.0.0.1]:8080 h 80"}, ""},
      {"tcp [::1]:8080 h 80", {"tcp [::1]:8080 h 80"}, ""},
      {"udp [::]:53 [2001:db8::53] 53 v6only", {"udp [::]:53 2001:db8::53 53 v6only"}, ""},
      {"tcp [fe80::1%eth0]:22 h 22", {"tcp [fe80::1%eth0]:22 h 22"}, ""},
      {"tcp 8080 h 80 -6 allow=10.0.0.0/8 deny=all", {"tcp []:8080 h 80 -6 allow=10.0.0.0/8 deny=all"}, ""},
      {"allow 192.0.2.0/24\ntcp 80 h 80 deny=192.0.2.9\n-4\ndeny all\nudp 81 h 81 -6\n",
       {"tcp []:80 h 80 -4 deny=192.0.2.9 allow=192.0.2.0/24 deny=all",
        "udp []:81 h 81 -6 allow=192.0.2.0/24 deny=all"},
       ""},
      {"tcp ::1:8080 h 80", {}, "r.conf:1: listen address \"::1:8080\": an IPv6 address goes in brackets, [ADDRESS]:PORT"},
      {"tcp [::1]8080 h 80", {}, "r.conf:1: listen address \"[::1]8080\" is not [IPV6]:PORT"},
      {"tcp [10.0.0.1]:80 h 80", {}, "r.conf:1: listen address \"[10.0.0.1]:80\": \"10.0.0.1\" is not an IPv6 address"},
      {"tcp 10.0.0.256:80 h 80", {}, "r.conf:1: listen address \"10.0.0.256:80\": \"10.0.0.256\" is not an IPv4 address"},
      {"tcp localhost:80 h 80", {}, "r.conf:1: listen address \"localhost:80\": \"localhost\" is not an IPv4 address"},
      {"tcp 127.0.0.1:0 h 80", {}, "r.conf:1: listen address \"127.0.0.1:0\": port \"0\" is not 1-65535"},
      {"tcp 8080 h 80 v6only", {}, "r.conf:1: v6only needs an IPv6 listen address ([ADDRESS]:PORT)"},
      {"tcp 8080 h 80 allow=10.0.0.0/33", {}, "r.conf:1: allow: \"10.0.0.0/33\" is not an address, ADDRESS/LENGTH or all"},
      // A block with bits past its length: which block it is.
      {"deny 10.0.0.1/8", {}, "r.conf:1: deny: \"10.0.0.1/8\" has bits set past its length: the block is 10.0.0.0/8"},
      {"tcp 80 h 80 allow=2001:db8::1/32", {},
       "r.conf:1: allow: \"2001:db8::1/32\" has bits set past its length: the block is 2001:db8::/32"},
      {"tcp 80 h 80 allow=10.0.0.0/8 deny=192.0.2.7/32 allow=::ffff:10.1.0.0/112",
       {"tcp []:80 h 80 allow=10.0.0.0/8 deny=192.0.2.7 allow=10.1.0.0/16"}, ""},
      {"tcp 8080 h 80 colour=blue", {}, "r.conf:1: unknown option \"colour=blue\""},
      {"deny", {}, "r.conf:1: deny needs one address block: deny ADDRESS[/LENGTH]|all"},
      {"deny nowhere", {}, "r.conf:1: deny: \"nowhere\" is not an address, ADDRESS/LENGTH or all"},
      {"-6 now", {}, "r.conf:1: unexpected \"now\" after -6"},
      {"colour blue", {}, "r.conf:1: unknown setting \"colour\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RulesOrError got = parse_rules_text(c.text, "r.conf");
    EXPECT_EQ(c.error, got.error);
    // Runs for the failing rows too. They have no rules to apply anything to, so the expected list
    // stays empty.
    apply_settings(&got.rules, got.settings);
    std::vector<std::string> rules;
    for (const Rule& r : got.rules) rules.push_back(full(r));
    EXPECT_EQ(c.rules, rules);
  }
}

// Same option words as in a file, but without line ends to separate the rules. "-4" counts as an
// option of the udp rule, and the "tcp" after it opens the third.
TEST(RulesWords, OptionWordsBelongToTheRuleBeforeThem) {
  RulesOrError ok = parse_rule_words(
      {"tcp", "[::]:8080", "web", "80", "v6only", "deny=all", "udp", "53", "10.0.0.2", "53", "-4", "tcp", "1", "h", "2"});
  ASSERT_EQ("", ok.error);
  ASSERT_EQ(3u, ok.rules.size());
  EXPECT_EQ("tcp [::]:8080 web 80 v6only deny=all", full(ok.rules[0]));
  EXPECT_EQ("udp []:53 10.0.0.2 53 -4", full(ok.rules[1]));
  EXPECT_EQ("tcp []:1 h 2", full(ok.rules[2]));
  EXPECT_EQ("command line, rule 2: unknown option \"speed=9\"",
            parse_rule_words({"tcp", "1", "h", "2", "tcp", "3", "h", "4", "speed=9"}).error);
  // A bare "deny" after a rule is reported as a slip with its correct spelling, not as an unknown
  // protocol. The rule's v6only would need an IPv6 listen address as well, yet the deny is the
  // error that comes back.
  EXPECT_EQ("command line, rule 1: \"deny\" after a rule: a rule's own entry is deny=10.0.0.0/8 (a line \"deny "
            "BLOCK\" of its own, or --deny BLOCK before the rules, is for every rule)",
            parse_rule_words({"tcp", "1", "h", "2", "v6only", "deny", "10.0.0.0/8"}).error);
  // The missing blank shifts the fields, so "udp" falls where the destination port should be. The
  // error names the cause, the joined host and port, instead of calling "udp" a bad port.
  EXPECT_EQ("command line, rule 1: destination \"localhost:80\": host and port are separate fields: localhost 80",
            parse_rule_words({"tcp", "8080", "localhost:80", "udp", "53", "h", "53"}).error);
  EXPECT_EQ("command line, rule 1: listen address \"0.0.0.0\" and port \"8080\" are one field: tcp 0.0.0.0:8080 10.0.0.2",
            parse_rule_words({"tcp", "0.0.0.0", "8080", "10.0.0.2", "80"}).error);
  EXPECT_EQ("command line, rule 1: \"0.0.0.0\" is no protocol: a rule starts with tcp or udp, then ADDRESS:PORT to "
            "listen on (tcp 0.0.0.0:8080 10.0.0.2 80)",
            parse_rule_words({"0.0.0.0", "8080", "10.0.0.2", "80"}).error);

  // One object collects several settings over successive calls, the way options before the rules
  // add up.
  Settings settings;
  EXPECT_EQ("", parse_setting("--deny", "2001:db8::/32", &settings));
  // A setting without a value is passed with an empty string.
  EXPECT_EQ("", parse_setting("-6", "", &settings));
  // The message names the setting without its dashes. The refused block leaves no entry behind:
  // the rules below end with the IPv6 deny and no allow.
  EXPECT_EQ("allow: \"10/8\" is not an address, ADDRESS/LENGTH or all", parse_setting("--allow", "10/8", &settings));
  std::vector<Rule> rules = ok.rules;
  apply_settings(&rules, settings);
  // The rule had no family, so it takes the global -6, and the global deny lands after its own
  // deny=all.
  EXPECT_EQ("tcp [::]:8080 web 80 v6only -6 deny=all deny=2001:db8::/32", full(rules[0]));
  EXPECT_EQ("udp []:53 10.0.0.2 53 -4 deny=2001:db8::/32", full(rules[1]));  // the rule's own family wins
}

// Every address of a name, in the resolver's order, of the family asked for.
bool fake_resolve_all(const std::string& host, int family, std::vector<std::string>* addresses, std::string* error) {
  static const std::map<std::string, std::vector<std::string>> known = {
      {"dual", {"2001:db8::7", "192.0.2.7"}},
      {"dual-reordered", {"192.0.2.7", "2001:db8::7"}},
      {"v6only", {"2001:db8::6"}},
      {"::1", {"::1"}},
  };
  auto it = known.find(host);
  if (it == known.end()) {
    *error = "Name or service not known";
    return false;
  }
  for (const std::string& a : it->second) {
    // An address with a colon counts as IPv6. The two comparisons must agree: for family 6 an
    // address needs a colon, for family 4 it must have none, and family 0 lets both through.
    if (family == 0 || (a.find(':') != std::string::npos) == (family == 6)) addresses->push_back(a);
  }
  // A known name without an address of the wanted family still succeeds, with an empty list. For
  // "v6only" with -4, the caller turns that into "no IPv4 address", which differs from a name that
  // is not known.
  return true;
}

TEST(RulesCheck, BothFamiliesResolvedAndDescribed) {
  struct Case {
    const char* text;
    const char* described;  // or the error
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"tcp [::]:8080 dual 80", "tcp [::]:8080 -> [2001:db8::7]:80 (dual)", {"2001:db8::7", "192.0.2.7"}},
      {"tcp 127.0.0.1:8080 dual 80 -4", "tcp 127.0.0.1:8080 -> 192.0.2.7:80 (dual)", {"192.0.2.7"}},
      {"udp [::1]:53 ::1 53", "udp [::1]:53 -> [::1]:53", {"::1"}},
      {"tcp 80 v6only 80 -4", "r.conf:1: cannot resolve \"v6only\": no IPv4 address", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RulesOrError parsed = parse_rules_text(c.text, "r.conf");
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    std::string error = check_and_resolve(&parsed.rules, fake_resolve_all);
    EXPECT_EQ(c.described, error.empty() ? describe(parsed.rules[0]) : error);
    if (error.empty()) {
      EXPECT_EQ(c.addresses, parsed.rules[0].dest_addresses);
    }
  }
}

// Covers the parts of a rule beyond port and destination that make it a different one. Addresses
// count as a set: "dual" and "dual-reordered" give the same two in opposite order, and nothing
// restarts. A resolver that rotates its answers therefore does not break running rules.
TEST(RulesDiff, ListenAddressAccessAndAddressesAreTheRule) {
  auto with = [](const char* text) {
    RulesOrError parsed = parse_rules_text(text, "r.conf");
    EXPECT_TRUE(parsed.ok()) << parsed.error;
    // Has to come before the lookup: a global -4 or -6 sets the rule's family, and that decides
    // which addresses are asked for. It also brings in the global access list, which one row
    // changes.
    apply_settings(&parsed.rules, parsed.settings);
    EXPECT_EQ("", check_and_resolve(&parsed.rules, fake_resolve_all));
    return parsed.rules;
  };
  struct Case {
    const char* name;
    const char* running;
    const char* wanted;
    bool changed;
  };
  const Case cases[] = {
      {"listen address", "tcp 127.0.0.1:80 dual 80", "tcp [::1]:80 dual 80", true},
      {"0.0.0.0 is what a bare port listens on", "tcp 80 dual 80", "tcp 0.0.0.0:80 dual 80", false},
      {"v6only", "tcp [::]:80 dual 80", "tcp [::]:80 dual 80 v6only", true},
      {"allow list", "tcp 80 dual 80 deny=all", "tcp 80 dual 80 allow=10.0.0.0/8 deny=all", true},
      {"global list", "deny all\ntcp 80 dual 80", "tcp 80 dual 80", true},
      {"family narrows the addresses", "tcp 80 dual 80", "tcp 80 dual 80 -6", true},
      {"same addresses in another order", "tcp 80 dual 80", "tcp 80 dual-reordered 80", false},
      {"nothing", "tcp [::]:80 dual 80 allow=::1", "tcp [::]:80 dual 80 allow=::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuleChanges changes = diff_rules(with(c.running), with(c.wanted));
    // Each side of a row is a single rule, so a change means exactly one stop and one start, and
    // no change means neither.
    EXPECT_EQ(c.changed ? 1u : 0u, changes.stop.size());
    EXPECT_EQ(c.changed ? 1u : 0u, changes.start.size());
  }
}

// A rule whose destination is its own listening socket would feed itself each packet.
TEST(RulesCheck, ARuleThatForwardsToItself) {
  struct Case {
    const char* text;
    const char* error;
  };
  const std::vector<std::string> local = {"127.0.0.1", "192.0.2.7", "::1", "2001:db8::7", "fe80::1"};
  const Case cases[] = {
      {"udp 8081 127.0.0.1 8081", "r.conf:1: udp 8081 forwards to itself: 127.0.0.1:8081 is its own listening address"},
      {"tcp 8081 127.0.0.2 8081", "r.conf:1: tcp 8081 forwards to itself: 127.0.0.2:8081 is its own listening address"},
      {"udp 8081 dual 8081 -4", "r.conf:1: udp 8081 forwards to itself: 192.0.2.7:8081 is its own listening address"},
      {"udp 8081 0.0.0.0 8081", "r.conf:1: udp 8081 forwards to itself: 0.0.0.0:8081 is its own listening address"},
      {"tcp [::]:8081 dual 8081", "r.conf:1: tcp 8081 forwards to itself: [2001:db8::7]:8081 is its own listening address"},
      {"tcp [::]:8081 127.0.0.1 8081", "r.conf:1: tcp 8081 forwards to itself: 127.0.0.1:8081 is its own listening address"},
      {"tcp 127.0.0.1:8081 0.0.0.0 8081",
       "r.conf:1: tcp 8081 forwards to itself: 0.0.0.0:8081 is its own listening address"},
      {"tcp [::1]:8081 ::1 8081", "r.conf:1: tcp 8081 forwards to itself: [::1]:8081 is its own listening address"},
      {"tcp 80 h 8080\nudp 8081 127.0.0.1 8081",
       "r.conf:2: udp 8081 forwards to itself: 127.0.0.1:8081 is its own listening address"},
      // Another port, another address or another family: no loop.
      {"udp 8081 127.0.0.1 8082", ""},
      {"udp 127.0.0.1:8081 192.0.2.7 8081", ""},
      {"udp 8081 192.0.2.8 8081", ""},
      {"tcp [::]:8081 127.0.0.1 8081 v6only", ""},
      {"tcp 8081 ::1 8081", ""},
      {"tcp [::1]:8081 127.0.0.1 8081", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RulesOrError parsed = parse_rules_text(c.text, "r.conf");
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    ASSERT_EQ("", check_and_resolve(&parsed.rules, [](const std::string& host, int family,
                                                       std::vector<std::string>* addresses, std::string* error) {
      // "dual" goes through the table to get both families; other hosts resolve to their own text,
      // which keeps numeric destinations as written.
      if (host == "dual") return fake_resolve_all(host, family, addresses, error);
      addresses->push_back(host);
      return true;
    }));
    // Works on the resolved addresses, so the lookup has to come first. That is how "dual" with -4
    // is caught, through 192.0.2.7.
    EXPECT_EQ(c.error, find_self_forwarding(parsed.rules, local));
  }
}

TEST(RulesCheck, OpenToEveryoneUnlessItsListEndsInDeny) {
  struct Case {
    const char* text;
    bool open;
  };
  const Case cases[] = {
      {"tcp 80 h 80", true},
      {"tcp 0.0.0.0:80 h 80 deny=10.0.0.0/8", true},
      {"tcp [::]:80 h 80 allow=2001:db8::/32", true},  // an allow alone turns nobody away
      {"tcp 80 h 80 allow=10.0.0.0/8 deny=all", false},
      {"tcp 80 h 80 allow=10.0.0.0/8 deny=0.0.0.0/0", false},
      {"tcp 80 h 80 allow=all deny=all", true},
      {"tcp 127.0.0.1:80 h 80", false},  // not on the addresses a router forwards to
      {"tcp [::1]:80 h 80", false},
      {"deny all\ntcp 80 h 80 allow=192.0.2.0/24", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RulesOrError parsed = parse_rules_text(c.text, "r.conf");
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    // Needed for the row whose "deny all" is a line of its own: until the settings are applied,
    // that rule holds just its allow entry and would count as open.
    apply_settings(&parsed.rules, parsed.settings);
    EXPECT_EQ(c.open, open_to_everyone(parsed.rules.at(0)));
  }
}

}  // namespace
}  // namespace quorv::host
