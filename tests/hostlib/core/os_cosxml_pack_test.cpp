// Packed XML tokens: the stream's bytes for the documented cases, round trips of
// generated documents, and damaged streams.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosxml.h"
#include "tests/support/damaged_input.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> values) {
  Bytes bytes;
  for (int v : values) bytes.push_back(static_cast<uint8_t>(v));
  return bytes;
}

// The layout of a token with text: kind, characters, NUL. Name(0, "r") gives 0, 'r', 0, where 0
// opens a parent. The same helper builds text values, with kind 5.
Bytes Name(uint8_t kind, const std::string& name) {
  // Byte by byte: g++ 12's release build misreads an insert after one element as out of bounds.
  Bytes bytes;
  bytes.reserve(name.size() + 2);
  bytes.push_back(kind);
  for (char c : name) bytes.push_back(static_cast<uint8_t>(c));
  bytes.push_back(0);
  return bytes;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

void Free(void* block) {
  if (block) OsMemFree(block, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
}

// The stream of xml; "<failed>" for a null stream.
Bytes Pack(const std::string& xml, const char* dictionary = nullptr, bool* failed = nullptr) {
  // Both outputs start with values that the call has to overwrite. A document that cannot be
  // packed still returns true; the failure is told by a null stream and a length of 0, which the
  // failed flag passes on because an empty vector alone does not say it.
  uint8_t* out = reinterpret_cast<uint8_t*>(1);
  uint32_t length = 99;
  EXPECT_TRUE(OsXmlPack(&out, &length, xml.c_str(), dictionary));
  if (failed) *failed = out == nullptr;
  if (!out) {
    EXPECT_EQ(length, 0u);
    return {};
  }
  Bytes bytes(out, out + length);
  Free(out);
  return bytes;
}

// The text of a stream; "<false>" when the unpacker refuses it.
std::string Unpack(const Bytes& stream, const char* dictionary = nullptr, int indentation = 0) {
  // Exactly the stream's bytes, so a read past them is caught.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[stream.size() ? stream.size() : 1]);
  std::copy(stream.begin(), stream.end(), exact.get());
  // Not null at the start, so a refusal has to reset the pointer itself.
  char* out = reinterpret_cast<char*>(1);
  if (!OsXmlUnpack(&out, exact.get(), static_cast<uint32_t>(stream.size()), dictionary, indentation)) {
    EXPECT_EQ(out, nullptr);
    return "<false>";
  }
  std::string text = out;
  Free(out);
  return text;
}

// An entry "name" at offset 17 and "ok" at 22.
const char kDictionary[] = "0123456789abcdef\0name\0ok\0";

class XmlPackTest : public ::testing::Test {
 protected:
  LogCapture capture{0};
  COsMem mem{1, true};

  // Checks after each test that Pack, Unpack and the code under test, on its failing paths too,
  // have freed their blocks.
  void TearDown() override {
    OsMemStatistics stats{};
    ASSERT_EQ(mem.GetStatistics(&stats), OS_STS_SUCCESS);
    EXPECT_EQ(stats.i32CC, 0) << "a block was left behind";
  }
};

TEST_F(XmlPackTest, DocumentedCases) {
  struct Case {
    const char* xml;
    // Kind 0 opens a parent, 2 a leaf, and 4 closes a parent; a leaf ends with its value. Numbers
    // go low byte first, and the kind carries size and sign: 7 to 10 hold one to four bytes filled
    // up with zeros, while 11, 12 and 14 hold one, two and four bytes of a negative value. So
    // 65535 is 8, FF, FF and -1 is 11, FF.
    Bytes stream;
    // What the unpacker gives, which may differ from the input: 007 comes back as 7, text gets a
    // CDATA section, and a value found in the dictionary is written plain.
    const char* text;
  } cases[] = {
      {"<r><a>1</a><b>x</b></r>", Cat({Name(0, "r"), Name(2, "a"), B({7, 1}), Name(2, "b"), Name(5, "x"), B({4})}),
       "<r>\n\t<a>1</a>\n\t<b><![CDATA[x]]></b>\n</r>"},
      {"<r><v>0</v></r>", Cat({Name(0, "r"), Name(2, "v"), B({7, 0}), B({4})}), "<r>\n\t<v>0</v>\n</r>"},
      {"<r><v>-1</v></r>", Cat({Name(0, "r"), Name(2, "v"), B({11, 0xFF}), B({4})}), "<r>\n\t<v>-1</v>\n</r>"},
      {"<r><v>-256</v></r>", Cat({Name(0, "r"), Name(2, "v"), B({12, 0x00, 0xFF}), B({4})}),
       "<r>\n\t<v>-256</v>\n</r>"},
      {"<r><v>007</v></r>", Cat({Name(0, "r"), Name(2, "v"), B({7, 7}), B({4})}), "<r>\n\t<v>7</v>\n</r>"},
      {"<r><v>+65535</v></r>", Cat({Name(0, "r"), Name(2, "v"), B({8, 0xFF, 0xFF}), B({4})}),
       "<r>\n\t<v>65535</v>\n</r>"},
      {"<r><v> 65536</v></r>", Cat({Name(0, "r"), Name(2, "v"), B({9, 0, 0, 1}), B({4})}), "<r>\n\t<v>65536</v>\n</r>"},
      {"<r><v>2147483647</v></r>", Cat({Name(0, "r"), Name(2, "v"), B({10, 0xFF, 0xFF, 0xFF, 0x7F}), B({4})}),
       "<r>\n\t<v>2147483647</v>\n</r>"},
      {"<r><v>-2147483648</v></r>", Cat({Name(0, "r"), Name(2, "v"), B({14, 0, 0, 0, 0x80}), B({4})}),
       "<r>\n\t<v>-2147483648</v>\n</r>"},
      {"<r><v>-16777216</v></r>", Cat({Name(0, "r"), Name(2, "v"), B({14, 0, 0, 0, 0xFF}), B({4})}),
       "<r>\n\t<v>-16777216</v>\n</r>"},
      // Out of the signed 32-bit range, or not wholly a number: kept as text.
      {"<r><v>99999999999</v></r>", Cat({Name(0, "r"), Name(2, "v"), Name(5, "99999999999"), B({4})}),
       "<r>\n\t<v><![CDATA[99999999999]]></v>\n</r>"},
      {"<r><v>2147483648</v></r>", Cat({Name(0, "r"), Name(2, "v"), Name(5, "2147483648"), B({4})}),
       "<r>\n\t<v><![CDATA[2147483648]]></v>\n</r>"},
      {"<r><v>12a</v></r>", Cat({Name(0, "r"), Name(2, "v"), Name(5, "12a"), B({4})}),
       "<r>\n\t<v><![CDATA[12a]]></v>\n</r>"},
      {"<r><v></v></r>", Cat({Name(0, "r"), Name(2, "v"), Name(5, ""), B({4})}), "<r>\n\t<v></v>\n</r>"},
      // Dictionary names and values.
      {"<name><v>ok</v></name>", Cat({B({0x11, 0x01}), Name(2, "v"), B({0x66, 0x01}), B({4})}),
       "<name>\n\t<v>ok</v>\n</name>"},
      // Attributes, declarations and text outside leaves are not carried.
      {"<?xml version='1.0'?><r a='1'><b c='2'>3</b></r>", Cat({Name(0, "r"), Name(2, "b"), B({7, 3}), B({4})}),
       "<r>\n\t<b>3</b>\n</r>"},
      // Nesting closes each parent; following top-level elements are not packed.
      {"<r><a><b>1</b></a><c>2</c></r><z>9</z>",
       Cat({Name(0, "r"), Name(0, "a"), Name(2, "b"), B({7, 1}), B({4}), Name(2, "c"), B({7, 2}), B({4})}),
       "<r>\n\t<a>\n\t\t<b>1</b>\n\t</a>\n\t<c>2</c>\n</r>"},
      // A childless root packs as leaf, value and end, and does not unpack.
      {"<r>5</r>", Cat({Name(2, "r"), B({7, 5}), B({4})}), "<false>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    // A dictionary token is two bytes, low byte first, with the kind in the lowest four bits and
    // the offset in the other twelve. 0x11, 0x01 is 0x0111: kind 1, offset 17, "name". 0x66, 0x01
    // is 0x0166: kind 6, offset 22, "ok".
    const Bytes stream = Pack(c.xml, kDictionary);
    EXPECT_EQ(stream, c.stream);
    capture.Clear();
    EXPECT_EQ(Unpack(stream, kDictionary), c.text);
    if (std::string(c.text) == "<false>") {
      EXPECT_EQ(capture.Count("OS_XML_PACKTOKEN_TAG_END underflow..."), 1u);
    }
  }
}

TEST_F(XmlPackTest, PrivateReaderIsTracedUnderTheUnitsName) {
  LogCapture everything;
  const Bytes stream = Pack("<r><a>1</a></r>");
  EXPECT_FALSE(stream.empty());
  size_t made = 0, deleted = 0;
  for (const LoggedLine& line : everything.Lines()) {
    const size_t at = line.text.rfind("new COsXml");
    // The text must end with these ten characters, which keeps a longer class name such as
    // COsXmlImpl from being counted.
    if (at != std::string::npos && at + 10 == line.text.size() && line.source == "os_cosxml") ++made;
    if (line.text.find("delete-object") != std::string::npos && line.source == "os_cosxml") ++deleted;
  }
  EXPECT_EQ(made, 1u);
  EXPECT_EQ(deleted, 2u);  // the reader and its inside
}

TEST_F(XmlPackTest, IndentationStartsWhereAskedAndStopsAtTwenty) {
  const Bytes stream = Pack("<r><a>1</a></r>");
  EXPECT_EQ(Unpack(stream, nullptr, 2), "\t\t<r>\n\t\t\t<a>1</a>\n\t\t</r>");
  const std::string twenty(20, '\t');
  // The limit applies to the child as well: at 20 tabs it is not indented further than its parent.
  EXPECT_EQ(Unpack(stream, nullptr, 30), twenty + "<r>\n" + twenty + "<a>1</a>\n" + twenty + "</r>");
  // A name that begins with "@" is closed without indentation and without the "@".
  EXPECT_EQ(Unpack(Cat({Name(0, "@r"), Name(2, "a"), B({7, 1}), B({4})})), "<@r>\n\t<a>1</a>\n</r>");
}

TEST_F(XmlPackTest, PackFailuresGiveNoStream) {
  struct Case {
    // Names of 64 characters are one too long for root and leaf alike. In the third row "far"
    // starts at 4096, after 4095 characters and a NUL, and the twelve bits of a token reach no
    // further than 4095.
    std::string xml;
    std::string dictionary;
    const char* line;
  } cases[] = {
      {"<" + std::string(64, 'n') + "><v>1</v></" + std::string(64, 'n') + ">", "", "overflow..."},
      {"<r><" + std::string(64, 'n') + ">1</" + std::string(64, 'n') + "></r>", "", "overflow..."},
      {"<r><v>far</v></r>", std::string(4095, 'x') + '\0' + "far" + '\0', "offset overflow..."},
      {"<r", "", "DocumentLoad failed..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    capture.Clear();
    // The added NUL leaves an empty entry after the last one, as at the end of kDictionary.
    const std::string dictionary = c.dictionary + '\0';
    bool failed = false;
    EXPECT_TRUE(Pack(c.xml, dictionary.c_str(), &failed).empty());
    EXPECT_TRUE(failed);
    EXPECT_EQ(capture.Count(c.line), 1u);
  }
  // 63 characters still fit the unpacker.
  const std::string name(63, 'n');
  EXPECT_EQ(Unpack(Pack("<r><" + name + ">1</" + name + "></r>")), "<r>\n\t<" + name + ">1</" + name + ">\n</r>");
  uint32_t length = 0;
  uint8_t* out = nullptr;
  // A null output pointer returns false, unlike the failures above, which return true with a null
  // stream.
  EXPECT_FALSE(OsXmlPack(nullptr, &length, "<r/>", nullptr));
  EXPECT_FALSE(OsXmlPack(&out, nullptr, "<r/>", nullptr));
  EXPECT_EQ(capture.Count("null arg..."), 2u);
}

TEST_F(XmlPackTest, DamagedStreamsAreRefused) {
  const std::string longName(64, 'n');
  Bytes eleven;
  // These parents are opened and never closed. The limit is ten at a time, and missing end tokens
  // alone do not cause a refusal, as the stream of ten shows.
  for (int i = 0; i < 11; ++i) eleven = Cat({eleven, Name(0, "e")});
  Bytes ten;
  for (int i = 0; i < 10; ++i) ten = Cat({ten, Name(0, "e")});
  Bytes tooLong;
  const std::string big(60000, 'x');
  // Two texts make 120000 characters, more than the unpacker will write.
  for (int i = 0; i < 2; ++i) tooLong = Cat({tooLong, Name(2, "v"), Name(5, big)});
  struct Case {
    const char* what;
    // Some rows end too early: kind 10 needs four bytes and gets three, a dictionary token needs
    // two and gets one. Unpack's exact buffer lets a read past such an end be noticed.
    Bytes stream;
    const char* dictionary;
  } cases[] = {
      {"kind above 14", Cat({Name(0, "r"), B({15})}), nullptr},
      {"name without NUL", B({0, 'r'}), nullptr},
      {"text without NUL", Cat({Name(2, "v"), B({5, 'x'})}), nullptr},
      {"number past the end", Cat({Name(2, "v"), B({10, 1, 2, 3})}), nullptr},
      {"dictionary token cut", B({1}), kDictionary},
      {"dictionary token without dictionary", B({0x11, 0x01}), nullptr},
      {"offset at the dictionary's end", B({0x11, 0x02}), kDictionary},
      {"name of 64 characters", Name(0, longName), nullptr},
      {"eleventh open element", eleven, nullptr},
      {"text that does not fit", tooLong, nullptr},
      {"end without element", B({4}), nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(Unpack(c.stream, c.dictionary), "<false>") << c.what;
  // Ten open elements are fine; an offset just before the end reads the last entry.
  EXPECT_NE(Unpack(ten), "<false>");
  EXPECT_EQ(Unpack(Cat({Name(2, "v"), B({0x66, 0x01})}), kDictionary), "<v>ok</v>");
  capture.Clear();
  char* out = reinterpret_cast<char*>(1);
  const uint8_t one = 4;
  // A length of 0 counts as a missing argument, like the null pointers in the two calls after it,
  // hence three log lines.
  EXPECT_FALSE(OsXmlUnpack(&out, &one, 0, nullptr, 0));
  EXPECT_EQ(out, nullptr);
  EXPECT_FALSE(OsXmlUnpack(&out, nullptr, 1, nullptr, 0));
  EXPECT_FALSE(OsXmlUnpack(nullptr, &one, 1, nullptr, 0));
  EXPECT_EQ(capture.Count("null arg..."), 3u);
}

TEST_F(XmlPackTest, EveryPrefixAndFlippedByteStaysInBounds) {
  // The document mixes the token forms: a dictionary name and value, a negative and a positive
  // number, plain text and a nested parent, so the damage falls on different kinds.
  const Bytes stream = Pack("<name><v>-70000</v><w>ok</w><x>text</x><y>300</y><z><q>1</q></z></name>", kDictionary);
  ASSERT_FALSE(stream.empty());
  FeedDamagedInput(std::string(stream.begin(), stream.end()), DamagedInputEnd::kExact, [](char* data, size_t size) {
    char* out = nullptr;
    // Damage may leave a stream that still unpacks, so either result is accepted; what is checked
    // is that the pointer agrees with it.
    if (OsXmlUnpack(&out, reinterpret_cast<uint8_t*>(data), static_cast<uint32_t>(size), kDictionary, 0)) {
      ASSERT_NE(out, nullptr);
      Free(out);
    } else {
      ASSERT_EQ(out, nullptr);
    }
  });
}

TEST_F(XmlPackTest, GeneratedDocumentsComeBackUnchanged) {
  // A fixed seed, so a failing document comes up again in the next run.
  std::mt19937 random(118);
  const char* words[] = {"name", "ok"};
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  auto word = [&]() {
    if (pick(4) == 0) return std::string(words[pick(2)]);
    std::string w(1 + static_cast<size_t>(pick(8)), 'a');
    for (char& c : w) c = static_cast<char>('a' + pick(26));
    return w;
  };
  // Builds the document and the text the unpacker gives for it.
  std::function<void(int, int, std::string&, std::string&)> element = [&](int depth, int level, std::string& xml,
                                                                          std::string& expected) {
    const std::string name = word();
    const std::string tabs(static_cast<size_t>(level), '\t');
    const int children = depth < 4 ? pick(4) : 0;
    // The root is never made a leaf, since a childless root does not unpack; when it draws no
    // children it gets one in the loop below.
    if (children == 0 && level > 0) {
      std::string value, shown;
      switch (pick(3)) {
        case 0: {
          // The shift of 0 to 31 bits keeps the sign and spreads the numbers over the different
          // byte counts; a shift of 31 leaves 0 or -1.
          const int32_t number = static_cast<int32_t>(random()) >> pick(32);
          value = shown = std::to_string(number);
          break;
        }
        case 1:
          value = word();
          // word() can also spell a dictionary entry by chance, so the value is compared instead
          // of remembering how it was drawn.
          shown = value == "name" || value == "ok" ? value : "<![CDATA[" + value + "]]>";
          break;
        default:
          value = word() + " " + word();
          shown = "<![CDATA[" + value + "]]>";
          break;
      }
      xml += "<" + name + ">" + value + "</" + name + ">";
      expected += tabs + "<" + name + ">" + shown + "</" + name + ">\n";
      return;
    }
    xml += "<" + name + ">";
    expected += tabs + "<" + name + ">\n";
    for (int i = 0; i < (children ? children : 1); ++i) element(depth + 1, level + 1, xml, expected);
    xml += "</" + name + ">";
    expected += tabs + "</" + name + ">\n";
  };
  for (int round = 0; round < 200; ++round) {
    std::string xml, expected;
    element(0, 0, xml, expected);
    // Each element adds a line break to the expected text, but the unpacker writes none after the
    // last one.
    expected.pop_back();
    SCOPED_TRACE(xml);
    const Bytes stream = Pack(xml, kDictionary);
    const std::string text = Unpack(stream, kDictionary);
    ASSERT_EQ(text, expected);
    // The unpacked text packs to the same stream.
    ASSERT_EQ(Pack(text, kDictionary), stream);
  }
}

}  // namespace
