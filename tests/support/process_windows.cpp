// What a test can observe about its own process on Windows: its open sockets and its threads.
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>

#include "support/process.h"

namespace quorv::test {

// Windows has no descriptor table: what a test wants to know is how many sockets are open.
// Every other handle (threads not yet joined, events, the console) says nothing about that.
// The process's own handle values are walked from the bottom (they are multiples of 4, and the
// lowest free one is handed out first), not read from the system's table of every process's
// handles: Wine's server can crash reading that table while another program holds no handle at
// all (one just starting or ending), and every program connected to it then waits for ever.
int open_descriptor_count() {
  constexpr uintptr_t kStep = 4;
  constexpr int kUnusedRunAtTheTop = 4096;  // this many unused values in a row: none above
  int sockets = 0;
  int unused = 0;
  for (uintptr_t value = kStep; unused < kUnusedRunAtTheTop; value += kStep) {
    DWORD flags = 0;
    if (!::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      ++unused;
      continue;
    }
    unused = 0;
    int type = 0;
    int len = sizeof type;
    if (::getsockopt(static_cast<SOCKET>(value), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0) {
      ++sockets;
    }
  }
  return sockets;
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

}  // namespace quorv::test
