/*
 * Table tests of the small helpers that split and join bytes, convert hex digits and classify
 * status codes, with the weight on arguments outside the normal range.
 */
#include "Shared/xfc/src/xfc_utils.h"

#include <gtest/gtest.h>

TEST(XfcUtilsTest, BytesAndNibblesSplitAndJoin) {
  struct Row {
    const char* name;
    unsigned result;
    unsigned expected;
  };
  // Surplus high bits are dropped: 0x1F as the upper nibble counts as 0xF and gives 0xF2, and
  // 0x1FF as the low byte counts as 0xFF. HighByte takes bits 8 to 15 only.
  const Row rows[] = {
      {"MakeByte(0xA, 0x5)", MakeByte(0xA, 0x5), 0xA5},
      {"MakeByte(0x1F, 0x2)", MakeByte(0x1F, 0x2), 0xF2},
      {"MakeWord(0x12, 0x34)", MakeWord(0x12, 0x34), 0x1234},
      {"MakeWord(0x12, 0x1FF)", MakeWord(0x12, 0x1FF), 0x12FF},
      {"LowNibble(0xA5)", LowNibble(0xA5), 0x5},
      {"HighNibble(0xA5)", HighNibble(0xA5), 0xA},
      {"LowByte(0x1234)", LowByte(0x1234), 0x34},
      {"HighByte(0x1234)", HighByte(0x1234), 0x12},
      {"HighByte(0xFFFF1234)", HighByte(0xFFFF1234U), 0x12},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.result, row.expected);
  }
}

TEST(XfcUtilsTest, HexDigitValueTakesBothCasesAndZeroForOthers) {
  // An invalid digit gives the same 0 as '0', so the result alone cannot reveal bad input. '\xFF'
  // is negative where char is signed.
  const std::pair<char, unsigned> rows[] = {{'0', 0},  {'9', 9}, {'A', 10}, {'F', 15}, {'a', 10},
                                            {'f', 15}, {'g', 0}, {'G', 0},  {' ', 0},  {'\xFF', 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(1, row.first));
    EXPECT_EQ(HexDigitValue(row.first), row.second);
  }
}

TEST(XfcUtilsTest, HexDigitCharIsUpperCaseAndZeroBeyondFifteen) {
  // Values above 15 do not wrap around: 20 gives '0', not '4'.
  const std::pair<unsigned, char> rows[] = {{0, '0'}, {9, '9'}, {10, 'A'}, {12, 'C'}, {15, 'F'}, {16, '0'}, {20, '0'}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first);
    EXPECT_EQ(HexDigitChar(row.first), row.second);
  }
}

TEST(XfcUtilsTest, StatusTestsSplitAtZero) {
  // Zero belongs to the successes, and so does every positive status tried here.
  for (int status : {-2, -1, 0, 1, 7}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(IsSuccess(status), status >= 0);
    EXPECT_EQ(IsFailure(status), status < 0);
  }
}
