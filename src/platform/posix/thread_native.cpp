// Creating and sleeping on POSIX threads.
#include <cerrno>
#include <csignal>
#include <ctime>

#include "platform/thread.h"

namespace quorv::platform {

// All asynchronous signals are blocked while the thread is created, so it inherits that mask.
bool create_thread(pthread_t* id, ThreadProc fn, void* arg, size_t stack_size) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  if (stack_size != 0) pthread_attr_setstacksize(&attr, stack_size);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int rc = pthread_create(id, &attr, fn, arg);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

void sleep_ms(int ms) {
  if (ms <= 0) return;
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace quorv::platform
