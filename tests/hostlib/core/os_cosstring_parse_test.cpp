/*
 * Checks the conversions between text and values: hexadecimal numbers, pointers, GUIDs and version
 * numbers, along with wildcard matching and the UTF-16 length of UTF-8 text. Where a conversion
 * exists in both directions, the tests feed the output of one into the other and compare with the
 * start value. Failures are checked twice, by the returned status and by the line a LogCapture
 * took. The capture has to exist before the failing call, and one with level 0 shows that parse
 * failures can be silent.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "hostlib/base/os_cosstring.h"
#include "tests/support/log_capture.h"

TEST(HexParseTest, PrefixDigitsAndWidth) {
  // Reading stops at the first character that is not a hex digit, here the 'z', and keeps what
  // came before.
  EXPECT_EQ(HexToLong("0x1FzZ"), 0x1Fu);
  // Nine digits overflow 32 bits: the leading 1 is shifted out and the last eight digits remain.
  EXPECT_EQ(HexToLong("123456789"), 0x23456789u);
  EXPECT_EQ(HexToLong("0Xabc"), 0xABCu);
  EXPECT_EQ(HexToLong("zz"), 0u);
  EXPECT_EQ(HexToLong(nullptr), 0u);
  // The count covers digits and not the prefix: three digits after "0x" are 123.
  EXPECT_EQ(HexToLongN("0x12345", 3), 0x123u);
  EXPECT_EQ(HexToLongN("12345", 0), 0u);
  EXPECT_EQ(HexToLongLong(""), 0u);
  // The 64-bit form drops its excess in the same way: of 17 digits the leading 1 is lost and the
  // last 16 stay.
  EXPECT_EQ(HexToLongLong("0x1234567890abcdefF"), 0x234567890ABCDEFFull);
  EXPECT_EQ(HexToPtr("00007fffABCD1234"), static_cast<uintptr_t>(0x00007FFFABCD1234ull));
  EXPECT_EQ(HexToPtrN("ffff", 2), 0xFFu);
  EXPECT_EQ(HexToLongLong(nullptr), 0u);
}

TEST(PointerTextTest, FullWidthRoundTripsAndSizeEdges) {
  int object = 0;
  char dest[32] = "old";
  // A pointer prints as two digits per byte, 16 for an 8-byte pointer, and the buffer needs one
  // place more for the terminator.
  const int digits = static_cast<int>(2 * sizeof(void*));
  ASSERT_EQ(PtrToStr(dest, digits + 1, &object), digits);
  EXPECT_EQ(strlen(dest), static_cast<size_t>(digits));
  EXPECT_EQ(HexToPtr(dest), reinterpret_cast<uintptr_t>(&object));
  // Small addresses are filled with zeros on the left to the full width.
  PtrToStr(dest, sizeof dest, reinterpret_cast<void*>(0xABCull));
  EXPECT_EQ(std::string(dest), std::string(digits - 3, '0') + "abc");
  LogCapture log;
  // A size equal to the digit count leaves no place for the terminator, so nothing is written
  // except an empty string.
  EXPECT_EQ(PtrToStr(dest, digits, &object), 0);
  EXPECT_STREQ(dest, "");
  EXPECT_EQ(log.Count("a_lValueSizeInBytes too small..."), 1u);
  EXPECT_EQ(PtrToStr(nullptr, 20, &object), 0);
  EXPECT_EQ(log.CountContaining("PtrToStr failed..."), 1u);
}

TEST(WildcardTest, StarAndQuestionMark) {
  // The pattern must cover the whole text, so "a*b" fails on "aXbY". For "*ab" on "aab" the
  // matcher has to back up: the first 'a' fits but is followed by another 'a', so the star must
  // take it.
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } rows[] = {
      {"*.log", "a.log", true},  {"a?c", "abd", false}, {"ab*", "ab", true},     {"*", "", true},
      {"a*b*c", "aXbYbZc", true}, {"a*b", "aXbY", false}, {"?", "", false},     {"", "", true},
      {"*.LOG", "a.log", false},  {"a*a", "aaa", true},   {"x?z*", "xyz", true}, {"*ab", "aab", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.pattern) + " / " + row.text);
    // StrWildcmp follows the strcmp habit and returns 0 for a match.
    EXPECT_EQ(StrWildcmp(row.pattern, row.text) == 0, row.match);
  }
}

TEST(Utf8LengthTest, CountsUtf16Units) {
  EXPECT_EQ(StrUtf8WcsLen(""), 0);
  // One, two and three bytes of UTF-8 each make one UTF-16 unit here, while the four-byte sequence
  // below needs a surrogate pair and counts 2.
  EXPECT_EQ(StrUtf8WcsLen("a\xc3\xa9\xe2\x82\xac"), 3);
  EXPECT_EQ(StrUtf8WcsLen("\xf0\x9f\x98\x80"), 2);
  // The literal is split because "\xffa" would be read as a single hex escape.
  EXPECT_EQ(StrUtf8WcsLen("\xff" "a"), 2);  // an invalid byte still counts as one replacement
  LogCapture log;
  EXPECT_EQ(StrUtf8WcsLen(nullptr), 0);
  EXPECT_EQ(log.Count("MultiByteToWideChar failed <(null)>"), 1u);
}

// Byte images with the text Python's uuid.UUID(bytes_le=...) gives for them.
TEST(GuidTextTest, MatchesTheLittleEndianFieldLayout) {
  // The first three fields are stored with the lowest byte first, so 48 62 7d 49 reads 497d6248.
  // The last eight bytes appear in memory order.
  const struct {
    uint8_t bytes[16];
    const char* text;
  } rows[] = {
      {{0x48, 0x62, 0x7d, 0x49, 0xfc, 0xa3, 0xd1, 0x31, 0xcc, 0x68, 0xac, 0xa4, 0x6e, 0xfd, 0x15, 0x96},
       "497d6248-a3fc-31d1-cc68-aca46efd1596"},
      {{0x58, 0xac, 0x7e, 0xe7, 0xf8, 0x7d, 0x65, 0x93, 0xfe, 0x69, 0x59, 0x73, 0x6b, 0x36, 0xea, 0x94},
       "e77eac58-7df8-9365-fe69-59736b36ea94"},
      {{0x67, 0x31, 0x58, 0x16, 0x81, 0xb9, 0x84, 0xf2, 0x8a, 0x2d, 0x2d, 0x6f, 0xf8, 0x12, 0x51, 0xca},
       "16583167-b981-f284-8a2d-2d6ff81251ca"},
      {{0xcc, 0xec, 0xcd, 0xef, 0x9e, 0xd6, 0xef, 0x3d, 0x3b, 0x46, 0x80, 0xd3, 0xff, 0x05, 0xf5, 0x46},
       "efcdeccc-d69e-3def-3b46-80d3ff05f546"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    OsGuid guid;
    memcpy(&guid, row.bytes, 16);
    char text[40];
    ASSERT_TRUE(GuidToStr(text, sizeof text, &guid, false));
    EXPECT_STREQ(text, row.text);
    ASSERT_TRUE(GuidToStr(text, sizeof text, &guid, true));
    EXPECT_EQ(std::string(text), "{" + std::string(row.text) + "}");
    OsGuid back;
    ASSERT_TRUE(GuidFromStr(&back, text, true));
    EXPECT_EQ(memcmp(&back, row.bytes, 16), 0);
    // Parsing accepts upper case too and must give the same bytes.
    std::string upper = row.text;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(GuidFromStr(&back, upper.c_str(), false));
    EXPECT_EQ(memcmp(&back, row.bytes, 16), 0);
  }
}

TEST(GuidTextTest, RejectsMisshapenTexts) {
  LogCapture log;
  OsGuid guid;
  const char* good = "497d6248-a3fc-31d1-cc68-aca46efd1596";
  // In order: one character short, one too long, a wrong separator, a digit outside hex, and
  // braces that were not asked for.
  const std::string bad[] = {"497d6248-a3fc-31d1-cc68-aca46efd159", "497d6248-a3fc-31d1-cc68-aca46efd1596a",
                             "497d6248xa3fc-31d1-cc68-aca46efd1596", "497d6248-a3fc-31d1-cc68-aca46efd159g",
                             "{497d6248-a3fc-31d1-cc68-aca46efd1596"};
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(GuidFromStr(&guid, text.c_str(), false));
  }
  EXPECT_FALSE(GuidFromStr(&guid, good, true));  // 36 characters while braces are asked for
  EXPECT_EQ(log.Count(std::string("invalid guid...<") + good + ">"), 1u);
  EXPECT_FALSE(GuidFromStr(nullptr, good, false));
  EXPECT_EQ(log.Count("null argument..."), 1u);
  char small[8];
  EXPECT_FALSE(GuidToStr(small, 0, &guid, false));
}

TEST(GuidCreateTest, RandomVersionFourWithLowerCaseText) {
  char text[40];
  OsGuid a, b;
  ASSERT_TRUE(GuidCreate(text, sizeof text, &a, true));
  // The text is optional: a null buffer of size 0 still creates the GUID.
  ASSERT_TRUE(GuidCreate(nullptr, 0, &b, false));
  EXPECT_NE(memcmp(&a, &b, 16), 0);
  // The version is the top four bits of Data3, and the variant is the top two bits of Data4[0],
  // which must be binary 10.
  EXPECT_EQ(a.Data3 >> 12, 4);
  EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
  EXPECT_EQ(strlen(text), 38u);
  OsGuid back;
  ASSERT_TRUE(GuidFromStr(&back, text, true));
  EXPECT_EQ(memcmp(&back, &a, 16), 0);
  for (const char* p = text; *p; ++p) EXPECT_FALSE(isupper(static_cast<unsigned char>(*p)));
}

TEST(VersionTextTest, ParsesBothFormsAndWritesThemBack) {
  // A text has either dotted fields or exactly eight digits read in pairs. "123456789" has nine,
  // so it is one large first field. Missing and empty fields are 0, as in "1..3".
  const struct {
    const char* text;
    EOSSTS want;
    int v[4];
  } rows[] = {
      {"1.2", OS_STS_SUCCESS, {1, 2, 0, 0}},         {"01020304", OS_STS_SUCCESS, {1, 2, 3, 4}},
      {"8.62.0.9", OS_STS_SUCCESS, {8, 62, 0, 9}},   {"", OS_STS_SUCCESS, {0, 0, 0, 0}},
      {"1.2.3.4.5", OS_STS_INVALID, {0, 0, 0, 0}},   {"1.a", OS_STS_INVALID, {0, 0, 0, 0}},
      {"123456789", OS_STS_SUCCESS, {123456789, 0, 0, 0}}, {"1..3", OS_STS_SUCCESS, {1, 0, 3, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // Starting from 9 shows that all four outputs are written, and that an invalid text sets them
    // to 0.
    int v[4] = {9, 9, 9, 9};
    EXPECT_EQ(VersionFromStr(row.text, &v[0], &v[1], &v[2], &v[3]), row.want);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(v[i], row.v[i]);
  }
  char text[16];
  VersionToStr(text, sizeof text, true, 8, 62, 0, 0);
  EXPECT_STREQ(text, "8.62");
  VersionToStr(text, sizeof text, true, 1, 2, 0, 5);
  EXPECT_STREQ(text, "1.2.0.5");
  VersionToStr(text, sizeof text, true, 1, 2, 3, 0);
  EXPECT_STREQ(text, "1.2.3");
  VersionToStr(text, sizeof text, false, 1, 2, 3, 4);
  EXPECT_STREQ(text, "01020304");
}

TEST(VersionTextTest, ConvertAndItsFailures) {
  LogCapture log;
  char text[16];
  VersionConvert(text, sizeof text, true, "01020300");
  EXPECT_STREQ(text, "1.2.3");
  VersionConvert(text, sizeof text, false, "1.2.3");
  EXPECT_STREQ(text, "01020300");
  // Text that is no version is passed through unchanged, whereas too many fields below fall back
  // to version 0 and write two lines.
  VersionConvert(text, sizeof text, true, "v1.x");
  EXPECT_STREQ(text, "v1.x");
  EXPECT_EQ(log.Count("Non-numeric version...<v1.x>"), 1u);
  VersionConvert(text, sizeof text, false, "1.2.3.4.5");
  EXPECT_STREQ(text, "00000000");
  EXPECT_EQ(log.Count("More than 4 version fields...<1.2.3.4.5>"), 1u);
  EXPECT_EQ(log.Count("version not supported, use v0...<1.2.3.4.5>"), 1u);
  int a, b, c;
  // A null output pointer gives OS_STS_FAIL, which callers can tell from the OS_STS_INVALID of a
  // bad text.
  EXPECT_EQ(VersionFromStr("1", &a, &b, &c, nullptr), OS_STS_FAIL);
  EXPECT_EQ(log.Count("invalid argument"), 1u);
}

TEST(VersionTextTest, ParseFailuresAreSilentWhileLoggingIsOff) {
  LogCapture log(0);
  int v[4];
  EXPECT_EQ(VersionFromStr("1.a", &v[0], &v[1], &v[2], &v[3]), OS_STS_INVALID);
  OsGuid guid;
  EXPECT_FALSE(GuidFromStr(&guid, "nope", false));
  EXPECT_TRUE(log.Lines().empty());
}
