// Joinable threads with an explicit stack size. A session thread touches little of its
// stack, so a small stack keeps thousands of sessions cheap; the default 8 MiB would only
// cost address space, but ask for what is used.
#pragma once

#include <cstddef>
#include <pthread.h>

namespace quorv::platform {

// A plain handle that records can hold; valid == false means none.
struct ThreadHandle {
  pthread_t id{};
  bool valid = false;
};

using ThreadProc = void* (*)(void*);

// Stack size for session threads: enough for the relay frames and libc, with extra room
// when a sanitizer instruments every frame.
size_t session_stack_size();

// Starts fn(arg) on a new joinable thread. Returns false (and leaves *out invalid) when the
// thread cannot be created; *out is filled before the thread can run.
bool thread_start(ThreadHandle* out, ThreadProc fn, void* arg, size_t stack_size);

// Waits for the thread to end and releases its handle; a no-op on an invalid handle.
void thread_join(ThreadHandle* h);

// Releases a handle whose thread nobody will wait for.
void thread_detach(ThreadHandle* h);

void sleep_ms(int ms);

}  // namespace quorv::platform
