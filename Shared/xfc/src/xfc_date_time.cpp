#include "Shared/xfc/src/xfc_date_time.h"

#include <cmath>
#include <cstdint>

namespace {

struct OffsetRecord {
  bool set = false;
  double seconds = 0.0;
};
OffsetRecord g_offset;  // process-wide, unlocked: callers serialise

struct Fields {
  int* month;
  int* day;
  int* year;
  int* hour;
  int* minute;
  int* second;
};

// The fields of value; -1 (nothing written) when its year does not fit the fields.
int Report(const Fields& out, time_t value, bool local) {
  tm calendar{};
  if ((local ? localtime_r(&value, &calendar) : gmtime_r(&value, &calendar)) == nullptr) return -1;
  *out.month = calendar.tm_mon + 1;
  *out.day = calendar.tm_mday;
  *out.year = calendar.tm_year + 1900;
  *out.hour = calendar.tm_hour;
  *out.minute = calendar.tm_min;
  *out.second = calendar.tm_sec;
  return 0;
}

// That local time minus the system clock; daylight saving is left to the C library
// so that the fields mean the local time in summer and in winter.
double LocalMinusClock(int month, int day, int year, int hour, int minute, int second) {
  time_t const now = CDateTime::Now();
  tm calendar{};
  calendar.tm_mon = month - 1;
  calendar.tm_mday = day;
  calendar.tm_year = year - 1900;
  calendar.tm_hour = hour;
  calendar.tm_min = minute;
  calendar.tm_sec = second;
  calendar.tm_isdst = -1;
  return difftime(mktime(&calendar), now);
}

}  // namespace

time_t CDateTime::Now(time_t* place) {
  time_t const now = time(nullptr);
  if (place != nullptr) *place = now;
  return now;
}

int CDateTime::GetLocal(int* month, int* day, int* year, int* hour, int* minute, int* second) {
  time_t const value = g_offset.set ? Now() + static_cast<time_t>(g_offset.seconds) : 0;
  return Report({month, day, year, hour, minute, second}, value, true);
}

int CDateTime::GetUtc(int* month, int* day, int* year, int* hour, int* minute, int* second) {
  return Report({month, day, year, hour, minute, second}, Now(), false);
}

int CDateTime::Set(int month, int day, int year, int hour, int minute, int second) {
  g_offset.seconds = LocalMinusClock(month, day, year, hour, minute, second);
  g_offset.set = true;
  return 0;
}

int CDateTime::GetLocalShifted(int* month, int* day, int* year, int* hour, int* minute, int* second,
                               double shiftSeconds) {
  // A shift that is not a number or leaves the time values has no calendar time.
  double const shifted = static_cast<double>(Now()) + std::trunc(shiftSeconds);
  constexpr double kLimit = 9223372036854775808.0;  // 2^63: time_t is 64 bits here
  static_assert(sizeof(time_t) == sizeof(int64_t), "the limit is that of a 64-bit time_t");
  if (!std::isfinite(shiftSeconds) || !(shifted > -kLimit && shifted < kLimit)) return -1;
  return Report({month, day, year, hour, minute, second}, static_cast<time_t>(shifted), true);
}

int CDateTime::GetOffset(int month, int day, int year, int hour, int minute, int second, double* difference) {
  *difference = LocalMinusClock(month, day, year, hour, minute, second);
  return 0;
}

int CDateTime::Init() { return 0; }
