// Windows delivers Ctrl-C, Ctrl-Break and the closing of the console on a thread of its own;
// the handler wakes the main thread through an event.
#include <windows.h>

#include "host.h"

namespace quorv::host {
namespace {

HANDLE g_stop_event = nullptr;

BOOL WINAPI on_console_event(DWORD /*event*/) {
  ::SetEvent(g_stop_event);
  // Closing the console ends the process when this returns: give main time to stop rules.
  ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void prepare() {
  g_stop_event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void wait_for_stop() { ::WaitForSingleObject(g_stop_event, INFINITE); }

}  // namespace quorv::host
