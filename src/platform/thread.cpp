// Thread handles on the pthread interface (winpthreads on Windows). How a thread is created
// and how a thread sleeps are the platform's (thread_native.cpp).
#include "platform/thread.h"

namespace quorv::platform {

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
  pthread_join(h->id, nullptr);
  *h = ThreadHandle{};
}

void thread_detach(ThreadHandle* h) {
  if (!h->valid) return;
  pthread_detach(h->id);
  *h = ThreadHandle{};
}

}  // namespace quorv::platform
