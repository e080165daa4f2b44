/*
 * Runs the bounded copy, append and print functions, narrow and wide, at the sizes where they just
 * fit and just fail. The tables hold one call per row: a runner gives it a fresh buffer holding
 * "old" and a fresh log capture, then compares the buffer and the logged line with the row. Sizes
 * include the terminator, so a text of n characters needs a size of n + 1. Separate tests cover
 * null arguments, whose lines contain addresses, and the last-error value.
 */
#include "hostlib/base/os_cosstring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "hostlib/base/os_format.h"
#include "hostlib/port/lasterror.h"
#include "tests/support/log_capture.h"

namespace {

// Expected addresses go through OsFormat so that they need no fixed spelling, which matters most
// for null.
std::string PointerText(const void* p) {
  char text[32];
  OsFormat(text, sizeof text, "%p", p);
  return text;
}

// One call of the bounded family on a buffer that starts as "old".
struct BoundedCallRow {
  const char* name;
  std::function<void(char*)> call;  // receives the 16-byte buffer
  std::string wantDest;
  std::string wantLog;  // empty: no line
};

// Shared by the narrow tables. A row without a log text demands silence; any other row demands
// exactly one line with this text, level and source.
void RunRows(const std::vector<BoundedCallRow>& rows) {
  for (const BoundedCallRow& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    char buf[16] = "old";
    row.call(buf);
    EXPECT_EQ(std::string(buf), row.wantDest);
    auto lines = log.Lines();
    if (row.wantLog.empty()) {
      // The message is built only when the check fails, and then there is a first line to show.
      EXPECT_TRUE(lines.empty()) << lines.front().text;
    } else {
      // This ASSERT returns from the helper, so the remaining rows of the table are skipped, but
      // lines[0] is not read from an empty list.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].text, row.wantLog);
      EXPECT_EQ(lines[0].level, 64u);
      EXPECT_EQ(lines[0].source, "os_cosstring");
    }
  }
}

}  // namespace

TEST(BoundedCopyTest, CopyAndAppendRows) {
  // "123456789" needs 10 bytes, so 10 fits and 9 fails. A failed append also empties the
  // destination instead of keeping "old". A count above 0 limits both what is copied and what the
  // line quotes. Appending with count 0 is a silent no-op.
  RunRows({
      {"cpy fits", [](char* b) { SStrCpy(b, 10, "123456789"); }, "123456789", ""},
      {"cpy exactly size", [](char* b) { SStrCpy(b, 9, "123456789"); }, "", "SStrCpy failed...<123456789>"},
      {"ncpy count cuts", [](char* b) { SStrNcpy(b, 4, "abcdef", 3); }, "abc", ""},
      {"ncpy too long", [](char* b) { SStrNcpy(b, 3, "abcdef", 3); }, "", "SStrNcpy failed...<abc>"},
      {"cat fits", [](char* b) { SStrCat(b, 7, "abc"); }, "oldabc", ""},
      {"cat exactly size", [](char* b) { SStrCat(b, 6, "abc"); }, "", "SStrCat failed...<abc>"},
      {"ncat count", [](char* b) { SStrNcat(b, 6, "abcdef", 2); }, "oldab", ""},
      {"ncat count 0", [](char* b) { SStrNcat(b, 4, "abcdef", 0); }, "old", ""},
      {"ncat overflow", [](char* b) { SStrNcat(b, 6, "abcdef", 3); }, "", "SStrNcat failed...<abc>"},
  });
}

TEST(BoundedCopyTest, NullArgumentLinesNameTheArgumentsAndLeaveTheDestination) {
  LogCapture log;
  char buf[8] = "keep";
  const char* src = "x";
  char16_t wide[4] = u"w";
  SStrCpy(buf, 0, src);
  SStrCat(nullptr, 8, src);
  // Unlike the append, a copy with count 0 is refused and logged.
  SStrNcpy(buf, 8, src, 0);
  SStrNcat(buf, 6, nullptr, 3);
  SStrPrintf(buf, 8, nullptr);
  SStrCatf(buf, 0, "%d");
  SWcsCpy(wide, 4, nullptr);
  SStrTrim(buf, 8, nullptr);
  EXPECT_EQ(SStrFromNum64(1, buf, 0, 10), nullptr);
  EXPECT_STREQ(buf, "keep");
  const std::string b = PointerText(buf), n = PointerText(nullptr), x = PointerText(src);
  // Entries are beginnings of lines, in call order. The SStrNcat line prints its size in pointer
  // form, hence the 6 cast to an address. The SStrCatf entry cuts the address of "%d" to nothing,
  // because two equal literals need not share an address.
  const std::vector<std::string> want = {
      "SStrCpy failed..." + b + " 0 " + x,
      "SStrCat failed..." + n + " 8 " + x,
      "SStrNcpy failed..." + b + " 8 " + x + " 0",
      "SStrNcat failed..." + b + " " + PointerText(reinterpret_cast<void*>(6)) + " " + n + " 3",
      "SStrPrintf failed..." + b + " 8 " + n,
      "SStrCatf failed..." + b + " 0 " + PointerText("%d").substr(0, 0),
      "SWcsCpy failed..." + PointerText(wide) + " 4 " + n,
      "SStrTrim failed..." + b + " 8 " + n,
      "SStrFromNum64 failed..." + b + " 0",
  };
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    // rfind with position 0 tests for a prefix, so whatever follows the arguments is not compared.
    EXPECT_EQ(lines[i].text.rfind(want[i], 0), 0u) << lines[i].text;
    EXPECT_EQ(lines[i].level, 64u);
  }
}

TEST(BoundedPrintTest, PrintRows) {
  // An overflowing print returns -1 and empties the buffer, but SStrCatf keeps the text that was
  // there. A minus sign is written in radix 10, while -1 in radix 16 shows its 32 bits as
  // ffffffff. 1295 is 35 * 36 + 35, hence "zz". INT64_MIN in radix 2 needs 64 digits and cannot
  // fit 16 bytes.
  RunRows({
      {"printf fits", [](char* b) { EXPECT_EQ(SStrPrintf(b, 6, "%d-%s", 12, "ab"), 5); }, "12-ab", ""},
      {"printf exactly size", [](char* b) { EXPECT_EQ(SStrPrintf(b, 5, "%d-%s", 12, "ab"), -1); }, "",
       "SStrPrintf failed...<%d-%s>"},
      {"printf size 1 empty", [](char* b) { EXPECT_EQ(SStrPrintf(b, 1, ""), 0); }, "", ""},
      {"vprintf overflow",
       [](char* b) {
         // SStrVprintf takes a va_list, which needs a variadic function around it; the lambda
         // supplies one.
         auto call = [b](const char* f, ...) {
           va_list ap;
           va_start(ap, f);
           int n = SStrVprintf(b, 3, f, ap);
           va_end(ap);
           return n;
         };
         EXPECT_EQ(call("%s", "abc"), -1);
       },
       "", "SStrVprintf failed...<%s>"},
      {"mbs wide arg", [](char* b) { EXPECT_EQ(SMbsPrintf(b, 16, "<%S>", u"\u00e9"), 4); }, "<\xc3\xa9>", ""},
      {"mbs overflow", [](char* b) { EXPECT_EQ(SMbsPrintf(b, 2, "%I64d", -7ll), -1); }, "",
       "SMbsPrintf failed...<%I64d>"},
      {"catf appends", [](char* b) { EXPECT_EQ(SStrCatf(b, 8, "+%u", 42u), 6); }, "old+42", ""},
      {"catf exactly size keeps", [](char* b) { EXPECT_EQ(SStrCatf(b, 6, "+%u", 42u), -1); }, "old",
       "SStrCatf failed...<+%u>"},
      {"fromnum radix 16", [](char* b) { EXPECT_EQ(SStrFromNum(255, b, 3, 16), b); }, "ff", ""},
      {"fromnum negative 10", [](char* b) { SStrFromNum(-45, b, 4, 10); }, "-45", ""},
      {"fromnum negative 16", [](char* b) { SStrFromNum(-1, b, 16, 16); }, "ffffffff", ""},
      {"fromnum exactly size", [](char* b) { EXPECT_EQ(SStrFromNum(-45, b, 3, 10), b); }, "",
       "SStrFromNum failed...<>"},
      {"fromnum64 radix 36", [](char* b) { SStrFromNum64(INT64_C(1295), b, 16, 36); }, "zz", ""},
      {"fromnum64 min", [](char* b) { SStrFromNum64(INT64_MIN, b, 16, 2); }, "", "SStrFromNum64 failed...<>"},
  });
}

TEST(BoundedPrintTest, PrintfClearsLastErrorOnlyOnSuccess) {
  char buf[4];
  // A value set beforehand shows the difference: the failed print leaves the 5, and the successful
  // one resets it to 0.
  OsSetLastError(5);
  SStrPrintf(buf, sizeof buf, "%s", "toolong");
  EXPECT_EQ(OsGetLastError(), 5u);
  EXPECT_EQ(SStrPrintf(buf, sizeof buf, "ok"), 2);
  EXPECT_EQ(OsGetLastError(), 0u);
}

TEST(BoundedWideTest, WideRows) {
  struct WideRow {
    const char* name;
    std::function<void(char16_t*)> call;
    std::u16string wantDest;
    std::string wantLog;
  };
  // Sizes count UTF-16 units, so U+1F600 takes two and fits size 3 with its terminator. Logged
  // text is converted to UTF-8. Count 0 is refused by SWcsNcat, where the narrow SStrNcat accepts
  // it silently.
  const WideRow rows[] = {
      {"cpy fits", [](char16_t* b) { SWcsCpy(b, 4, u"\u00e9bc"); }, u"\u00e9bc", ""},
      {"cpy exactly size", [](char16_t* b) { SWcsCpy(b, 3, u"\u00e9bc"); }, u"", "SWcsCpy failed...<\xc3\xa9" "bc>"},
      {"ncpy count 0", [](char16_t* b) { SWcsNcpy(b, 4, u"x", 0); }, u"old", "SWcsNcpy failed..."},
      {"ncpy cuts", [](char16_t* b) { SWcsNcpy(b, 3, u"wxyz", 2); }, u"wx", ""},
      {"cat fits", [](char16_t* b) { SWcsCat(b, 6, u"ab"); }, u"oldab", ""},
      {"cat overflow", [](char16_t* b) { SWcsCat(b, 5, u"ab"); }, u"", "SWcsCat failed...<ab>"},
      {"ncat count", [](char16_t* b) { SWcsNcat(b, 6, u"abc", 2); }, u"oldab", ""},
      {"ncat count 0", [](char16_t* b) { SWcsNcat(b, 6, u"abc", 0); }, u"old", "SWcsNcat failed..."},
      {"printf wide args",
       [](char16_t* b) { EXPECT_EQ(SWcsPrintf(b, 12, u"%s=%d %S", u"\u00e9", 7, "n"), 5); }, u"\u00e9=7 n", ""},
      {"printf counts units", [](char16_t* b) { EXPECT_EQ(SWcsPrintf(b, 3, u"%s", u"\U0001F600"), 2); },
       u"\U0001F600", ""},
      {"printf overflow", [](char16_t* b) { EXPECT_EQ(SWcsPrintf(b, 2, u"\u00e9%s", u"x"), -1); }, u"",
       "SWcsPrintf failed...<\xc3\xa9%s>"},
  };
  for (const WideRow& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    char16_t buf[16] = u"old";
    row.call(buf);
    EXPECT_TRUE(std::u16string(buf) == row.wantDest) << OsUtf16ToUtf8(buf);
    auto lines = log.Lines();
    if (row.wantLog.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // A prefix is enough here, since the lines for refused arguments go on after the text in the
      // table.
      EXPECT_EQ(lines[0].text.rfind(row.wantLog, 0), 0u) << lines[0].text;
    }
  }
}
