/*
 * Checks how an alteration text changes registered parameters and how the map hands the values out
 * again. A name has to be registered with Add before Parse or Set can change it; Get returns 1 and
 * fills the caller's variable, or returns 0 and leaves it alone. Parse also writes a trace record
 * for a stored value, and the tests read it from the debug log to tell a stored value from an
 * ignored line.
 */
#include "Shared/common/src/CParameterMap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/Shared/gen/support/mailbox_fixture.h"
#include "tests/support/damaged_input.h"

namespace {

class ParameterMapTest : public MailboxTest {};

// A line counts once its line end, LF or CR, is there. The name must stand at the very start, and
// a semicolon, slash or hash cuts off the rest. The first number is read in C notation, so 010
// gives 8, while letters give 0.
TEST_F(ParameterMapTest, ParseByTable) {
  const struct {
    const char* name;
    std::string text;
    int32_t expected;  // GAP_ADJUST_OVERRIDE afterwards (registered as -1)
    size_t traces;
  } rows[] = {
      {"blank, equals, hex", "GAP_ADJUST_OVERRIDE = 0x10\n", 16, 1U},
      {"no final line end", "GAP_ADJUST_OVERRIDE = 0x10", -1, 0U},
      {"equals and a comment", "GAP_ADJUST_OVERRIDE=5;comment\n", 5, 1U},
      {"slash and hash comments", "GAP_ADJUST_OVERRIDE=7/x\nGAP_ADJUST_OVERRIDE#=9\n", 7, 1U},
      {"leading blank", " GAP_ADJUST_OVERRIDE 3\n", -1, 0U},
      {"name alone", "GAP_ADJUST_OVERRIDE\n", -1, 0U},
      {"name and separators only", "GAP_ADJUST_OVERRIDE = \t\n", -1, 0U},
      {"two numbers", "GAP_ADJUST_OVERRIDE 1 2\n", 1, 1U},
      {"letters", "GAP_ADJUST_OVERRIDE abc\n", 0, 1U},
      {"minus one", "GAP_ADJUST_OVERRIDE -1\n", -1, 1U},
      {"octal", "GAP_ADJUST_OVERRIDE\t010\n", 8, 1U},
      {"windows line ends", "X 4\r\nGAP_ADJUST_OVERRIDE = 12\r\n", 12, 1U},
      {"carriage return alone", "GAP_ADJUST_OVERRIDE 6\r", 6, 1U},
      {"unregistered name", "OTHER_NAME = 3\n", -1, 0U},
      {"case matters", "gap_adjust_override = 3\n", -1, 0U},
      {"large value wraps to 32 bits", "GAP_ADJUST_OVERRIDE 0xFFFFFFFF\n", -1, 1U},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CParameterMap map;
    map.Add("GAP_ADJUST_OVERRIDE", -1);
    map.Parse(row.text.data(), row.text.size());
    int32_t value = 99;
    ASSERT_EQ(map.Get("GAP_ADJUST_OVERRIDE", value), 1);
    EXPECT_EQ(value, row.expected);
    // The value alone cannot show whether "-1" was stored, since -1 is also the registered value;
    // the trace count can.
    const std::vector<std::string> traces = Records("AltParam GAP_ADJUST_OVERRIDE");
    EXPECT_EQ(traces.size(), row.traces);
    // The log outlives the map, so without this the next row would count these records too.
    DebugLogClear();
  }
}

TEST_F(ParameterMapTest, TheTraceCarriesTheValueAndOnlyTheGivenLengthIsRead) {
  CParameterMap map;
  map.Add("GAP_ADJUST_OVERRIDE", -1);
  const std::string text = "GAP_ADJUST_OVERRIDE = 0x10\nGAP_ADJUST_OVERRIDE = 0x20\n";
  // 19 characters of name, 3 of separator, 4 of number and the line end make 27. Reading on would
  // store 32 and leave a second trace.
  map.Parse(text.data(), 27U);  // the first line only
  const std::vector<std::string> traces = Records("AltParam GAP_ADJUST_OVERRIDE");
  ASSERT_EQ(traces.size(), 1U);
  EXPECT_NE(traces[0].find("0x00000010         16"), std::string::npos) << traces[0];
  int32_t value = 0;
  ASSERT_EQ(map.Get("GAP_ADJUST_OVERRIDE", value), 1);
  EXPECT_EQ(value, 16);
}

TEST_F(ParameterMapTest, AddSetAndTheNarrowGets) {
  CParameterMap map;
  EXPECT_EQ(map.Set("A", 1), 0);
  map.Add("A", 0x12345678);
  map.Add("A", 0x1234ABCD);  // overwrites
  int32_t v32 = 0;
  int16_t v16 = 0;
  int8_t v8 = 0;
  ASSERT_EQ(map.Get("A", v32), 1);
  ASSERT_EQ(map.Get("A", v16), 1);
  ASSERT_EQ(map.Get("A", v8), 1);
  EXPECT_EQ(v32, 0x1234ABCD);
  // The narrow gets keep the low bits. Both results are negative as signed values, hence the
  // unsigned casts.
  EXPECT_EQ(static_cast<uint16_t>(v16), 0xABCDU);
  EXPECT_EQ(static_cast<uint8_t>(v8), 0xCDU);
  int32_t untouched = 7;
  EXPECT_EQ(map.Get("B", untouched), 0);
  EXPECT_EQ(untouched, 7);
  EXPECT_EQ(map.Set("A", -5), 1);
  ASSERT_EQ(map.Get("A", v32), 1);
  EXPECT_EQ(v32, -5);
}

TEST_F(ParameterMapTest, EveryPieceOfAnAlterationTextIsReadWithinItsBounds) {
  const std::string valid = "GAP_ADJUST_OVERRIDE = 0x10;c\r\nB\t7\nC=010\n";
  // The values are not checked in this pass; it is about what Parse reads from a buffer of the
  // given size.
  FeedDamagedInput(valid, DamagedInputEnd::kExact, [](char* data, size_t size) {
    CParameterMap map;
    map.Add("GAP_ADJUST_OVERRIDE", -1);
    map.Add("B", -1);
    map.Parse(data, size);
  });
  CParameterMap map;
  map.Add("GAP_ADJUST_OVERRIDE", -1);
  map.Add("B", -1);
  map.Add("C", -1);
  map.Parse(valid.data(), valid.size());
  int32_t a = 0, b = 0, c = 0;
  // A successful Get gives 1, so a sum of 3 means that all three names were found.
  ASSERT_EQ(map.Get("GAP_ADJUST_OVERRIDE", a) + map.Get("B", b) + map.Get("C", c), 3);
  EXPECT_EQ(a, 16);
  EXPECT_EQ(b, 7);
  EXPECT_EQ(c, 8);
}

}  // namespace
