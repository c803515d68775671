// Creating and sleeping on Windows threads (through winpthreads, which sits on the system's
// own threads). Windows has no signals to block.
#include <windows.h>

#include "platform/thread.h"

namespace quorv::platform {

bool create_thread(pthread_t* id, ThreadProc fn, void* arg, size_t stack_size) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  if (stack_size != 0) pthread_attr_setstacksize(&attr, stack_size);
  int rc = pthread_create(id, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

void sleep_ms(int ms) {
  if (ms > 0) ::Sleep(static_cast<DWORD>(ms));
}

}  // namespace quorv::platform
