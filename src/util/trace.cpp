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
    // The trace holds clients' addresses and payload text: the owner's to read.
    return platform::open_for_append(where, true);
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

size_t escape_trace_text(char* out, size_t cap, const char* message) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t n = std::strlen(message);
  size_t newlines = 0;  // the line's own end, written by the format, stays a line end
  while (newlines < n && message[n - 1 - newlines] == '\n') ++newlines;
  if (cap == 0) return 0;
  const size_t room = cap - 1 > newlines ? cap - 1 - newlines : 0;
  size_t w = 0;
  for (size_t i = 0; i < n - newlines; ++i) {
    const unsigned char c = static_cast<unsigned char>(message[i]);
    if (c >= 0x20 && c <= 0x7e) {
      if (w + 1 > room) break;
      out[w++] = static_cast<char>(c);
    } else {
      if (w + 4 > room) break;  // never half an escape
      out[w++] = '\\';
      out[w++] = 'x';
      out[w++] = kHex[c >> 4];
      out[w++] = kHex[c & 15];
    }
  }
  for (size_t i = 0; i < newlines && w + 1 < cap; ++i) out[w++] = '\n';
  out[w] = '\0';
  return w;
}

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
  char escaped[kTraceBufferSize] = {};
  escape_trace_text(escaped, sizeof escaped, message);
  char line[kTraceBufferSize] = {};
  format_trace_line(line, sizeof line, platform::local_time_now(), escaped);
  emit(line);
}

void trace_debug(const char* format, ...) {
  if (!enabled()) return;
  char message[kTraceBufferSize] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  char escaped[kTraceBufferSize] = {};
  escape_trace_text(escaped, sizeof escaped, message);
  emit(escaped);
}

void set_trace_sink_for_testing(TraceSink sink) { g_test_sink.store(sink, std::memory_order_release); }

}  // namespace quorv
