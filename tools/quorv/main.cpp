// quorv: a command-line host for the forwarding library. Reads rules from the command line
// and from a rules file, resolves destination names, starts each rule through the library's
// exports and runs until SIGINT or SIGTERM; SIGHUP reads the rules again and applies the
// difference.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "forwarder.h"
#include "net/resolve.h"
#include "host_platform.h"
#include "rules.h"
#include "status_command.h"

namespace {

using quorv::host::Rule;
using quorv::host::RulesOrError;

constexpr size_t kMaxRulesFile = 1 << 20;  // a rules file is a few lines; refuse a stray huge file

// The text is itself the format string, so a percent sign added to it must be doubled. The
// defaults it names are kept elsewhere too: 3600 and 30 are the initial values of upnp_lease and
// router_check in Options.
void usage(FILE* out) {
  std::fprintf(out,
               "usage: quorv [-q] [--open-router [--upnp-lease SECONDS]] [--control PATH] [--metrics [ADDRESS:]PORT]\n"
               "             [-c FILE] [--log FILE|syslog|-] [--KEY VALUE ...] [--allow BLOCK] [--deny BLOCK] [-4|-6]\n"
               "             [PROTOCOL LISTEN DEST_HOST DEST_PORT [OPTION ...] ...]\n"
               "       quorv status [--sessions] [--json] [--control PATH]\n"
               "       quorv --version\n"
               "\n"
               "Forwards each local port to a fixed destination until interrupted.\n"
               "  PROTOCOL     tcp or udp\n"
               "  LISTEN       local port 1-65535 (on all IPv4 addresses), or ADDRESS:PORT to listen on\n"
               "               one address: 127.0.0.1:8080, [::1]:8080, [::]:8080 (all IPv6 addresses,\n"
               "               and IPv4 too unless v6only)\n"
               "  DEST_HOST    destination: IPv4 or IPv6 address or host name (resolved to all its\n"
               "               addresses at start and on reload; a connect that fails tries the next)\n"
               "  DEST_PORT    destination port 1-65535\n"
               "  OPTION       v6only; -4 or -6 (the destination's IPv4 or IPv6 addresses only);\n"
               "               allow=BLOCK, deny=BLOCK (BLOCK: ADDRESS, ADDRESS/LENGTH or all; checked\n"
               "               in order, the rule's before the global ones, first match wins, default\n"
               "               allow)\n"
               "               KEY=VALUE, a limit of this rule alone (overrides --KEY VALUE and the\n"
               "               file's KEY VALUE):\n"
               "    max-sessions=N      sessions at once (default: as many as descriptors allow)\n"
               "    max-per-client=N    sessions at once per client address (default: no limit)\n"
               "    rate-per-client=N   new sessions per second per client address (default: no limit)\n"
               "    connect-timeout=S   seconds the destination has to accept (default: the system's)\n"
               "    idle-timeout=S      TCP: seconds without traffic that end a session (default: none)\n"
               "    udp-timeout=S       UDP: seconds without traffic that end a session (default: 300)\n"
               "    udp-max-sessions=N  UDP: past N the least recently used session makes room\n"
               "                        (default: half the descriptors quorv may hold)\n"
               "    Seconds may have up to three decimals; 0 asks for the default.\n"
               "\n"
               "Options:\n"
               "  --allow BLOCK, --deny BLOCK  allow/deny entries for every rule (repeatable)\n"
               "  -4, -6             before the rules: every rule uses IPv4 (IPv6) destinations only\n"
               "  -c, --config FILE  read rules from FILE, one a line as above; '#' starts a comment;\n"
               "                     other lines set things for every rule: allow BLOCK, deny BLOCK,\n"
               "                     -4, -6, KEY VALUE (a limit), log FILE, log-format json. Rules\n"
               "                     from FILE and from the command line add up.\n"
               "  -q, --quiet        do not print the rules as they start and stop\n"
               "  --open-router, --upnp  ask the router (PCP, NAT-PMP or UPnP) to forward each rule's\n"
               "                     port to this machine; prints one verdict per rule, \"tcp 1234\n"
               "                     reachable at ADDRESS:1234\" only for a public ADDRESS, otherwise\n"
               "                     \"tcp 1234 not reachable from the internet: WHY\"; keeps the\n"
               "                     mappings alive, maps again after a router restart, and removes\n"
               "                     them on exit\n"
               "  --upnp-lease SECONDS  lease asked for (default 3600), renewed between half and three\n"
               "                     quarters of it; 0 asks UPnP for a mapping without an end\n"
               "  --router-check SECONDS  how often the router is asked whether it still holds the\n"
               "                     mappings (default 30)\n"
               "  --log FILE|syslog|-  one line per session as it ends (and per client a limit turned\n"
               "                     away) to FILE (opened again on SIGUSR1), the system log, or\n"
               "                     standard error; no log by default\n"
               "  --log-format text|json  the lines as text (default) or JSON objects\n"
               "  --KEY VALUE        a limit for every rule (KEY as above, e.g. --max-per-client 10)\n"
               "  --control PATH     the control socket that quorv status asks (owner only; default\n"
               "                     in the runtime directory, see quorv status --help; none: no socket)\n"
               "  --metrics [ADDRESS:]PORT  serve the counters in the Prometheus text format on\n"
               "                     GET /metrics (ADDRESS 127.0.0.1 unless given)\n"
               "  -h, --help         show this text\n"
               "  --version          print the version of quorv and of its library\n"
               "\n"
               "Example: quorv tcp 8080 localhost 80 udp 5353 192.168.1.1 53\n"
               "\n"
               "Prints one line per rule started (\"tcp 0.0.0.0:8080 -> 127.0.0.1:80 (localhost)\")\n"
               "and per rule stopped. SIGHUP reads FILE again: removed rules stop, new ones start,\n"
               "unchanged ones keep their sessions, and one line says what the reload did; a file\n"
               "with an error changes nothing. log and log-format are read at start only.\n"
               "SIGINT (Ctrl-C) or SIGTERM stops every rule and exits with status 0, or with\n"
               "--open-router 3 when a rule was not reachable from the internet and 4 when no router\n"
               "answered. Exit status 2: a wrong option or rule (with file and line); 1: a rule could\n"
               "not start.\n"
               "Environment: QUORV_TRACE=stderr|FILE traces rule and session events;\n"
               "QUORV_DUMP=FILE appends a listing of all relayed traffic to FILE.\n");
}

// What an option error prints after its one line.
constexpr const char* kHelpHint = "quorv --help for more\n";

// Filled once by parse_options and not changed afterwards. main keeps it for the whole run,
// because each reload joins the command line with the newly read file again.
struct Options {
  std::string config;                   // rules file, empty for none
  quorv::host::Settings settings;       // the global options: limits, the log, allow/deny, family
  std::vector<std::string> rule_words;  // rules given on the command line, four words and options each
  bool quiet = false;
  bool help = false;
  bool version = false;
  bool upnp = false;
  // Seconds; 0 is a valid value and asks for a mapping without an end, so it cannot stand for "not
  // given".
  long upnp_lease = 3600;
  long router_check = 30;
  std::string control;  // control socket path, empty for the default
  std::string metrics;  // metrics address, empty for none
};

// Fills *o from the arguments; false with the reason in *error.
bool parse_options(int argc, char** argv, Options* o, std::string* error) {
  // Set by "--": every later argument is then a rule word, even one that starts with a dash.
  bool only_rules = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The position of -4 decides its meaning. In "-4 tcp 8080 localhost 80" no rule word has been
    // seen yet, so it becomes a setting for every rule; in "tcp 8080 localhost 80 -4" it joins the
    // rule words. Other options, such as -q, are still taken as global ones after a rule. The test
    // for an empty argument comes before a[0] is looked at.
    if (only_rules || a.empty() || a[0] != '-' || (!o->rule_words.empty() && (a == "-4" || a == "-6"))) {
      // After the first rule, -4 and -6 belong to the rule before them.
      o->rule_words.push_back(a);
    } else if (a == "-4" || a == "-6") {
      *error = quorv::host::parse_setting(a, "", &o->settings);
      // parse_setting returns the reason as text, and an empty text means success. The same holds
      // for set_global below.
      if (!error->empty()) return false;
    } else if (a == "--allow" || a == "--deny") {
      if (i + 1 >= argc) {
        *error = a + " needs an address block (ADDRESS, ADDRESS/LENGTH or all)";
        return false;
      }
      *error = quorv::host::parse_setting(a, argv[++i], &o->settings);
      if (!error->empty()) return false;
    } else if (a == "--") {
      only_rules = true;
    } else if (a == "-h" || a == "--help") {
      o->help = true;
    } else if (a == "--version") {
      o->version = true;
    } else if (a == "-q" || a == "--quiet") {
      o->quiet = true;
    } else if (a == "-c" || a == "--config") {
      if (i + 1 >= argc) {
        *error = a + " needs a file name";
        return false;
      }
      o->config = argv[++i];
    } else if (a == "--upnp" || a == "--open-router") {
      o->upnp = true;
    } else if (a == "--router-check") {
      char* end = nullptr;
      if (i + 1 >= argc) {
        *error = "--router-check needs a number of seconds";
        return false;
      }
      o->router_check = std::strtol(argv[++i], &end, 10);
      // After ++i, argv[i] is the value just read. end == argv[i] means there was no digit at all,
      // and a character left at end means trailing text: "30s" stops at the 's' and is refused.
      if (end == argv[i] || *end != '\0' || o->router_check < 1 || o->router_check > 86400) {
        *error = "--router-check needs a number of seconds (1 to 86400)";
        return false;
      }
    } else if (a == "--upnp-lease") {
      char* end = nullptr;
      if (i + 1 >= argc) {
        *error = "--upnp-lease needs a number of seconds";
        return false;
      }
      o->upnp_lease = std::strtol(argv[++i], &end, 10);
      // Zero passes here, unlike in --router-check, as it asks for a mapping without an end. A
      // negative number has to be refused because main later casts the value to uint32_t, where it
      // would turn into a huge lease.
      if (end == argv[i] || *end != '\0' || o->upnp_lease < 0 || o->upnp_lease > 2147483647) {
        *error = "--upnp-lease needs a number of seconds";
        return false;
      }
    } else if (a == "--log" || a == "--log-format" || (a.size() > 2 && quorv::host::is_limit_key(a.substr(2)))) {
      if (i + 1 >= argc) {
        *error = a + " needs a value";
        return false;
      }
      // substr(2) drops the two dashes, so "--max-per-client 10" arrives as the key
      // "max-per-client" with the value "10", the same spelling a rules file uses.
      std::string why = quorv::host::set_global(a.substr(2), argv[++i], &o->settings);
      if (!why.empty()) {
        *error = why;
        return false;
      }
    } else if (a == "--control" || a == "--metrics") {
      if (i + 1 >= argc) {
        *error = a + (a == "--control" ? " needs a path" : " needs [ADDRESS:]PORT");
        return false;
      }
      (a == "--control" ? o->control : o->metrics) = argv[++i];
      // The parsed address and port are thrown away: this is only a check, and main hands the text
      // in o->metrics to the status service. Checking here makes a malformed address a wrong
      // option with exit status 2, before a rule is loaded.
      std::string address;
      int port = 0;
      if (a == "--metrics" && !quorv::host::parse_metrics_address(o->metrics, &address, &port)) {
        *error = "--metrics " + o->metrics + ": not PORT or ADDRESS:PORT";
        return false;
      }
    } else if (a.rfind("--config=", 0) == 0) {
      // 9 is the length of "--config=", so "--config=my.rules" gives "my.rules". As with -c, a
      // later file name replaces an earlier one.
      o->config = a.substr(9);
    } else {
      *error = "unknown option " + a;
      return false;
    }
  }
  return true;
}

// The rules of the file and of the command line, checked and resolved; or the first error.
RulesOrError load_rules(const Options& o) {
  // Runs at the start and again on every reload, and leaves the options as they are. It starts no
  // rule, so a caller can drop a failed result without having anything to undo.
  RulesOrError all;
  if (!o.config.empty()) {
    std::string text, why;
    if (!quorv::host::read_regular_file(o.config, kMaxRulesFile, &text, &why)) {
      all.error = "cannot read " + o.config + ": " + why;
      return all;
    }
    all = quorv::host::parse_rules_text(text, o.config);
    if (!all.ok()) return all;
  }
  RulesOrError words = quorv::host::parse_rule_words(o.rule_words);
  if (!words.ok()) return words;
  // The file's rules come first and the command line's after them. Both kinds go through the same
  // limits, settings and checks below.
  all.rules.insert(all.rules.end(), words.rules.begin(), words.rules.end());
  // A rule's own limits first, then the command line's, then the file's.
  const quorv::host::Limits global = o.settings.limits.over(all.settings.limits);
  // For example, with max-sessions 20 in the file and --max-sessions 10 on the command line, a
  // rule with max-sessions=5 keeps 5, and a rule without its own limit gets 10.
  for (Rule& r : all.rules) r.limits = r.limits.over(global);
  // The command line's settings come first: its entries are checked before the file's, and
  // its family wins.
  quorv::host::Settings settings = o.settings;
  settings.access.insert(settings.access.end(), all.settings.access.begin(), all.settings.access.end());
  // Family 0 means that neither -4 nor -6 was given on the command line; only then does the file's
  // choice count.
  if (settings.family == 0) settings.family = all.settings.family;
  quorv::host::apply_settings(&all.rules, settings);
  all.error = quorv::host::check_and_resolve(&all.rules, quorv::host::AddressResolver(zantra_resolve));
  // Skipped after an error, since this assignment would overwrite the reason just found, perhaps
  // with an empty text that looks like success.
  if (all.ok()) all.error = quorv::host::find_self_forwarding(all.rules, quorv::host::local_addresses());
  // all.settings still holds what the file alone said, not the joined settings. main relies on
  // this when it picks the log, and ignored_on_reload when it compares two readings of the file.
  return all;
}

// The settings of the running host that a reload cannot change: the log is opened once, at
// start. Those the reloaded file changes are named.
std::vector<std::string> ignored_on_reload(const Options& o, const quorv::host::Settings& at_start,
                                           const quorv::host::Settings& now) {
  // at_start is the file's first reading, not the previous one. A changed log line is therefore
  // named again on every later reload until the file says what it said at the start.
  std::vector<std::string> ignored;
  // The command line's setting wins over the file's, so only a file's own change counts.
  if (o.settings.log.empty() && now.log != at_start.log) ignored.push_back("log");
  if (o.settings.log_format.empty() && now.log_format != at_start.log_format) ignored.push_back("log-format");
  return ignored;
}

}  // namespace

int main(int argc, char** argv) {
  // Only the first argument counts: "status" later on the line is taken as a rule word or an
  // option's value. It is tested before the options are parsed, as the status command gets the
  // whole command line to read itself.
  if (argc > 1 && std::strcmp(argv[1], "status") == 0) return quorv::host::run_status_command(argc, argv);
  Options options;
  std::string error;
  if (!parse_options(argc, argv, &options, &error)) {
    std::fprintf(stderr, "quorv: %s\n%s", error.c_str(), kHelpHint);
    return 2;
  }
  // Looked at only after all arguments have been parsed, so a wrong option next to --help is still
  // an error. With both --help and --version, the help is printed.
  if (options.help) {
    usage(stdout);
    return 0;
  }
  if (options.version) {
    std::printf("quorv %s (library %s)\n", QUORV_HOST_VERSION, QUORV_HOST_VERSION);
    return 0;
  }
  if (options.config.empty() && options.rule_words.empty()) {
    std::fprintf(stderr, "usage: quorv [OPTION ...] PROTOCOL LISTEN DEST_HOST DEST_PORT ... or quorv -c FILE\n%s",
                 kHelpHint);
    return 2;
  }
  // Everything that can be wrong in the rules is found before the log, the control socket or a
  // rule's port is opened, so this exit leaves nothing behind.
  RulesOrError loaded = load_rules(options);
  if (!loaded.ok()) {
    std::fprintf(stderr, "quorv: %s\n", loaded.error.c_str());
    return 2;
  }

  quorv::host::raise_descriptor_limit();
  quorv::host::prepare_events();  // before the library starts threads: they inherit the mask
  quorv::host::ForwarderOptions forwarding;
  forwarding.quiet = options.quiet;
  forwarding.open_router = options.upnp;
  // parse_options has limited both numbers, the lease to 0 to 2147483647 and the check to 1 to
  // 86400, so the casts to uint32_t keep their values.
  forwarding.lease_seconds = static_cast<uint32_t>(options.upnp_lease);
  forwarding.check_seconds = static_cast<uint32_t>(options.router_check);
  // The command line's log over the file's.
  forwarding.log = options.settings.log.empty() ? loaded.settings.log : options.settings.log;
  forwarding.log_format = options.settings.log_format.empty() ? loaded.settings.log_format : options.settings.log_format;
  quorv::host::Forwarder forwarder(forwarding);
  // open_log is called only if the forwarder came up, so error holds the reason of the first step
  // that failed.
  if (!forwarder.ok(&error) || !forwarder.open_log(&error)) {
    std::fprintf(stderr, "quorv: %s\n", error.c_str());
    return 1;
  }
  // Declared after the forwarder: it stops answering before the forwarder goes.
  quorv::host::StatusService status_service;
  // Opened before the first rule starts, so a failure here has no rules to stop. An empty control
  // path asks for the default one, and an empty metrics address for no metrics.
  if (!status_service.open(options.control, options.metrics, &error)) {
    std::fprintf(stderr, "quorv: %s\n", error.c_str());
    return 1;
  }
  status_service.serve(forwarder);
  // At the start one rule that fails ends the host. The others may be running by then, so they are
  // stopped with a grace of 0 ms instead of the few seconds given at a normal stop.
  if (!forwarder.apply(loaded.rules)) {
    // The rules that did start go, with their router mappings.
    forwarder.stop_rules(forwarder.running(), 0, true);
    return 1;
  }
  quorv::host::notify_service("READY=1");  // every rule listens

  for (;;) {
    // Blocks until the platform reports something. Stopping and reopening the log are tested by
    // name, and any other event falls through to the reload.
    const quorv::host::HostEvent event = quorv::host::wait_for_event();
    if (event == quorv::host::HostEvent::kStop) break;
    if (event == quorv::host::HostEvent::kReopenLog) {
      forwarder.reopen_log();
      continue;
    }
    quorv::host::notify_service("RELOADING=1");
    // Uses the options from the start, so the command line's rules are in the new set as well; if
    // only the file were read, the diff would count them as removed. Host names are resolved again
    // here too.
    RulesOrError reloaded = load_rules(options);
    if (!reloaded.ok()) {
      std::fprintf(stderr, "quorv: reload: %s; the running rules stay\n", reloaded.error.c_str());
    } else {
      // The difference has to be taken before apply, which changes what running() returns.
      const quorv::host::RuleChanges changes = quorv::host::diff_rules(forwarder.running(), reloaded.rules);
      // The result is not tested, unlike at the start: a rule that cannot start during a reload
      // does not end the host. The summary below gets running() as it is after the change, beside
      // the rules that were asked for.
      forwarder.apply(reloaded.rules);
      std::printf("%s\n", quorv::host::reload_summary(changes, reloaded.rules, forwarder.running(),
                                                      ignored_on_reload(options, loaded.settings, reloaded.settings))
                              .c_str());
      // Standard output to a pipe or a file is buffered in blocks, so without the flush the line
      // could stay unseen for as long as the host runs.
      std::fflush(stdout);
    }
    // Sent after a failed reload as well, because the old rules are still running; otherwise the
    // service manager would be left with the reloading state.
    quorv::host::notify_service("READY=1");
  }
  quorv::host::notify_service("STOPPING=1");
  // The exit status says what the verdict lines said.
  const int status = options.upnp ? forwarder.router_status() : 0;
  // Idle rules go at once; sessions get the stop's few seconds, and their router mappings
  // are removed with them.
  forwarder.stop_rules(forwarder.running(), quorv::host::Forwarder::kStopGraceMs, true);
  forwarder.close();  // every log line written
  // Read after close, when the log has been written out, so that the number includes lines dropped
  // during the stop.
  if (forwarder.log_dropped() > 0) {
    std::fprintf(stderr, "quorv: %llu log lines were dropped: the log could not keep up\n",
                 static_cast<unsigned long long>(forwarder.log_dropped()));
  }
  // Taken before the rules were stopped, while their router mappings still stood. Without
  // --open-router it is 0, and dropped log lines do not change it.
  return status;
}
