/*
 * Checks text conversion between code pages, UTF-8 and UTF-16, including what happens to text that
 * is invalid, empty or too long. SetLanguage on the fixture's COsLocale selects the code page that
 * its members convert with, while free functions such as CopyStringFromUtf8 work without a locale
 * object. A successful call usually returns the units written with the terminator, and 0 means
 * failure or, for some calls, an empty source. Several tests therefore look at the log as well to
 * tell these apart.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cstring>
#include <set>

#include "hostlib/base/os_format.h"
#include "hostlib/port/codepage.h"
#include "hostlib/system/os_coslocale.h"
#include "tests/support/guarded_bytes.h"
#include "tests/support/log_capture.h"

namespace {

// Texts encoded with the reference codecs of each code page, and their UTF-16 units.
struct CodePageText {
  const char* lexicon;
  unsigned codePage;
  // Neither bytes nor units includes a terminator, which is why the expected results add 1.
  std::vector<unsigned char> bytes;
  std::vector<char16_t> units;
};

// Byte and unit counts differ on the multi-byte pages: the text for 932 has 22 bytes but 13 units,
// so counting one in place of the other would be noticed.
const CodePageText kTexts[] = {
    {"fr_fra", 1252,
     {0x43, 0x61, 0x66, 0xe9, 0x20, 0x64, 0xe9, 0x6a, 0xe0, 0x20, 0x76, 0x75, 0x20, 0x96, 0x20, 0x35, 0x20, 0x80},
     {0x0043, 0x0061, 0x0066, 0x00e9, 0x0020, 0x0064, 0x00e9, 0x006a, 0x00e0, 0x0020, 0x0076, 0x0075, 0x0020,
      0x2013, 0x0020, 0x0035, 0x0020, 0x20ac}},
    {"jp_jpn", 932,
     {0x93, 0xfa, 0x96, 0x7b, 0x8c, 0xea, 0x82, 0xcc, 0x83, 0x65, 0x83, 0x4c, 0x83, 0x58, 0x83, 0x67, 0x81, 0x41,
      0xb6, 0xc0, 0xb6, 0xc5},
     {0x65e5, 0x672c, 0x8a9e, 0x306e, 0x30c6, 0x30ad, 0x30b9, 0x30c8, 0x3001, 0xff76, 0xff80, 0xff76, 0xff85}},
    {"ch_chn", 936,
     {0xbc, 0xf2, 0xcc, 0xe5, 0xd6, 0xd0, 0xce, 0xc4, 0xb2, 0xe2, 0xca, 0xd4},
     {0x7b80, 0x4f53, 0x4e2d, 0x6587, 0x6d4b, 0x8bd5}},
    {"ko_kor", 949,
     {0xc7, 0xd1, 0xb1, 0xb9, 0xbe, 0xee, 0x20, 0xc5, 0xd8, 0xbd, 0xba, 0xc6, 0xae},
     {0xd55c, 0xad6d, 0xc5b4, 0x0020, 0xd14d, 0xc2a4, 0xd2b8}},
    {"ch_twn", 950,
     {0xc1, 0x63, 0xc5, 0xe9, 0xa4, 0xa4, 0xa4, 0xe5, 0xb4, 0xfa, 0xb8, 0xd5},
     {0x7e41, 0x9ad4, 0x4e2d, 0x6587, 0x6e2c, 0x8a66}},
    {"ar_arb", 1256,
     {0xe3, 0xd1, 0xcd, 0xc8, 0xc7, 0x20, 0xc8, 0xc7, 0xe1, 0xda, 0xc7, 0xe1, 0xe3},
     {0x0645, 0x0631, 0x062d, 0x0628, 0x0627, 0x0020, 0x0628, 0x0627, 0x0644, 0x0639, 0x0627, 0x0644, 0x0645}},
};

class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override { log.Clear(); }
  // Declared before locale, so that lines written while locale is constructed are captured too;
  // SetUp then drops them and the test body starts with an empty log.
  LogCapture log;
  COsLocale locale;
};

TEST_F(ConvertTest, CodePageTextsConvertBothWays) {
  for (const CodePageText& t : kTexts) {
    SCOPED_TRACE(t.lexicon);
    ASSERT_EQ(locale.SetLanguage(t.lexicon), OS_STS_SUCCESS);
    ASSERT_EQ(s_oslanguagelookup[locale.GetLanguageId(nullptr)].uiCodePage, t.codePage);
    const std::string bytes(t.bytes.begin(), t.bytes.end());
    const std::u16string units(t.units.begin(), t.units.end());
    char16_t wide[64];
    EXPECT_EQ(locale.CopyUnicodeFromString(wide, 64, bytes.c_str()), static_cast<int>(units.size()) + 1);
    EXPECT_TRUE(std::u16string(wide) == units);
    EXPECT_EQ(locale.CopyUnicodeFromMultibyte(wide, 64, bytes.c_str()), static_cast<int>(units.size()) + 1);
    char narrow[64];
    EXPECT_EQ(locale.CopyStringFromUnicode(narrow, 64, units.c_str()), static_cast<int>(bytes.size()) + 1);
    EXPECT_EQ(std::string(narrow), bytes);
    EXPECT_EQ(locale.CopyMultibyteFromUnicode(narrow, 64, units.c_str()), static_cast<int>(bytes.size()) + 1);
    const std::string utf8 = OsUtf16ToUtf8(units.c_str());
    char out[96];
    EXPECT_EQ(locale.CopyUtf8FromMultibyte(out, sizeof out, bytes.c_str()), static_cast<int>(utf8.size()) + 1);
    EXPECT_EQ(std::string(out), utf8);
    EXPECT_EQ(locale.CopyMultibyteFromUtf8(out, sizeof out, utf8.c_str()), static_cast<int>(bytes.size()) + 1);
    EXPECT_EQ(std::string(out), bytes);
  }
  EXPECT_TRUE(log.Lines().empty() || log.CountContaining("failed") == 0);
}

TEST_F(ConvertTest, LanguageWithoutCodePageFailsEveryCodePageConversion) {
  ASSERT_EQ(locale.SetLanguage("hi_ind"), OS_STS_SUCCESS);
  log.Clear();
  char16_t wide[16];
  char narrow[16];
  EXPECT_EQ(locale.CopyUnicodeFromString(wide, 16, "abc"), 0);
  EXPECT_EQ(locale.CopyUnicodeFromMultibyte(wide, 16, "abc"), 0);
  EXPECT_EQ(locale.CopyStringFromUnicode(narrow, 16, u"abc"), 0);
  EXPECT_EQ(locale.CopyMultibyteFromUnicode(narrow, 16, u"abc"), 0);
  EXPECT_EQ(locale.CopyUtf8FromMultibyte(narrow, 16, "abc"), 0);
  EXPECT_EQ(locale.CopyMultibyteFromUtf8(narrow, 16, "abc"), 0);
  // One line per failed call, in call order. CopyStringFromUnicode alone logs at level 1, the rest
  // at 64.
  const std::vector<std::pair<std::string, uint32_t>> want = {
      {"CopyUnicodeFromString failed <abc>", 64},       {"CopyUnicodeFromMultibyte failed <abc>", 64},
      {"CopyStringFromUnicode failed <abc>", 1},        {"CopyMultibyteFromUnicode failed <abc>", 64},
      {"WideCharToMultiByte overflow...<abc>", 64},     {"MultiByteToWideChar overflow...<abc>", 64}};
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(lines[i].text, want[i].first);
    EXPECT_EQ(lines[i].level, want[i].second);
    EXPECT_EQ(lines[i].source, "os_coslocale");
  }
}

TEST_F(ConvertTest, SourceThatDoesNotFitStopsOneUnitShortAndFails) {
  char16_t wide[4] = {1, 1, 1, 1};
  EXPECT_EQ(CopyStringFromUtf8(wide, 4, "abcd"), 0);
  // The size passed to the strings makes the comparison include the terminator in the last place.
  EXPECT_TRUE(std::u16string(wide, 4) == std::u16string(u"abc\0", 4));
  EXPECT_EQ(log.Count("CopyStringFromUtf8 failed <abcd>"), 1u);
  EXPECT_EQ(CopyStringFromUtf8(wide, 4, "abc"), 0);  // the terminator needs a unit of the size - 1
  // Two characters and the terminator make 3 units, the most that a destination of 4 accepts here.
  EXPECT_EQ(CopyStringFromUtf8(wide, 4, "ab"), 3);
  char narrow[4] = {1, 1, 1, 1};
  EXPECT_EQ(locale.CopyStringFromUnicode(narrow, 4, u"\u00e9\u00e9\u00e9\u00e9"), 0);
  EXPECT_EQ(std::string(narrow, 4), std::string("\xe9\xe9\xe9\0", 4));
  EXPECT_EQ(locale.CopyUtf8FromMultibyte(narrow, 4, "\xe9\xe9"), 0);  // four UTF-8 bytes for two characters
  EXPECT_EQ(log.Count("WideCharToMultiByte overflow...<\xe9\xe9>"), 1u);
}

TEST_F(ConvertTest, EmptySourcesAndExplicitLengths) {
  char16_t wide[8] = {1};
  char narrow[8] = {1};
  // For an empty source the two families differ: the String calls return 0, while the Multibyte
  // calls count the terminator and return 1. Neither logs anything.
  EXPECT_EQ(locale.CopyUnicodeFromString(wide, 8, ""), 0);
  EXPECT_EQ(wide[0], 0);
  EXPECT_EQ(locale.CopyUnicodeFromMultibyte(wide, 8, ""), 1);
  EXPECT_EQ(locale.CopyStringFromUnicode(narrow, 8, u""), 0);
  EXPECT_EQ(locale.CopyMultibyteFromUnicode(narrow, 8, u""), 1);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(locale.CopyUtf8FromUnicode(narrow, 8, u"abc", 0), 0);
  EXPECT_TRUE(log.Lines().empty());
  // The free function logs a length of 0 as a failure, while the member accepts it silently; both
  // return 0.
  EXPECT_EQ(CopyUtf8FromUnicode(narrow, 8, u"abc", 0), 0);
  EXPECT_EQ(log.Count("WideCharToMultiByte failed..."), 1u);
  // Two units are taken: 2 bytes for the accented letter and 1 for b make 3. The buffer is still
  // terminated, though the result does not count it.
  EXPECT_EQ(locale.CopyUtf8FromUnicode(narrow, 8, u"\u00e9bc", 2), 3);  // no terminator counted
  EXPECT_STREQ(narrow, "\xc3\xa9" "b");
  EXPECT_EQ(CopyStringFromString(narrow, 8, "abc"), 4);
  EXPECT_EQ(locale.CopyStringFromString(narrow, 8, "abcd"), 5);
}

TEST_F(ConvertTest, InvalidInputIsReplacedNotRefused) {
  char16_t wide[8];
  // The byte ff and the cut-off sequence e2 82 become one U+FFFD each, so the result is 4 units
  // and the terminator. The literal is split because b would otherwise be read as a hex digit.
  EXPECT_EQ(CopyStringFromUtf8(wide, 8, "a\xff" "b\xe2\x82"), 5);
  EXPECT_TRUE(std::u16string(wide) == u"a\uFFFDb\uFFFD");
  char narrow[8];
  const char16_t stray[] = {0xDC00, u'x', 0};
  // The lone surrogate becomes U+FFFD, 3 bytes in UTF-8; with x and the terminator that makes 5.
  EXPECT_EQ(CopyUtf8FromUnicode(narrow, 8, stray, -1), 5);
  EXPECT_STREQ(narrow, "\xef\xbf\xbdx");
  ASSERT_EQ(locale.SetLanguage("fr_fra"), OS_STS_SUCCESS);
  // The emoji is a surrogate pair, yet gives a single question mark: a, ?, ?, b and the terminator
  // make 5.
  EXPECT_EQ(locale.CopyStringFromUnicode(narrow, 8, u"a\u65e5\U0001F600b"), 5);
  EXPECT_STREQ(narrow, "a??b");
  ASSERT_EQ(locale.SetLanguage("jp_jpn"), OS_STS_SUCCESS);
  EXPECT_EQ(locale.CopyUnicodeFromString(wide, 8, "a\x82"), 3);  // a lead byte cut off at the end
  EXPECT_TRUE(std::u16string(wide) == u"a\uFFFD");
}

TEST_F(ConvertTest, EveryCodePageGivesBackTheCharacterItHeldLast) {
  // Converters that combine characters (1255, 1258) hold each base character back until
  // they see what follows; the end of the input and a bad byte must both release it.
  std::set<uint32_t> pages;
  for (const OsLanguageLookup& row : s_oslanguagelookup) {
    if (row.uiCodePage != 9999) pages.insert(row.uiCodePage);
  }
  // Guards the loop: if the table lost page 1258, the held-back characters would go untested
  // there.
  ASSERT_TRUE(pages.count(1258));
  for (uint32_t page : pages) {
    SCOPED_TRACE(page);
    for (const char* text : {"Hanoi", "a", "ab cd"}) {
      std::u16string wide;
      ASSERT_TRUE(OsPortCodePageDecode(page, text, strlen(text), &wide));
      const std::u16string want(text, text + strlen(text));
      EXPECT_TRUE(wide == want) << OsUtf16ToUtf8(wide.c_str());
      std::string narrow;
      ASSERT_TRUE(OsPortCodePageEncode(page, want.c_str(), want.size(), &narrow));
      EXPECT_EQ(narrow, text);
    }
  }
  for (uint32_t page : {1255u, 1258u}) {
    SCOPED_TRACE(page);
    std::u16string wide;
    // b may still be held back when the bad byte 81 arrives; it must come out before the U+FFFD,
    // not after it or not at all.
    ASSERT_TRUE(OsPortCodePageDecode(page, "ab\x81" "cd", 5, &wide));
    EXPECT_TRUE(wide == u"ab\uFFFDcd") << OsUtf16ToUtf8(wide.c_str());
  }
  ASSERT_EQ(locale.SetLanguage("vi_vnm"), OS_STS_SUCCESS);
  char16_t dest[16];
  EXPECT_EQ(locale.CopyUnicodeFromString(dest, 16, "ab\x81" "cd"), 6);
  EXPECT_TRUE(std::u16string(dest) == u"ab\uFFFDcd");
}

TEST_F(ConvertTest, CopyWithoutSourceFailsBeforeReadingTheDestination) {
  // The eight bytes have no terminator, so a copy that measured the destination before checking
  // the source would read past them.
  const GuardedBytes unterminated("xxxxxxxx", 8);
  EXPECT_EQ(CopyStringFromString(unterminated.Get(), 8, nullptr), 0);
  EXPECT_EQ(locale.CopyStringFromString(unterminated.Get(), 8, nullptr), 0);
  EXPECT_EQ(std::string(unterminated.Get(), 8), "xxxxxxxx");
  EXPECT_EQ(log.CountContaining("SStrCpy failed..."), 2u);
}

}  // namespace
