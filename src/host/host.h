// The records behind the host interface's opaque handles (include/quorv_host.h): a rule's
// options while they are set, a context with its rules, events and router, and one rule.
//
// Ownership: a context owns its rules' records (qv_rule) from qv_rule_add until their
// QV_EVENT_RULE_REMOVED has been delivered, and their engine rules until the engine said they
// are gone. Locks: context.lock guards the rule list and every rule's state; it is never taken
// on an event loop (the engine's calls into a context only queue), so a host reading status
// cannot hold up relaying. The event queue has a lock of its own, held only to move one event.
#pragma once

#include <quorv_host.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "engine/connection_log.h"
#include "engine/counters.h"
#include "engine/rule_engine.h"
#include "loop/event_loop.h"
#include "net/notifier.h"
#include "router/router.h"
#include "util/address.h"

// The body of an exported function: nothing thrown crosses the interface; running out of
// memory is QV_ERR_NO_MEMORY, anything else QV_ERR_SYSTEM.
#define QV_GUARD(...)               \
  try {                             \
    __VA_ARGS__                     \
  } catch (const std::bad_alloc&) { \
    return QV_ERR_NO_MEMORY;        \
  } catch (...) {                   \
    return QV_ERR_SYSTEM;           \
  }

struct qv_config {
  std::string protocol;
  std::string listen_address;
  std::string destination;
  std::vector<std::string> dest_addresses;
  std::string log;
  std::string log_format;
  std::string name;
  std::vector<quorv::AccessEntry> access;
  bool access_set = false;
  // Integer options by their number (1..kIntOptions); -1: not set.
  static constexpr int kIntOptions = 11;
  int64_t ints[kIntOptions + 1];
  qv_config() {
    for (int64_t& v : ints) v = -1;
  }
  int64_t get(qv_option o, int64_t fallback) const {
    const int64_t v = ints[static_cast<int>(o)];
    return v < 0 ? fallback : v;
  }
};

namespace quorv::host_api {

// One event as the library keeps it until delivered: the texts live here.
struct Event {
  int type = 0;
  qv_rule* rule = nullptr;
  void* user_data = nullptr;
  int error = 0;
  std::string protocol, client_address, listen_address, dest_address, end_word;
  int client_port = 0, listen_port = 0, dest_port = 0;
  uint64_t bytes_to_dest = 0, bytes_to_client = 0, datagrams_to_dest = 0, datagrams_to_client = 0;
  int64_t duration_ms = 0;
  int end = 0;
  int router_state = 0, router_protocol = 0, router_reason = 0, ipv6 = 0;
  std::string external_address;
  int external_port = 0;
  int64_t lease_end = 0;
  int router_code = 0;
  std::string router_text, detail, router_address, earlier;
  int unfiltered = 0;
  uint64_t dropped = 0;

  // The public view, valid while this event lives; only out->size bytes are written.
  void fill(qv_event* out, size_t size) const;
};

// The router's news of one mapping into e (QV_EVENT_ROUTER's members).
void fill_router_fields(const RouterEvent& re, Event* e);

// The protocols a host asks for, in its order (0-terminated; all zero keeps *order as it is),
// into *order. false, with *order untouched, for an unknown or repeated protocol.
bool router_order(const int (&protocols)[4], std::vector<RouterProtocol>* order);

// Events waiting for the host: bounded, in order. Shared with the engine's and the router's
// listeners, which may outlive a context by a moment.
class EventQueue {
 public:
  explicit EventQueue(bool pulled);
  // Any thread, never waits for the host. false when the queue was full (the event is
  // counted as dropped).
  bool push(Event e);
  // Takes the next event (a DROPPED event first when any were lost); false when none.
  bool pop(Event* out);
  // The dispatcher's wait: true with an event, false once closed and empty.
  bool wait_pop(Event* out);
  void close();
  // An event that could not even be made (no memory): counted as dropped.
  void lost();
  intptr_t handle() const { return pulled_ ? notifier_.handle() : -1; }
  bool ok() const { return !pulled_ || notifier_.ok(); }

 private:
  bool take_locked(Event* out);
  const bool pulled_;
  ZantraNotifier notifier_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Event> events_;
  uint64_t dropped_ = 0;
  bool closed_ = false;
};

}  // namespace quorv::host_api

struct qv_rule {
  enum class State { kResolving, kListening, kRemoving, kGone };
  qv_context* context = nullptr;
  void* user_data = nullptr;
  uint64_t id = 0;  // the router's key for it
  // Under context->lock:
  State state = State::kResolving;
  quorv::ForwardRule* engine = nullptr;     // while the engine holds the rule
  bool engine_alive = false;                // the engine has not said it is gone
  int router_alive = 0;                     // openings the router holds for it (IPv4, IPv6)
  int remove_grace_ms = -1;                 // asked to go while it was resolving
  bool removed_event_sent = false;
  std::shared_ptr<quorv::RuleCounters> counters = std::make_shared<quorv::RuleCounters>();
  quorv::RuleSetup setup;     // until the engine has it (a destination name being looked up)
  int family = 0;
  // The engine's word that the rule's port is closed, or that an update holds (on a loop: its
  // lock is held only to set or look at the flag). Shared: a caller of qv_rule_remove still
  // waits on it when the rule may already be gone and its record freed.
  struct PortClosed {
    std::mutex lock;
    std::condition_variable changed;
    bool closed = false;
  };
  std::shared_ptr<PortClosed> port_closed = std::make_shared<PortClosed>();
  qv_rule* gone_next = nullptr;  // the context's list of rules the engine let go (worker_lock)
  // For router events and session events.
  std::string protocol;
  std::string listen_address;
  int listen_port = 0;
};

struct qv_context {
  qv_event_callback callback = nullptr;
  void* user_data = nullptr;
  bool session_events = false;
  std::shared_ptr<quorv::host_api::EventQueue> events;

  std::mutex lock;
  std::condition_variable changed;  // a rule went, or work for the worker came
  std::vector<qv_rule*> rules;      // every record not freed yet, in the order added
  bool closing = false;
  uint64_t next_id = 1;
  std::unique_ptr<quorv::LoopLease> loops;  // from the first rule to the context's end
  // The worker: looks names up and frees what the engine let go. Its queues have a lock of
  // their own, which the engine's listeners take on a loop for one push (never context.lock).
  std::thread worker;
  std::mutex worker_lock;
  std::condition_variable worker_wake;
  std::deque<qv_rule*> to_resolve;   // under worker_lock
  qv_rule* gone_first = nullptr;     // rules the engine let go, linked by gone_next; under worker_lock
  qv_rule* gone_last = nullptr;
  bool worker_quit = false;          // under worker_lock
  // Connection logs by "FORMAT PATH": rules that name the same log share its writer.
  std::map<std::string, std::shared_ptr<quorv::ConnectionLog>> logs;
  // The router, made on the first qv_rule_open.
  quorv::RouterOptions router_options;
  bool router_configured = false;
  std::unique_ptr<quorv::Router> router;
  // The dispatcher thread (callback mode) and whether the context was freed from its callback.
  std::thread dispatcher;
  std::atomic<std::thread::id> dispatcher_id{};
  std::atomic<bool> free_after_callback{false};
  // Pull mode: the record of the last event taken, freed at the next take.
  quorv::host_api::Event current;
  std::mutex current_lock;
};
