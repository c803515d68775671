// Threads with explicit stack sizes: the event loops.
//
// On POSIX every thread started here blocks all asynchronous signals: the host's handlers run
// on the host's own threads, and SIGPIPE from a vanished peer stays pending, never delivered.
#pragma once

#include <cstddef>
#include <pthread.h>

namespace quorv::platform {

using ThreadProc = void* (*)(void*);

// A handle that records can hold; valid == false means none.
struct ThreadHandle {
  pthread_t id{};
  bool valid = false;
};

// Starts fn(arg) on a new joinable thread (stack_size 0: the system default). Returns false
// (and leaves *out invalid) when the thread cannot be created; *out is filled before the
// thread can run.
bool thread_start(ThreadHandle* out, ThreadProc fn, void* arg, size_t stack_size);

// Waits until the thread has ended and releases the handle; a no-op on an invalid handle.
// Exactly once per started handle.
void thread_join(ThreadHandle* h);

// Releases a handle of a thread that nobody will wait for.
void thread_detach(ThreadHandle* h);

void sleep_ms(int ms);

// Creates a joinable thread running fn(arg) (stack_size 0: the system default). On POSIX the
// new thread starts with every asynchronous signal blocked. Per platform.
bool create_thread(pthread_t* id, ThreadProc fn, void* arg, size_t stack_size);

}  // namespace quorv::platform
