// The reader's free text helpers: single values by tag text, in place and in
// UTF-16, replacing a value, and the bounded searches.
#include <gtest/gtest.h>

#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosxml.h"
#include "tests/support/log_capture.h"

namespace {

// Calls the OsXml text functions on plain character buffers, without a reader object or a parsed
// document. Each function searches for the literal opening and closing tag text, then copies the
// value out, moves it within the same buffer or replaces it. The log capture is the only shared
// state, and it is used to check the line written on overflow.
class XmlTextTest : public ::testing::Test {
 protected:
  LogCapture m_capture{kLogEverything};
};

TEST_F(XmlTextTest, GetTagValueTable) {
  struct Row {
    const char* name;
    const char* xml;
    size_t size;
    bool cdata;
    bool ok;
    const char* value;
  };
  // The size counts the terminator, so abc needs 4. An overflow or a missing tag empties the
  // output, while a size of zero leaves it untouched. Removing CDATA needs the whole wrapper;
  // without its end the text is returned as it stands.
  const Row rows[] = {
      {"plain", "<a><s>busy</s></a>", 16, false, true, "busy"},
      {"first pair wins", "<s>1</s><s>2</s>", 16, false, true, "1"},
      {"empty value", "<s></s>", 16, false, true, ""},
      {"cdata kept", "<s><![CDATA[<x>]]></s>", 32, false, true, "<![CDATA[<x>]]>"},
      {"cdata removed", "<s><![CDATA[<x>]]></s>", 32, true, true, "<x>"},
      {"cut cdata left alone", "<s><![CDATA[x</s>", 32, true, true, "<![CDATA[x"},
      {"exact fit overflows", "<s>abc</s>", 3, false, false, ""},
      {"size zero refused", "<s>abc</s>", 0, false, false, "keep"},
      {"missing open", "<t>abc</t>", 16, false, false, ""},
      {"close only after open", "</s><s>abc", 16, false, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_capture.Clear();
    char out[32] = "keep";
    EXPECT_EQ(OsXmlGetTagValue(row.xml, "<s>", "</s>", out, row.size, row.cdata), row.ok);
    EXPECT_STREQ(out, row.value);
  }
  char out[8];
  EXPECT_FALSE(OsXmlGetTagValue("<s>abc</s>", "<s>", "</s>", out, 3, false));
  // The loop cleared the capture before its last row, which does not overflow, so the one line
  // comes from the call above.
  EXPECT_EQ(m_capture.Count("data overflow: <s> <s>abc</s>"), 1u);
}

TEST_F(XmlTextTest, GetTagValueInPlaceMovesTheValueToTheStart) {
  struct Row {
    const char* xml;
    bool ok;
    const char* value;
  };
  // Compared with the copying form, the size of 0 is accepted, the CDATA wrapper goes although the
  // flag is false, and an empty value counts as a failure.
  const Row rows[] = {{"xx<arguments><a>1</a></arguments>yy", true, "<a>1</a>"},
                      {"<s><![CDATA[<x>]]></s>", true, "<x>"},
                      {"<s></s>", false, ""},
                      {"<t>1</t>", false, ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.xml);
    std::string text = row.xml;
    // The second character selects the tags: s or t means a row that is searched for <s>, which
    // the <t> row does not contain.
    const char* open = text[1] == 's' || text[1] == 't' ? "<s>" : "<arguments>";
    const char* close = text[1] == 's' || text[1] == 't' ? "</s>" : "</arguments>";
    EXPECT_EQ(OsXmlGetTagValue(&text[0], open, close, &text[0], 0, false), row.ok);
    // The string object keeps its old size, so the result is read up to the null character.
    EXPECT_STREQ(text.c_str(), row.value);
  }
}

TEST_F(XmlTextTest, WideFormAgreesWithTheNarrowOne) {
  char16_t out[16] = u"keep";
  EXPECT_TRUE(OsXmlGetTagValueW(u"<s>\u00e9t\u00e9</s>", u"<s>", u"</s>", out, 16, false));
  EXPECT_EQ(std::u16string(out), u"\u00e9t\u00e9");
  EXPECT_TRUE(OsXmlGetTagValueW(u"<s><![CDATA[<x>]]></s>", u"<s>", u"</s>", out, 16, true));
  EXPECT_EQ(std::u16string(out), u"<x>");
  // A missing tag is a failure, as in the narrow form.
  EXPECT_FALSE(OsXmlGetTagValueW(u"<t>1</t>", u"<s>", u"</s>", out, 16, false));
  EXPECT_EQ(out[0], u'\0');
  // Sizes are in characters, not bytes: three cannot hold abc and its terminator. The overflow
  // line is logged in narrow text with the same wording.
  EXPECT_FALSE(OsXmlGetTagValueW(u"<s>abc</s>", u"<s>", u"</s>", out, 3, false));
  EXPECT_EQ(m_capture.Count("data overflow: <s> <s>abc</s>"), 1u);
}

TEST_F(XmlTextTest, SetTagValueReplacesTheFirstValue) {
  char xml[64] = "<a><ipv4>10.0.0.1</ipv4><ipv4>x</ipv4></a>";
  EXPECT_TRUE(OsXmlSetTagValue(xml, sizeof xml, "<ipv4>", "</ipv4>", ""));
  EXPECT_STREQ(xml, "<a><ipv4></ipv4><ipv4>x</ipv4></a>");
  EXPECT_TRUE(OsXmlSetTagValue(xml, sizeof xml, "<ipv4>", "</ipv4>", "1.2.3.4"));
  EXPECT_STREQ(xml, "<a><ipv4>1.2.3.4</ipv4><ipv4>x</ipv4></a>");
  EXPECT_FALSE(OsXmlSetTagValue(xml, sizeof xml, "<ssid>", "</ssid>", "n"));
  const std::string longer(40, 'z');
  // The text is 41 characters long; replacing 7 of them with 40 gives 74, too many for the 64-byte
  // buffer. The refusal leaves the text unchanged.
  EXPECT_FALSE(OsXmlSetTagValue(xml, sizeof xml, "<ipv4>", "</ipv4>", longer.c_str()));
  EXPECT_STREQ(xml, "<a><ipv4>1.2.3.4</ipv4><ipv4>x</ipv4></a>");
  std::string big = "<v>" + std::string(1024, 'o') + "</v>";
  // The old value of 1024 characters is refused although the new text would be shorter and fit.
  EXPECT_FALSE(OsXmlSetTagValue(&big[0], big.size() + 1, "<v>", "</v>", "n"));
}

TEST_F(XmlTextTest, ContainsSearchesTheWholeTextOrItsFirstCharacters) {
  const char* text = "<status>success</status><lock>1</lock>";
  EXPECT_TRUE(OsXmlContains(text, "<status>success</status>", -1));
  EXPECT_TRUE(OsXmlContains(text, "<lock>", -1));
  // The status element fills the first 24 characters, and <lock> ends at 30, so a match must lie
  // completely within the limit.
  EXPECT_FALSE(OsXmlContains(text, "<lock>", 24));
  EXPECT_TRUE(OsXmlContains(text, "<lock>", 30));
  EXPECT_FALSE(OsXmlContains(nullptr, "x", -1));
  EXPECT_TRUE(OsXmlContainsBoth(text, "success", "<lock>", -1));
  EXPECT_FALSE(OsXmlContainsBoth(text, "success", "busy", -1));
  // Both texts must lie within the limit: success does, <lock> does not.
  EXPECT_FALSE(OsXmlContainsBoth(text, "success", "<lock>", 20));
}

}  // namespace
