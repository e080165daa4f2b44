/*
 * Converts between calendar records, Unix seconds, 100-ns file times and text, and offers the
 * current time, a sleep and a monotonic stopwatch. Clock readings and Unix seconds are split by
 * the C library into a tm, which one helper copies into the record; the way back to a file time
 * uses the unit's own day arithmetic instead. Records carry no time zone, so the caller has to
 * remember whether one holds local time or UTC. The functions keep no state between calls and
 * report failure through their status, with a log line in many cases. Printing and parsing use
 * different layouts, so formatted text cannot be fed back to the parser.
 */
#include "hostlib/base/os_clock.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hostlib/base/os_logline.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_format.h"
#include "hostlib/port/clock.h"

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
// 100-ns intervals between 1601-01-01 and 1970-01-01.

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// tm counts years from 1900 and months from 0, the record from year 0 and month 1. The year has to
// fit 16 bits, which callers check with YearFits or know from the range of their input.
void FromTm(const tm& parts, uint16_t millisecond, OsTimeRecord* record) {
  record->u16Year = static_cast<uint16_t>(parts.tm_year + 1900);
  record->u16Month = static_cast<uint16_t>(parts.tm_mon + 1);
  record->u16DayOfWeek = static_cast<uint16_t>(parts.tm_wday);
  record->u16Day = static_cast<uint16_t>(parts.tm_mday);
  record->u16Hour = static_cast<uint16_t>(parts.tm_hour);
  record->u16Minute = static_cast<uint16_t>(parts.tm_min);
  record->u16Second = static_cast<uint16_t>(parts.tm_sec);
  record->u16Millisecond = millisecond;
}

bool YearFits(const tm& parts) { return parts.tm_year >= -1900 && parts.tm_year <= 65535 - 1900; }

// Splits the clock's now into a record; local or UTC.
EOSSTS Now(OsTimeRecord* record, uint64_t* micro, bool local) {
  const int64_t ns = OsPortRealtimeNs();
  const time_t seconds = static_cast<time_t>(FloorDiv(ns, kNsPerSecond));
  // Never negative, because the seconds were rounded down: for -1 ns the second is -1 and the
  // remainder 999999999.
  const int64_t within = ns - static_cast<int64_t>(seconds) * kNsPerSecond;
  tm parts{};
  if (!(local ? localtime_r(&seconds, &parts) : gmtime_r(&seconds, &parts))) return OS_STS_FAIL;
  FromTm(parts, static_cast<uint16_t>(within / 1000000), record);
  // The microseconds within the current millisecond, not within the second: a remainder of
  // 123456789 ns gives 123 in the record and 456 here.
  if (micro) *micro = static_cast<uint64_t>(within / 1000 % 1000);
  return OS_STS_SUCCESS;
}

// Days from 1970-01-01 to a proleptic Gregorian date (any field values).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  // The year is taken to start in March, which puts the leap day at its very end; January and
  // February therefore count with the year before.
  year -= month <= 2;
  const int64_t era = FloorDiv(year, 400);
  const int64_t yoe = year - era * 400;
  const int64_t mp = (month + 9) % 12;
  // Days before the month in a year starting in March, by whole-number arithmetic that follows the
  // pattern of 31 and 30 day months: mp 1 (April) gives 31, mp 2 (May) gives 61.
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and the last number moves day 0 to 1970-01-01. That date
  // runs as year 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

// 100-ns count since 1601 of a record, as the system's file time.
int64_t FileTimeOf(const OsTimeRecord* r) {
  const int64_t days = DaysFromCivil(r->u16Year, r->u16Month, r->u16Day);
  const int64_t ms = (((days * 24 + r->u16Hour) * 60 + r->u16Minute) * 60 + r->u16Second) * 1000 + r->u16Millisecond;
  return ms * 10000 + kOsFileTimeUnixEpoch100ns;
}

// The decimal number of a fixed field; non-digits end it. false when the field
// does not start with a digit (a sign or a blank is not a number here).
bool Field(const char* text, int at, int width, uint16_t* value) {
  if (text[at] < '0' || text[at] > '9') return false;
  unsigned number = 0;
  // Stops at the first non-digit, so the terminator is never passed and a short number such as
  // "7x" in a field of two reads as 7.
  for (int i = at; i < at + width && text[i] >= '0' && text[i] <= '9'; ++i) number = number * 10 + (text[i] - '0');
  *value = static_cast<uint16_t>(number);
  return true;
}

// Every field within its range, the year within the file time's (1601-30827);
// only then is a difference of two records free of overflow.
bool InRange(const OsTimeRecord& r) {
  return r.u16Year >= 1601 && r.u16Year <= 30827 && r.u16Month >= 1 && r.u16Month <= 12 && r.u16Day >= 1 &&
         r.u16Day <= 31 && r.u16Hour <= 23 && r.u16Minute <= 59 && r.u16Second <= 59 && r.u16Millisecond <= 999;
}

}  // namespace

EOSSTS OsTimeGetLocal(OsTimeRecord* record, int64_t t, uint64_t* micro) {
  // Set before any check, so the caller finds a defined value on failure too, and 0 when a given
  // time without fractions is converted.
  if (micro) *micro = 0;
  if (!record) {
    OsLogMessage(__FILE__, __LINE__, 1, "a_ptimerecord is NULL...");
    return OS_STS_INVALID;
  }
  // A t of 0 asks for the current time, so 1970-01-01 00:00:00 UTC itself cannot be converted
  // through this function.
  if (t == 0) return Now(record, micro, true);
  const time_t seconds = static_cast<time_t>(t);
  tm parts{};
  if (!localtime_r(&seconds, &parts) || !YearFits(parts)) {
    OsLogMessage(__FILE__, __LINE__, 1, "localtime failed...");
    return OS_STS_FAIL;
  }
  FromTm(parts, 0, record);
  return OS_STS_SUCCESS;
}

EOSSTS OsTimeGetUtc(OsTimeRecord* record, uint64_t* micro) {
  if (micro) *micro = 0;
  if (!record) {
    OsLogMessage(__FILE__, __LINE__, 1, "a_ptimerecord is NULL...");
    return OS_STS_INVALID;
  }
  return Now(record, micro, false);
}

EOSSTS OsTimeFormat(const OsTimeRecord* record, char* buffer, long size) {
  if (!buffer) {
    OsLogMessage(__FILE__, __LINE__, 64, "a_szTime is null...");
    return OS_STS_FAIL;
  }
  if (size <= 18) {
    OsLogMessage(__FILE__, __LINE__, 64, "a_lTimeSize must be at least 18...%d", static_cast<int>(size));
    return OS_STS_FAIL;
  }
  if (!record) return OS_STS_FAIL;
  memset(buffer, 0, static_cast<size_t>(size));
  // A record whose fields are wider than their digits does not fit: the bounded
  // print leaves the buffer empty and says so.
  if (SStrPrintf(buffer, static_cast<size_t>(size - 1), "%0.4d%0.2d%0.2d%0.2d%0.2d%0.2d%0.3d", record->u16Year,
                 record->u16Month, record->u16Day, record->u16Hour, record->u16Minute, record->u16Second,
                 record->u16Millisecond) < 0) {
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

EOSSTS OsTimeFormatMicro(const OsTimeRecord* record, uint64_t micro, char* buffer, long size) {
  if (!buffer) {
    OsLogMessage(__FILE__, __LINE__, 64, "a_szTime is null...");
    return OS_STS_FAIL;
  }
  if (size <= 21) {
    OsLogMessage(__FILE__, __LINE__, 64, "a_lTimeSize must be at least 21...%d", static_cast<int>(size));
    return OS_STS_FAIL;
  }
  if (!record) return OS_STS_FAIL;
  memset(buffer, 0, static_cast<size_t>(size));
  // Same layout with three more digits for the microseconds, 20 in all. The cast is needed because
  // %d takes an int from the variable arguments, not a 64-bit value.
  if (SStrPrintf(buffer, static_cast<size_t>(size), "%0.4d%0.2d%0.2d%0.2d%0.2d%0.2d%0.3d%03d", record->u16Year,
                 record->u16Month, record->u16Day, record->u16Hour, record->u16Minute, record->u16Second,
                 record->u16Millisecond, static_cast<int>(static_cast<uint32_t>(micro))) < 0) {
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

EOSSTS OsTimeParse(const char* text, OsTimeRecord* record) {
  if (!text || !record) {
    OsLogMessage(__FILE__, __LINE__, 64, "a_szTime or a_ptimerecord are null...");
    return OS_STS_FAIL;
  }
  const long length = static_cast<long>(strlen(text));
  // The two accepted layouts are "2024/03/05 07:08:09" with 19 characters and the same followed by
  // ".045" with 23.
  if (length != 19 && length != 23) {
    OsLogMessage(__FILE__, __LINE__, 1, "a_lTimeSize not proper length...<%s> %ld", text, length);
    return OS_STS_FAIL;
  }
  // Clears what the text does not supply: the day of the week stays 0, and so do the milliseconds
  // of the short form. After a failure further on, the record holds the fields read so far.
  memset(record, 0, sizeof *record);
  struct Part {
    int separatorAt;
    char separator;
    uint16_t OsTimeRecord::*field;
    int width;
  };
  // Each row gives the place of a separator and the field that starts right after it, in text
  // order. The order matters because the loop below stops at the first row beyond the text.
  const Part parts[] = {{4, '/', &OsTimeRecord::u16Month, 2},   {7, '/', &OsTimeRecord::u16Day, 2},
                        {10, ' ', &OsTimeRecord::u16Hour, 2},   {13, ':', &OsTimeRecord::u16Minute, 2},
                        {16, ':', &OsTimeRecord::u16Second, 2}, {19, '.', &OsTimeRecord::u16Millisecond, 3}};
  if (!Field(text, 0, 4, &record->u16Year)) {
    OsLogMessage(__FILE__, __LINE__, 1, "a_lTimeSize not format...<%s>", text);
    return OS_STS_FAIL;
  }
  for (const Part& part : parts) {
    // With 19 characters the row for '.' at index 19 ends the loop; with 23 it is read like the
    // others. Values are not checked against the calendar, so month 13 passes here.
    if (part.separatorAt >= length) break;
    if (text[part.separatorAt] != part.separator ||
        !Field(text, part.separatorAt + 1, part.width, &(record->*part.field))) {
      OsLogMessage(__FILE__, __LINE__, 1, "a_lTimeSize not format...<%s>", text);
      return OS_STS_FAIL;
    }
  }
  return OS_STS_SUCCESS;
}

int64_t OsTimeNow() { return FloorDiv(OsPortRealtimeNs(), kNsPerSecond); }

int32_t OsSleep(int32_t ms, const char* file, int line) {
  (void)file;
  (void)line;
  // A negative time does not sleep, and the cast would otherwise turn it into a very long one. The
  // argument comes back unchanged in either case.
  if (ms >= 0) OsPortSleepMs(static_cast<uint32_t>(ms));
  return ms;
}

// Returns a minus b in milliseconds, positive when a is later. Both records have to be in the same
// time zone, since the fields are compared as they stand.
int64_t OsTimeCompare(const OsTimeRecord* a, const OsTimeRecord* b) {
  if (!a || !b) {
    OsLogMessage(__FILE__, __LINE__, 64, "argument is null...");
    return -1;
  }
  if (!InRange(*a) || !InRange(*b)) {
    OsLogMessage(__FILE__, __LINE__, 64, "argument is out of range...");
    return -1;
  }
  if (a->u16Year == b->u16Year && a->u16Month == b->u16Month && a->u16Day == b->u16Day) {
    // Differences of single fields may be negative and even out in the sum: 10:00:00.000 against
    // 09:59:59.500 gives 1 hour, then 60 - 59 = 1 minute, 60 - 59 = 1 second, and 1000 - 500 = 500
    // ms.
    const int32_t hours = a->u16Hour - b->u16Hour;
    const int32_t minutes = hours * 60 + (a->u16Minute - b->u16Minute);
    const int32_t seconds = minutes * 60 + (a->u16Second - b->u16Second);
    return static_cast<int64_t>(seconds * 1000 + (a->u16Millisecond - b->u16Millisecond));
  }
  // File times count 100 ns, so 10000 of them make a millisecond. Both are whole multiples of
  // 10000 and the division is exact.
  return (FileTimeOf(a) - FileTimeOf(b)) / 10000;
}

EOSSTS OsTimeToTimet(const OsTimeRecord* record, int64_t* t) {
  if (!record || !t) {
    OsLogMessage(__FILE__, __LINE__, 1, "a_ptimerecord or a_ptimet are NULL...");
    return OS_STS_INVALID;
  }
  // The record is read as UTC, and its milliseconds and day of the week are not used. A record
  // from OsTimeGetLocal would come out shifted by the zone's offset.
  tm parts{};
  parts.tm_year = record->u16Year - 1900;
  parts.tm_mon = record->u16Month - 1;
  parts.tm_mday = record->u16Day;
  parts.tm_hour = record->u16Hour;
  parts.tm_min = record->u16Minute;
  parts.tm_sec = record->u16Second;
  parts.tm_isdst = 0;
  const time_t result = timegm(&parts);
  *t = static_cast<int64_t>(result);
  return result == static_cast<time_t>(-1) ? OS_STS_FAIL : OS_STS_SUCCESS;
}

EOSSTS OsTimeFromTimet(const int64_t* t, OsTimeRecord* record) {
  if (!t || !record) return OS_STS_FAIL;
  const time_t seconds = static_cast<time_t>(*t);
  tm parts{};
  // The result is UTC with 0 milliseconds. The year check is needed because 64-bit seconds reach
  // far beyond what a 16-bit year can hold.
  if (!gmtime_r(&seconds, &parts) || !YearFits(parts)) return OS_STS_FAIL;
  FromTm(parts, 0, record);
  return OS_STS_SUCCESS;
}

EOSSTS OsTimeFromFileTime(uint64_t fileTime, OsTimeRecord* record) {
  // Values with the top bit set are refused, so the rest fits a signed number. The largest
  // accepted value lies in the year 30828, which is why no year check follows.
  if (!record || fileTime >= 0x8000000000000000ull) return OS_STS_FAIL;
  // Anything finer than a millisecond is dropped: 12345678 units become 1234 ms, that is 1 second
  // and 234 ms after the start of 1601.
  const int64_t ms = static_cast<int64_t>(fileTime / 10000);
  const int64_t seconds = FloorDiv(ms, 1000) - kOsFileTimeUnixEpochSeconds;
  const time_t t = static_cast<time_t>(seconds);
  tm parts{};
  if (!gmtime_r(&t, &parts)) return OS_STS_FAIL;
  FromTm(parts, static_cast<uint16_t>(ms % 1000), record);
  return OS_STS_SUCCESS;
}

EOSSTS OsTimeToFileTime(const OsTimeRecord* record, uint64_t* fileTime) {
  if (!record || !fileTime) return OS_STS_FAIL;
  // February has 29 here so that the table lookup lets a leap day through; the check after it
  // refuses that day in other years. The month is tested before it serves as an index.
  static const uint8_t kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const OsTimeRecord& r = *record;
  if (r.u16Year < 1601 || r.u16Year > 30827 || r.u16Month < 1 || r.u16Month > 12 || r.u16Day < 1 ||
      r.u16Day > kDays[r.u16Month - 1] || r.u16Hour > 23 || r.u16Minute > 59 || r.u16Second > 59 ||
      r.u16Millisecond > 999) {
    return OS_STS_FAIL;
  }
  // Century years are leap years only when divisible by 400: 2000 is one, 1900 is not.
  const bool leap = (r.u16Year % 4 == 0 && r.u16Year % 100 != 0) || r.u16Year % 400 == 0;
  if (r.u16Month == 2 && r.u16Day == 29 && !leap) return OS_STS_FAIL;
  *fileTime = static_cast<uint64_t>(FileTimeOf(record));
  return OS_STS_SUCCESS;
}

uint64_t OsPerformanceCounter() { return OsPortMonotonicNs(); }

// Ticks per second of OsPerformanceCounter, which counts nanoseconds; the two have to change
// together or elapsed times come out wrong.
uint64_t OsPerformanceFrequency() { return 1000000000ull; }

// Seconds since start, which has to be an earlier OsPerformanceCounter value and not a time of
// day.
double OsPerformanceElapsed(uint64_t start) {
  const uint64_t now = OsPerformanceCounter();
  const uint64_t frequency = OsPerformanceFrequency();
  // The difference is read as signed so that a start from the future gives a negative time.
  const int64_t ticks = static_cast<int64_t>(now - start);
  return static_cast<double>(ticks) / static_cast<double>(static_cast<int64_t>(frequency));
}
