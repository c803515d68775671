// What a test can observe about its own process on Windows: its open sockets and its threads.
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "support/process.h"

namespace quorv::test {
namespace {

// The system's table of open handles (SystemHandleInformation); Wine fills it from its
// server (GetProcessHandleCount it answers with 0).
struct SystemHandleEntry {
  ULONG owner_pid;
  BYTE object_type;
  BYTE flags;
  USHORT handle;
  PVOID object;
  ACCESS_MASK access;
};
struct SystemHandleTable {
  ULONG count;
  SystemHandleEntry entries[1];
};
using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);

}  // namespace

// Windows has no descriptor table: what a test wants to know is how many sockets are open.
// Every other handle (threads not yet joined, events, the console) says nothing about that.
int open_descriptor_count() {
  auto query = reinterpret_cast<QuerySystemInformation>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return -1;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ULONG needed = 0;
    LONG status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == kInfoLengthMismatch) {
      buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 4096));
      continue;
    }
    if (status < 0) return -1;
    break;
  }
  const auto* table = reinterpret_cast<const SystemHandleTable*>(buffer.data());
  const DWORD self = ::GetCurrentProcessId();
  int n = 0;
  for (ULONG i = 0; i < table->count; ++i) {
    if (table->entries[i].owner_pid != self) continue;
    int type = 0;
    int len = sizeof type;
    SOCKET candidate = static_cast<SOCKET>(table->entries[i].handle);
    if (::getsockopt(candidate, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0) ++n;
  }
  return n;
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
