// Linux has no message box: the text goes to standard error as one line.
#include "platform/message_box.h"

#include <atomic>
#include <cstdio>
#include <unistd.h>

namespace quorv::platform {
namespace {

std::atomic<MessageSink> g_sink{nullptr};

void write_to_stderr(const char* caption, const char* text) {
  // One fprintf call keeps the line whole when several threads report at once.
  std::fprintf(stderr, "%s: %s\n", caption, text);
  std::fflush(stderr);
}

void executable_path(char* out, size_t cap) {
  ssize_t n = readlink("/proc/self/exe", out, cap - 1);
  if (n < 0) n = 0;
  out[n] = '\0';
}

}  // namespace

void show_message_box(const char* text) {
  char caption[4096];
  executable_path(caption, sizeof caption);
  MessageSink sink = g_sink.load(std::memory_order_acquire);
  (sink ? sink : write_to_stderr)(caption, text ? text : "");
}

void set_message_sink_for_testing(MessageSink sink) { g_sink.store(sink, std::memory_order_release); }

}  // namespace quorv::platform
