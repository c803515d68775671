// What a test can observe about its own process: open descriptors and running threads.
#pragma once

#include <chrono>
#include <functional>

namespace quorv::test {

// Open descriptors (Windows: open sockets, its handles of other kinds are not counted).
int open_descriptor_count();
int thread_count();
// The thread count to come back to once what a test starts has ended. A sanitizer starts a
// helper thread of its own with the process's first new thread: it is started first. A thread
// that has just been joined can still be listed for a moment, and a count that included it
// would never be reached again: the least of a few looks.
int settled_thread_count();

// Polls cond every 10 ms until it holds or the time is up; returns its last value.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit);

}  // namespace quorv::test
