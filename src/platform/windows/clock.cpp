#include <ctime>

#include "platform/clock.h"

namespace quorv::platform {

LocalTime local_time_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_s(&tm, &now);  // localtime() shares one buffer between threads
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace quorv::platform
