// Trace facility: printf-style lines for rule and session life events (trace_event, with a
// local-time stamp) and low-level detail (trace_debug). By default every line is discarded
// and nothing is even formatted; QUORV_TRACE=stderr sends lines to standard error, any other
// value names a file that lines are appended to (created readable by its owner only).
// Nothing in the library depends on a trace. A formatted message carries text peers sent
// (payloads, answers, names): every byte of it outside printable ASCII is written as \xHH,
// except the newlines that end it, so a peer can neither start a line of its own nor send
// control sequences to the terminal that shows the trace.
#pragma once

#include <cstddef>

#include "platform/clock.h"

namespace quorv {

inline constexpr size_t kTraceBufferSize = 10241;  // at most 10240 characters and a zero

// MinGW checks formats against its own C99 printf (gnu_printf), which the library uses there.
#if defined(__MINGW32__)
#define QUORV_PRINTF_LIKE(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define QUORV_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#endif
void trace_event(const char* format, ...) QUORV_PRINTF_LIKE(1, 2);
void trace_debug(const char* format, ...) QUORV_PRINTF_LIKE(1, 2);

// Writes message into out (capacity cap, always zero-terminated) with every byte outside
// printable ASCII as \xHH, except the run of newlines that ends it. Cut at a whole character
// or escape; the ending newlines are kept when they fit. Returns the length written.
size_t escape_trace_text(char* out, size_t cap, const char* message);

// Writes "<MM/DD/YYYY hh:mm:ss>:" followed by message into out (capacity cap, always
// zero-terminated, cut to cap - 1 characters). Returns the length written.
size_t format_trace_line(char* out, size_t cap, const platform::LocalTime& t, const char* message);

// For tests: a sink that receives every finished line; nullptr restores the configured one.
using TraceSink = void (*)(const char* line);
void set_trace_sink_for_testing(TraceSink sink);

}  // namespace quorv
