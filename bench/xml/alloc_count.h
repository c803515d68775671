// Counts the heap that the program holds, by replacing malloc and friends for the whole
// process (every library's allocations go through here). Single-threaded use: the benchmark
// reads the counters around one parse at a time.
#pragma once

#include <cstddef>

namespace quorv::bench {

// Counting costs two size look-ups per call, so it is off unless a measurement turns it on;
// what is freed while it is on must have been allocated while it was on.
void heap_counting(bool on);
size_t heap_in_use();
// Starts a new peak at the current use; heap_peak() is the highest use since.
void heap_reset_peak();
size_t heap_peak();

}  // namespace quorv::bench
