#include "loop/event_loop.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>

#include "util/durations.h"

namespace quorv {
namespace {

constexpr int kEventBatch = 128;

// The loop whose thread this is (nullptr on other threads).
thread_local EventLoop* t_current_loop = nullptr;

// The longest a loop sleeps without looking at its clients' time limits. Shorter when the
// configured durations are (tests shorten them).
int tick_ms() {
  const Durations d = durations();
  return std::clamp(d.idle_turn_ms, 1, 1000);
}

}  // namespace

EventLoop::EventLoop() = default;

EventLoop::~EventLoop() {
  // Only reached once the thread has ended; a client still here was never ended by its owner.
  while (first_ != nullptr) {
    LoopClient* c = first_;
    first_ = c->next_;
    delete c;
  }
  free_retired();
}

bool EventLoop::watch(LoopWatch& w, bool read, bool write) {
  if (w.registered && w.read == read && w.write == write) return true;
  bool ok = w.registered ? poller_.change(w.fd, &w, read, write, w.edge) : poller_.add(w.fd, &w, read, write, w.edge);
  if (!ok) return false;
  w.registered = true;
  w.read = read;
  w.write = write;
  return true;
}

bool EventLoop::rearm(LoopWatch& w) {
  if (!w.registered || !w.edge || !ZantraPoller::edges()) return true;
  return poller_.change(w.fd, &w, w.read, w.write, true);
}

void EventLoop::unwatch(LoopWatch& w) {
  if (!w.registered) return;
  poller_.remove(w.fd);
  w.registered = false;
  w.read = w.write = false;
}

void EventLoop::retire(LoopClient* c) {
  if (c->prev_ != nullptr) c->prev_->next_ = c->next_;
  if (c->next_ != nullptr) c->next_->prev_ = c->prev_;
  if (first_ == c) first_ = c->next_;
  c->prev_ = nullptr;
  c->next_ = retired_;  // a list through the clients themselves: retiring never allocates
  retired_ = c;
}

void EventLoop::free_retired() {
  while (retired_ != nullptr) {
    LoopClient* c = retired_;
    retired_ = c->next_;
    delete c;
  }
}

char* EventLoop::datagram_room(size_t count, size_t size) {
  if (datagrams_size_ < count * size) {
    datagrams_.reset(new (std::nothrow) char[count * size]);
    datagrams_size_ = datagrams_ ? count * size : 0;
  }
  return datagrams_.get();
}

bool EventLoop::post(Task task) {
  bool was_empty;
  try {
    std::lock_guard<std::mutex> guard(lock_);
    was_empty = tasks_.empty();
    tasks_.push_back(std::move(task));
    has_tasks_.store(true, std::memory_order_release);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (was_empty) poller_.wake();
  return true;
}

void EventLoop::link_and_start(LoopClient* c) {
  c->next_ = first_;
  if (first_ != nullptr) first_->prev_ = c;
  first_ = c;
  c->on_adopted();
}

bool EventLoop::adopt(std::unique_ptr<LoopClient> c) {
  if (t_current_loop == this) {
    // A loop handing a session to itself (its acceptor's pick): no need to post and wake.
    link_and_start(c.release());
    return true;
  }
  LoopClient* raw = c.get();
  bool posted = false;
  try {
    posted = post([raw](EventLoop& loop) { loop.link_and_start(raw); });
  } catch (const std::bad_alloc&) {
  }
  if (posted) c.release();  // the loop owns it now
  return posted;
}

EventLoop* EventLoop::current() { return t_current_loop; }

void EventLoop::end_clients_of(const void* owner) {
  for (LoopClient* c = first_; c != nullptr;) {
    LoopClient* next = c->next_;  // on_stop retires c
    if (c->owner() == owner) c->on_stop();
    c = next;
  }
}

bool EventLoop::stop_owner(const void* owner) {
  try {
    return post([owner](EventLoop& loop) { loop.end_clients_of(owner); });
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void EventLoop::run_tasks() {
  // A task posted after this look wakes the poller, so the next turn takes it.
  if (!has_tasks_.load(std::memory_order_acquire)) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    running_.swap(tasks_);
    has_tasks_.store(false, std::memory_order_relaxed);
  }
  for (Task& t : running_) t(*this);
  running_.clear();
}

void EventLoop::tick(LoopClock::time_point now) {
  for (LoopClient* c = first_; c != nullptr;) {
    LoopClient* next = c->next_;  // on_tick may retire c
    c->on_tick(now);
    c = next;
  }
}

void* EventLoop::thread_main(void* self) {
  auto* loop = static_cast<EventLoop*>(self);
  loop->run();
  // ends_alone_ was set on this thread (by the last lease given back here), so it needs no lock.
  if (loop->ends_alone_) delete loop;
  return nullptr;
}

void EventLoop::run() {
  t_current_loop = this;
  ZantraPollEvent events[kEventBatch];
  next_tick_ = LoopClock::now() + std::chrono::milliseconds(tick_ms());
  for (;;) {
    LoopClock::time_point now = LoopClock::now();
    int wait_ms = 0;
    if (now < next_tick_) {
      wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next_tick_ - now).count()) + 1;
    }
    int n = poller_.wait(events, kEventBatch, wait_ms);
    for (int i = 0; i < n; ++i) {
      auto* w = static_cast<LoopWatch*>(events[i].tag);
      w->client->on_ready(*w, events[i]);
    }
    try {
      run_tasks();
    } catch (const std::bad_alloc&) {
      running_.clear();  // a task that could not finish for want of memory is dropped
    }
    if (quit_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> guard(lock_);
      if (tasks_.empty()) break;
    }
    now = LoopClock::now();
    if (now >= next_tick_) {
      tick(now);
      next_tick_ = now + std::chrono::milliseconds(tick_ms());
    }
    free_retired();
  }
  free_retired();
}

// --- the set of loops ----------------------------------------------------------------------

class LoopSet {
 public:
  static LoopSet& get() {
    static LoopSet* s = new LoopSet;  // never destroyed: rules may outlive static destructors
    return *s;
  }

  bool acquire() {
    std::lock_guard<std::mutex> guard(lock_);
    if (users_ == 0 && !start()) return false;
    ++users_;
    return true;
  }

  void release() {
    std::lock_guard<std::mutex> guard(lock_);
    if (--users_ == 0) stop();
  }

  EventLoop& next() { return *loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }
  const std::vector<EventLoop*>& loops() const { return loops_; }
  int running() {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(loops_.size());
  }

 private:
  bool start() {
    unsigned cores = std::thread::hardware_concurrency();
    const size_t count = cores == 0 ? 1 : cores;
    try {
      loops_.reserve(count);
      for (size_t i = 0; i < count; ++i) {
        auto* loop = new EventLoop;
        loop->index_ = i;
        if (!loop->poller_.ok() || !platform::thread_start(&loop->thread_, &EventLoop::thread_main, loop, 0)) {
          delete loop;
          stop();
          return false;
        }
        loops_.push_back(loop);
      }
    } catch (const std::bad_alloc&) {
      stop();
      return false;
    }
    return true;
  }

  void stop() {
    for (EventLoop* loop : loops_) {
      {
        std::lock_guard<std::mutex> guard(loop->lock_);
        loop->quit_.store(true, std::memory_order_release);
      }
      loop->poller_.wake();
    }
    for (EventLoop* loop : loops_) {
      if (loop == t_current_loop) {
        // The last rule was freed on this loop: a thread cannot join itself. It ends its loop
        // after the task in hand and deletes it (closing its descriptors).
        loop->ends_alone_ = true;
        platform::thread_detach(&loop->thread_);
        continue;
      }
      platform::thread_join(&loop->thread_);
      delete loop;
    }
    loops_.clear();
  }

  std::mutex lock_;
  int users_ = 0;
  std::vector<EventLoop*> loops_;
  std::atomic<size_t> turn_{0};
};

LoopLease::LoopLease() : ok_(LoopSet::get().acquire()) {}

LoopLease::~LoopLease() {
  if (ok_) LoopSet::get().release();
}

EventLoop& LoopLease::next_loop() { return LoopSet::get().next(); }

const std::vector<EventLoop*>& LoopLease::loops() const { return LoopSet::get().loops(); }

int running_loop_count() { return LoopSet::get().running(); }

}  // namespace quorv
