/*
 * Checks the process-wide clock offset: Set derives it from the local fields it is given, GetLocal
 * applies it, and GetUtc leaves it out. The fixture runs the tests in a zone with daylight saving
 * and in UTC. Results are mostly turned back into a time value and compared with CDateTime::Now(),
 * with two seconds allowed for the time the calls take. The offset outlives a test, so a test must
 * not assume that it starts at zero.
 */
#include "Shared/xfc/src/xfc_date_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Holds calendar numbers as people write them, with months from 1 and the full year; the
// conversions below shift them to and from the tm form.
struct Fields {
  int month, day, year, hour, minute, second;
};

Fields Local() {
  Fields f{};
  (void)CDateTime::GetLocal(&f.month, &f.day, &f.year, &f.hour, &f.minute, &f.second);
  return f;
}

Fields Utc() {
  Fields f{};
  (void)CDateTime::GetUtc(&f.month, &f.day, &f.year, &f.hour, &f.minute, &f.second);
  return f;
}

// The fields back as a time value, read as local time (or UTC).
time_t ValueOf(const Fields& f, bool local) {
  tm calendar{};
  calendar.tm_mon = f.month - 1;
  calendar.tm_mday = f.day;
  calendar.tm_year = f.year - 1900;
  calendar.tm_hour = f.hour;
  calendar.tm_min = f.minute;
  calendar.tm_sec = f.second;
  // Lets mktime work out whether daylight saving applies on that date; a fixed 0 would put
  // Berlin's summer times an hour off.
  calendar.tm_isdst = -1;
  return local ? mktime(&calendar) : timegm(&calendar);
}

Fields LocalFieldsOf(time_t value) {
  tm calendar{};
  localtime_r(&value, &calendar);
  return {calendar.tm_mon + 1, calendar.tm_mday, calendar.tm_year + 1900,
          calendar.tm_hour,    calendar.tm_min,  calendar.tm_sec};
}

class DateTimeTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const char* previous = std::getenv("TZ");
    // Remembered apart from the value, because an unset TZ and an empty one mean different things
    // and TearDown has to restore the right one.
    m_hadTz = previous != nullptr;
    if (m_hadTz) m_previousTz = previous;
    setenv("TZ", GetParam(), 1);
    // localtime_r need not reread TZ by itself, so the change is applied here.
    tzset();
  }
  void TearDown() override {
    if (m_hadTz) {
      setenv("TZ", m_previousTz.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  bool m_hadTz = false;
  std::string m_previousTz;
};

// The offset record is process-wide, so the state before any Set is checked in a
// child process of its own.
TEST_P(DateTimeTest, BeforeSetLocalIsTheLocalTimeOfValueZero) {
  // Without an offset record the clock reads as time value 0, which is 01:00 on 1 January 1970 in
  // Berlin and midnight in UTC. The child reports the comparison through its exit code.
  EXPECT_EXIT(
      {
        const Fields f = Local();
        const Fields zero = LocalFieldsOf(0);
        bool const same = f.year == zero.year && f.month == zero.month && f.day == zero.day && f.hour == zero.hour &&
                          f.minute == zero.minute && f.second == zero.second;
        std::exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_P(DateTimeTest, SetOneHourAheadMovesLocalButNotUtc) {
  // Summer and winter: the offset holds on either side of a daylight-saving change.
  const time_t now = CDateTime::Now();
  const Fields ahead = LocalFieldsOf(now + 3600);
  EXPECT_EQ(CDateTime::Set(ahead.month, ahead.day, ahead.year, ahead.hour, ahead.minute, ahead.second), 0);
  // The fields are read back as local time, so a clock set one hour ahead differs from Now() by
  // 3600 seconds.
  EXPECT_NEAR(static_cast<double>(ValueOf(Local(), true) - CDateTime::Now()), 3600.0, 2.0);
  EXPECT_NEAR(static_cast<double>(ValueOf(Utc(), false) - CDateTime::Now()), 0.0, 2.0);
  double difference = 0.0;
  EXPECT_EQ(
      CDateTime::GetOffset(ahead.month, ahead.day, ahead.year, ahead.hour, ahead.minute, ahead.second, &difference), 0);
  EXPECT_NEAR(difference, 3600.0, 2.0);
  // Setting the present time brings the offset back to about zero.
  const Fields present = LocalFieldsOf(CDateTime::Now());
  (void)CDateTime::Set(present.month, present.day, present.year, present.hour, present.minute, present.second);
  EXPECT_NEAR(static_cast<double>(ValueOf(Local(), true) - CDateTime::Now()), 0.0, 2.0);
}

TEST_P(DateTimeTest, FieldsOfSummerAndWinterDatesSurviveSet) {
  // One of the two months lies across a daylight-saving change from today in Berlin, so using
  // today's rule for the set date would show up as a wrong hour.
  for (int month : {1, 7}) {
    SCOPED_TRACE(month);
    (void)CDateTime::Set(month, 15, 2030, 12, 30, 0);
    const Fields f = Local();
    EXPECT_EQ(f.year, 2030);
    EXPECT_EQ(f.month, month);
    EXPECT_EQ(f.day, 15);
    EXPECT_EQ(f.hour, 12);
    EXPECT_EQ(f.minute, 30);
    EXPECT_LE(f.second, 2);
  }
}

TEST_P(DateTimeTest, ShiftedLocalUsesOnlyTheGivenShift) {
  Fields f{};
  EXPECT_EQ(CDateTime::GetLocalShifted(&f.month, &f.day, &f.year, &f.hour, &f.minute, &f.second, -86400.0), 0);
  // An offset left by an earlier Set must not be added: the result is one day behind the system
  // clock and nothing more.
  EXPECT_NEAR(static_cast<double>(ValueOf(f, true) - CDateTime::Now()), -86400.0, 2.0);
  time_t stored = 0;
  EXPECT_NEAR(static_cast<double>(CDateTime::Now(&stored)), static_cast<double>(time(nullptr)), 1.0);
  EXPECT_NEAR(static_cast<double>(stored), static_cast<double>(time(nullptr)), 1.0);
  EXPECT_EQ(CDateTime::Init(), 0);
}

TEST_P(DateTimeTest, ShiftsBeyondTheCalendarAreRefusedAndLeaveTheFields) {
  // 1e17 seconds is about 3.2 billion years, which a 64-bit time value holds but an int year does
  // not. The last row, about 1002 years, must still work.
  const struct {
    const char* name;
    double shift;
    int result;
  } rows[] = {
      {"1e20 s ahead", 1e20, -1},
      {"1e20 s back", -1e20, -1},
      {"not a number", std::nan(""), -1},
      {"infinity", HUGE_VAL, -1},
      {"1e17 s: a year beyond the fields", 1e17, -1},
      {"a thousand years ahead", 1000.0 * 366 * 86400, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // No valid month or year is -7, so finding it afterwards shows that a refused shift left the
    // field alone.
    Fields f{-7, -7, -7, -7, -7, -7};
    EXPECT_EQ(CDateTime::GetLocalShifted(&f.month, &f.day, &f.year, &f.hour, &f.minute, &f.second, row.shift),
              row.result);
    if (row.result != 0) {
      EXPECT_EQ(f.year, -7);
      EXPECT_EQ(f.month, -7);
    } else {
      EXPECT_GT(f.year, 2900);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, DateTimeTest, ::testing::Values("Europe/Berlin", "UTC"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Test names may not contain a slash, so the zone is mapped to a plain
                           // word.
                           return std::string(info.param).find('/') != std::string::npos ? "Berlin" : "Utc";
                         });

}  // namespace
