/*
 * Exercises searching, replacing, splitting, trimming and line reading on small texts whose
 * results can be checked by hand. Search results are compared as pointers into the source, which
 * also proves which match was found. The tokeniser and line reader tests depend on call order,
 * because each call goes on where the last one stopped, in the context pointer or the stream. Null
 * arguments must give a null or failing result, and most of them a log line.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hostlib/base/os_cosstring.h"
#include "tests/support/log_capture.h"

TEST(StringSearchTest, IstrAndNstrFindTheFirstWholeMatch) {
  const char* hello = "Hello";
  const char* empty = "";
  const char* mixed = "aAb";
  const char* abc = "abcdef";
  // An empty search text is found in an empty text but not in any longer one.
  EXPECT_EQ(StrIstr(hello, ""), nullptr);
  EXPECT_EQ(StrIstr(empty, ""), empty);
  // The 'a' at 0 is followed by 'A', not 'b', so the search has to start again at 1.
  EXPECT_EQ(StrIstr(mixed, "ab"), mixed + 1);
  EXPECT_EQ(StrIstr(hello, "LLO"), hello + 2);
  EXPECT_EQ(StrIstr(hello, "lol"), nullptr);
  // The match must lie wholly inside the count: "cd" ends after four characters, so 3 is too few.
  EXPECT_EQ(StrNstr(abc, "cd", 3), nullptr);
  EXPECT_EQ(StrNstr(abc, "cd", 4), abc + 2);
  EXPECT_EQ(StrNstr(abc, "ef", 100), abc + 4);
  EXPECT_EQ(StrNstr(empty, "", 1), empty);
  EXPECT_EQ(StrNstr(empty, "", 0), nullptr);
  LogCapture log;
  EXPECT_EQ(StrIstr(static_cast<const char*>(nullptr), "a"), nullptr);
  EXPECT_EQ(StrNstr("a", nullptr, 1), nullptr);
  EXPECT_EQ(log.CountContaining("StrIstr failed..."), 1u);
  EXPECT_EQ(log.CountContaining("StrNstr failed..."), 1u);
}

TEST(StringReplaceTest, ReplacesWithinTheBuffer) {
  // In "new contains old" each 'a' is replaced once; scanning the inserted text again would not
  // end.
  const struct {
    const char* name;
    const char* text;
    size_t size;
    const char* oldText;
    const char* newText;
    bool all;
    EOSSTS want;
    const char* after;
  } rows[] = {
      {"grow all", "aaa", 7, "a", "bb", true, OS_STS_SUCCESS, "bbbbbb"},
      {"grow all too small", "aaa", 6, "a", "bb", true, OS_STS_FAIL, "bbbba"},
      {"first only", "a-a", 16, "a", "xyz", false, OS_STS_SUCCESS, "xyz-a"},
      {"shrink", "one two one", 16, "one", "1", true, OS_STS_SUCCESS, "1 two 1"},
      {"same length", "abab", 16, "ab", "cd", true, OS_STS_SUCCESS, "cdcd"},
      {"new contains old", "aa", 16, "a", "aa", true, OS_STS_SUCCESS, "aaaa"},
      {"absent", "abc", 16, "x", "y", true, OS_STS_NOTFOUND, "abc"},
      {"empty old refused", "abc", 16, "", "y", true, OS_STS_FAIL, "abc"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    char buf[32];
    strcpy(buf, row.text);
    EXPECT_EQ(SStrReplace(buf, row.size, row.oldText, row.newText, row.all), row.want);
    EXPECT_STREQ(buf, row.after);
  }
  LogCapture log;
  char buf[8] = "aaa";
  EXPECT_EQ(SStrReplace(buf, 6, "a", "bb", true), OS_STS_FAIL);
  EXPECT_EQ(log.Count("buffer overflow...<bbbba> 6 <a> <bb>"), 1u);
  EXPECT_EQ(SStrReplace(nullptr, 6, "a", "b", true), OS_STS_FAIL);
  EXPECT_EQ(log.Count("null argument..."), 1u);
}

TEST(StringTokenTest, NarrowAndWideTokenisersKeepTheirPlaceInTheContext) {
  char text[] = ",,a,b;;c,";
  char* context = nullptr;
  std::string got;
  // The text goes into the first call and null into the later ones, which continue from the
  // context. Runs of separators, also at the ends, yield no empty tokens.
  for (char* t = SStrTok(text, ",;", &context); t; t = SStrTok(nullptr, ",;", &context)) got += std::string(t) + "|";
  EXPECT_EQ(got, "a|b|c|");
  char16_t wide[] = u" x  y";
  char16_t* wctx = nullptr;
  std::u16string wgot;
  for (char16_t* t = SWcsTok(wide, u" ", &wctx); t; t = SWcsTok(nullptr, u" ", &wctx)) wgot += std::u16string(t) + u"|";
  EXPECT_TRUE(wgot == u"x|y|");
  EXPECT_EQ(SWcsTok(wide, nullptr, &wctx), nullptr);
  EXPECT_EQ(SWcsTok(wide, u" ", nullptr), nullptr);
  LogCapture log;
  EXPECT_EQ(SStrTok(text, nullptr, &context), nullptr);
  EXPECT_EQ(log.CountContaining("SStrTok failed..."), 1u);
}

TEST(StringSpaceTest, TrimLengthAndSpaceScanning) {
  LogCapture log;
  char dest[8] = "old";
  SStrTrim(dest, 4, "  x y  ");
  EXPECT_STREQ(dest, "x y");
  // "ab c" needs 5 bytes, so size 3 fails. Unlike a failed SStrCpy, this leaves the old content,
  // and the line quotes the untrimmed source.
  SStrTrim(dest, 3, " \t\r\n\v\fab c ");
  EXPECT_STREQ(dest, "x y");
  EXPECT_EQ(log.Count("SStrTrim failed...< \t\r\n\v\fab c >"), 1u);
  SStrTrim(dest, 1, " \t ");
  EXPECT_STREQ(dest, "");
  // The limit includes the terminator: "abc" ends within 4, but 19 letters have none within 19,
  // and the line shows 16 of them.
  EXPECT_EQ(SStrLen("abc", 4), 3);
  EXPECT_EQ(SStrLen("abcdefghijklmnopqrs", 19), -1);
  EXPECT_EQ(log.Count("SStrLen failed...<abcdefghijklmnop>"), 1u);
  EXPECT_EQ(SStrLen(nullptr, 4), -1);
  EXPECT_TRUE(StrIsDigits("0123456789"));
  EXPECT_TRUE(StrIsDigits(""));
  EXPECT_FALSE(StrIsDigits("12a"));
  const char* t = "ab \tcd";
  EXPECT_EQ(StrFindSpace(t), t + 2);
  EXPECT_EQ(StrSkipSpace(t + 2), t + 4);
  // Without a space the result points at the terminator and is not null.
  EXPECT_EQ(StrFindSpace("abc")[0], '\0');
  EXPECT_EQ(StrSkipSpace(static_cast<const char*>(nullptr)), nullptr);
  EXPECT_EQ(log.Count("a_szSrc is null..."), 1u);
}

TEST(StringGetTest, ReadsLinesAndDropsOnlyTheLineEnd) {
  char input[] = "one\r\ntoolongline\nx";
  FILE* stream = fmemopen(input, strlen(input), "r");
  ASSERT_NE(stream, nullptr);
  // Six bytes hold five characters per call, so "toolongline" arrives as "toolo", "nglin" and "e".
  // "one" with its two line end characters just fits.
  char dest[6];
  EXPECT_EQ(SStrGetFrom(stream, dest, sizeof dest), dest);
  EXPECT_STREQ(dest, "one");
  EXPECT_EQ(SStrGetFrom(stream, dest, sizeof dest), dest);
  EXPECT_STREQ(dest, "toolo");  // a cut line keeps every character it read
  SStrGetFrom(stream, dest, sizeof dest);
  EXPECT_STREQ(dest, "nglin");
  SStrGetFrom(stream, dest, sizeof dest);
  EXPECT_STREQ(dest, "e");
  // The last line has no line end and still counts as a line. The call after it finds the end of
  // input, returns null and empties dest.
  EXPECT_EQ(SStrGetFrom(stream, dest, sizeof dest), dest);
  EXPECT_STREQ(dest, "x");
  EXPECT_EQ(SStrGetFrom(stream, dest, sizeof dest), nullptr);
  EXPECT_STREQ(dest, "");
  fclose(stream);
}
