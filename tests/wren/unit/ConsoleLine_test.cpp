// The debug console's line: command, level from the second character, targets from the
// third.
#include "wren/ConsoleLine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/damaged_input.h"

namespace {

TEST(ConsoleLine, LevelFromTheSecondCharacterTargetsFromTheThird) {
  struct Case {
    const char* line;
    char command;
    int level;
    const char* targets;
  };
  // Targets start at the third character however many characters the number took, so "c 5 t" gives
  // level 5 with targets "5 t", and "t-1s" gives level -1 with targets "1s". Levels beyond int
  // stop at its limits; the lowest is written as a subtraction because 2147483648 is no int.
  const Case cases[] = {
      {"c5t", 'c', 5, "t"},
      {"c 5 t", 'c', 5, "5 t"},
      {"ct", 'c', 0, ""},
      {"a4sunl", 'a', 4, "sunl"},
      {"L", 'L', 0, ""},
      {"", '\0', 0, ""},
      {"t-1s", 't', -1, "1s"},
      {"c99999999999999999999t", 'c', 2147483647, "9999999999999999999t"},
      {"c-99999999999999999999t", 'c', -2147483647 - 1, "99999999999999999999t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ConsoleLine parsed = ParseConsoleLine(c.line);
    EXPECT_EQ(parsed.command, c.command);
    EXPECT_EQ(parsed.level, c.level);
    EXPECT_EQ(parsed.targets, c.targets);
  }
  EXPECT_EQ(ParseConsoleLine(nullptr).command, '\0');
}

TEST(ConsoleLine, EveryPrefixAndFlippedByteIsReadWithinTheLine) {
  // A flipped byte may become NUL and end the line early, so the size is only an upper bound for
  // the targets.
  FeedDamagedInput("c 5 tgsmne", DamagedInputEnd::kNulTerminated, [](char* data, size_t size) {
    const ConsoleLine parsed = ParseConsoleLine(data);
    EXPECT_LE(parsed.targets.size(), size);
    EXPECT_EQ(parsed.command, size > 0 ? data[0] : '\0');
  });
}

}  // namespace
