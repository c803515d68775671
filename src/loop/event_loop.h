// The event loops that relay every session: a few threads (one per core, no more), each
// waiting on the sockets of the sessions it owns. A session never has a thread of its own, so
// the threads of a host do not grow with its sessions.
//
// Ownership: a LoopClient (one session) belongs to exactly one loop from adopt() to retire(),
// and only that loop's thread touches it and the sockets it watches. Other threads reach a
// loop only through post(). The loops run while at least one LoopLease is held (every rule
// holds one) and end when the last is given back: a host with no rule has no loop thread and
// no loop descriptor. The thread that gives the last lease back joins the loops, unless it is
// a loop's own (a rule freed on its loop): that loop then ends by itself after the task in
// hand, closes its descriptors and lets its thread go; the others are joined.
#pragma once

#include <atomic>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "net/poller.h"
#include "net/socket.h"
#include "platform/thread.h"

namespace quorv {

class EventLoop;
class LoopClient;

using LoopClock = std::chrono::steady_clock;

// One socket that a loop watches for its client, with the interest last given to the poller,
// so that asking for the same interest again costs no system call.
struct LoopWatch {
  LoopClient* client = nullptr;
  zantra_socket_t fd = kNoSocket;
  int side = 0;  // which of the client's sockets
  bool edge = false;  // watched for changes (the poller's edge mode), set before the first watch
  bool registered = false;
  bool read = false;
  bool write = false;
};

// A session as a loop sees it.
class LoopClient {
 public:
  explicit LoopClient(const void* owner) : owner_(owner) {}
  virtual ~LoopClient() = default;
  LoopClient(const LoopClient&) = delete;
  LoopClient& operator=(const LoopClient&) = delete;

  // First call on the loop's thread, right after adoption.
  virtual void on_adopted() = 0;
  // A watched socket is ready (or failed).
  virtual void on_ready(LoopWatch& w, const ZantraPollEvent& e) = 0;
  // Every tick (a fraction of a second): time limits.
  virtual void on_tick(LoopClock::time_point now) = 0;
  // The owner is going away: end at once.
  virtual void on_stop() = 0;

  const void* owner() const { return owner_; }

 private:
  friend class EventLoop;
  const void* owner_;
  LoopClient* prev_ = nullptr;
  LoopClient* next_ = nullptr;
};

class EventLoop {
 public:
  static constexpr int kBlockSize = 10240;  // the shared copy buffer of a loop

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // --- the loop's own thread -------------------------------------------------------------
  // Sets what w is watched for; registers it on first use. false when the poller refused.
  bool watch(LoopWatch& w, bool read, bool write);
  // Stops watching w (before its socket is closed).
  void unwatch(LoopWatch& w);
  // An edge watch whose owner stopped before its socket had nothing more to give: reported
  // again at once if it is still ready. Nothing to do for a level-triggered watch.
  bool rearm(LoopWatch& w);
  // Gives up a client: unlinked now, deleted once the events in hand are handled.
  void retire(LoopClient* c);
  // Ticks no later than t (a time limit shorter than the tick); ticks that follow keep their
  // own pace.
  void tick_by(LoopClock::time_point t) {
    if (t < next_tick_) next_tick_ = t;
  }
  // The loop's copy buffer (kBlockSize bytes): a block read and sent in one turn needs no
  // buffer of its own; only a block a socket would not take whole is kept by its session.
  char* block() { return block_; }
  // Scratch space for the traffic dump, grown as needed.
  std::vector<char>& dump_scratch() { return dump_scratch_; }
  // Room for `count` datagrams of `size` bytes, made on first use; nullptr without memory.
  char* datagram_room(size_t count, size_t size);
  // This loop's place among the running loops (0 .. count - 1): what a rule keeps per loop.
  size_t index() const { return index_; }
  // The loop whose thread calls this; nullptr on any other thread.
  static EventLoop* current();

  // --- any thread ------------------------------------------------------------------------
  // Hands a client to this loop; false (the client is deleted) without memory. Called on the
  // loop's own thread, the client starts at once.
  bool adopt(std::unique_ptr<LoopClient> c);
  // Calls on_stop of every client of owner, on the loop's thread, after the work posted so far.
  bool stop_owner(const void* owner);
  // The same at once, on the loop's own thread.
  void end_clients_of(const void* owner);
  // Runs task on the loop's thread, after the work posted so far; false without memory.
  using Task = std::function<void(EventLoop&)>;
  bool post(Task task);

 private:
  friend class LoopSet;
  static void* thread_main(void* self);
  void run();
  void run_tasks();
  void tick(LoopClock::time_point now);
  void free_retired();
  void link_and_start(LoopClient* c);

  ZantraPoller poller_;
  platform::ThreadHandle thread_;
  std::mutex lock_;  // guards tasks_; quit_ and has_tasks_ change only under it
  std::vector<Task> tasks_;
  // Read without the lock on every turn of the loop, so a turn with nothing posted takes no
  // lock: has_tasks_ is true whenever tasks_ holds something.
  std::atomic<bool> quit_{false};
  std::atomic<bool> has_tasks_{false};
  std::vector<Task> running_;  // the loop thread's copy of tasks_
  LoopClient* first_ = nullptr;  // every adopted client, for ticks and stops
  LoopClient* retired_ = nullptr;  // deleted once the events in hand are handled
  char block_[kBlockSize];
  std::vector<char> dump_scratch_;
  std::unique_ptr<char[]> datagrams_;
  size_t datagrams_size_ = 0;
  LoopClock::time_point next_tick_{};
  size_t index_ = 0;
  // Set when the last lease was given back on this loop's own thread: nobody joins it, so it
  // deletes itself once its loop has ended.
  bool ends_alone_ = false;
};

// Held by every rule: while any is held, the loops run. ok() is false when the loops could not
// be started (no thread or descriptor to be had).
class LoopLease {
 public:
  LoopLease();
  ~LoopLease();
  LoopLease(const LoopLease&) = delete;
  LoopLease& operator=(const LoopLease&) = delete;
  bool ok() const { return ok_; }
  // The loop for a new session: the loops take turns.
  EventLoop& next_loop();
  // Every running loop (for stop_owner).
  const std::vector<EventLoop*>& loops() const;

 private:
  bool ok_;
};

// Tests: how many loop threads run now.
int running_loop_count();

}  // namespace quorv
