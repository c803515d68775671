// What the command-line host needs from its operating system: how it waits for the user's
// request to stop.
#pragma once

namespace quorv::host {

// Called once before the library starts any thread: makes the process ready to wait for a
// stop request (POSIX: blocks SIGINT and SIGTERM, which every later thread inherits, ignores
// SIGPIPE and raises the descriptor limit).
void prepare();

// Blocks until the user asks the program to stop (POSIX: SIGINT or SIGTERM; Windows: Ctrl-C,
// Ctrl-Break or closing the console window).
void wait_for_stop();

}  // namespace quorv::host
