#pragma once
// Time of the host library: the 16-byte time record, the calendar clock, the
// sleep of every wait loop and the high-resolution counter (in os_costime.cpp).
#include <cstdint>

#include "hostlib/base/os_types.h"

// Eight unsigned 16-bit fields in the order of the Windows system time; stored
// in files as these 16 bytes, little-endian. Local time or UTC as its producer says.
struct OsTimeRecord {
  uint16_t u16Year;         // full year, e.g. 2017
  uint16_t u16Month;        // 1-12
  uint16_t u16DayOfWeek;    // 0 = Sunday ... 6
  uint16_t u16Day;          // 1-31
  uint16_t u16Hour;         // 0-23
  uint16_t u16Minute;       // 0-59
  uint16_t u16Second;       // 0-59
  uint16_t u16Millisecond;  // 0-999
};
static_assert(sizeof(OsTimeRecord) == 16, "OsTimeRecord is stored as 16 bytes");

// Local time of calendar time t (0: now; micro then gets the microseconds
// within the millisecond, else 0). 0; 3 null record; 1 conversion failure.
EOSSTS OsTimeGetLocal(OsTimeRecord* record, int64_t t, uint64_t* micro);
// UTC now. 0; 3 null record.
EOSSTS OsTimeGetUtc(OsTimeRecord* record, uint64_t* micro);
// "YYYYMMDDhhmmssmmm" (17 digits); size must be at least 19. 0; 1 failure.
EOSSTS OsTimeFormat(const OsTimeRecord* record, char* buffer, long size);
// The same with three digits of microseconds (20 digits); size at least 22.
EOSSTS OsTimeFormatMicro(const OsTimeRecord* record, uint64_t micro, char* buffer, long size);
// "YYYY/MM/DD hh:mm:ss" or "YYYY/MM/DD hh:mm:ss.mmm" into record. 0; 1 failure,
// with the fields before a wrong separator already stored.
EOSSTS OsTimeParse(const char* text, OsTimeRecord* record);
// Seconds since 1970-01-01 00:00:00 UTC.
int64_t OsTimeNow();
// Sleeps ms milliseconds (a negative value returns at once) and returns ms.
int32_t OsSleep(int32_t ms, const char* file, int line);
// a - b in milliseconds; -1 when either is null.
int64_t OsTimeCompare(const OsTimeRecord* a, const OsTimeRecord* b);
// Calendar time of a UTC record. 0; 3 null argument; 1 out of range, which
// includes the legitimate result -1 (1969-12-31 23:59:59): callers rely on it.
EOSSTS OsTimeToTimet(const OsTimeRecord* record, int64_t* t);
// UTC record of a calendar time. 0; 1 failure.
EOSSTS OsTimeFromTimet(const int64_t* t, OsTimeRecord* record);

// A file time (100-ns units since 1601-01-01 UTC) as a UTC record: 0; 1 for a
// value of 2^63 or more.
EOSSTS OsTimeFromFileTime(uint64_t fileTime, OsTimeRecord* record);
// A UTC record as a file time: 0; 1 for a field out of its range (year 1601-30827)
// or a day the month does not have. The day of the week is not read.
EOSSTS OsTimeToFileTime(const OsTimeRecord* record, uint64_t* fileTime);

// The high-resolution counter: a number of ticks that only grows.
uint64_t OsPerformanceCounter();

// Ticks per second of OsPerformanceCounter.
uint64_t OsPerformanceFrequency();

// Seconds since start, a counter value taken earlier; negative for a later one.
double OsPerformanceElapsed(uint64_t start);
