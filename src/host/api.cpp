// The host interface (include/quorv_host.h) over the engine and the router. Each exported
// function checks its arguments, calls C++ and lets no exception out.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <new>

#include "host/host.h"
#include "net/resolve.h"
#include "net/socket.h"
#include "platform/file.h"

using quorv::host_api::Event;
using quorv::host_api::EventQueue;

namespace {

constexpr size_t kMaxDestination = 254;  // what the engine's records hold

// Bounds of the integer options, by number.
struct Bounds {
  qv_option option;
  // Both ends are allowed values.
  int64_t min;
  int64_t max;
};
// An option missing here cannot be set as an integer: bounds_of finds nothing and the setter
// answers QV_ERR_UNSUPPORTED. The upper ends fit an int, which the casts in limits_into and
// add_rule rely on.
constexpr Bounds kBounds[] = {
    {QV_OPT_LISTEN_PORT, 1, 65535},
    {QV_OPT_DEST_PORT, 1, 65535},
    {QV_OPT_V6ONLY, 0, 1},
    {QV_OPT_FAMILY, 0, 6},
    {QV_OPT_MAX_SESSIONS, 0, INT_MAX},
    {QV_OPT_MAX_PER_CLIENT, 0, INT_MAX},
    {QV_OPT_RATE_PER_CLIENT, 0, 1000000},
    {QV_OPT_CONNECT_TIMEOUT_MS, 0, 3600000},
    {QV_OPT_IDLE_TIMEOUT_MS, 0, INT_MAX},
    {QV_OPT_UDP_TIMEOUT_MS, 0, INT_MAX},
    {QV_OPT_UDP_MAX_SESSIONS, 0, INT_MAX},
};

// nullptr marks an option that takes no integer.
const Bounds* bounds_of(qv_option option) {
  for (const Bounds& b : kBounds) {
    if (b.option == option) return &b;
  }
  return nullptr;
}

// The switch has no default, so a compiler that warns about unhandled enum values can point out a
// new AddError here; the last return answers for a value outside the enum.
int error_of(quorv::AddError e) {
  switch (e) {
    case quorv::AddError::kNone: return QV_OK;
    case quorv::AddError::kAddressInUse: return QV_ERR_ADDRESS_IN_USE;
    case quorv::AddError::kPermission: return QV_ERR_PERMISSION;
    case quorv::AddError::kBadAddress: return QV_ERR_BAD_ADDRESS;
    case quorv::AddError::kNoMemory: return QV_ERR_NO_MEMORY;
    case quorv::AddError::kOther: return QV_ERR_SYSTEM;
  }
  return QV_ERR_SYSTEM;
}

// Turns the engine's reason into the public number. kNone leaves the switch and gives 0, no
// reason.
int end_of(quorv::SessionEnd e) {
  using quorv::SessionEnd;
  switch (e) {
    case SessionEnd::kClientClosed: return QV_END_CLIENT_CLOSED;
    case SessionEnd::kDestinationClosed: return QV_END_DESTINATION_CLOSED;
    case SessionEnd::kConnectFailed: return QV_END_CONNECT_FAILED;
    case SessionEnd::kConnectTimeout: return QV_END_CONNECT_TIMEOUT;
    case SessionEnd::kDenied: return QV_END_DENIED;
    case SessionEnd::kLimit: return QV_END_LIMIT;
    case SessionEnd::kIdleTimeout: return QV_END_IDLE_TIMEOUT;
    case SessionEnd::kReset: return QV_END_RESET;
    case SessionEnd::kStopped: return QV_END_STOPPED;
    case SessionEnd::kSendStall: return QV_END_SEND_STALL;
    case SessionEnd::kNoMemory: return QV_END_NO_MEMORY;
    case SessionEnd::kNone: break;
  }
  return 0;
}

// Fills in what the rule's record knows; callers replace or add the rest. It may run out of
// memory, so the callers on loop and router threads catch.
Event rule_event(int type, qv_rule* rule) {
  Event e;
  e.type = type;
  e.rule = rule;
  e.user_data = rule->user_data;
  e.protocol = rule->protocol;
  e.listen_address = rule->listen_address;
  e.listen_port = rule->listen_port;
  return e;
}

// ---- the engine's word on a rule --------------------------------------------------------

// Called on an event loop: only queues (the event queue's and the worker's locks, each held
// for one push), never context.lock.
class EngineListener final : public quorv::RuleListener {
 public:
  // Session records only for a context that asked for their events.
  EngineListener(qv_context* context, qv_rule* rule)
      : RuleListener(context->session_events), context_(context), rule_(rule), port_closed_(rule->port_closed) {}

  // On a loop: nothing may escape. An event that finds no memory is counted as dropped.
  void session_ended(const quorv::LogRecord& r) override {
    try {
      queue_session_end(r);
    } catch (...) {
      context_->events->lost();
    }
  }

  // Starts from the rule's record, then replaces the protocol and the listening side with the
  // session's own values. It may throw; session_ended turns that into a counted loss.
  void queue_session_end(const quorv::LogRecord& r) {
    Event e = rule_event(QV_EVENT_SESSION_ENDED, rule_);
    e.protocol = r.protocol;
    e.client_address = r.client;
    e.client_port = r.client_port;
    e.listen_address = r.listen;
    e.listen_port = r.listen_port;
    e.dest_address = r.dest;
    // The record carries the port as text; text that is no number gives 0.
    e.dest_port = std::atoi(r.dest_port);
    e.bytes_to_dest = r.bytes_to_dest;
    e.bytes_to_client = r.bytes_to_client;
    e.datagrams_to_dest = r.datagrams_to_dest;
    e.datagrams_to_client = r.datagrams_to_client;
    e.duration_ms = static_cast<int64_t>(r.duration.count());
    e.end = end_of(r.end);
    e.end_word = quorv::session_end_word(r.end);
    context_->events->push(std::move(e));
  }

  // On a loop: wakes a remove_rule that waits for the port. The flag stays set, so a caller that
  // begins to wait later returns at once.
  void listener_closed() override {
    {
      std::lock_guard<std::mutex> hold(port_closed_->lock);
      port_closed_->closed = true;
    }
    port_closed_->changed.notify_all();
  }

  // On a loop: links the record into the worker's list, which allocates nothing. The wake
  // goes out under the lock: once it is released the worker may finish the rule and the
  // context be freed, so nothing of the context may be touched after it.
  void rule_gone() override {
    std::lock_guard<std::mutex> hold(context_->worker_lock);
    // This record becomes the tail: in an empty list it is gone_first as well, otherwise the old
    // tail points to it. The worker thus takes rules in the order they ended.
    rule_->gone_next = nullptr;
    (context_->gone_last != nullptr ? context_->gone_last->gone_next : context_->gone_first) = rule_;
    context_->gone_last = rule_;
    context_->worker_wake.notify_one();
  }

 private:
  qv_context* const context_;
  qv_rule* const rule_;
  // Shared with the record and with a waiting remove_rule, so the flag and its lock last until the
  // last of them lets go.
  const std::shared_ptr<qv_rule::PortClosed> port_closed_;
};

// ---- the router's word ------------------------------------------------------------------

void maybe_removed_locked(qv_context* c, qv_rule* r);

class RouterListener final : public quorv::RouterListener {
 public:
  explicit RouterListener(qv_context* context) : context_(context) {}

  // On the router's thread: nothing may escape. An event that finds no memory is counted as
  // dropped; a removal is taken into account all the same.
  void router_event(const quorv::RouterEvent& re) override {
    qv_context* c = context_;
    std::lock_guard<std::mutex> hold(c->lock);
    // A rule's openings are keyed id * 2 (IPv4) and id * 2 + 1 (IPv6).
    auto it = std::find_if(c->rules.begin(), c->rules.end(), [&](qv_rule* r) { return r->id == re.id >> 1; });
    // Ids 14 and 15 both lead to rule 7. Word about a record that has been freed meanwhile finds
    // nothing and is dropped.
    if (it == c->rules.end()) return;
    qv_rule* r = *it;
    // The count is 0 once the openings are removed or the context is closing; late word must not
    // take it below 0.
    if (r->router_alive == 0) return;
    try {
      Event e = rule_event(QV_EVENT_ROUTER, r);
      quorv::host_api::fill_router_fields(re, &e);
      c->events->push(std::move(e));
    } catch (...) {
      c->events->lost();
    }
    // One opening less. A rule with an IPv4 and an IPv6 opening needs two of these before its
    // RULE_REMOVED can go out.
    if (re.state == quorv::RouterState::kRemoved) {
      --r->router_alive;
      maybe_removed_locked(c, r);
    }
  }

 private:
  qv_context* const context_;
};

// ---- rule records -----------------------------------------------------------------------

// Sends the rule's RULE_REMOVED once nothing of it is left. Holds c->lock.
void maybe_removed_locked(qv_context* c, qv_rule* r) {
  // The engine's end and the router's arrive on different threads in either order; whichever comes
  // last gets past this test. The sent flag keeps it to one event per rule.
  if (r->engine_alive || r->router_alive || r->removed_event_sent) return;
  // A rule still being looked up has no engine and no opening either, and would pass for finished;
  // the worker settles it.
  if (r->state == qv_rule::State::kResolving) return;
  r->state = qv_rule::State::kGone;
  // Set before the push, because context_free waits for this flag and must get it even when the
  // event finds no memory.
  r->removed_event_sent = true;
  try {
    c->events->push(rule_event(QV_EVENT_RULE_REMOVED, r));
  } catch (...) {
    c->events->lost();  // without memory the record stays until the context goes
  }
  // Wakes context_free, which waits until the context's rules are marked as removed.
  c->changed.notify_all();
}

// Frees a rule's record once its RULE_REMOVED has been delivered.
void free_record(qv_context* c, qv_rule* r) {
  {
    // Being in c->rules decides who frees the record: the one that takes it out, here or in
    // teardown, deletes it.
    std::lock_guard<std::mutex> hold(c->lock);
    auto it = std::find(c->rules.begin(), c->rules.end(), r);
    if (it == c->rules.end()) return;  // the context's end freed it already
    c->rules.erase(it);
  }
  delete r;
}

// The log where/format of the context, shared by its rules that name it; opened on first
// use. QV_OK, or a code with the reason in *why.
int shared_log(qv_context* c, const std::string& where, const std::string& format_in,
               std::shared_ptr<quorv::ConnectionLog>* out, std::string* why) {
  // An empty format means text, so both ways of asking give the same key and share one log.
  const std::string format = format_in.empty() ? "text" : format_in;
  if (format != "text" && format != "json") return QV_ERR_INVALID;
  // The format is part of the key, so one file asked for as text and as json makes two entries.
  // For json and "a b.log" the key is "json a b.log".
  const std::string key = format + " " + where;
  // Held across the opening, so that two rules naming a new log at the same time do not open it
  // twice.
  std::lock_guard<std::mutex> hold(c->lock);
  auto it = c->logs.find(key);
  if (it != c->logs.end()) {
    *out = it->second;
    return QV_OK;
  }
  // Cleared so that a failure can be told apart afterwards: EACCES is a permission error, 0 means
  // no system call complained and the output is not supported, another value is a system error.
  errno = 0;
  std::unique_ptr<quorv::LogOutput> output = quorv::open_log_output(where, why);
  if (!output) return errno == EACCES ? QV_ERR_PERMISSION : errno == 0 ? QV_ERR_UNSUPPORTED : QV_ERR_SYSTEM;
  auto log = std::make_shared<quorv::ConnectionLog>(std::move(output),
                                                    format == "json" ? quorv::LogFormat::kJson : quorv::LogFormat::kText);
  // A log without its writer does not reach the map, so a later call tries anew.
  if (!log->ok()) {
    *why = "cannot start the log's writer";
    return QV_ERR_SYSTEM;
  }
  c->logs.emplace(key, log);
  *out = std::move(log);
  return QV_OK;
}

// The log a rule names, shared with the context's other rules that name it.
int log_for(qv_context* c, const qv_config& config, std::shared_ptr<quorv::ConnectionLog>* out) {
  // No log named: *out stays as it is, and the rule runs without one.
  if (config.log.empty()) return QV_OK;
  std::string why;
  // The reason's text ends here; the caller of qv_rule_add gets the code alone.
  // qv_context_open_log hands the text on.
  return shared_log(c, config.log, config.log_format, out, &why);
}

// QUORV_DUMP names a file that every rule started from now on appends its traffic to.
FILE* dump_file() {
  const char* path = std::getenv("QUORV_DUMP");
  if (path == nullptr || *path == '\0') return nullptr;
  // A handle for this one rule: add_rule takes it over and closes it, so rules that write to the
  // same path each have their own.
  return quorv::platform::open_for_append(path, true);
}

bool family_matches(const std::string& address, int family) {
  if (family == 0) return true;
  // IPv6 text has a colon and IPv4 text has none. Family 6 with an IPv4 address compares true with
  // false and does not match; family 4 compares false with false and does.
  const bool v6 = address.find(':') != std::string::npos;
  return (family == 6) == v6;
}

// Hands a rule whose destination addresses are known to the engine. Not under c->lock.
int start_in_engine(qv_context* c, qv_rule* r) {
  quorv::AddError why = quorv::AddError::kNone;
  int system_error = 0;
  // A copy, because add_rule consumes its setup while qv_rule_open still reads the listen address
  // from the record's own.
  quorv::RuleSetup setup = r->setup;
  setup.dump_file = dump_file();
  auto listener = std::make_shared<EngineListener>(c, r);
  quorv::ForwardRule* engine = quorv::add_rule(std::move(setup), std::move(listener), &why, &system_error);
  // kNone would turn into QV_OK although there is no rule, so it is reported as a system error.
  if (engine == nullptr) return why == quorv::AddError::kNone ? QV_ERR_SYSTEM : error_of(why);
  // Taken after add_rule has returned, so that other calls on the context do not wait while the
  // socket is bound.
  std::lock_guard<std::mutex> hold(c->lock);
  r->engine = engine;
  // From now on RULE_REMOVED is held back until the engine's rule_gone has passed through the
  // worker.
  r->engine_alive = true;
  r->state = qv_rule::State::kListening;
  // Pushed under the same lock that a RULE_REMOVED needs, so the host hears of the listening
  // before the removal.
  c->events->push(rule_event(QV_EVENT_RULE_LISTENING, r));
  return QV_OK;
}

// The worker thread of a context: destination names, and the engine's rules that are gone.
void worker_main(qv_context* c) {
  for (;;) {
    qv_rule* resolve = nullptr;
    qv_rule* gone = nullptr;
    {
      std::unique_lock<std::mutex> hold(c->worker_lock);
      // Quitting is not enough to end the thread: work still in either list is done first.
      c->worker_wake.wait(hold, [c] { return c->worker_quit || !c->to_resolve.empty() || c->gone_first != nullptr; });
      // Finished rules go before names, because a lookup can take long and would hold up their
      // RULE_REMOVED, and with it context_free.
      if (c->gone_first != nullptr) {
        gone = c->gone_first;
        c->gone_first = gone->gone_next;
        // The list is empty again; a tail left behind would make rule_gone link the next record to
        // one that may be freed.
        if (c->gone_first == nullptr) c->gone_last = nullptr;
      } else if (!c->to_resolve.empty()) {
        resolve = c->to_resolve.front();
        c->to_resolve.pop_front();
      } else {
        return;  // quit, and nothing left to do
      }
    }
    if (gone != nullptr) {
      // worker_lock was released before this, so the worker does not hold both locks at once.
      std::lock_guard<std::mutex> hold(c->lock);
      gone->engine = nullptr;  // the engine freed it
      gone->engine_alive = false;
      maybe_removed_locked(c, gone);
      continue;
    }
    // A name: looked up here, where waiting holds up nobody.
    std::vector<std::string> addresses;
    std::string error;
    const bool found = zantra_resolve(resolve->setup.dest_host, resolve->family, &addresses, &error);
    int result = found ? QV_OK : QV_ERR_UNKNOWN_NAME;
    {
      // A removal during the lookup just notes its grace, 0 or more; a negative value means none
      // was asked for. Tested here to spare the start, and again after it for a removal that came
      // in between.
      std::lock_guard<std::mutex> hold(c->lock);
      if (resolve->remove_grace_ms >= 0) result = QV_ERR_STATE;  // removed while it was looked up
      if (result == QV_OK) resolve->setup.options.dest_addresses = addresses;
    }
    if (result == QV_OK) result = start_in_engine(c, resolve);
    std::lock_guard<std::mutex> hold(c->lock);
    if (result == QV_OK) {
      if (resolve->remove_grace_ms >= 0) {
        // Removed while it was being started: it goes at once.
        resolve->state = qv_rule::State::kRemoving;
        quorv::remove_rule(resolve->engine, resolve->remove_grace_ms);
      }
      continue;
    }
    // A rule taken back during the lookup did not fail and gets RULE_REMOVED alone; a real failure
    // is told as RULE_FAILED first, then RULE_REMOVED.
    if (result != QV_ERR_STATE) {
      Event e = rule_event(QV_EVENT_RULE_FAILED, resolve);
      e.error = result;
      e.detail = error;
      c->events->push(std::move(e));
    }
    // Leaves kResolving, which maybe_removed_locked turns away. With no engine and no opening the
    // removal then goes out at once.
    resolve->state = qv_rule::State::kRemoving;
    maybe_removed_locked(c, resolve);
  }
}

void deliver(qv_context* c, const Event& e) {
  qv_event view;
  // The full structure of this build; qv_next_event passes the size the host gave instead.
  e.fill(&view, sizeof view);
  c->callback(c, &view, c->user_data);
}

void teardown(qv_context* c);

void dispatcher_main(qv_context* c) {
  // Lets context_free notice that it runs inside the callback, where joining this thread would
  // mean waiting for itself.
  c->dispatcher_id.store(std::this_thread::get_id());
  Event e;
  while (c->events->wait_pop(&e)) {
    deliver(c, e);
    // Tested after each delivery. Once it is set, teardown deletes c, so nothing of it is read
    // afterwards and events still queued are not delivered.
    if (c->free_after_callback.load()) {
      // The callback freed its own context: finish here, where no caller waits.
      c->dispatcher.detach();
      // The thread had to be detached before this: teardown destroys c->dispatcher, and destroying
      // a joinable std::thread calls std::terminate.
      teardown(c);
      return;
    }
    // After the callback, not before it, because the event hands the host this very rule pointer.
    if (e.type == QV_EVENT_RULE_REMOVED) free_record(c, e.rule);
  }
}

// The last part of freeing a context: what is left once its rules are gone.
void teardown(qv_context* c) {
  {
    std::lock_guard<std::mutex> hold(c->lock);
    // Records whose RULE_REMOVED was not delivered, for want of memory or because the context
    // ended first.
    for (qv_rule* r : c->rules) delete r;
    c->rules.clear();
  }
  c->router.reset();
  c->logs.clear();  // each writes what it holds before it ends
  c->loops.reset();
  delete c;
}

bool valid_protocol(std::string& p) {
  // Changes the caller's string in place, ASCII letters alone and whatever the locale: "TCP"
  // becomes "tcp", so later comparisons ignore case. An empty string is not valid.
  for (char& ch : p) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  return p == "tcp" || p == "udp";
}

// Rule options of a config, for add and update.
void limits_into(const qv_config& config, quorv::RuleOptions* o) {
  // An option the config does not set keeps the value already in o.
  auto num = [&](qv_option opt, int current) { return static_cast<int>(config.get(opt, current)); };
  o->max_sessions = num(QV_OPT_MAX_SESSIONS, o->max_sessions);
  o->max_per_client = num(QV_OPT_MAX_PER_CLIENT, o->max_per_client);
  o->rate_per_client = num(QV_OPT_RATE_PER_CLIENT, o->rate_per_client);
  o->connect_timeout_ms = num(QV_OPT_CONNECT_TIMEOUT_MS, o->connect_timeout_ms);
  o->idle_timeout_ms = num(QV_OPT_IDLE_TIMEOUT_MS, o->idle_timeout_ms);
  o->udp_timeout_ms = num(QV_OPT_UDP_TIMEOUT_MS, o->udp_timeout_ms);
  o->udp_max_sessions = num(QV_OPT_UDP_MAX_SESSIONS, o->udp_max_sessions);
  // A list that was cleared counts as set too, and admits everyone.
  if (config.access_set) o->access = config.access;
}

int add_rule(qv_context* c, const qv_config* config, void* user_data, qv_rule** out) {
  if (c == nullptr || config == nullptr || out == nullptr) return QV_ERR_INVALID;
  *out = nullptr;
  // A copy, as valid_protocol writes to its argument and the config is const.
  std::string protocol = config->protocol;
  if (!valid_protocol(protocol)) return QV_ERR_INVALID;
  const int64_t listen_port = config->get(QV_OPT_LISTEN_PORT, 0);
  const int64_t dest_port = config->get(QV_OPT_DEST_PORT, 0);
  // 0 can only mean not set, since the bounds of both ports begin at 1.
  if (listen_port == 0 || dest_port == 0) return QV_ERR_INVALID;
  if (config->destination.empty() && config->dest_addresses.empty()) return QV_ERR_INVALID;
  // Either of the two is enough. With addresses alone, the first also serves as the destination's
  // name; with both, the name is not looked up and the addresses are used.
  const std::string destination = config->destination.empty() ? config->dest_addresses.front() : config->destination;
  if (destination.size() > kMaxDestination) return QV_ERR_INVALID;
  // Takes the parsed value, which is not used: the calls below just test the text.
  quorv::IpAddress ip;
  if (!config->listen_address.empty() && !quorv::parse_ip(config->listen_address, ip)) return QV_ERR_BAD_ADDRESS;
  const int family = static_cast<int>(config->get(QV_OPT_FAMILY, 0));

  auto r = std::make_unique<qv_rule>();
  r->context = c;
  r->user_data = user_data;
  r->protocol = protocol;
  r->listen_address = config->listen_address.empty() ? "0.0.0.0" : config->listen_address;
  r->listen_port = static_cast<int>(listen_port);
  r->family = family;
  quorv::RuleSetup& setup = r->setup;
  setup.tcp = protocol == "tcp";
  setup.listen_port = r->listen_port;
  setup.dest_host = destination;
  setup.dest_port = static_cast<int>(dest_port);
  quorv::RuleOptions& o = setup.options;
  o.counters = r->counters;
  o.listen_address = config->listen_address;
  o.v6only = config->get(QV_OPT_V6ONLY, 0) != 0;
  limits_into(*config, &o);
  // Opened before the record joins c->rules, so a failure here leaves no rule to take back.
  int rc = log_for(c, *config, &o.log);
  if (rc != QV_OK) return rc;

  bool needs_lookup = false;
  if (!config->dest_addresses.empty()) {
    for (const std::string& a : config->dest_addresses) {
      // Keeps the host's order and leaves out the other family; if nothing remains, the rule is
      // refused.
      if (family_matches(a, family)) o.dest_addresses.push_back(a);
    }
    if (o.dest_addresses.empty()) return QV_ERR_INVALID;
  } else if (quorv::parse_ip(destination, ip)) {
    if (!family_matches(destination, family)) return QV_ERR_INVALID;
    o.dest_addresses.push_back(destination);
  } else {
    // The worker looks the name up, so the call returns without waiting. Success then means the
    // rule was accepted; whether it listens comes later as an event.
    needs_lookup = true;
  }

  qv_rule* raw = r.get();
  {
    std::lock_guard<std::mutex> hold(c->lock);
    // context_free sets closing under the same lock, so no rule joins the list after it has walked
    // it.
    if (c->closing) return QV_ERR_STATE;
    // The first rule leases the loops and later rules of the context share them. A lease that did
    // not work is dropped, so the next call can try again.
    if (!c->loops) {
      c->loops = std::make_unique<quorv::LoopLease>();
      if (!c->loops->ok()) {
        c->loops.reset();
        return QV_ERR_SYSTEM;
      }
    }
    // Ids count up and are not handed out again, so late word from the router about an old rule
    // does not reach a newer one. The router's ids are derived from this one.
    raw->id = c->next_id++;
    c->rules.push_back(r.release());
  }
  if (needs_lookup) {
    {
      // The record is in c->rules already, so context_free waits for it even while it stands in
      // this queue.
      std::lock_guard<std::mutex> hold(c->worker_lock);
      c->to_resolve.push_back(raw);
    }
    c->worker_wake.notify_one();
    *out = raw;
    return QV_OK;
  }
  // Started on the caller's thread: a port in use comes back as the return value, without a
  // RULE_FAILED, and the record is taken out again.
  rc = start_in_engine(c, raw);
  if (rc != QV_OK) {
    std::lock_guard<std::mutex> hold(c->lock);
    c->rules.erase(std::find(c->rules.begin(), c->rules.end(), raw));
    delete raw;
    return rc;
  }
  *out = raw;
  return QV_OK;
}

int remove_rule(qv_rule* r, int grace_ms) {
  if (r == nullptr || grace_ms < 0) return QV_ERR_INVALID;
  qv_context* c = r->context;
  quorv::ForwardRule* engine = nullptr;
  bool close_router = false;
  std::shared_ptr<qv_rule::PortClosed> port_closed;
  {
    std::lock_guard<std::mutex> hold(c->lock);
    // The state changes under the lock, so of two calls at the same time one stops the rule and
    // the other gets QV_ERR_STATE.
    switch (r->state) {
      case qv_rule::State::kResolving:
        // An earlier call has already asked for the removal.
        if (r->remove_grace_ms >= 0) return QV_ERR_STATE;
        r->remove_grace_ms = grace_ms;  // the worker removes it once the lookup ends
        return QV_OK;
      case qv_rule::State::kListening:
        r->state = qv_rule::State::kRemoving;
        engine = r->engine;
        close_router = r->router_alive > 0;
        // Keeps the flag and its lock for the wait below, even when the record is freed meanwhile.
        port_closed = r->port_closed;
        break;
      default:
        return QV_ERR_STATE;
    }
  }
  const uint64_t id = r->id;  // the record may be freed from here on
  if (close_router && c->router) {
    // Closes both ids without knowing which were opened: 14 and 15 for rule 7.
    c->router->close(id * 2);
    c->router->close(id * 2 + 1);
  }
  quorv::remove_rule(engine, grace_ms);
  // The port is free when the call returns, so that a host may open it again at once: the
  // rule's loop closes it on its next turn.
  constexpr auto kCloseLimit = std::chrono::seconds(5);
  std::unique_lock<std::mutex> hold(port_closed->lock);
  // The outcome of the wait is not looked at: after five seconds the call returns QV_OK with the
  // stop still under way.
  port_closed->changed.wait_for(hold, kCloseLimit, [&] { return port_closed->closed; });
  return QV_OK;
}

int context_new(const qv_context_config* config, qv_context** out) {
  if (out == nullptr) return QV_ERR_INVALID;
  *out = nullptr;
  qv_context_config cfg;
  // Zeroed first: a host with a shorter structure leaves the fields it does not know at 0, and the
  // min below cuts off what a longer one has beyond this build's fields.
  std::memset(&cfg, 0, sizeof cfg);
  if (config != nullptr) {
    if (config->size < offsetof(qv_context_config, user_data) + sizeof(void*)) return QV_ERR_INVALID;
    std::memcpy(&cfg, config, std::min(config->size, sizeof cfg));
  }
  if (!zantra_socket_startup_framework() || !zantra_socket_startup()) return QV_ERR_SYSTEM;
  auto c = std::make_unique<qv_context>();
  c->callback = cfg.callback;
  c->user_data = cfg.user_data;
  c->session_events = cfg.session_events != 0;
  // True without a callback: the host then takes the events itself, through qv_event_fd and
  // qv_next_event.
  c->events = std::make_shared<EventQueue>(cfg.callback == nullptr);
  if (!c->events->ok()) return QV_ERR_SYSTEM;
  qv_context* raw = c.get();
  // Started after the callback, user data and queue are set, because the threads read them without
  // a lock.
  c->worker = std::thread(worker_main, raw);
  if (c->callback != nullptr) c->dispatcher = std::thread(dispatcher_main, raw);
  *out = c.release();
  return QV_OK;
}

void context_free(qv_context* c) {
  const bool from_callback =
      c->callback != nullptr && c->dispatcher_id.load() == std::this_thread::get_id();
  std::vector<quorv::ForwardRule*> engines;
  {
    std::lock_guard<std::mutex> hold(c->lock);
    if (c->closing) return;  // freed twice: the first call owns it
    c->closing = true;
    for (qv_rule* r : c->rules) {
      if (r->state == qv_rule::State::kResolving) {
        // A rule in its lookup is left to the worker, which sees the grace and sends the
        // RULE_REMOVED. A grace the host has given already is kept.
        if (r->remove_grace_ms < 0) r->remove_grace_ms = 0;
      } else if (r->state == qv_rule::State::kListening) {
        // Marked here, stopped further down without the lock; a qv_rule_remove that comes now gets
        // QV_ERR_STATE.
        r->state = qv_rule::State::kRemoving;
        engines.push_back(r->engine);
      }
    }
  }
  // The router first: every mapping it made is removed (bounded), and its events come no more.
  if (c->router) c->router->close_all();
  {
    // The router was closed with this lock free, because router_event takes it. Its openings now
    // count as gone, so a rule that waited for the router alone gets its RULE_REMOVED here.
    std::lock_guard<std::mutex> hold(c->lock);
    for (qv_rule* r : c->rules) {
      r->router_alive = 0;
      maybe_removed_locked(c, r);
    }
  }
  // Grace 0 cuts the sessions off at once. A rule the host removed earlier is not in engines and
  // keeps its own grace, so the wait below can last as long as that.
  for (quorv::ForwardRule* e : engines) quorv::remove_rule(e, 0);
  {
    std::unique_lock<std::mutex> hold(c->lock);
    // Waits until the events are queued, not delivered; inside the callback this thread is the one
    // that delivers, and would wait for itself.
    c->changed.wait(hold, [c] {
      return std::all_of(c->rules.begin(), c->rules.end(), [](const qv_rule* r) { return r->removed_event_sent; });
    });
  }
  {
    std::lock_guard<std::mutex> hold(c->worker_lock);
    // Not before the wait: the worker is what turns the engine's rule_gone into RULE_REMOVED.
    c->worker_quit = true;
  }
  c->worker_wake.notify_all();
  c->worker.join();
  c->router.reset();
  // Closed once the engine's rules, the worker and the router, which put events in, have ended.
  c->events->close();
  if (from_callback) {
    // c is still in use below this call until the callback returns, so teardown is left to
    // dispatcher_main.
    c->free_after_callback.store(true);  // the dispatcher finishes once the callback returns
    return;
  }
  if (c->dispatcher.joinable()) c->dispatcher.join();  // delivers what is queued, then ends
  teardown(c);
}

}  // namespace

// ---- exported -----------------------------------------------------------------------------


extern "C" {

QV_API int qv_version(void) { return QV_VERSION; }

QV_API const char* qv_version_string(void) {
// Two steps, because # does not expand its argument: QV_STR lets the version macro become its
// number, QV_STR2 puts it in quotes. Numbers 1, 2 and 3 join to "1.2.3".
#define QV_STR2(x) #x
#define QV_STR(x) QV_STR2(x)
  return QV_STR(QV_VERSION_MAJOR) "." QV_STR(QV_VERSION_MINOR) "." QV_STR(QV_VERSION_PATCH);
}

// Returns string literals: the host frees nothing and may keep the pointer.
QV_API const char* qv_strerror(int code) {
  switch (code) {
    case QV_OK: return "success";
    case QV_ERR_INVALID: return "invalid argument";
    case QV_ERR_RANGE: return "value out of range";
    case QV_ERR_UNSUPPORTED: return "not supported";
    case QV_ERR_NO_MEMORY: return "out of memory";
    case QV_ERR_ADDRESS_IN_USE: return "address in use";
    case QV_ERR_PERMISSION: return "permission denied";
    case QV_ERR_BAD_ADDRESS: return "address not available";
    case QV_ERR_UNKNOWN_NAME: return "unknown host name";
    case QV_ERR_STATE: return "not in a state for this";
    case QV_ERR_SYSTEM: return "system error";
    case QV_ERR_AGAIN: return "nothing to take";
    case QV_ERR_NO_ROUTER: return "no router answered";
    case QV_ERR_REFUSED: return "the gateway refused the request";
    case QV_ERR_UNSAFE_DEVICE: return "the device's control URL is not on its own host";
    case QV_ERR_NO_PINHOLES: return "the gateway opens no IPv6 pinholes";
    case QV_ERR_NO_IPV6_ROUTE: return "no IPv6 default route";
    case QV_ERR_NO_GLOBAL_IPV6: return "no global IPv6 address";
    default: return "unknown error";
  }
}

QV_API int qv_context_new(const qv_context_config* config, qv_context** out) {
  QV_GUARD(return context_new(config, out);)
}

QV_API void qv_context_free(qv_context* context) {
  if (context == nullptr) return;
  // There is no return value to carry a failure, so an exception simply ends here.
  try {
    context_free(context);
  } catch (...) {
  }
}

QV_API int qv_config_new(qv_config** out) {
  if (out == nullptr) return QV_ERR_INVALID;
  *out = new (std::nothrow) qv_config();
  return *out != nullptr ? QV_OK : QV_ERR_NO_MEMORY;
}

// nullptr is allowed, as delete ignores it.
QV_API void qv_config_free(qv_config* config) { delete config; }

// Either pointer may be null when one bound is enough. For QV_OPT_FAMILY the answer is 0 and 6,
// while the setter takes just 0, 4 and 6.
QV_API int qv_option_bounds(qv_option option, int64_t* min, int64_t* max) {
  const Bounds* b = bounds_of(option);
  if (b == nullptr) return QV_ERR_UNSUPPORTED;
  if (min != nullptr) *min = b->min;
  if (max != nullptr) *max = b->max;
  return QV_OK;
}

QV_API int qv_config_set_int(qv_config* config, qv_option option, int64_t value) {
  if (config == nullptr) return QV_ERR_INVALID;
  const Bounds* b = bounds_of(option);
  if (b == nullptr) return QV_ERR_UNSUPPORTED;
  if (value < b->min || value > b->max) return QV_ERR_RANGE;
  // The bounds alone would let 1, 2, 3 and 5 through.
  if (option == QV_OPT_FAMILY && value != 0 && value != 4 && value != 6) return QV_ERR_RANGE;
  config->ints[static_cast<int>(option)] = value;
  return QV_OK;
}

// Single values replace the earlier one; destination addresses and access entries add up in the
// order of the calls. A null value counts as an empty one, which takes a setting back or clears
// its list.
QV_API int qv_config_set_str(qv_config* config, qv_option option, const char* value) {
  if (config == nullptr) return QV_ERR_INVALID;
  QV_GUARD({
    const std::string v = value == nullptr ? "" : value;
    switch (option) {
      case QV_OPT_PROTOCOL: {
        std::string p = v;
        // Empty is stored without complaint: add_rule refuses such a config, but qv_rule_update
        // needs it that way.
        if (!p.empty() && !valid_protocol(p)) return QV_ERR_INVALID;
        config->protocol = p;
        return QV_OK;
      }
      case QV_OPT_LISTEN_ADDRESS: {
        quorv::IpAddress ip;
        if (!v.empty() && !quorv::parse_ip(v, ip)) return QV_ERR_INVALID;
        config->listen_address = v;
        return QV_OK;
      }
      case QV_OPT_DESTINATION:
        // 254 bytes pass and 255 do not. The name is not looked up here; one that does not exist
        // shows later as RULE_FAILED.
        if (v.size() > kMaxDestination) return QV_ERR_INVALID;
        config->destination = v;
        return QV_OK;
      case QV_OPT_DEST_ADDRESS: {
        quorv::IpAddress ip;
        if (v.empty()) {
          config->dest_addresses.clear();
          return QV_OK;
        }
        if (!quorv::parse_ip(v, ip)) return QV_ERR_INVALID;
        // The order of the calls is the order in which a TCP session tries the addresses.
        config->dest_addresses.push_back(v);
        return QV_OK;
      }
      case QV_OPT_ALLOW:
      case QV_OPT_DENY: {
        config->access_set = true;
        // Empty drops the whole list, allow and deny entries alike, whichever option is named. As
        // access_set is true, an update with such a config opens a running rule to everyone.
        if (v.empty()) {
          config->access.clear();
          return QV_OK;
        }
        quorv::AccessEntry entry;
        entry.allow = option == QV_OPT_ALLOW;
        if (!quorv::parse_block(v, entry.block)) return QV_ERR_INVALID;
        // The first entry that holds a client decides, so an allow for one host must be added
        // before the deny for the block around it.
        config->access.push_back(entry);
        return QV_OK;
      }
      case QV_OPT_LOG:
        config->log = v;
        return QV_OK;
      case QV_OPT_LOG_FORMAT:
        if (!v.empty() && v != "text" && v != "json") return QV_ERR_INVALID;
        config->log_format = v;
        return QV_OK;
      case QV_OPT_NAME:
        config->name = v;
        return QV_OK;
      default:
        return QV_ERR_UNSUPPORTED;
    }
  })
}

QV_API int qv_rule_add(qv_context* context, const qv_config* config, void* user_data, qv_rule** out) {
  QV_GUARD(return add_rule(context, config, user_data, out);)
}

QV_API int qv_rule_remove(qv_rule* rule, int grace_ms) { QV_GUARD(return remove_rule(rule, grace_ms);) }

QV_API int qv_rule_update(qv_rule* rule, const qv_config* config) {
  if (rule == nullptr || config == nullptr) return QV_ERR_INVALID;
  // What the rule's home loop alone reads may change under it; the rest (the socket, the
  // destination, the limits per client, the timeouts of TCP sessions on every loop, the log)
  // needs the rule made anew.
  for (qv_option o : {QV_OPT_LISTEN_PORT, QV_OPT_DEST_PORT, QV_OPT_V6ONLY, QV_OPT_FAMILY, QV_OPT_MAX_PER_CLIENT,
                      QV_OPT_RATE_PER_CLIENT, QV_OPT_CONNECT_TIMEOUT_MS, QV_OPT_IDLE_TIMEOUT_MS}) {
    // -1 lies below the bounds of these options, so 0 or more means the option was set, even if to
    // 0.
    if (config->get(o, -1) >= 0) return QV_ERR_UNSUPPORTED;
  }
  // One setting that cannot change refuses the whole update, before anything reaches the engine.
  if (!config->protocol.empty() || !config->listen_address.empty() || !config->destination.empty() ||
      !config->dest_addresses.empty() || !config->log.empty() || !config->log_format.empty() ||
      !config->name.empty()) {
    return QV_ERR_UNSUPPORTED;
  }
  // Options not set travel as -1, which leaves them as they are. The engine is called without
  // c->lock. The flag is shared with the callback, which may run after the wait has given up at
  // five seconds; the call returns QV_OK then as well.
  QV_GUARD({
    quorv::RuleUpdate update;
    update.access_set = config->access_set;
    update.access = config->access;
    update.max_sessions = static_cast<int>(config->get(QV_OPT_MAX_SESSIONS, -1));
    update.udp_max_sessions = static_cast<int>(config->get(QV_OPT_UDP_MAX_SESSIONS, -1));
    update.udp_timeout_ms = static_cast<int>(config->get(QV_OPT_UDP_TIMEOUT_MS, -1));
    qv_context* c = rule->context;
    quorv::ForwardRule* engine = nullptr;
    {
      std::lock_guard<std::mutex> hold(c->lock);
      if (rule->state != qv_rule::State::kListening) return QV_ERR_STATE;
      engine = rule->engine;
    }
    // Applied between the loop's events; the call returns once it holds, so the next client
    // meets it. Waited for as a removal's closed port is.
    auto applied = std::make_shared<qv_rule::PortClosed>();
    const bool posted = quorv::update_rule(engine, std::move(update), [applied] {
      {
        std::lock_guard<std::mutex> hold(applied->lock);
        applied->closed = true;
      }
      applied->changed.notify_all();
    });
    if (!posted) return QV_ERR_STATE;
    std::unique_lock<std::mutex> hold(applied->lock);
    applied->changed.wait_for(hold, std::chrono::seconds(5), [&] { return applied->closed; });
    return QV_OK;
  })
}

QV_API void* qv_rule_user_data(const qv_rule* rule) { return rule == nullptr ? nullptr : rule->user_data; }

QV_API int qv_context_open_log(qv_context* context, const char* where, const char* format, char* error,
                               size_t error_size) {
  // Emptied first, so the host can read the buffer after a success or an early return too.
  if (error != nullptr && error_size > 0) error[0] = '\0';
  if (context == nullptr || where == nullptr || *where == '\0') return QV_ERR_INVALID;
  QV_GUARD({
    std::shared_ptr<quorv::ConnectionLog> log;
    std::string why;
    const int rc = shared_log(context, where, format == nullptr ? "" : format, &log, &why);
    if (rc != QV_OK && error != nullptr && error_size > 0) {
      // Leaves room for the closing zero: a buffer of 16 takes 15 bytes of the reason.
      const size_t n = std::min(why.size(), error_size - 1);
      std::memcpy(error, why.data(), n);
      error[n] = '\0';
    }
    return rc;
  })
}

QV_API int qv_context_reopen_logs(qv_context* context) {
  if (context == nullptr) return QV_ERR_INVALID;
  QV_GUARD({
    std::lock_guard<std::mutex> hold(context->lock);
    for (auto& [key, log] : context->logs) log->reopen();
    return QV_OK;
  })
}

// The sum over the logs opened so far; 0 also answers a null context or a failure.
QV_API uint64_t qv_context_log_dropped(qv_context* context) {
  if (context == nullptr) return 0;
  try {
    std::lock_guard<std::mutex> hold(context->lock);
    uint64_t n = 0;
    for (auto& [key, log] : context->logs) n += log->dropped();
    return n;
  } catch (...) {
    return 0;
  }
}

QV_API int qv_router_configure(qv_context* context, const qv_router_config* config) {
  if (context == nullptr) return QV_ERR_INVALID;
  // A field left at 0 keeps the default of RouterOptions. The options are read once, when the
  // first qv_rule_open makes the router, so a later change is refused with QV_ERR_STATE.
  QV_GUARD({
    qv_router_config cfg;
    std::memset(&cfg, 0, sizeof cfg);
    if (config != nullptr) {
      if (config->size < offsetof(qv_router_config, gateway) + sizeof(const char*)) return QV_ERR_INVALID;
      std::memcpy(&cfg, config, std::min(config->size, sizeof cfg));
    }
    quorv::RouterOptions o;
    if (!quorv::host_api::router_order(cfg.protocols, &o.order)) return QV_ERR_INVALID;
    if (cfg.lease_seconds != 0) o.lease_seconds = cfg.lease_seconds;
    if (cfg.check_seconds != 0) o.check_seconds = cfg.check_seconds;
    if (cfg.gateway != nullptr) o.gateway = cfg.gateway;
    std::lock_guard<std::mutex> hold(context->lock);
    if (context->router) return QV_ERR_STATE;
    context->router_options = std::move(o);
    context->router_configured = true;
    return QV_OK;
  })
}

QV_API int qv_rule_open(qv_rule* rule, int suggested_external_port) {
  if (rule == nullptr || suggested_external_port < 0 || suggested_external_port > 65535) return QV_ERR_INVALID;
  // router_alive counts the openings to wait for: 2 on "::" without v6only, otherwise 1. It is set
  // before open is called, because router_event drops word on a rule whose count is 0. For rule 7
  // the ids are 14 for IPv4 and 15 for IPv6.
  QV_GUARD({
    qv_context* c = rule->context;
    std::unique_lock<std::mutex> hold(c->lock);
    if (rule->state != qv_rule::State::kListening || c->closing) return QV_ERR_STATE;
    if (rule->router_alive > 0) return QV_ERR_STATE;
    if (!c->router) {
      c->router = std::make_unique<quorv::Router>(c->router_options, std::make_shared<RouterListener>(c));
    }
    // A rule on IPv6 gets a pinhole; one on "::" takes IPv4 clients as well (dual stack)
    // unless it is v6only, so it gets the IPv4 mapping too.
    const std::string& listen = rule->setup.options.listen_address;
    const bool v6 = listen.find(':') != std::string::npos;
    const bool v4 = !v6 || (listen == "::" && !rule->setup.options.v6only);
    rule->router_alive = (v4 ? 1 : 0) + (v6 ? 1 : 0);
    const auto transport = rule->protocol == "tcp" ? quorv::Transport::kTcp : quorv::Transport::kUdp;
    const uint64_t id = rule->id;
    quorv::Router* router = c->router.get();
    const auto port = static_cast<uint16_t>(rule->listen_port);
    const auto external = static_cast<uint16_t>(suggested_external_port);
    hold.unlock();
    // The router's own thread does the work; its events take c->lock, so it is not held here.
    if (v4) router->open(id * 2, transport, port, v6 ? "" : listen, external);
    if (v6) router->open(id * 2 + 1, transport, port, listen, external);
    return QV_OK;
  })
}

// Asks for the closing and returns. router_alive falls as the kRemoved events arrive, and
// qv_rule_open refuses the rule until it is 0.
QV_API int qv_rule_close(qv_rule* rule) {
  if (rule == nullptr) return QV_ERR_INVALID;
  QV_GUARD({
    qv_context* c = rule->context;
    std::unique_lock<std::mutex> hold(c->lock);
    if (rule->router_alive == 0 || !c->router) return QV_ERR_STATE;
    quorv::Router* router = c->router.get();
    const uint64_t id = rule->id;
    hold.unlock();
    router->close(id * 2);  // an id that was not opened gets no event
    router->close(id * 2 + 1);
    return QV_OK;
  })
}

// With a callback the dispatcher takes the events, so the host gets no handle to wait on.
QV_API intptr_t qv_event_fd(qv_context* context) {
  if (context == nullptr || context->callback != nullptr) return -1;
  return context->events->handle();
}

QV_API int qv_next_event(qv_context* context, qv_event* out) {
  // The host must set out->size before the call: it decides how much fill may write.
  if (context == nullptr || out == nullptr || out->size < offsetof(qv_event, rule_user_data)) return QV_ERR_INVALID;
  if (context->callback != nullptr) return QV_ERR_STATE;
  // The last event taken stays in current until the next call, and so does its rule's record:
  // after RULE_REMOVED the host may use the pointer until it asks again. current is reset before
  // pop, so an empty queue does not free the record a second time.
  QV_GUARD({
    std::lock_guard<std::mutex> hold(context->current_lock);
    Event& current = context->current;
    if (current.type == QV_EVENT_RULE_REMOVED) free_record(context, current.rule);
    current = Event{};
    if (!context->events->pop(&current)) return QV_ERR_AGAIN;
    current.fill(out, out->size);
    return QV_OK;
  })
}

}  // extern "C"
