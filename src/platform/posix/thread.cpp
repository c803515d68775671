// pthread-backed threads with explicit stack sizes.
#include "platform/thread.h"

#include <cerrno>
#include <ctime>

namespace quorv::platform {

size_t session_stack_size() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizer instrumentation enlarges stack frames, so these builds get 1 MiB instead of 128 KiB.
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
  // Cleared first, so that after a failed start join and detach do nothing.
  out->valid = false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  if (stack_size != 0) pthread_attr_setstacksize(&attr, stack_size);
  pthread_t id;
  int rc = pthread_create(&id, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  out->id = id;
  out->valid = true;
  return true;
}

void thread_join(ThreadHandle* h) {
  if (!h->valid) return;
  pthread_join(h->id, nullptr);
  // A pthread id may be joined only once; clearing the flag turns a repeated call into a no-op.
  h->valid = false;
}

void thread_detach(ThreadHandle* h) {
  if (!h->valid) return;
  pthread_detach(h->id);
  h->valid = false;
}

void sleep_ms(int ms) {
  if (ms <= 0) return;
  // 1500 ms becomes 1 s and 500000000 ns. nanosleep writes the remaining time back into ts, so an
  // interrupted sleep resumes instead of starting over.
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace quorv::platform
