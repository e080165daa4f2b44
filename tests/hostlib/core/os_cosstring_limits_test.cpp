// Bounded strings at their limits: overflow lines that respect the caller's count,
// wide prints measured in UTF-16 units, texts of gigabytes and replacing in one pass.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_format.h"
#include "tests/support/guarded_bytes.h"
#include "tests/support/log_capture.h"
#include "tests/support/long_text.h"

namespace {

// Every line the capture took, in order.
std::vector<std::string> Texts(const LogCapture& capture) {
  std::vector<std::string> texts;
  for (const auto& line : capture.Lines()) texts.push_back(line.text);
  return texts;
}

}  // namespace

TEST(BoundedLimitsTest, OverflowLinesShowNoMoreThanTheCallerAllowed) {
  // The sources hold exactly the allowed characters and no terminator: the page after
  // them is unreadable, as the next field's bytes would be out of bounds.
  const GuardedBytes narrow("abcdefgh", 8);
  // Listing the units instead of writing a literal leaves out the terminator, so sizeof gives 16
  // bytes and the guarded copy ends right after the 'h'.
  const char16_t wideText[] = {u'a', u'b', u'c', u'd', u'e', u'f', u'g', u'h'};
  const GuardedBytes wide(wideText, sizeof wideText);
  const GuardedBytes twenty("abcdefghijklmnopqrst", 20);
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string line;
  };
  // The copy and append buffers are too small on purpose: 8 characters need 9 places where d has
  // 4, and 8 more after "xy" need 11 where d has 6. With a count of 5 the line must stop at 'e',
  // although the source goes on. SStrLen finds no terminator within its limit and shows a field 16
  // wide: 8 characters get 8 spaces on the left, 20 are cut to the first 16.
  const Case cases[] = {
      {"SStrNcpy",
       [&] {
         char d[4];
         SStrNcpy(d, sizeof d, narrow.Get(), 8);
       },
       "SStrNcpy failed...<abcdefgh>"},
      {"SStrNcat",
       [&] {
         char d[6] = "xy";
         SStrNcat(d, sizeof d, narrow.Get(), 8);
       },
       "SStrNcat failed...<abcdefgh>"},
      {"SStrNcpy shorter count",
       [&] {
         char d[4];
         SStrNcpy(d, sizeof d, narrow.Get(), 5);
       },
       "SStrNcpy failed...<abcde>"},
      {"SWcsNcpy",
       [&] {
         char16_t d[4];
         SWcsNcpy(d, 4, wide.Get<char16_t>(), 8);
       },
       "SWcsNcpy failed...<abcdefgh>"},
      {"SWcsNcat",
       [&] {
         char16_t d[6] = u"xy";
         SWcsNcat(d, 6, wide.Get<char16_t>(), 8);
       },
       "SWcsNcat failed...<abcdefgh>"},
      {"SStrLen below 16", [&] { EXPECT_EQ(SStrLen(narrow.Get(), 8), -1); }, "SStrLen failed...<        abcdefgh>"},
      {"SStrLen above 16", [&] { EXPECT_EQ(SStrLen(twenty.Get(), 20), -1); }, "SStrLen failed...<abcdefghijklmnop>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    c.call();
    // Comparing the whole list also catches a surplus line, so an overflow must write exactly one.
    EXPECT_EQ(Texts(capture), std::vector<std::string>{c.line});
  }
}

TEST(BoundedLimitsTest, WidePrintPadsInUnitsAndKeepsLoneSurrogates) {
  struct Case {
    const char* name;
    std::function<int(char16_t*, size_t)> call;
    std::u16string want;
  };
  // Widths and precisions count UTF-16 units, not UTF-8 bytes or code points. U+00E9 takes two
  // bytes in UTF-8 but one unit, so "%5s" puts four spaces before it. U+1F600 is a surrogate pair
  // of two units, so "%3s" adds one space. In "%4.2s" the precision first cuts three characters to
  // two, then the width adds two spaces. A negative star width aligns to the left, and unknown
  // conversions are copied as they stand.
  const Case cases[] = {
      {"width, one unit", [](char16_t* d, size_t n) { return SWcsPrintf(d, n, u"%5s|", u"\u00e9"); }, u"    \u00e9|"},
      {"left width", [](char16_t* d, size_t n) { return SWcsPrintf(d, n, u"%-4s|", u"\u20ac"); }, u"\u20ac   |"},
      {"width, surrogate pair", [](char16_t* d, size_t n) { return SWcsPrintf(d, n, u"%3s|", u"\U0001F600"); },
       u" \U0001F600|"},
      {"star width", [](char16_t* d, size_t n) { return SWcsPrintf(d, n, u"%*s|", 3, u"\u00e9"); }, u"  \u00e9|"},
      {"negative star width", [](char16_t* d, size_t n) { return SWcsPrintf(d, n, u"%*s|", -3, u"\u00e9"); },
       u"\u00e9  |"},
      {"precision in units", [](char16_t* d, size_t n) { return SWcsPrintf(d, n, u"%4.2s|", u"\u00e9\u00e9\u00e9"); },
       u"  \u00e9\u00e9|"},
      {"narrow argument", [](char16_t* d, size_t n) { return SWcsPrintf(d, n, u"%4S|", "\xc3\xa9"); }, u"   \u00e9|"},
      {"wide character", [](char16_t* d, size_t n) { return SWcsPrintf(d, n, u"%3c|", u'\u00e9'); }, u"  \u00e9|"},
      {"lone high surrogate argument",
       [](char16_t* d, size_t n) {
         // A lone surrogate has no valid UTF-8 form, so a print that converted through strict
         // UTF-8 would lose it. The array spells it out as a number because a universal character
         // name may not denote a surrogate.
         const char16_t text[] = {u'a', 0xD800, u'b', 0};
         return SWcsPrintf(d, n, u"%s", text);
       },
       std::u16string{u'a', 0xD800, u'b'}},
      {"lone low surrogate in the format",
       [](char16_t* d, size_t n) {
         const char16_t format[] = {0xDC00, u'%', u'd', 0};
         return SWcsPrintf(d, n, format, 7);
       },
       std::u16string{0xDC00, u'7'}},
      {"lone surrogate character", [](char16_t* d, size_t n) { return SWcsPrintf(d, n, u"%c", 0xDBFF); },
       std::u16string{0xDBFF}},
      {"numbers and addresses", [](char16_t* d, size_t n) { return SWcsPrintf(d, n, u"%05d %x %%", 42, 255u); },
       u"00042 ff %"},
      {"unknown conversion", [](char16_t* d, size_t n) { return SWcsPrintf(d, n, u"%k%\u00e9"); }, u"%k%\u00e9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char16_t dest[32] = u"old";
    // The return value counts units without the terminator: the surrogate pair row gives 4, from
    // one space, two units and the bar.
    EXPECT_EQ(c.call(dest, 32), static_cast<int>(c.want.size()));
    EXPECT_TRUE(std::u16string(dest) == c.want) << OsUtf16ToUtf8(dest);
  }
  // The width counts toward the size in units too.
  LogCapture capture;
  // Five padded units plus the terminator need 6 places and dest has 5, so the print fails,
  // empties dest and logs the format.
  char16_t dest[5] = u"old";
  EXPECT_EQ(SWcsPrintf(dest, 5, u"%5s", u"\u00e9"), -1);
  EXPECT_EQ(dest[0], 0);
  EXPECT_EQ(capture.Count("SWcsPrintf failed...<%5s>"), 1u);
}

TEST(BoundedLimitsTest, TextsBeyondWhatAnIntCountsFailWithTheOverflowLine) {
  // 2 GiB in one argument: the C library refuses it; more than INT_MAX in total: the
  // count would be cut. Both are overflows, never a short result.
  const LongText twoGiB(size_t{1} << 31);
  // INT_MAX is 2^31 - 1, one character less than the text above, and so the longest text whose
  // length still fits the return type.
  const LongText justBelow(static_cast<size_t>(INT_MAX));
  // The long texts are checked before use, since the cases below mean nothing if either could not
  // be set up.
  ASSERT_TRUE(twoGiB.Ok());
  ASSERT_TRUE(justBelow.Ok());
  char dest[64];
  {
    LogCapture capture;
    strcpy(dest, "old");
    EXPECT_EQ(SStrPrintf(dest, sizeof dest, "<%s>", twoGiB.c_str()), -1);
    EXPECT_STREQ(dest, "");
    // The overflow line quotes the format and not the expanded text, which keeps it short here.
    // The format "<%s>" has its own angle brackets, hence the doubled ones.
    EXPECT_EQ(Texts(capture), std::vector<std::string>{"SStrPrintf failed...<<%s>>"});
  }
  {
    LogCapture capture;
    strcpy(dest, "old");
    // 2 x (2^31 - 1) + 5 = 2^32 + 3, which a cut to 32 bits reads as 3.
    EXPECT_EQ(SStrPrintf(dest, sizeof dest, "%s%s%s", justBelow.c_str(), justBelow.c_str(), "abcde"), -1);
    EXPECT_STREQ(dest, "");
    EXPECT_EQ(Texts(capture), std::vector<std::string>{"SStrPrintf failed...<%s%s%s>"});
  }
  // A null buffer of size 0 asks for the length alone. One more character makes 2^31, which no
  // longer fits an int, so the answer is -1.
  EXPECT_EQ(OsFormat(nullptr, 0, "%s%s", justBelow.c_str(), "x"), -1);
  EXPECT_EQ(OsFormat(nullptr, 0, "%s", justBelow.c_str()), INT_MAX) << "the largest text an int counts still counts";
}

TEST(BoundedLimitsTest, ReplacingEveryOccurrenceIsOnePass) {
  // 256 k line ends, as the task writer indents a large document.
  const size_t lines = 256 * 1024;
  std::string text;
  for (size_t i = 0; i < lines; ++i) text += "x\n";
  // With the tabs added each line takes 3 characters instead of 2, so the text grows from 524288
  // to 786432 characters. Twice the original size plus the terminator leaves room for that.
  std::vector<char> buffer(text.size() * 2 + 1);
  memcpy(buffer.data(), text.c_str(), text.size() + 1);
  const auto start = std::chrono::steady_clock::now();
  // The new text contains the old one, so the scan has to go on behind what it has just inserted.
  // The second call shrinks the text again and must restore the original exactly.
  ASSERT_EQ(SStrReplace(buffer.data(), buffer.size(), "\n", "\n\t", true), OS_STS_SUCCESS);
  ASSERT_EQ(SStrReplace(buffer.data(), buffer.size(), "\n\t", "\n", true), OS_STS_SUCCESS);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(std::string(buffer.data()), text);
  // The limit is generous on purpose: it should pass on a slow machine, yet moving the tail for
  // each of 262144 matches would copy many gigabytes.
  EXPECT_LT(seconds, 5.0) << "the tail was moved once per occurrence";
}

TEST(BoundedLimitsTest, ReplacementKeepsItsOrderAndStopsAtTheFirstThatDoesNotFit) {
  struct Case {
    const char* text;
    size_t size;
    const char* from;
    const char* to;
    bool all;
    EOSSTS status;
    const char* want;
  };
  // Matches are taken from the left and do not overlap, so "aaa" with "aa" to "xyz" gives "xyza".
  // Replacements made before an overflow stay in place. With size 6, "aaa" becomes "bbbba", which
  // fills 6 bytes with its terminator, and the third replacement would need 7. With size 9,
  // "aYYYbXc" needs 8 and the next step would need 10. With size 7 even the first step does not
  // fit, so the text is unchanged.
  const Case cases[] = {
      {"aaa", 7, "a", "bb", true, OS_STS_SUCCESS, "bbbbbb"},
      {"aaa", 6, "a", "bb", true, OS_STS_FAIL, "bbbba"},
      {"aXbXc", 9, "X", "YYY", true, OS_STS_FAIL, "aYYYbXc"},
      {"aXbXc", 7, "X", "YYY", true, OS_STS_FAIL, "aXbXc"},
      {"aaaa", 8, "aa", "b", true, OS_STS_SUCCESS, "bb"},
      {"aaa", 8, "aa", "xyz", true, OS_STS_SUCCESS, "xyza"},
      {"abcabc", 16, "bc", "BC", false, OS_STS_SUCCESS, "aBCabc"},
      {"abcabc", 16, "c", "", true, OS_STS_SUCCESS, "abab"},
      {"abc", 16, "x", "y", true, OS_STS_NOTFOUND, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + c.from + "->" + c.to);
    LogCapture capture;
    char buffer[16];
    strcpy(buffer, c.text);
    EXPECT_EQ(SStrReplace(buffer, c.size, c.from, c.to, c.all), c.status);
    EXPECT_STREQ(buffer, c.want);
    // The failure line quotes the buffer as it was left, so the text wanted in the buffer is also
    // the text wanted in the log.
    if (c.status == OS_STS_FAIL) {
      EXPECT_EQ(capture.CountContaining("buffer overflow...<" + std::string(c.want) + "> "), 1u);
    }
  }
}
