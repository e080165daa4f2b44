// Time records: clock, formatting, parsing, comparison and calendar conversion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "hostlib/port/clock.h"
#include "hostlib/system/os_costime.h"
#include "tests/support/log_capture.h"

namespace {

// One reference row: a calendar time, its day of the week and the matching seconds since 1970. The
// day of the week is checked only as a result and is never given to the conversion.
struct TimegmRow {
  int year, month, day, hour, minute, second, dayOfWeek;
  long long t;
};

const TimegmRow kTimegm[] = {
#include "tests/hostlib/system/timegm_reference.inc"
};

// Builds a record from plain integers. The casts let a test use values no clock gives, such as
// hour 65535. u16DayOfWeek stays 0 from the zeroed record, which the whole-record memcmp checks
// rely on.
OsTimeRecord Record(int year, int month, int day, int hour, int minute, int second, int ms) {
  OsTimeRecord r{};
  r.u16Year = static_cast<uint16_t>(year);
  r.u16Month = static_cast<uint16_t>(month);
  r.u16Day = static_cast<uint16_t>(day);
  r.u16Hour = static_cast<uint16_t>(hour);
  r.u16Minute = static_cast<uint16_t>(minute);
  r.u16Second = static_cast<uint16_t>(second);
  r.u16Millisecond = static_cast<uint16_t>(ms);
  return r;
}

// Each test starts in zone UTC0 with the log captured. TearDown releases the clock and puts the
// previous TZ back, so a test may call UseZone or fix the clock without undoing it.
class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    m_hadTz = tz != nullptr;
    // Copied because the setenv in UseZone may invalidate the pointer from getenv. m_hadTz tells
    // an unset TZ from an empty one.
    if (tz) m_tz = tz;
    UseZone("UTC0");
  }
  void TearDown() override {
    OsPortRealtimeUnfix();
    if (m_hadTz) {
      setenv("TZ", m_tz.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    // Without tzset the C library may go on using the zone it read earlier.
    tzset();
  }
  LogCapture m_capture{kLogEverything};
  bool m_hadTz = false;
  std::string m_tz;
};

// 2017-03-04 05:06:07.008009 UTC, a Saturday.
constexpr int64_t kFixedNs = 1488603967LL * 1000000000LL + 8009000LL;

TEST_F(TimeTest, FixedClockGivesUtcAndLocalRecordsWithMicroseconds) {
  OsPortRealtimeFix(kFixedNs);
  OsTimeRecord r{};
  uint64_t micro = 99;
  ASSERT_EQ(OsTimeGetUtc(&r, &micro), OS_STS_SUCCESS);
  EXPECT_EQ(memcmp(&r, &(const OsTimeRecord&)OsTimeRecord{2017, 3, 6, 4, 5, 6, 7, 8}, sizeof r), 0);
  EXPECT_EQ(micro, 9u);
  // EST5 is five hours behind UTC, so 05:06:07 becomes 00:06:07 on the same day. The time 0 passed
  // next stands for the current clock, so the fraction of 8 ms and 9 us comes back here too.
  UseZone("EST5");
  ASSERT_EQ(OsTimeGetLocal(&r, 0, &micro), OS_STS_SUCCESS);
  EXPECT_EQ(r.u16Hour, 0);
  EXPECT_EQ(r.u16Millisecond, 8);
  EXPECT_EQ(micro, 9u);
  EXPECT_EQ(OsTimeNow(), 1488603967);
}

TEST_F(TimeTest, LocalRecordOfAGivenTimeHasNoFraction) {
  UseZone("EST5");
  OsTimeRecord r{};
  uint64_t micro = 99;
  ASSERT_EQ(OsTimeGetLocal(&r, 1488603967, &micro), OS_STS_SUCCESS);
  // A given time has whole seconds only, so the fraction is written as 0. Starting from 99 proves
  // that it is written and not left alone.
  EXPECT_EQ(micro, 0u);
  EXPECT_EQ(r.u16Day, 4);
  EXPECT_EQ(r.u16Hour, 0);
  EXPECT_EQ(r.u16Millisecond, 0);
  EXPECT_EQ(OsTimeGetLocal(nullptr, 0, &micro), OS_STS_INVALID);
  EXPECT_EQ(OsTimeGetUtc(nullptr, nullptr), OS_STS_INVALID);
  EXPECT_EQ(m_capture.Count("a_ptimerecord is NULL..."), 2u);
}

// The 17 digits and their terminator fill 18 bytes, but sizes are accepted from 19. With
// microseconds there are 20 digits, and sizes are accepted from 22. The value 42 is padded to 042.
TEST_F(TimeTest, FormatNeedsNineteenBytes) {
  const OsTimeRecord r = Record(2017, 3, 4, 5, 6, 7, 8);
  char text[32];
  memset(text, 'x', sizeof text);
  EXPECT_EQ(OsTimeFormat(&r, text, 18), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("a_lTimeSize must be at least 18...18"), 1u);
  ASSERT_EQ(OsTimeFormat(&r, text, 19), OS_STS_SUCCESS);
  EXPECT_STREQ(text, "20170304050607008");
  EXPECT_EQ(OsTimeFormat(&r, nullptr, 19), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("a_szTime is null..."), 1u);
  EXPECT_EQ(OsTimeFormatMicro(&r, 42, text, 21), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("a_lTimeSize must be at least 21...21"), 1u);
  ASSERT_EQ(OsTimeFormatMicro(&r, 42, text, 22), OS_STS_SUCCESS);
  EXPECT_STREQ(text, "20170304050607008042");
}

TEST_F(TimeTest, ParseTakesFixedFieldsBehindFixedSeparators) {
  const struct {
    const char* text;
    EOSSTS status;
    OsTimeRecord record;
  } rows[] = {
      {"2017/03/04 05:06:07", OS_STS_SUCCESS, Record(2017, 3, 4, 5, 6, 7, 0)},
      {"2017/03/04 05:06:07.008", OS_STS_SUCCESS, Record(2017, 3, 4, 5, 6, 7, 8)},
      {"2017-03-04 05:06:07", OS_STS_FAIL, Record(2017, 0, 0, 0, 0, 0, 0)},
      {"2017/03/04 05-06:07", OS_STS_FAIL, Record(2017, 3, 4, 5, 0, 0, 0)},
      {"2017/03/04 05:06:07,008", OS_STS_FAIL, Record(2017, 3, 4, 5, 6, 7, 0)},
      {"2017/3x/04 05:06:07", OS_STS_SUCCESS, Record(2017, 3, 4, 5, 6, 7, 0)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    OsTimeRecord r;
    // The fill shows that the whole record is written even on failure: fields read before the bad
    // separator keep their values and the rest become 0. "2017/03/04 05-06:07" leaves hour 5, then
    // zeros.
    memset(&r, 0xEE, sizeof r);
    EXPECT_EQ(OsTimeParse(row.text, &r), row.status);
    EXPECT_EQ(memcmp(&r, &row.record, sizeof r), 0);
  }
  EXPECT_EQ(m_capture.Count("a_lTimeSize not format...<2017-03-04 05:06:07>"), 1u);
  OsTimeRecord r{};
  // A dot with no digits behind it makes 20 characters, a length with its own message. The rows
  // above pass with 19 and 23.
  EXPECT_EQ(OsTimeParse("2017/03/04 05:06:07.", &r), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("a_lTimeSize not proper length...<2017/03/04 05:06:07.> 20"), 1u);
  EXPECT_EQ(OsTimeParse(nullptr, &r), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("a_szTime or a_ptimerecord are null..."), 1u);
}

// The result is the first time minus the second in milliseconds, so 23:59:59.999 against the next
// midnight gives -1 and the swapped call gives 1.
TEST_F(TimeTest, CompareGivesMillisecondsAlsoAcrossDays) {
  const OsTimeRecord late = Record(2017, 3, 4, 23, 59, 59, 999);
  const OsTimeRecord midnight = Record(2017, 3, 5, 0, 0, 0, 0);
  EXPECT_EQ(OsTimeCompare(&late, &midnight), -1);
  EXPECT_EQ(OsTimeCompare(&midnight, &late), 1);
  const OsTimeRecord morning = Record(2017, 3, 4, 1, 2, 3, 4);
  // The times are 22:57:56.995 apart: 82676 seconds and 995 ms, or 82676995 ms.
  EXPECT_EQ(OsTimeCompare(&late, &morning), ((22 * 60 + 57) * 60 + 56) * 1000LL + 995);
  const OsTimeRecord nextYear = Record(2018, 3, 4, 23, 59, 59, 999);
  EXPECT_EQ(OsTimeCompare(&nextYear, &late), 365LL * 86400000);
  // A null argument gives the same -1 as a difference of one millisecond, so the log line is what
  // identifies the refusal.
  EXPECT_EQ(OsTimeCompare(nullptr, &late), -1);
  EXPECT_EQ(m_capture.Count("argument is null..."), 1u);
}

TEST_F(TimeTest, CalendarConversionAgreesWithTheReferenceDates) {
  for (const TimegmRow& row : kTimegm) {
    SCOPED_TRACE(row.t);
    const OsTimeRecord r = Record(row.year, row.month, row.day, row.hour, row.minute, row.second, 0);
    int64_t t = 0;
    ASSERT_EQ(OsTimeToTimet(&r, &t), OS_STS_SUCCESS);
    ASSERT_EQ(t, row.t);
    OsTimeRecord back{};
    ASSERT_EQ(OsTimeFromTimet(&t, &back), OS_STS_SUCCESS);
    // The way back must reproduce the input except for the day of the week: OsTimeToTimet succeeds
    // with it left at 0, and OsTimeFromTimet fills in the real one.
    OsTimeRecord expected = r;
    expected.u16DayOfWeek = static_cast<uint16_t>(row.dayOfWeek);
    ASSERT_EQ(memcmp(&back, &expected, sizeof back), 0);
  }
}

TEST_F(TimeTest, CalendarConversionReadsMinusOneAsOutOfRange) {
  // One second before 1970 converts to -1, which callers take as failure.
  const OsTimeRecord before = Record(1969, 12, 31, 23, 59, 59, 0);
  int64_t t = 0;
  EXPECT_EQ(OsTimeToTimet(&before, &t), OS_STS_FAIL);
  // Times before 1970 are not refused as such: one second earlier converts to -2 with success.
  const OsTimeRecord earlier = Record(1969, 12, 31, 23, 59, 58, 0);
  EXPECT_EQ(OsTimeToTimet(&earlier, &t), OS_STS_SUCCESS);
  EXPECT_EQ(t, -2);
  EXPECT_EQ(OsTimeToTimet(nullptr, &t), OS_STS_INVALID);
  EXPECT_EQ(m_capture.Count("a_ptimerecord or a_ptimet are NULL..."), 1u);
  // 2^60 seconds are about 36 billion years, far more than the 16-bit year can hold.
  const int64_t huge = 1LL << 60;
  OsTimeRecord r{};
  EXPECT_EQ(OsTimeFromTimet(&huge, &r), OS_STS_FAIL);
  EXPECT_EQ(OsTimeFromTimet(nullptr, &r), OS_STS_FAIL);
}

TEST_F(TimeTest, SleepWaitsOrReturnsAtOnceForNegativeTimes) {
  uint64_t start = OsPerformanceCounter();
  // The return value is the requested time, even when it is negative and nothing is waited for.
  EXPECT_EQ(OsSleep(-5, __FILE__, __LINE__), -5);
  EXPECT_LT(OsPerformanceElapsed(start), 0.005);
  start = OsPerformanceCounter();
  EXPECT_EQ(OsSleep(20, __FILE__, __LINE__), 20);
  EXPECT_GE(OsPerformanceElapsed(start), 0.0195);
}

TEST_F(TimeTest, CompareRefusesRecordsOutOfRange) {
  LogCapture log;
  const OsTimeRecord valid = Record(2017, 3, 4, 5, 6, 7, 8);
  OsTimeRecord raw;
  memset(&raw, 0xFF, sizeof raw);  // 16 bytes of 0xFFFF fields, as read from a damaged file
  struct Case {
    const char* what;
    OsTimeRecord record;
  };
  const Case cases[] = {
      {"every field 65535", raw},
      {"hour 65535 on the same day", Record(2017, 3, 4, 65535, 6, 7, 8)},
      {"minute 60", Record(2017, 3, 4, 5, 60, 7, 8)},
      {"millisecond 1000", Record(2017, 3, 4, 5, 6, 7, 1000)},
      {"month 13 on another day", Record(2017, 13, 4, 5, 6, 7, 8)},
      {"year 65535", Record(65535, 3, 4, 5, 6, 7, 8)},
      {"day 0", Record(2017, 3, 0, 5, 6, 7, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both argument orders are tried, so each side's range check is exercised. Year 65535 gives -1
    // even as the first argument, where a plain difference would be positive.
    EXPECT_EQ(OsTimeCompare(&c.record, &valid), -1);
    EXPECT_EQ(OsTimeCompare(&valid, &c.record), -1);
  }
  EXPECT_EQ(log.Count("argument is out of range..."), 2 * (sizeof cases / sizeof cases[0]));
}

TEST_F(TimeTest, StripchartOffsetsOutOfRangeFail) {
  const char* const texts[] = {
      "16:44:50, +9223372036854775807.0s", "16:44:50, -9223372036854775808.0s", "16:44:50, +99999999999999999999.0s",
      "16:44:50, +9000000000000.0s",  // fits the number, not a year of the record
  };
  // The first two offsets are the limits of a signed 64-bit integer and the third exceeds them.
  // The last is about 285,000 years, which parses as a number but overflows the 16-bit year.
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    OsTimeRecord record{};
    EXPECT_EQ(OsTimeFromStripchart(text, &record), OS_STS_FAIL);
  }
}

// A sign or a space in front of a field is refused, whereas the "3x" accepted in the test above
// has its stray character behind the digit.
TEST_F(TimeTest, ParseFieldsStartWithADigit) {
  LogCapture log;
  const char* const texts[] = {"2017/-1/04 05:06:07", "2017/03/+4 05:06:07",     "2017/03/04  5:06:07",
                               "-017/03/04 05:06:07", "2017/03/04 05:06:07.-08", "2017/03/04 05:-6:07"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    OsTimeRecord r{};
    EXPECT_EQ(OsTimeParse(text, &r), OS_STS_FAIL);
    // A refused field must not leave a wrapped number behind: -1 stored in 16 bits would read
    // 65535.
    EXPECT_LE(r.u16Month, 12);
    EXPECT_LE(r.u16Day, 31);
  }
  EXPECT_EQ(log.Count("a_lTimeSize not format...<2017/-1/04 05:06:07>"), 1u);
}

TEST_F(TimeTest, FormatFailsWhenTheTextDoesNotFit) {
  LogCapture log;
  const OsTimeRecord wide = Record(65535, 65535, 65535, 65535, 65535, 65535, 65535);
  char text[64];
  memset(text, 'x', sizeof text);
  // Size 19 passes the size check, but seven fields of five digits need 35 characters and a
  // terminator, so the printing itself fails and the text is left empty instead of cut.
  EXPECT_EQ(OsTimeFormat(&wide, text, 19), OS_STS_FAIL);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(OsTimeFormatMicro(&wide, 999, text, 22), OS_STS_FAIL);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(log.CountContaining("SStrPrintf failed...<"), 2u);
  // Enough room: the wide fields are printed as they are.
  ASSERT_EQ(OsTimeFormat(&wide, text, sizeof text), OS_STS_SUCCESS);
  EXPECT_STREQ(text, "65535655356553565535655356553565535");
}

}  // namespace
