#pragma once
// The program's own wall-clock time, kept as a process-wide offset from the system
// clock instead of setting that clock. The offset record is shared by every object
// and unlocked: Set and the readers must not run at once in different threads.
// Calendar fields: month 1-12, day 1-31, four-digit year, hour, minute, second.
#include <ctime>

class CDateTime {
 public:
  // The system clock in seconds since 1970, also stored in *place when given.
  static time_t Now(time_t* place = nullptr);
  // Local time of the system clock plus the stored offset once one was set; before
  // that, local time of the time value 0. Returns 0.
  [[nodiscard]] static int GetLocal(int* month, int* day, int* year, int* hour, int* minute, int* second);
  // The system clock in UTC; the offset is not applied. Returns 0.
  [[nodiscard]] static int GetUtc(int* month, int* day, int* year, int* hour, int* minute, int* second);
  // Stores that local time minus the system clock as the offset. Returns 0.
  [[nodiscard]] static int Set(int month, int day, int year, int hour, int minute, int second);
  // Local time of the system clock plus shiftSeconds (the offset is not used). -1
  // and the fields untouched for a shift that is not a number or whose time has no
  // four-digit-or-so year (beyond the C library's calendar range).
  [[nodiscard]] static int GetLocalShifted(int* month, int* day, int* year, int* hour, int* minute, int* second,
                                           double shiftSeconds);
  // That local time minus the system clock, in *difference; nothing is stored.
  [[nodiscard]] static int GetOffset(int month, int day, int year, int hour, int minute, int second,
                                     double* difference);
  // Kept for callers that prepare the clock first; the record needs nothing. Returns 0.
  [[nodiscard]] static int Init();
};
