// The JSON reader and editor: the grammar's edge cases as one table, lookups, the
// nesting bound, the tagged text, the edit-list writer, and documents generated and
// checked by Python's json module.
#include "hostlib/base/os_cosjson.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_format.h"
#include "tests/support/damaged_input.h"
#include "tests/support/log_capture.h"

namespace {

// Decodes two hex digits to a byte, so "7879" gives "xy". An odd last digit is dropped by the loop
// bound, and std::stoi throws if a pair does not begin with a hex digit. The generator's documents
// travel this way so that line breaks inside them cannot split a line of its output.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Drops the four JSON white space characters wherever they stand, inside quoted strings too. Two
// texts that compare equal after this may therefore still differ in the spaces of their values.
std::string WithoutSpace(const char* text) {
  std::string out;
  for (; *text; ++text)
    if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n') out += *text;
  return out;
}

// One document with the string values expected in it. The second half of each pair is compared
// directly with what GetValue returns, so it must hold escapes as written and not the decoded
// characters.
struct Generated {
  std::string text;
  std::vector<std::pair<std::string, std::string>> strings;  // path, raw text
};

// Documents from the generator (json_generate.py), which checks each with Python's json.
std::vector<Generated> Generate(int seed, int count, bool noScalars) {
  // The pieces are joined into one shell command line, with the macro's text placed in it
  // unquoted. The optional last word asks for documents that the edit list writer can write and
  // the reader can load again.
  const std::string command = std::string("python3 ") + NVQ_JSON_GENERATOR + " " + std::to_string(seed) + " " +
                              std::to_string(count) + (noScalars ? " noscalars" : "");
  std::vector<Generated> documents;
  FILE* pipe = popen(command.c_str(), "r");
  // A failed start gives an empty list without failing here. The tests that check how many
  // documents they handled turn that into a failure.
  if (!pipe) return documents;
  std::string line;
  char chunk[4096];
  while (fgets(chunk, sizeof chunk, pipe)) {
    // fgets hands over at most 4,095 characters at a time, so a long line arrives in pieces. They
    // collect in line until one ends in a newline; clearing line any earlier would lose the start
    // of a long document.
    line += chunk;
    if (line.empty() || line.back() != '\n') continue;
    line.pop_back();
    // A "D" line opens a new document and the "S" lines after it belong to that one. For "S a.b
    // 7879" the second space is at 5, so the path is the three characters from 2, "a.b", and the
    // value is "xy". Paths must not contain a space, since the first one found ends the path.
    if (line.rfind("D ", 0) == 0) {
      documents.push_back({Unhex(line.substr(2)), {}});
    } else if (line.rfind("S ", 0) == 0 && !documents.empty()) {
      const size_t space = line.find(' ', 2);
      documents.back().strings.emplace_back(line.substr(2, space - 2), Unhex(line.substr(space + 1)));
    }
    line.clear();
  }
  // popen starts a shell, so it can succeed even where python3 cannot be run. The exit status
  // collected here is what shows that, as well as a generator that stopped with an error.
  EXPECT_EQ(pclose(pipe), 0);
  return documents;
}

class JsonTest : public ::testing::Test {
 protected:
  // The value under path, or "<false>".
  std::string Value(const char* path, int32_t* type = nullptr) {
    // A value too long for this buffer also comes back as "<false>", the same as a missing key.
    // Expected values have to stay below 4,096 bytes with their terminator.
    char buffer[4096];
    return m_json.GetValue(path, buffer, sizeof buffer, type, false, nullptr) ? buffer : "<false>";
  }
  // Pass build as true before using Edit, which needs the edit list made during the load. The text
  // goes in as a C string, so a NUL inside it would end the document there.
  bool Load(const std::string& text, int32_t* stop = nullptr, bool build = false) {
    return m_json.Load(text.c_str(), stop, build);
  }
  // MakeXml hands over a buffer that the caller must release with OsMemFree, so the text is copied
  // before the release.
  std::string Xml() {
    char* xml = nullptr;
    if (!m_json.MakeXml(&xml)) return "<false>";
    std::string text = xml;
    OsMemFree(xml, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
    return text;
  }
  // The edit list's text, or "<false>" followed by what was written.
  std::string Edit() {
    // The writer can return false and still hand over a buffer with partial text. Releasing it
    // therefore depends on the pointer and not on the result; testing ok instead would leak the
    // buffer when the output is too long.
    char16_t* text = nullptr;
    const bool ok = m_json.EditMakeString(&text);
    std::u16string wide;
    if (text) {
      wide = text;
      OsMemFree(text, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
    }
    const std::string narrow = OsUtf16ToUtf8(wide.c_str(), static_cast<long>(wide.size()));
    return ok ? narrow : "<false>" + narrow;
  }

  // Members are destroyed in reverse order, so m_json goes first while the memory manager and the
  // log capture still exist. Keep this order, so that whatever the document releases or logs on
  // its way out finds both alive.
  LogCapture m_capture{kLogEverything};
  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
  COsJson m_json;
};

TEST_F(JsonTest, GrammarTable) {
  struct Row {
    const char* text;
    bool ok;
    const char* line;  // a line the load writes (exactly), or null
  };
  // Some literals are split after a \x escape because C++ takes every hex digit that follows:
  // "\x85b" would be read as one escape, not as a byte and the letter b. In the literal messages
  // the capital marks the letter that failed, so "[tx]" gives tRue. Positions count from 0, which
  // puts the dot of "[.5]" at 1.
  const Row rows[] = {
      // Names unquoted, single- or double-quoted or opened by a backslash and a quote.
      {"{a:1, 'b':'x', \"c\":\"y\", \\\"d\\\":\\\"z\\\", _e$1:true}", true, nullptr},
      {"{\\\"a\\\":\\\"b\\\",\\\"c\\\":[1,\\\"x\\\",{\\\"d\\\":null}]}", true, nullptr},
      {"{\\'a\\':\\'b\\'}", true, nullptr},
      {"{\"a\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00aF\"}", true, nullptr},
      {"[]", true, nullptr},
      {" {} ", true, nullptr},
      {"[[], {}, \"\", '']", true, nullptr},
      // Numbers, with the accepted oddities.
      {"[0, -0, 10, -10, 1.5, 0.25, 1e5, 1E+5, 1e-5, 0.0e0]", true, nullptr},
      {"[-,1]", true, nullptr},
      {"[-]", true, nullptr},
      {"[1.]", true, nullptr},
      {"[00]", true, nullptr},
      {"[-0.000e00]", true, nullptr},
      {"[01]", false, nullptr},
      {"[001]", false, nullptr},
      {"[000]", false, "json>>> ParseNumber: found a leading zero..."},
      {"[-00]", false, "json>>> ParseNumber: found a leading zero..."},
      {"[.5]", false, "json>>> ParseValue: unexpected token at (1)...<.>"},
      {"[+1]", false, "json>>> ParseValue: unexpected token at (1)...<+>"},
      {"[-.5]", false, "json>>> ParseNumber: bad decimal point..."},
      {"[1.2.3]", false, "json>>> ParseNumber: bad decimal point..."},
      {"[1e]", false, "json>>> ParseNumber: bad exponent..."},
      {"[1.e5]", false, "json>>> ParseNumber: bad exponent..."},
      {"[1e5e5]", false, "json>>> ParseNumber: bad exponent..."},
      {"[1e+-2]", false, "json>>> ParseNumber: bad exponent..."},
      {"[1e2+]", false, "json>>> ParseNumber: bad exponent..."},
      {"[1-]", false, "json>>> ParseNumber: problem with how minus is being used..."},
      {"[-", false, "json>>> ParseNumber: problem with how minus is being used..."},
      {"[1a]", false, "json>>> ParseNumber: not a valid token in a number..."},
      {"[1\"]", false, "json>>> ParseNumber: not a valid token in a number..."},
      {"{\"a\":1:}", false, "json>>> ParseNumber: not a valid token in a number..."},
      {"[1", false, "json>>> ParseArray: ParseValue failed..."},
      // Literals name the first wrong letter.
      {"[tx]", false, "json>>> ParseValue: it ain't tRue..."},
      {"[tru]", false, "json>>> ParseValue: it ain't truE..."},
      {"[fals]", false, "json>>> ParseValue: it ain't falsE..."},
      {"[fA]", false, "json>>> ParseValue: it ain't fAlse..."},
      {"[nul]", false, "json>>> ParseValue: it ain't nulL..."},
      {"[nu", false, "json>>> ParseValue: it ain't nuLl..."},
      {"[truex]", false, "json>>> ParseArray: expected a closing square bracket..."},
      // Strings.
      {"[\"a\tb\"]", false, "json>>> ParseString: detected a control character..."},
      {"[\"a\nb\"]", false, "json>>> ParseString: detected a control character..."},
      {"[\"a\xc2\x85"
       "b\"]",
       false, "json>>> ParseString: detected a control character..."},
      {"[\"a\xe2\x80\xa8"
       "b\"]",
       false, "json>>> ParseString: detected a control character..."},
      {"[\"a\x7f\"]", false, "json>>> ParseString: detected a control character..."},
      {"{a\t:1}", false, "json>>> ParseString: detected a control character..."},
      {"[\"\\x\"]", false, "json>>> ParseString: bad escape character at (3)...<x>"},
      {"['\\'']", false, "json>>> ParseString: bad escape character at (3)...<'>"},
      {"[\"\\uG000\"]", false, "json>>> ParseString: it ain't a \\uXxxx"},
      {"[\"\\u0G00\"]", false, "json>>> ParseString: it ain't a \\uxXxx"},
      {"[\"\\u00G0\"]", false, "json>>> ParseString: it ain't a \\uxxXx"},
      {"[\"\\u000G\"]", false, "json>>> ParseString: it ain't a \\uxxxX"},
      {"[\"\\u00", false, "json>>> ParseString: it ain't a \\uxxXx"},
      {"[\"abc", false, "json>>> ParseString: expected a closing quote or something..."},
      {"{abc", false, "json>>> ParseString: expected a closing quote or something..."},
      {"{\"a\":x}", false, "json>>> ParseValue: unexpected token at (5)...<x>"},
      {"[\"a\"b]", false, "json>>> ParseArray: expected a closing square bracket..."},
      // Structure.
      {"{\"a\":1,}", false, "json>>> ParseString: expected a valid property name..."},
      {"{\"a\" 1}", false, "json>>> ParseObject: expected a colon..."},
      {"{\"a\":1 \"b\":2}", false, "json>>> ParseObject: expected a closing curly..."},
      {"{\"a\":1", false, "json>>> ParseObject: ParseValue failed..."},
      {"{\"a\":1 ", false, "json>>> ParseObject: we ran out of data..."},
      {"{", false, "json>>> ParseObject: we ran out of data..."},
      {"[1,]", false, "json>>> ParseArray: ParseValue failed..."},
      {"[1,", false, "json>>> ParseArray: expected a closing square bracket..."},
      {"[", false, "json>>> ParseArray: we ran out of data..."},
      {"{} x", false, "json>>> Deserialize: found trailing cruft..."},
      {"1", false, "json>>> Deserialize: bad token..."},
      {"\"a\"", false, "json>>> Deserialize: bad token..."},
      {"", false, "json>>> Deserialize: null argument..."},
      {"  \r\n", false, "json>>> Deserialize: we ran out of data..."},
      // Whitespace is judged on the low byte of the unit: U+0120 counts as a space.
      {"[\xc4\xa0"
       "1]",
       true, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Without this the counts below would include lines from earlier rows, several of which expect
    // the same message.
    m_capture.Clear();
    // The load must overwrite this on failure. Starting at -1 lets the check for 0 or more prove
    // that a position was really stored.
    int32_t stop = -1;
    EXPECT_EQ(Load(row.text, &stop), row.ok);
    if (row.line) {
      EXPECT_EQ(m_capture.Count(row.line), 1u);
    }
    if (!row.ok) {
      EXPECT_EQ(Value(""), "<false>");  // nothing stays loaded
      EXPECT_GE(stop, 0);
    }
  }
}

TEST_F(JsonTest, FailuresReportWhereReadingStopped) {
  int32_t stop = -1;
  ASSERT_FALSE(Load("{\"a\": [1, 2, x]}", &stop));
  // Counting from 0, the x is character 13: the inner bracket is at 6, the 1 at 7, the 2 at 10 and
  // the last comma at 11.
  EXPECT_EQ(stop, 13);
  EXPECT_EQ(m_capture.Count("{\"a\": [1, 2, x]}"), 1u);  // the document follows the stage lines
  EXPECT_EQ(m_capture.Count("json>>> Deserialize: ParseObject failed..."), 1u);
}

TEST_F(JsonTest, LookupTable) {
  ASSERT_TRUE(
      Load("{ \"a\" : { 'b' : [ 10, {c: \"x\\ty\"}, [1,2] ], \"e\": \"\" },"
           " \"n\":null, \"t\":true, \"s\":\"\\u00e9\xc3\xa9\", num: -1.5e3 }"));
  struct Row {
    const char* path;
    const char* value;
    int32_t type;
  };
  // Objects and arrays come back as the exact slice of the source, with its spacing and quoting.
  // The value of "s" mixes an escape with the same letter as raw UTF-8, and each keeps its own
  // form. Names match by case and from the root only, so "A" and "b" find nothing.
  const Row rows[] = {
      {"a.b[0]", "10", OS_JSONTYPE_NUMBER},
      {"a.b[1].c", "x\\ty", OS_JSONTYPE_STRING},  // escapes stay as written
      {"a.b[1]", "{c: \"x\\ty\"}", OS_JSONTYPE_OBJECT},
      {"a.b[2]", "[1,2]", OS_JSONTYPE_ARRAY},
      {"a.b", "[ 10, {c: \"x\\ty\"}, [1,2] ]", OS_JSONTYPE_ARRAY},
      {"a.e", "", OS_JSONTYPE_STRING},
      {"n", "null", OS_JSONTYPE_NULL},
      {"t", "true", OS_JSONTYPE_BOOLEAN},
      {"s", "\\u00e9\xc3\xa9", OS_JSONTYPE_STRING},
      {"num", "-1.5e3", OS_JSONTYPE_NUMBER},
      {"a..e", "", OS_JSONTYPE_STRING},  // empty parts are skipped
      {"a.b[3]", "<false>", OS_JSONTYPE_NONE},
      {"a.b[x]", "<false>", OS_JSONTYPE_NONE},
      {"a.b[]", "<false>", OS_JSONTYPE_NONE},
      {"a.b[0]x", "<false>", OS_JSONTYPE_NONE},
      {"a.b.c", "<false>", OS_JSONTYPE_NONE},
      {"n.x", "<false>", OS_JSONTYPE_NONE},
      {"A", "<false>", OS_JSONTYPE_NONE},
      {"b", "<false>", OS_JSONTYPE_NONE},
      {".", "<false>", OS_JSONTYPE_NONE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // Rows that expect no value leave the type unchecked, so the table makes no promise about what
    // a failed lookup stores there.
    int32_t type = -1;
    EXPECT_EQ(Value(row.path, &type), row.value);
    if (row.type != OS_JSONTYPE_NONE) {
      EXPECT_EQ(type, row.type);
    }
  }
  EXPECT_EQ(m_capture.CountContaining("key not found"), 0u);  // only when asked to report
  // The value is the four characters x, backslash, t and y. With the terminator it needs five
  // bytes, one more than this buffer has.
  char small[4];
  EXPECT_FALSE(m_json.GetValue("a.b[1].c", small, sizeof small, nullptr, true, nullptr));
  EXPECT_EQ(m_capture.Count("json>>> GetValue: buffer is too small..."), 1u);
  EXPECT_FALSE(m_json.GetValue("zz", small, sizeof small, nullptr, true, nullptr));
  EXPECT_EQ(m_capture.Count("json>>> GetCheck: key not found...zz"), 1u);
  // A null buffer and size 0 only tell whether the key exists.
  int32_t length = -1;
  EXPECT_TRUE(m_json.GetValue("a.b[0]", nullptr, 0, nullptr, false, &length));
  EXPECT_FALSE(m_json.GetValue("a.x", nullptr, 0, nullptr, false, nullptr));
  // A null path is refused and simply gives false.
  EXPECT_FALSE(m_json.GetValue(nullptr, nullptr, 0, nullptr, false, nullptr));
}

TEST_F(JsonTest, WholeDocumentAndRootArrayPaths) {
  ASSERT_TRUE(Load("[5, 6]"));
  EXPECT_EQ(Value(""), "[5, 6]");
  // A path of a bracketed index alone matches the first element by its empty name.
  EXPECT_EQ(Value("[0]"), "5");
  EXPECT_EQ(Value("[1]"), "5");
  char buffer[4];
  int32_t length = 0;
  // The length is set although the call fails. The document has 6 characters and 18 is three bytes
  // for each, the most UTF-8 needs for one UTF-16 unit, so it is an upper bound and not the 7
  // bytes this text takes with its terminator.
  EXPECT_FALSE(m_json.GetValue("", buffer, sizeof buffer, nullptr, false, &length));
  EXPECT_EQ(length, 18);
  // A document that was never loaded reports itself even though the call does not ask for a
  // report, unlike a key that is not found.
  COsJson empty;
  EXPECT_FALSE(empty.GetValue("a", buffer, sizeof buffer, nullptr, false, nullptr));
  EXPECT_EQ(m_capture.Count("json>>> GetCheck: empty JSON string..."), 1u);
}

TEST_F(JsonTest, PathsOfUpTo32PartsAndTheirByteLimit) {
  std::string text;
  // With the innermost object this makes 33 levels, so a path of 33 parts names a value that
  // exists. Its refusal then comes from the limit on parts and not from a missing key. At 65
  // characters that path is also far below the byte limit.
  for (int i = 0; i < 32; ++i) text += "{\"k\":";
  text += "{\"k\":\"deep\"}";
  for (int i = 0; i < 32; ++i) text += "}";
  ASSERT_TRUE(Load(text));
  std::string thirtyTwo = "k";
  for (int i = 1; i < 32; ++i) thirtyTwo += ".k";
  EXPECT_EQ(Value(thirtyTwo.c_str()), "{\"k\":\"deep\"}");
  EXPECT_EQ(Value((thirtyTwo + ".k").c_str()), "<false>");
  EXPECT_EQ(m_capture.Count("json>>> GetCheck: key goes too deep..."), 1u);
  // A path that does not fit its 256-byte copy is refused whole.
  m_capture.Clear();
  // Only two parts but 300 characters, so the limit on parts cannot be what refuses it. The
  // message is the same for both limits.
  const std::string longPath = "k." + std::string(298, 'x');
  EXPECT_EQ(Value(longPath.c_str()), "<false>");
  EXPECT_EQ(m_capture.Count("json>>> GetCheck: key goes too deep..."), 1u);
}

TEST_F(JsonTest, NestingIsBounded) {
  for (const char* open : {"[", "{\"a\":"}) {
    SCOPED_TRACE(open);
    const char* close = open[0] == '[' ? "]" : "}";
    // kOsJsonMaxDepth levels load; one more does not.
    std::string ok;
    // One level fewer than the limit, because the empty pair in the middle is a level of its own.
    for (int i = 0; i < kOsJsonMaxDepth - 1; ++i) ok += open;
    ok += open[0] == '[' ? "[]" : "{}";
    for (int i = 0; i < kOsJsonMaxDepth - 1; ++i) ok += close;
    m_capture.Clear();
    ASSERT_TRUE(Load(ok, nullptr, true));
    EXPECT_EQ(m_capture.CountContaining("nesting too deep"), 0u);
    {
      // So deep a tree's indented text does not fit the writer's buffer; writing stops.
      EXPECT_EQ(Edit().rfind("<false>", 0), 0u);
      EXPECT_NE(Xml(), "<false>");
      m_json.Dump(false);
    }
    std::string deep;
    // None of these levels is closed, and the bound must stop the reader long before the text
    // ends, or recursion this deep could exhaust the stack.
    for (int i = 0; i < 100000; ++i) deep += open;
    int32_t stop = -1;
    m_capture.Clear();
    EXPECT_FALSE(Load(deep, &stop, true));
    EXPECT_EQ(m_capture.Count("json>>> Deserialize: nesting too deep...513"), 1u);
    // Reading stops at the start of the 513th opening. That is offset 512 for arrays and 5 * 512 =
    // 2,560 for objects, whose opening text has five characters.
    EXPECT_EQ(stop, static_cast<int32_t>(strlen(open)) * 512);
    EXPECT_EQ(Edit(), "");  // an empty edit list after a failure
  }
}

TEST_F(JsonTest, TaggedText) {
  struct Row {
    const char* json;
    const char* xml;
  };
  // A named value gets a tag of type letter, colon and name, as s:k shows; the other names repeat
  // their type letter. Scalars in an array have no name and share the tag z whatever their type,
  // while nested objects and arrays there keep o and a.
  const Row rows[] = {
      {"[0]", "<a><z>0</z></a>"},
      {"[]", "<a>[]</a>"},  // without children, the value as written
      {"[\"x\",true,null,[1]]", "<a><z>x</z><z>true</z><z>null</z><a><z>1</z></a></a>"},
      {"{\"s\":\"v\",'b':false,n:2,u:null,\"o\":{},\"a\":[{\"k\":\"\\u00e9\"}]}",
       "<o><s:s>v</s:s><b:b>false</b:b><n:n>2</n:n><u:u>null</u:u><o:o>{}</o:o><a:a><o><s:k>\\u00e9</s:k></o></a:a></"
       "o>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    ASSERT_TRUE(Load(row.json));
    EXPECT_EQ(Xml(), row.xml);
  }
  // Arrays of short values need far more than four times the document: the result is
  // sized by a first pass, which the sanitizer checks here on generated documents.
  for (const Generated& document : Generate(11, 150, false)) {
    ASSERT_TRUE(Load(document.text)) << document.text;
    EXPECT_NE(Xml(), "<false>");
  }
}

TEST_F(JsonTest, EditListTextTable) {
  struct Row {
    const char* json;
    const char* text;
  };
  // Names and strings keep the quotes they were read with, or none, so a stays bare and 'x' stays
  // single-quoted. Lines end in CR LF and each level indents by four spaces. Empty containers
  // still take two lines.
  const Row rows[] = {
      {"{\"a\":1}", "{\r\n    \"a\": 1\r\n}\r\n"},
      {"{}", "{\r\n}\r\n"},
      {"[]", "[\r\n]\r\n"},
      {"{a:'x', \"b\":[1,true], \"c\":{\"d\":null}}",
       "{\r\n    a: 'x',\r\n    \"b\": [\r\n        : 1,\r\n        : true\r\n    ],\r\n"
       "    \"c\": {\r\n        \"d\": null\r\n    }\r\n}\r\n"},
      {"[{\"k\":\"v\"},[]]", "[\r\n    {\r\n        \"k\": \"v\"\r\n    },\r\n    [\r\n    ]\r\n]\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    ASSERT_TRUE(Load(row.json, nullptr, true));
    EXPECT_EQ(Edit(), row.text);
  }
  // An array's scalar element prints an empty name, so such text does not read again.
  ASSERT_TRUE(Load("[1]", nullptr, true));
  COsJson again;
  EXPECT_FALSE(again.Load(Edit().c_str(), nullptr, false));
  // EditAdd walks the top level and adds nothing.
  ASSERT_TRUE(Load("{\"a\":1}", nullptr, true));
  EXPECT_TRUE(m_json.EditAdd("a.b", nullptr, nullptr, nullptr));
  m_json.EditClear();
  EXPECT_FALSE(m_json.EditAdd("a", nullptr, nullptr, nullptr));
  // After EditClear there is no list and the writer fails with no text. This differs from a failed
  // load, which leaves an empty list that is written successfully as "".
  EXPECT_EQ(Edit(), "<false>");
}

TEST_F(JsonTest, EditListOfLongNamesAndValuesAndPastItsBuffer) {
  const std::string name(300, 'n');
  const std::string value(400, 'v');
  ASSERT_TRUE(Load("{\"" + name + "\":\"" + value + "\"}", nullptr, true));
  EXPECT_EQ(Edit(), "{\r\n    \"" + name + "\": \"" + value + "\"\r\n}\r\n");
  // Past the writer's 65,536 units: false, and the text written so far stays.
  std::string big = "{";
  // Each member prints as 413 units plus the digits of its name, so 400 of them come to about
  // 166,000 units, well past the buffer.
  for (int i = 0; i < 400; ++i) big += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"" + value + "\"";
  big += "}";
  ASSERT_TRUE(Load(big, nullptr, true));
  const std::string text = Edit();
  ASSERT_EQ(text.rfind("<false>{\r\n    \"0\": \"", 0), 0u);
  // The 7 is the length of the "<false>" prefix that Edit adds. The text is plain ASCII, so bytes
  // and units count alike. A member takes at most 416 units, so a writer that stops at the first
  // one that does not fit ends less than 500 below the limit.
  EXPECT_LT(text.size(), static_cast<size_t>(kOsJsonEditUnits) + 7);
  EXPECT_GT(text.size(), static_cast<size_t>(kOsJsonEditUnits) - 500);
}

TEST_F(JsonTest, GeneratedDocumentsMatchPython) {
  const std::vector<Generated> documents = Generate(3, 400, false);
  // Stops the test if the generator did not start or delivered too little; the loop below would
  // otherwise pass on an empty list.
  ASSERT_EQ(documents.size(), 400u);
  size_t strings = 0;
  for (const Generated& document : documents) {
    SCOPED_TRACE(document.text);
    int32_t stop = -1;
    ASSERT_TRUE(Load(document.text, &stop)) << stop;
    for (const auto& [path, raw] : document.strings) {
      int32_t type = 0;
      EXPECT_EQ(Value(path.c_str(), &type), raw) << path;
      EXPECT_EQ(type, OS_JSONTYPE_STRING);
      ++strings;
    }
  }
  // Guards against documents that hold few or no strings, for which the comparisons above would
  // hardly run.
  EXPECT_GT(strings, 300u);
}

TEST_F(JsonTest, GeneratedDocumentsReadBackFromTheEditList) {
  int compared = 0;
  // Scalars directly in arrays are left out because the writer gives them an empty name, which the
  // reader then rejects.
  for (const Generated& document : Generate(5, 200, true)) {
    SCOPED_TRACE(document.text);
    ASSERT_TRUE(Load(document.text, nullptr, true));
    const std::string text = Edit();
    if (text.rfind("<false>", 0) == 0) continue;  // past the buffer (not expected at this size)
    COsJson again;
    ASSERT_TRUE(again.Load(text.c_str(), nullptr, false)) << text;
    // The same tree: the same tagged text, but for the white space the writer puts
    // inside empty objects and arrays (kept as written, since they have no children).
    char* first = nullptr;
    char* second = nullptr;
    ASSERT_TRUE(m_json.MakeXml(&first));
    ASSERT_TRUE(again.MakeXml(&second));
    EXPECT_EQ(WithoutSpace(first), WithoutSpace(second));
    OsMemFree(first, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
    OsMemFree(second, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
    ++compared;
  }
  // A document skipped above for its size is missing from this count, so the skip still ends in a
  // failure here.
  EXPECT_EQ(compared, 200);
}

TEST_F(JsonTest, DumpWritesEveryNode) {
  ASSERT_TRUE(Load("{\"a\":[\"x\\ny\", 2], 'b':{}}"));
  // The load may log too; clearing leaves only what the dump writes to be counted.
  m_capture.Clear();
  m_json.Dump(false);
  // Objects and arrays print as their source text, strings without quotes and with escapes as
  // written. Array elements are named by index, and the indent grows by four spaces a level.
  EXPECT_EQ(m_capture.Count("root: {\"a\":[\"x\\ny\", 2], 'b':{}}\r\n"), 1u);
  EXPECT_EQ(m_capture.Count("    a: [\"x\\ny\", 2]\r\n"), 1u);
  EXPECT_EQ(m_capture.Count("        0: x\\ny\r\n"), 1u);
  EXPECT_EQ(m_capture.Count("        1: 2\r\n"), 1u);
  EXPECT_EQ(m_capture.Count("    b: {}\r\n"), 1u);
}

TEST_F(JsonTest, DamagedDocuments) {
  const std::string valid =
      "{\"Registered\":{\"EventSeqNum\":\"17\"},'a':[1,-2.5e3,true,false,null,\\\"q\\\"],b:{\"c\":\"\\u00e9\\n\"}}";
  // Load takes no length, so each damaged copy has to end in a NUL. No result is checked, as
  // damage may leave a document that still loads. A new COsJson each time keeps one copy's state
  // out of the next.
  FeedDamagedInput(valid, DamagedInputEnd::kNulTerminated, [&](char* data, size_t) {
    COsJson json;
    int32_t stop = 0;
    // Building the edit list as well takes the damaged text through that code too.
    if (json.Load(data, &stop, true)) {
      char buffer[256];
      (void)json.GetValue("Registered.EventSeqNum", buffer, sizeof buffer, nullptr, false, nullptr);
      char* xml = nullptr;
      if (json.MakeXml(&xml)) OsMemFree(xml, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
    }
  });
  // The undamaged text must load and give its values, which shows that the copies were made from a
  // document the reader accepts.
  ASSERT_TRUE(Load(valid));
  EXPECT_EQ(Value("Registered.EventSeqNum"), "17");
  EXPECT_EQ(Value("b.c"), "\\u00e9\\n");
}

}  // namespace
