/*
 * Checks the printf-style formatter by comparing complete output strings and returned lengths.
 * Most cases go through Fmt, which hands back a string, while the buffer limits and the malformed
 * format call OsFormat directly. The last of the conversions is UTF-16 to UTF-8, which the wide
 * string formats also need.
 */
#include "hostlib/base/os_format.h"

#include <gtest/gtest.h>

#include "tests/support/test_text.h"

#include <cstdint>
#include <string>

TEST(FormatTest, ConversionsAsTheLibraryWritesThem) {
  const char16_t wide[] = u"gr\u00fc\u00df";
  // Narrow length modifiers cut the number: 300 - 256 = 44 for %hhd and 70000 - 65536 = 4464 for
  // %hd. An unknown conversion such as %y is copied as it stands.
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {Fmt("%05.5d|%02.2d%03.3d", 7, 3, 45), "00007|03045"},
      {Fmt("%-6.6s|", "abcdefghi"), "abcdef|"},
      {Fmt("%7d|%-4u|", -12, 5u), "    -12|5   |"},
      {Fmt("%llu %lld %I64d %I64u", 18446744073709551615ull, -5ll, -7ll, 9ull), "18446744073709551615 -5 -7 9"},
      {Fmt("%x %X %08.8x %#x", 255u, 255u, 0xabu, 16u), "ff FF 000000ab 0x10"},
      {Fmt("%hhd %hd %zu", 300, 70000, static_cast<size_t>(42)), "44 4464 42"},
      {Fmt("%S|%ls|%.2S", wide, wide, wide), "gr\xc3\xbc\xc3\x9f|gr\xc3\xbc\xc3\x9f|gr"},
      {Fmt("%s %S", static_cast<const char*>(nullptr), static_cast<const char16_t*>(nullptr)), "(null) (null)"},
      {Fmt("%*d|%.*s", 4, 1, 2, "xyz"), "   1|xy"},
      {Fmt("%c%C", 'a', u'\u00e9'), "a\xc3\xa9"},
      {Fmt("%.3f %g", 1.5, 0.25), "1.500 0.25"},
      {Fmt("100%% %y"), "100% %y"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].got, cases[i].want);
  }
}

TEST(FormatTest, PointerUsesFullWidthUpperCase) {
  EXPECT_EQ(Fmt("%p", reinterpret_cast<void*>(0xabcdef)), std::string(2 * sizeof(void*) - 6, '0') + "ABCDEF");
  EXPECT_EQ(Fmt("addr:%p", static_cast<void*>(nullptr)), "addr:" + std::string(2 * sizeof(void*), '0'));
}

TEST(FormatTest, SurrogatePairsAndStrayHalvesConvert) {
  // The first two units form one character of four UTF-8 bytes; the lone low half becomes U+FFFD,
  // EF BF BD.
  const char16_t text[] = {0xD83D, 0xDE00, 0xDC00, u'x', 0};
  EXPECT_EQ(OsUtf16ToUtf8(text), "\xF0\x9F\x98\x80\xEF\xBF\xBDx");
}

TEST(FormatTest, ShortBufferIsCutTerminatedAndFullLengthReturned) {
  char buf[6];
  // Nine characters are needed, five fit before the terminator.
  EXPECT_EQ(OsFormat(buf, sizeof buf, "%s-%d", "abcdef", 12), 9);
  EXPECT_STREQ(buf, "abcde");
  EXPECT_EQ(OsFormat(nullptr, 0, "%d", 12345), 5);
}

TEST(FormatTest, PercentNStoresNothing) {
  int stored = -1;
  EXPECT_EQ(Fmt("ab%ncd", &stored), "abcd");
  EXPECT_EQ(stored, -1);
}

TEST(FormatTest, TruncatedConversionIsMalformed) {
  char buf[16];
  EXPECT_EQ(OsFormat(buf, sizeof buf, "abc%5"), -1);
}
