// Local wall-clock time, broken down the way the trace and the dump print it.
#pragma once

namespace quorv::platform {

struct LocalTime {
  int year;    // full calendar year, e.g. 2026
  int month;   // 1..12
  int day;     // 1..31
  int hour;
  int minute;
  int second;
};

LocalTime local_time_now();

}  // namespace quorv::platform
