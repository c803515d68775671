#include "util/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/file.h"

namespace quorv {
namespace {

std::atomic<TraceSink> g_test_sink{nullptr};

// The configured destination, decided once from QUORV_TRACE.
FILE* configured_stream() {
  static FILE* stream = [] () -> FILE* {
    const char* where = std::getenv("QUORV_TRACE");
    if (where == nullptr || *where == '\0') return nullptr;
    if (std::strcmp(where, "stderr") == 0) return stderr;
    return platform::open_for_append(where, false);
  }();
  return stream;
}

bool enabled() { return g_test_sink.load(std::memory_order_acquire) != nullptr || configured_stream() != nullptr; }

void emit(const char* line) {
  if (TraceSink sink = g_test_sink.load(std::memory_order_acquire)) {
    sink(line);
    return;
  }
  if (FILE* f = configured_stream()) {
    std::fputs(line, f);  // one call: stdio locks the stream for its length
    std::fflush(f);
  }
}

}  // namespace

size_t format_trace_line(char* out, size_t cap, const platform::LocalTime& t, const char* message) {
  int n = std::snprintf(out, cap, "<%02d/%02d/%02d %02d:%02d:%02d>:%s", t.month, t.day, t.year, t.hour,
                        t.minute, t.second, message);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
}

void trace_event(const char* format, ...) {
  // The sink discards by default, so skip the formatting (and the 20 KiB of stack it takes)
  // unless somebody listens.
  if (!enabled()) return;
  char message[kTraceBufferSize] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  char line[kTraceBufferSize] = {};
  format_trace_line(line, sizeof line, platform::local_time_now(), message);
  emit(line);
}

void trace_debug(const char* format, ...) {
  if (!enabled()) return;
  char message[kTraceBufferSize] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  emit(message);
}

void set_trace_sink_for_testing(TraceSink sink) { g_test_sink.store(sink, std::memory_order_release); }

}  // namespace quorv
