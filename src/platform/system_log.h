// The system's log (syslog(3) on Linux), for a connection log that an operator sends there.
#pragma once

#include <cstddef>

namespace quorv::platform {

// Opens the system log as "quorv" (facility daemon, with the process id); false where the
// platform has none (Windows).
bool system_log_open();
// One line at level info. Any thread.
void system_log_write(const char* line, size_t n);
void system_log_close();

}  // namespace quorv::platform
