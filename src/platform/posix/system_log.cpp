/*
 * Passes lines to syslog(3); the explicit precision bounds the read, so a line needs no
 * terminating NUL.
 */
#include "platform/system_log.h"

#include <syslog.h>

namespace quorv::platform {

bool system_log_open() {
  ::openlog("quorv", LOG_PID, LOG_DAEMON);
  return true;
}

void system_log_write(const char* line, size_t n) { ::syslog(LOG_INFO, "%.*s", static_cast<int>(n), line); }

void system_log_close() { ::closelog(); }

}  // namespace quorv::platform
