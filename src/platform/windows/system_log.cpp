#include "platform/system_log.h"

namespace quorv::platform {

// Windows has no syslog; its event log is not a place for a line per session.
bool system_log_open() { return false; }
void system_log_write(const char*, size_t) {}
void system_log_close() {}

}  // namespace quorv::platform
