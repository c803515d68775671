// Threads with explicit stack sizes, and a pool that reuses them.
//
// A session thread touches little of its stack, so a small stack keeps thousands of sessions
// cheap. Creating a thread is the most expensive step of a new session, so session threads
// come from a ThreadPool: a thread whose work is done waits for the next piece of work
// instead of ending, and only threads idle for a while end.
//
// On POSIX every thread started here blocks all asynchronous signals: the host's handlers run
// on the host's own threads, and SIGPIPE from a vanished peer stays pending, never delivered.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <pthread.h>
#include <vector>

namespace quorv::platform {

using ThreadProc = void* (*)(void*);

struct PoolTask;

// A handle that records can hold; valid == false means none. It stands either for a thread
// of its own or for one run of a procedure on a pooled thread; thread_join waits for either.
struct ThreadHandle {
  pthread_t id{};
  PoolTask* task = nullptr;
  bool valid = false;
};

// Stack size for session threads: enough for the relay frames and libc, with extra room
// when a sanitizer instruments every frame.
size_t session_stack_size();

// Starts fn(arg) on a new joinable thread (stack_size 0: the system default). Returns false
// (and leaves *out invalid) when the thread cannot be created; *out is filled before the
// thread can run.
bool thread_start(ThreadHandle* out, ThreadProc fn, void* arg, size_t stack_size);

// Waits until the thread (or the pooled run) has ended and releases the handle; a no-op on
// an invalid handle. Exactly once per started handle.
void thread_join(ThreadHandle* h);

// Releases a handle of a thread of its own that nobody will wait for.
void thread_detach(ThreadHandle* h);

void sleep_ms(int ms);

// Creates a joinable thread running fn(arg) (stack_size 0: the system default). On POSIX the
// new thread starts with every asynchronous signal blocked. Per platform.
bool create_thread(pthread_t* id, ThreadProc fn, void* arg, size_t stack_size);

// A set of reusable threads with one stack size. Thread-safe. Destroy it only when every
// run it started has been joined; the destructor ends and joins its idle threads.
class ThreadPool {
 public:
  explicit ThreadPool(size_t stack_size);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  // Runs fn(arg) on an idle thread of the pool, or on a new one. false when no thread can
  // be had; *out is filled before fn can run.
  bool start(ThreadHandle* out, ThreadProc fn, void* arg);

 private:
  struct Worker;
  static void* worker_main(void* worker);
  bool park(Worker* w);
  bool retire_if_idle(Worker* w);
  void leave_locked();

  const size_t stack_size_;
  std::mutex lock_;
  std::condition_variable parked_;  // signalled whenever a thread goes idle or leaves
  std::vector<Worker*> idle_;
  std::vector<pthread_t> retired_;  // threads that left the pool, to be joined
  int threads_ = 0;                 // threads in the pool, running or idle
  bool closing_ = false;
};

}  // namespace quorv::platform
