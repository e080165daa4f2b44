// The time parser over every prefix and every flipped byte of valid input.
#include <gtest/gtest.h>

#include <string>

#include "hostlib/system/os_costime.h"
#include "tests/support/damaged_input.h"
#include "tests/support/log_capture.h"

namespace {

TEST(DamagedTimeTextTest, ParseReadsOnlyItsText) {
  LogCapture capture{kLogEverything};
  for (const std::string valid : {"2026/12/14 19:22:43", "2026/12/14 19:22:43.517"}) {
    FeedDamagedInput(valid, DamagedInputEnd::kNulTerminated, [](char* data, size_t) {
      OsTimeRecord record{};
      (void)OsTimeParse(data, &record);  // any answer will do; the sanitizers watch the reads
      // A whole text still parses to its fields afterwards.
      OsTimeRecord sound{};
      ASSERT_EQ(OsTimeParse("2026/12/14 19:22:43", &sound), OS_STS_SUCCESS);
      EXPECT_EQ(sound.u16Year, 2026);
      EXPECT_EQ(sound.u16Month, 12);
      EXPECT_EQ(sound.u16Second, 43);
    });
  }
}

}  // namespace
