/*
 * Checks the string of 16-bit units: building it from hex text, 8-bit text and zero-terminated
 * arrays, writing it back as hex, and indexing it. Units copies the content into a vector so that
 * whole strings compare at once. Misuse does not stop the program but prints an assertion line,
 * and Count tells how often that line appeared.
 */
#include "Shared/xfc/src/xfc_wide_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/qp/support/framework_fixture.h"

namespace {

std::vector<int16_t> Units(const CWideString& s) {
  std::vector<int16_t> units;
  for (size_t i = 0; i < s.Length(); ++i) units.push_back(s[i]);
  return units;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(WideStringTest, HexTextGivesItsUnits) {
  struct Row {
    const char* hex;
    std::vector<int16_t> units;
  };
  // Five digits do not make whole units, so "00410" gives an empty string and not one unit.
  // Characters that are not hex digits count as 0, which turns "zz41" into 0x0041.
  const Row rows[] = {
      {"0041006200FF", {0x0041, 0x0062, 0x00FF}},       {"00410", {}}, {"zz41", {0x0041}}, {"12ab", {0x12AB}},
      {"FFFF8000", {-1, static_cast<int16_t>(0x8000)}}, {"", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hex);
    EXPECT_EQ(Units(CWideString(row.hex)), row.units);
  }
}

TEST(WideStringTest, ToHexIsFourUpperCaseDigitsPerUnitAndRoundTrips) {
  CWideString s;
  // The element type is spelled out so that the 16-bit append is chosen, not the one for char.
  for (int16_t unit : {int16_t{0x12AB}, int16_t{0}, int16_t{-1}, int16_t{0x00E9}}) s += unit;
  EXPECT_EQ(s.ToHex(), "12AB0000FFFF00E9");
  EXPECT_EQ(Units(CWideString(s.ToHex().c_str())), Units(s));
  EXPECT_EQ(CWideString().ToHex(), "");
}

TEST(WideStringTest, EightBitTextWidensByteForByte) {
  CWideString s;
  s += "A\xE9";
  s += 'z';
  // Must become 0x00FF; a sign-extended char would give -1.
  s += '\xFF';
  EXPECT_EQ(Units(s), (std::vector<int16_t>{0x41, 0xE9, 0x7A, 0xFF}));
}

TEST(WideStringTest, AssignmentsClearThenAppend) {
  // The zero ends the array, so 0x300 is never taken.
  const int16_t array[] = {0x100, 0x200, 0, 0x300};
  CWideString s("00010002");
  s = 'x';
  EXPECT_EQ(Units(s), std::vector<int16_t>{0x78});
  s = "ab";
  EXPECT_EQ(Units(s), (std::vector<int16_t>{0x61, 0x62}));
  s = int16_t{0x1234};
  EXPECT_EQ(Units(s), std::vector<int16_t>{0x1234});
  s = array;
  EXPECT_EQ(Units(s), (std::vector<int16_t>{0x100, 0x200}));
  CWideString copy(s);
  copy += s;
  // Appending a string to itself reads it while it grows. The lengths go 2, then 4 after adding s,
  // then 8.
  copy += copy;
  EXPECT_EQ(copy.Length(), 8U);
  // Assignment clears the target first in the other forms; here that would lose the content.
  s = s;
  EXPECT_EQ(s.Length(), 2U);
  s.Clear();
  EXPECT_EQ(s.Length(), 0U);
}

TEST(WideStringTest, IndexReadsAndWritesAndReportsOutOfRange) {
  CWideString s("00410042");
  s[1] = 0x43;
  EXPECT_EQ(s.ToHex(), "00410043");
  StdoutCapture capture;
  // A read past the end yields 0 and one report. This one and the constant read below make the two
  // reports counted at the end.
  EXPECT_EQ(s[2], 0);
  const CWideString& constant = s;
  EXPECT_EQ(constant[5], 0);
  EXPECT_EQ(s.ToHex(), "00410043");
  EXPECT_EQ(Count(capture.Text(), "Assert failed: index < m_Array.size(), ../Shared/xfc/src/xfc_wide_string("), 2U)
      << capture.Text();
}

TEST(WideStringTest, ZeroTerminatedArrayIsReportedFromThe2049thUnitOn) {
  for (size_t length : {2048U, 2050U}) {
    SCOPED_TRACE(length);
    std::vector<int16_t> array(length, 0x20);
    array.push_back(0);
    StdoutCapture capture;
    CWideString s;
    s += array.data();
    EXPECT_EQ(s.Length(), length);
    // Every unit past the limit is reported but still appended: 2048 units give no report, 2050
    // give two.
    EXPECT_EQ(
        Count(capture.Text(), "Assert failed: WIDE_STRING_WATCHDOG_LENGTH > i, ../Shared/xfc/src/xfc_wide_string("),
        length - 2048U)
        << capture.Text();
  }
}
