// The lock protocol's text helpers: tags, cutting, the CDATA wrapper, numbers.
#include "platform/libwreniface/WrenIface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/damaged_input.h"

namespace {

// The size counts the terminator: 70 characters into 64 leave 63, and a size of 1 leaves an empty
// string, yet both count as found. A CDATA wrapper is removed only when it is closed, and the
// first of two equal tags wins.
TEST(XmlGetContent, TableOfCases) {
  const std::string seventy(70, 'x');
  struct Case {
    std::string text;
    const char* open;
    const char* close;
    size_t size;
    bool found;
    std::string expected;
  };
  const Case cases[] = {
      {"<pcid>abc</pcid>", "<pcid>", "</pcid>", 64, true, "abc"},
      {"<pcid>abc</pcid>", "<lockid>", "</lockid>", 64, false, ""},
      {"<pcid>abc", "<pcid>", "</pcid>", 64, false, ""},
      {"<pcid>" + seventy + "</pcid>", "<pcid>", "</pcid>", 64, true, seventy.substr(0, 63)},
      {"<userid><![CDATA[alice]]></userid>", "<userid>", "</userid>", 100, true, "alice"},
      {"<userid><![CDATA[<b>]]></userid>", "<userid>", "</userid>", 100, true, "<b>"},
      {"<userid><![CDATA[x</userid>", "<userid>", "</userid>", 100, true, "<![CDATA[x"},
      {"<a>1</a><a>2</a>", "<a>", "</a>", 8, true, "1"},
      {"<a></a>", "<a>", "</a>", 8, true, ""},
      {"<a>abc</a>", "<a>", "</a>", 1, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char buffer[128];
    // Fills the buffer with non-zero bytes, so a result left without a terminator, or a missing
    // tag that does not leave an empty string, shows up in the comparison.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(xmlGetContent(c.text.c_str(), c.open, c.close, buffer, c.size), c.found);
    EXPECT_EQ(std::string(buffer), c.expected);
  }
}

// Blanks around the digits are accepted, but signs, inner blanks and values above 4294967295 are
// refused.
TEST(XmlGetContentDecimal, TableOfCases) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  };
  const Case cases[] = {
      {"<lockid>42</lockid>", true, 42},
      {"<lockid> 42 </lockid>", true, 42},
      {"<lockid>\n\t4294967295\r\n</lockid>", true, 4294967295U},
      {"<lockid>12a</lockid>", false, 7},
      {"<lockid></lockid>", false, 7},
      {"<lockid>  </lockid>", false, 7},
      {"<lockid>-1</lockid>", false, 7},
      {"<lockid>+1</lockid>", false, 7},
      {"<lockid>4294967296</lockid>", false, 7},
      {"<lockid>99999999999999999999999</lockid>", false, 7},
      {"<lockid>4 2</lockid>", false, 7},
      {"<other>42</other>", false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The preset 7 must survive each refused case, which shows that the output is written only on
    // success.
    uint32_t value = 7;
    EXPECT_EQ(xmlGetContentDecimal(c.text, "<lockid>", "</lockid>", &value), c.ok);
    EXPECT_EQ(value, c.value);
  }
}

TEST(XmlGetContent, EveryPrefixAndFlippedByteOfARequest) {
  const std::string request =
      "<task bytes='00000000000000000120' id='00000000000000000001' reply='00000000000000000000'>"
      "<resourcelock><pcid>PC-1</pcid><userid><![CDATA[alice]]></userid><lockid>17</lockid></resourcelock></task>";
  // The size is unused because both helpers read up to the terminating null.
  FeedDamagedInput(request, DamagedInputEnd::kNulTerminated, [](char* data, size_t) {
    // Left uninitialised, so the length check relies on the helper terminating the buffer even
    // when it finds nothing.
    char buffer[16];
    (void)xmlGetContent(data, "<userid>", "</userid>", buffer, sizeof buffer);  // any answer; no overrun
    EXPECT_LT(std::strlen(buffer), sizeof buffer);
    uint32_t value = 0;
    (void)xmlGetContentDecimal(data, "<lockid>", "</lockid>", &value);  // any answer; no overrun
  });
  // The undamaged request must still parse, so the loop above is known to start from valid input.
  char buffer[16];
  ASSERT_TRUE(xmlGetContent(request.c_str(), "<userid>", "</userid>", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "alice");
}

}  // namespace
