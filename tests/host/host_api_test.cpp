// The host interface through the real libquorv-host, with real clients and servers on
// loopback: rules by handle, errors as codes, events by callback and by descriptor, status
// snapshots, and contexts that do not see each other.
#include <quorv_host.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"
#include "support/process.h"

using namespace std::chrono_literals;
using quorv::test::eventually;
using quorv::test::Fd;
using quorv::test::TcpServer;

namespace {

// Runs contexts, rules, events and status snapshots end to end, with real bytes passing between
// loopback clients and an echo server. A rule is built by rule_config, added to a context from
// new_context, and followed through a Recorder that the context's callback fills. Rules start,
// fail and disappear asynchronously, so the tests wait for events or poll with a limit instead of
// checking right after a call. The callback holds a raw pointer to its recorder, so the context
// has to be freed before the recorder goes out of scope. One test uses no callback and pulls its
// events through the descriptor.
int thread_count() { return quorv::test::thread_count(); }
int fd_count() { return quorv::test::open_descriptor_count(); }

// Ties a config to a scope. In qv_rule_add(ctx, rule_config(...).get(), ...) the temporary lives
// until the whole call has finished and is freed right after it, so a rule runs on without the
// config it was made from.
struct ConfigPtr {
  qv_config* c = nullptr;
  ConfigPtr() { EXPECT_EQ(QV_OK, qv_config_new(&c)); }
  ~ConfigPtr() { qv_config_free(c); }
  qv_config* get() const { return c; }
};

// A rule's config: protocol, 127.0.0.1:listen_port -> destination:dest_port.
ConfigPtr rule_config(const char* protocol, int listen_port, const char* destination, int dest_port) {
  ConfigPtr c;
  EXPECT_EQ(QV_OK, qv_config_set_str(c.get(), QV_OPT_PROTOCOL, protocol));
  EXPECT_EQ(QV_OK, qv_config_set_str(c.get(), QV_OPT_LISTEN_ADDRESS, "127.0.0.1"));
  EXPECT_EQ(QV_OK, qv_config_set_int(c.get(), QV_OPT_LISTEN_PORT, listen_port));
  EXPECT_EQ(QV_OK, qv_config_set_str(c.get(), QV_OPT_DESTINATION, destination));
  EXPECT_EQ(QV_OK, qv_config_set_int(c.get(), QV_OPT_DEST_PORT, dest_port));
  return c;
}

// Events as a test sees them: copied out of the callback, waited for with a limit.
struct Seen {
  // Holds its own copy of the end word, so it does not depend on how long the event's text lives.
  // The rule handle is kept for comparison and can still be matched after the rule is gone.
  int type;
  qv_rule* rule;
  int error;
  int end;
  uint64_t bytes_to_dest;
  std::string end_word;
};

class Recorder {
 public:
  // A static function, since the C interface takes a plain function pointer; self is the user_data
  // that new_context set to the recorder.
  static void callback(qv_context*, const qv_event* e, void* self) { static_cast<Recorder*>(self)->add(e); }
  void add(const qv_event* e) {
    std::lock_guard<std::mutex> hold(lock_);
    // A std::string is made from end_word for every event type, so it must not be null even where
    // no session ended.
    seen_.push_back({e->type, e->rule, e->error, e->end, e->bytes_to_dest, e->end_word});
    changed_.notify_all();
  }
  // The first event of type for rule (any rule when nullptr), waited for up to limit.
  bool wait_for(int type, qv_rule* rule, Seen* out = nullptr, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate is tested before the first wait, so an event that came before this call counts
    // too. Events are never taken out: asking twice for the same type and rule finds the same
    // first event. On a timeout the result is false and out is left alone.
    return changed_.wait_for(hold, limit, [&] {
      for (const Seen& s : seen_) {
        if (s.type == type && (rule == nullptr || s.rule == rule)) {
          if (out) *out = s;
          return true;
        }
      }
      return false;
    });
  }
  // Counts over all rules, as of now. A count of 0 means something only once a later event has
  // been waited for, since an event may still be on its way.
  int count(int type) {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int>(std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.type == type; }));
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

qv_context* new_context(Recorder* recorder, bool session_events = false) {
  qv_context_config cfg;
  QV_INIT(cfg);
  // Without a recorder there is no callback, and the events wait to be fetched with qv_next_event.
  cfg.callback = recorder ? &Recorder::callback : nullptr;
  cfg.user_data = recorder;
  cfg.session_events = session_events ? 1 : 0;
  qv_context* c = nullptr;
  EXPECT_EQ(QV_OK, qv_context_new(&cfg, &c));
  return c;
}

// Reports a failure as a word instead of asserting, so that callers can also expect to be turned
// away; the text sent must therefore differ from those words. The socket closes on return, which
// ends the session from the client's side.
std::string echo_through(int port, const std::string& text) {
  Fd fd = quorv::test::tcp_connect(port);
  if (!fd) return "refused";
  if (!quorv::test::send_all(fd.get(), text.data(), text.size())) return "send failed";
  std::string got(text.size(), '\0');
  if (!quorv::test::recv_exact(fd.get(), got.data(), got.size(), 5s)) return "no answer";
  return got;
}

}  // namespace

TEST(HostApi, VersionsAgree) {
  // Compares the header this test was compiled with against the library it runs with.
  EXPECT_EQ(QV_VERSION, qv_version());
  EXPECT_STREQ("1.0.0", qv_version_string());
  EXPECT_STREQ("address in use", qv_strerror(QV_ERR_ADDRESS_IN_USE));
  EXPECT_STREQ("unknown error", qv_strerror(12345));
}

TEST(HostApi, OptionsAreCheckedAgainstTheirBounds) {
  ConfigPtr c;
  struct Case {
    qv_option option;
    int64_t value;
    int expected;
  };
  // The port cases sit on both sides of each bound: 0 and 65536 fail, 1 and 65535 pass. Family 5
  // is refused although 4 and 6 are accepted, so that option is a set of values and not a span.
  // 3600001 ms is just over an hour.
  const Case ints[] = {
      {QV_OPT_LISTEN_PORT, 0, QV_ERR_RANGE},     {QV_OPT_LISTEN_PORT, 1, QV_OK},
      {QV_OPT_LISTEN_PORT, 65535, QV_OK},        {QV_OPT_LISTEN_PORT, 65536, QV_ERR_RANGE},
      {QV_OPT_LISTEN_PORT, -1, QV_ERR_RANGE},    {QV_OPT_DEST_PORT, 70000, QV_ERR_RANGE},
      {QV_OPT_FAMILY, 5, QV_ERR_RANGE},          {QV_OPT_FAMILY, 6, QV_OK},
      {QV_OPT_V6ONLY, 2, QV_ERR_RANGE},          {QV_OPT_CONNECT_TIMEOUT_MS, 3600001, QV_ERR_RANGE},
      {static_cast<qv_option>(999), 1, QV_ERR_UNSUPPORTED},
      {QV_OPT_PROTOCOL, 1, QV_ERR_UNSUPPORTED},  // a text option through the integer setter
  };
  for (const Case& k : ints) {
    SCOPED_TRACE(static_cast<int>(k.option));
    SCOPED_TRACE(k.value);
    EXPECT_EQ(k.expected, qv_config_set_int(c.get(), k.option, k.value));
  }
  struct Text {
    qv_option option;
    const char* value;
    int expected;
  };
  // The address options take literals only, so "localhost" and "example.org" are refused; names
  // belong in QV_OPT_DESTINATION. A /33 is longer than the 32 bits of an IPv4 address.
  const Text texts[] = {
      {QV_OPT_PROTOCOL, "TCP", QV_OK},          {QV_OPT_PROTOCOL, "sctp", QV_ERR_INVALID},
      {QV_OPT_LISTEN_ADDRESS, "::1", QV_OK},     {QV_OPT_LISTEN_ADDRESS, "localhost", QV_ERR_INVALID},
      {QV_OPT_ALLOW, "10.0.0.0/8", QV_OK},       {QV_OPT_DENY, "all", QV_OK},
      {QV_OPT_DENY, "10.0.0.0/33", QV_ERR_INVALID}, {QV_OPT_DEST_ADDRESS, "example.org", QV_ERR_INVALID},
      {QV_OPT_LOG_FORMAT, "xml", QV_ERR_INVALID}, {QV_OPT_LISTEN_PORT, "80", QV_ERR_UNSUPPORTED},
  };
  for (const Text& k : texts) {
    SCOPED_TRACE(k.value);
    EXPECT_EQ(k.expected, qv_config_set_str(c.get(), k.option, k.value));
  }
  int64_t lo = 0, hi = 0;
  ASSERT_EQ(QV_OK, qv_option_bounds(QV_OPT_DEST_PORT, &lo, &hi));
  EXPECT_EQ(1, lo);
  EXPECT_EQ(65535, hi);
  // A text option has no bounds to give.
  EXPECT_EQ(QV_ERR_UNSUPPORTED, qv_option_bounds(QV_OPT_DESTINATION, &lo, &hi));
}

TEST(HostApi, ForwardsAndCountsAndTellsHowSessionsEnded) {
  TcpServer server(TcpServer::echo);
  Recorder events;
  // Session events are off unless asked for, and the wait for QV_EVENT_SESSION_ENDED below depends
  // on them.
  qv_context* ctx = new_context(&events, true);
  const int port = quorv::test::free_tcp_port();
  qv_rule* rule = nullptr;
  ASSERT_EQ(QV_OK, qv_rule_add(ctx, rule_config("tcp", port, "127.0.0.1", server.port()).get(), nullptr, &rule));
  EXPECT_TRUE(events.wait_for(QV_EVENT_RULE_LISTENING, rule));
  EXPECT_EQ("hello", echo_through(port, "hello"));

  Seen ended{};
  ASSERT_TRUE(events.wait_for(QV_EVENT_SESSION_ENDED, rule, &ended));
  EXPECT_EQ(5u, ended.bytes_to_dest);
  // echo_through closed its socket once the answer was in, so the client is the side that ended
  // the session.
  EXPECT_EQ(QV_END_CLIENT_CLOSED, ended.end);
  EXPECT_EQ("client-closed", ended.end_word);

  qv_status* status = nullptr;
  ASSERT_EQ(QV_OK, qv_status_take(ctx, 10, &status));
  ASSERT_EQ(1u, qv_status_rules(status));
  qv_rule_status rs;
  QV_INIT(rs);
  ASSERT_EQ(QV_OK, qv_status_rule(status, 0, &rs));
  EXPECT_EQ(rule, rs.rule);
  // The session has already ended and still counts, so this is a running total and not the number
  // of open sessions.
  EXPECT_EQ(1u, rs.sessions);
  EXPECT_EQ(5u, rs.bytes_to_dest);
  // The server echoes, so the five bytes of "hello" are counted once in each direction.
  EXPECT_EQ(5u, rs.bytes_to_client);
  qv_status_free(status);

  // A session still open keeps the rule (and its handle) through the grace: the port is
  // closed at once, a second removal is refused, and the rule goes when its session does.
  Fd open_session = quorv::test::tcp_connect(port);
  ASSERT_TRUE(open_session);
  // The second connection at the server proves that the session is joined through before the
  // removal starts; the first came from echo_through.
  ASSERT_TRUE(eventually([&] { return server.accepted() == 2; }, 5s));
  // The grace of 60 s is far longer than the 10 s default limit of wait_for. When the removed
  // event arrives below, the closed session must have caused it, not the end of the grace.
  ASSERT_EQ(QV_OK, qv_rule_remove(rule, 60000));
  EXPECT_FALSE(quorv::test::tcp_port_listening_here(port));
  EXPECT_EQ(QV_ERR_STATE, qv_rule_remove(rule, 0));
  // The event must stay away while the session is open, so this wait is meant to run out and is
  // kept short.
  EXPECT_FALSE(events.wait_for(QV_EVENT_RULE_REMOVED, rule, nullptr, 200ms));
  open_session.reset();
  EXPECT_TRUE(events.wait_for(QV_EVENT_RULE_REMOVED, rule));
  qv_context_free(ctx);
}

TEST(HostApi, AnUpdateHoldsForTheNextClient) {
  TcpServer server(TcpServer::echo);
  Recorder events;
  qv_context* ctx = new_context(&events);
  const int port = quorv::test::free_tcp_port();
  qv_rule* rule = nullptr;
  ASSERT_EQ(QV_OK, qv_rule_add(ctx, rule_config("tcp", port, "127.0.0.1", server.port()).get(), nullptr, &rule));
  Fd admitted = quorv::test::tcp_connect(port);
  ASSERT_TRUE(admitted);
  char back[2];
  ASSERT_TRUE(quorv::test::send_all(admitted.get(), "hi", 2));
  ASSERT_TRUE(quorv::test::recv_exact(admitted.get(), back, 2, 5s));  // its session runs

  ConfigPtr deny;
  // The range covers the loopback clients used here. Only this option is set, and the rule keeps
  // its port and destination through the update.
  ASSERT_EQ(QV_OK, qv_config_set_str(deny.get(), QV_OPT_DENY, "127.0.0.0/8"));
  ASSERT_EQ(QV_OK, qv_rule_update(rule, deny.get()));
  // Compared with "x" and not with one failure word: the client may notice the close while
  // connecting, sending or receiving, depending on timing.
  EXPECT_NE("x", echo_through(port, "x"));  // turned away right after accept
  // The session admitted before stays.
  ASSERT_TRUE(quorv::test::send_all(admitted.get(), "ok", 2));
  EXPECT_TRUE(quorv::test::recv_exact(admitted.get(), back, 2, 5s));

  ConfigPtr everyone;
  ASSERT_EQ(QV_OK, qv_config_set_str(everyone.get(), QV_OPT_ALLOW, ""));
  ASSERT_EQ(QV_OK, qv_rule_update(rule, everyone.get()));
  EXPECT_EQ("y", echo_through(port, "y"));

  // What needs the rule made anew is refused, and nothing changes.
  ConfigPtr timeout;
  ASSERT_EQ(QV_OK, qv_config_set_int(timeout.get(), QV_OPT_CONNECT_TIMEOUT_MS, 100));
  // Pairs an option that cannot be updated with one that can. Had the deny list been applied
  // before the refusal, the echo of "z" below would fail.
  ASSERT_EQ(QV_OK, qv_config_set_str(timeout.get(), QV_OPT_DENY, "all"));
  EXPECT_EQ(QV_ERR_UNSUPPORTED, qv_rule_update(rule, timeout.get()));
  EXPECT_EQ("z", echo_through(port, "z"));
  qv_context_free(ctx);
}

TEST(HostApi, FailuresComeBackAsCodes) {
  Recorder events;
  qv_context* ctx = new_context(&events);
  qv_rule* rule = nullptr;
  // A port another socket holds.
  int held_port = 0;
  Fd holder = quorv::test::tcp_listener(1, &held_port);
  // A listen failure comes back from the call itself and leaves the handle null, unlike the name
  // failure further down, which arrives as an event.
  EXPECT_EQ(QV_ERR_ADDRESS_IN_USE,
            qv_rule_add(ctx, rule_config("tcp", held_port, "127.0.0.1", 9).get(), nullptr, &rule));
  EXPECT_EQ(nullptr, rule);
  // A listen address this machine does not have.
  {
    ConfigPtr c = rule_config("udp", quorv::test::free_udp_port(), "127.0.0.1", 9);
    // This address belongs to a block reserved for documentation, so no machine should have it.
    ASSERT_EQ(QV_OK, qv_config_set_str(c.get(), QV_OPT_LISTEN_ADDRESS, "192.0.2.1"));
    EXPECT_EQ(QV_ERR_BAD_ADDRESS, qv_rule_add(ctx, c.get(), nullptr, &rule));
  }
  // Required options missing.
  {
    // A fresh config names no protocol, port or destination.
    ConfigPtr c;
    EXPECT_EQ(QV_ERR_INVALID, qv_rule_add(ctx, c.get(), nullptr, &rule));
  }
  // A name that does not resolve: the call returns, the outcome is an event.
  const int port = quorv::test::free_tcp_port();
  // The .invalid domain is reserved and never resolves.
  ASSERT_EQ(QV_OK, qv_rule_add(ctx, rule_config("tcp", port, "no-such-host.invalid", 80).get(), nullptr, &rule));
  Seen failed{};
  ASSERT_TRUE(events.wait_for(QV_EVENT_RULE_FAILED, rule, &failed, 30s));
  EXPECT_EQ(QV_ERR_UNKNOWN_NAME, failed.error);
  // Nobody called qv_rule_remove: a rule that fails to start is removed by the library, and this
  // event ends it.
  EXPECT_TRUE(events.wait_for(QV_EVENT_RULE_REMOVED, rule));
  // Checked after the removal, when no listening event can follow for this rule.
  EXPECT_EQ(0, events.count(QV_EVENT_RULE_LISTENING));
  qv_context_free(ctx);
}

TEST(HostApi, AHostNameResolvesInTheBackground) {
  TcpServer server(TcpServer::echo);
  Recorder events;
  qv_context* ctx = new_context(&events);
  const int port = quorv::test::free_tcp_port();
  qv_rule* rule = nullptr;
  ConfigPtr c = rule_config("tcp", port, "localhost", server.port());
  // localhost may also stand for ::1, while the echo server is reached over IPv4, so the family is
  // pinned.
  ASSERT_EQ(QV_OK, qv_config_set_int(c.get(), QV_OPT_FAMILY, 4));
  ASSERT_EQ(QV_OK, qv_rule_add(ctx, c.get(), nullptr, &rule));
  // The longer limit leaves time for a slow resolver, since the rule listens only once its
  // destination is known.
  ASSERT_TRUE(events.wait_for(QV_EVENT_RULE_LISTENING, rule, nullptr, 30s));
  EXPECT_EQ("named", echo_through(port, "named"));
  qv_context_free(ctx);
}

TEST(HostApi, ManyRulesComeAndGoWithoutThreadsOrDescriptorsLeft) {
  Recorder events;
  qv_context* ctx = new_context(&events);
  // One rule first: the loops and the context's threads exist from here on.
  qv_rule* first = nullptr;
  ASSERT_EQ(QV_OK, qv_rule_add(ctx, rule_config("udp", quorv::test::free_udp_port(), "127.0.0.1", 9).get(),
                               nullptr, &first));
  // Both baselines are taken with the first rule running. Taken earlier, they would miss the
  // threads and descriptors that all rules share, and the comparisons below would fail.
  const int threads = thread_count();
  const int fds = fd_count();
  std::vector<qv_rule*> rules;
  for (int i = 0; i < 200; ++i) {
    qv_rule* r = nullptr;
    const char* protocol = i % 2 ? "udp" : "tcp";
    const int port = i % 2 ? quorv::test::free_udp_port() : quorv::test::free_tcp_port();
    const int rc = qv_rule_add(ctx, rule_config(protocol, port, "127.0.0.1", 9).get(), nullptr, &r);
    if (rc == QV_ERR_ADDRESS_IN_USE) continue;  // the port was handed to another program meanwhile
    ASSERT_EQ(QV_OK, rc);
    rules.push_back(r);
  }
  // Checked while all the added rules are alive: rules share the existing threads and do not bring
  // their own.
  EXPECT_EQ(threads, thread_count());
  // All removals are requested before any is waited for, so that they overlap.
  for (qv_rule* r : rules) ASSERT_EQ(QV_OK, qv_rule_remove(r, 0));
  for (qv_rule* r : rules) ASSERT_TRUE(events.wait_for(QV_EVENT_RULE_REMOVED, r));
  // Polled, because the last descriptors may close shortly after the removed events are delivered.
  EXPECT_TRUE(eventually([&] { return fd_count() == fds; }, 5s)) << fd_count() << " != " << fds;
  EXPECT_EQ(threads, thread_count());
  qv_context_free(ctx);
}

namespace {

// The user_data of a context whose callback acts on its own rule or context. The flags are atomic
// because the callback runs on another thread than the test that polls them.
struct SelfRemoving {
  qv_context* ctx = nullptr;
  std::atomic<bool> destroyed{false};
  std::atomic<int> removed{0};
  bool destroy_context = false;
  static void callback(qv_context* c, const qv_event* e, void* self) {
    auto* me = static_cast<SelfRemoving*>(self);
    if (e->type == QV_EVENT_RULE_LISTENING) {
      if (me->destroy_context) {
        // The flag is set after the call, so seeing it true means that the free returned inside
        // the callback instead of waiting for itself. The object belongs to the test, so it can
        // still be written once the context is gone.
        qv_context_free(c);
        me->destroyed = true;
      } else {
        // Takes the handle from the event, so it does not matter whether qv_rule_add has already
        // stored it for the test.
        EXPECT_EQ(QV_OK, qv_rule_remove(e->rule, 0));
      }
    }
    if (e->type == QV_EVENT_RULE_REMOVED) ++me->removed;
  }
};

}  // namespace

TEST(HostApi, CallbacksMayRemoveTheirRuleOrFreeTheirContext) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "free the context" : "remove the rule");
    SelfRemoving s;
    s.destroy_context = destroy;
    qv_context_config cfg;
    QV_INIT(cfg);
    cfg.callback = &SelfRemoving::callback;
    cfg.user_data = &s;
    ASSERT_EQ(QV_OK, qv_context_new(&cfg, &s.ctx));
    const int port = quorv::test::free_tcp_port();
    qv_rule* rule = nullptr;
    ASSERT_EQ(QV_OK, qv_rule_add(s.ctx, rule_config("tcp", port, "127.0.0.1", 9).get(), nullptr, &rule));
    if (destroy) {
      // No qv_context_free on this path: the callback has already freed the context, and a second
      // call would free it twice.
      EXPECT_TRUE(eventually([&] { return s.destroyed.load(); }, 10s));
    } else {
      EXPECT_TRUE(eventually([&] { return s.removed.load() == 1; }, 10s));
      qv_context_free(s.ctx);
    }
    // Either way the listening port must end up closed; this may happen a little after the
    // callback returns, hence the polling.
    EXPECT_TRUE(eventually([&] { return !quorv::test::tcp_port_listening_here(port); }, 5s));
  }
}

TEST(HostApi, ContextsDoNotSeeEachOthersRules) {
  Recorder a_events, b_events;
  qv_context* a = new_context(&a_events);
  qv_context* b = new_context(&b_events);
  qv_rule* ra = nullptr;
  qv_rule* rb = nullptr;
  ASSERT_EQ(QV_OK, qv_rule_add(a, rule_config("tcp", quorv::test::free_tcp_port(), "127.0.0.1", 9).get(), nullptr, &ra));
  ASSERT_EQ(QV_OK, qv_rule_add(b, rule_config("udp", quorv::test::free_udp_port(), "127.0.0.1", 9).get(), nullptr, &rb));
  // Each snapshot must hold exactly one rule, and it must be the context's own.
  for (auto [ctx, mine] : {std::pair{a, ra}, std::pair{b, rb}}) {
    qv_status* s = nullptr;
    ASSERT_EQ(QV_OK, qv_status_take(ctx, 0, &s));
    ASSERT_EQ(1u, qv_status_rules(s));
    qv_rule_status rs;
    QV_INIT(rs);
    ASSERT_EQ(QV_OK, qv_status_rule(s, 0, &rs));
    EXPECT_EQ(mine, rs.rule);
    qv_status_free(s);
  }
  qv_context_free(a);  // b's rule goes on
  qv_status* s = nullptr;
  ASSERT_EQ(QV_OK, qv_status_take(b, 0, &s));
  EXPECT_EQ(1u, qv_status_rules(s));
  qv_status_free(s);
  // Freeing the first context must not have removed the second one's rule.
  EXPECT_EQ(0, b_events.count(QV_EVENT_RULE_REMOVED));
  qv_context_free(b);
}

TEST(HostApi, EventsArePulledThroughTheDescriptor) {
  // Without a callback the events queue up until they are pulled.
  qv_context* ctx = new_context(nullptr);
  const intptr_t fd = qv_event_fd(ctx);
  ASSERT_GE(fd, 0);
  qv_event e;
  QV_INIT(e);
  EXPECT_EQ(QV_ERR_AGAIN, qv_next_event(ctx, &e));
  pollfd p{static_cast<int>(fd), POLLIN, 0};
  EXPECT_EQ(0, poll(&p, 1, 0));  // nothing waits: not readable

  const int port = quorv::test::free_tcp_port();
  qv_rule* rule = nullptr;
  int tag = 7;
  ASSERT_EQ(QV_OK, qv_rule_add(ctx, rule_config("tcp", port, "127.0.0.1", 9).get(), &tag, &rule));
  // Removed at once, without waiting for the rule to listen; both events must still arrive, in
  // order.
  ASSERT_EQ(QV_OK, qv_rule_remove(rule, 0));
  std::vector<int> types;
  while (types.size() < 2) {
    p.revents = 0;
    ASSERT_EQ(1, poll(&p, 1, 10000)) << "no event within 10 s";
    // Empties the queue before polling again, since one wake-up may stand for several events. The
    // outer loop goes on until both have been seen, whether they came together or apart.
    while (qv_next_event(ctx, &e) == QV_OK) {
      EXPECT_EQ(rule, e.rule);
      EXPECT_EQ(&tag, e.rule_user_data);
      types.push_back(e.type);
    }
  }
  EXPECT_EQ((std::vector<int>{QV_EVENT_RULE_LISTENING, QV_EVENT_RULE_REMOVED}), types);
  p.revents = 0;
  EXPECT_EQ(0, poll(&p, 1, 0));  // all taken: not readable any more

  // A caller built against a shorter struct gets only the part it knows.
  ASSERT_EQ(QV_OK, qv_rule_add(ctx, rule_config("tcp", port, "127.0.0.1", 9).get(), &tag, &rule));
  // Mirrors the leading fields of qv_event, and their order and types must match for the cast
  // below to work. The canary sits right behind the part this caller knows.
  struct Old {
    size_t size;
    int type;
    qv_rule* rule;
    void* user_data;
    int canary;
  } old{};
  // Declares the size up to the canary, 32 bytes with 8-byte pointers: 8 for size, 4 for type, 4
  // of padding and two pointers. A write past that would change the canary.
  old.size = offsetof(Old, canary);
  old.canary = 0x5a5a;
  ASSERT_TRUE(eventually([&] { return qv_next_event(ctx, reinterpret_cast<qv_event*>(&old)) == QV_OK; }, 5s));
  EXPECT_EQ(QV_EVENT_RULE_LISTENING, old.type);
  EXPECT_EQ(0x5a5a, old.canary);
  // The second rule is still running and goes with its context.
  qv_context_free(ctx);
}
