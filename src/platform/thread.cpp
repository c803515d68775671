// The thread pool and the handles, on the pthread interface (winpthreads on Windows). How a
// thread is created and how a thread sleeps are the platform's (thread_native.cpp).
#include "platform/thread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <new>

#include <semaphore.h>

namespace quorv::platform {

// One run of a procedure on a pooled thread. Shared by the worker and the handle; the last
// of the two to let go frees it, so a join never waits on freed memory. The end of the run
// is signalled with a mutex and a condition variable, not std::atomic::wait: GCC 12's
// atomic wait can miss its notify where the system has no futex (Windows), and a join
// would then wait for ever.
struct PoolTask {
  ThreadProc fn = nullptr;
  void* arg = nullptr;
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;  // under lock
  std::atomic<int> refs{2};
};

namespace {

constexpr int kMaxIdleThreads = 256;
constexpr auto kIdleLifetime = std::chrono::seconds(10);

void drop(PoolTask* t) {
  if (t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete t;
}

}  // namespace

size_t session_stack_size() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return 1024 * 1024;
#else
  return 128 * 1024;
#endif
#else
  return 128 * 1024;
#endif
}

bool thread_start(ThreadHandle* out, ThreadProc fn, void* arg, size_t stack_size) {
  *out = ThreadHandle{};
  pthread_t id;
  if (!create_thread(&id, fn, arg, stack_size)) return false;
  out->id = id;
  out->valid = true;
  return true;
}

void thread_join(ThreadHandle* h) {
  if (!h->valid) return;
  if (h->task != nullptr) {
    {
      std::unique_lock<std::mutex> guard(h->task->lock);
      h->task->ended.wait(guard, [h] { return h->task->done; });
    }
    drop(h->task);
  } else {
    pthread_join(h->id, nullptr);
  }
  *h = ThreadHandle{};
}

void thread_detach(ThreadHandle* h) {
  if (!h->valid || h->task != nullptr) return;
  pthread_detach(h->id);
  *h = ThreadHandle{};
}

// A worker sleeps on a semaphore of its own: a post hands it a run (or the order to quit),
// and the wait for it touches no lock. A condition variable would take its mutex back on every
// wake and release it with one more system call, twice per TCP session.
struct ThreadPool::Worker {
  ThreadPool* pool = nullptr;
  pthread_t id{};
  sem_t wake;
  bool wake_ready = false;
  std::atomic<PoolTask*> task{nullptr};
  std::atomic<bool> quit{false};

  Worker() { wake_ready = sem_init(&wake, 0, 0) == 0; }
  ~Worker() {
    if (wake_ready) sem_destroy(&wake);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void post() { sem_post(&wake); }
  void wait() {
    while (sem_wait(&wake) != 0 && errno == EINTR) {
    }
  }
  // false when the idle lifetime passed without a post. The deadline is on the wall clock, the
  // one clock every platform's semaphore takes: a clock change only makes an idle thread leave
  // a little early or late.
  bool wait_for(std::chrono::seconds lifetime) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += static_cast<time_t>(lifetime.count());
    for (;;) {
      if (sem_timedwait(&wake, &deadline) == 0) return true;
      if (errno != EINTR) return false;
    }
  }
};

ThreadPool::ThreadPool(size_t stack_size) : stack_size_(stack_size) {}

ThreadPool::~ThreadPool() {
  std::vector<Worker*> idle;
  std::vector<pthread_t> retired;
  {
    std::unique_lock<std::mutex> guard(lock_);
    closing_ = true;
    // A run that has been joined may still be on its way back to the idle list.
    parked_.wait(guard, [this] { return static_cast<int>(idle_.size()) == threads_; });
    idle.swap(idle_);
    threads_ = 0;
    retired.swap(retired_);
  }
  for (Worker* w : idle) {
    w->quit.store(true, std::memory_order_release);
    w->post();
  }
  for (Worker* w : idle) {
    pthread_join(w->id, nullptr);
    delete w;
  }
  for (pthread_t id : retired) pthread_join(id, nullptr);
}

bool ThreadPool::start(ThreadHandle* out, ThreadProc fn, void* arg) {
  *out = ThreadHandle{};
  auto* task = new (std::nothrow) PoolTask;
  if (task == nullptr) return false;
  task->fn = fn;
  task->arg = arg;
  Worker* w = nullptr;
  std::vector<pthread_t> retired;
  {
    std::lock_guard<std::mutex> guard(lock_);
    retired.swap(retired_);
    if (!idle_.empty()) {
      w = idle_.back();
      idle_.pop_back();
    } else {
      ++threads_;
    }
  }
  for (pthread_t id : retired) pthread_join(id, nullptr);  // they have ended: returns at once

  out->task = task;
  out->valid = true;
  if (w != nullptr) {
    w->task.store(task, std::memory_order_release);
    w->post();
    return true;
  }

  w = new (std::nothrow) Worker;
  if (w != nullptr) {
    w->pool = this;
    w->task.store(task, std::memory_order_relaxed);  // the thread's creation publishes it
    if (w->wake_ready && create_thread(&w->id, worker_main, w, stack_size_)) return true;
    delete w;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    --threads_;
    parked_.notify_all();
  }
  delete task;
  *out = ThreadHandle{};
  return false;
}

// The calling worker leaves the pool (under lock_): it is joined later, or, when there is no
// memory to note it for that, it is detached and ends on its own.
void ThreadPool::leave_locked() {
  --threads_;
  try {
    retired_.push_back(pthread_self());
  } catch (const std::bad_alloc&) {
    pthread_detach(pthread_self());
  }
}

// Called by a worker whose run is done: back to the idle list (true), or, when the pool is
// closing, has idle threads enough or no memory to list one more, leave it (false).
bool ThreadPool::park(Worker* w) {
  std::lock_guard<std::mutex> guard(lock_);
  bool keep = !closing_ && static_cast<int>(idle_.size()) < kMaxIdleThreads;
  if (keep) {
    try {
      idle_.push_back(w);
    } catch (const std::bad_alloc&) {
      keep = false;
    }
  }
  if (!keep) leave_locked();
  parked_.notify_all();
  return keep;
}

// Called by an idle worker after its idle lifetime: leave the pool unless it was picked in
// the meantime (its task is then on the way).
bool ThreadPool::retire_if_idle(Worker* w) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = std::find(idle_.begin(), idle_.end(), w);
  if (it == idle_.end()) return false;
  idle_.erase(it);
  leave_locked();
  parked_.notify_all();
  return true;
}

void* ThreadPool::worker_main(void* arg) {
  auto* w = static_cast<Worker*>(arg);
  ThreadPool* pool = w->pool;
  for (;;) {
    PoolTask* task = w->task.exchange(nullptr, std::memory_order_acquire);
    try {
      task->fn(task->arg);
    } catch (...) {
      // The procedures handle their own failures; this only keeps a stray one from ending
      // the host through std::terminate.
    }
    {
      std::lock_guard<std::mutex> guard(task->lock);
      task->done = true;
    }
    task->ended.notify_all();  // before the drop: the task outlives the notify
    drop(task);

    if (!pool->park(w)) break;
    // Each time the worker is taken off the idle list exactly one post follows: a run, or
    // the pool's order to quit.
    if (!w->wait_for(kIdleLifetime)) {
      if (pool->retire_if_idle(w)) break;
      w->wait();  // picked in the meantime: its post is on the way
    }
    if (w->quit.load(std::memory_order_acquire)) return nullptr;  // the pool joins and frees it
  }
  // Out of the pool: nothing of it is touched any more; it joins this thread later.
  delete w;
  return nullptr;
}

}  // namespace quorv::platform
