// The message box of the host's user: modal, OK button, warning icon, captioned with the
// full path of the host's executable. Shown on the calling thread, which waits until it is
// closed.
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "platform/message_box.h"

namespace quorv::platform {
namespace {

std::atomic<MessageSink> g_sink{nullptr};

void show_box(const char* caption, const char* text) {
  if (::MessageBoxA(nullptr, text, caption, MB_OK | MB_ICONWARNING) > 0) return;
  // No box could be shown (no desktop: a service, or Wine without a display). The text goes
  // to standard error instead of being lost, as on Linux.
  std::fprintf(stderr, "%s: %s\n", caption, text);
  std::fflush(stderr);
}

}  // namespace

void show_message_box(const char* text) {
  char caption[MAX_PATH + 1];
  DWORD n = ::GetModuleFileNameA(nullptr, caption, MAX_PATH);
  caption[n < MAX_PATH ? n : MAX_PATH] = '\0';
  MessageSink sink = g_sink.load(std::memory_order_acquire);
  (sink ? sink : show_box)(caption, text ? text : "");
}

void set_message_sink_for_testing(MessageSink sink) { g_sink.store(sink, std::memory_order_release); }

}  // namespace quorv::platform
