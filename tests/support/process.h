// What a test can observe about its own process: open descriptors and running threads.
#pragma once

#include <chrono>
#include <functional>

namespace quorv::test {

// Open descriptors (Windows: open sockets, its handles of other kinds are not counted).
int open_descriptor_count();
int thread_count();

// Polls cond every 10 ms until it holds or the time is up; returns its last value.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit);

}  // namespace quorv::test
