// What a test can observe about its own process on Windows: its handles (sockets are handles
// there) and its threads.
#include <windows.h>
#include <tlhelp32.h>

#include <thread>

#include "support/process.h"

namespace quorv::test {

int open_descriptor_count() {
  DWORD n = 0;
  return ::GetProcessHandleCount(::GetCurrentProcess(), &n) ? static_cast<int>(n) : -1;
}

int thread_count() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = ::GetCurrentProcessId();
  int n = 0;
  THREADENTRY32 t;
  t.dwSize = sizeof t;
  for (BOOL more = ::Thread32First(snap, &t); more; more = ::Thread32Next(snap, &t)) {
    if (t.th32OwnerProcessID == self) ++n;
  }
  ::CloseHandle(snap);
  return n;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quorv::test
