// The task builder: exact envelope bytes, order and depth checks, field patching,
// inserted text, overflow and named (per-thread) builders.
#include "hostlib/base/os_cosxmltask.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "hostlib/base/os_cosmem.h"
#include "tests/support/log_capture.h"

namespace {

// BeginTask writes these 91 characters when both ids are 0. The run of '#' holds the place of the
// byte count, which EndTask fills in. Tests below address the fields by offset: bytes starts at
// 13, id at 13 + 20 + 6 = 39 and reply at 39 + 20 + 9 = 68, so a change to this line also moves
// their substr calls.
const std::string kHeader =
    "<task bytes='####################' id='00000000000000000000' reply='00000000000000000000'>\n";

// Gives the header expected after patching. Nothing is padded here, so callers pass all twenty
// characters of a field, leading zeros included.
std::string Header(const char* bytes, const char* id = "00000000000000000000",
                   const char* reply = "00000000000000000000") {
  return std::string("<task bytes='") + bytes + "' id='" + id + "' reply='" + reply + "'>\n";
}

// Members are built in the order they stand and destroyed in reverse, so the log capture exists
// before the builder's first message and outlives its last. The builder has no name and a capacity
// of 65536, the number the overflow tests below calculate with.
class XmlTaskTest : public ::testing::Test {
 protected:
  // Takes the length from the builder instead of stopping at a NUL, so a wrong GetLength shows up
  // in the comparison. For a plain document the length includes the terminator, which is why those
  // tests read GetBuffer as a C string.
  std::string Text() { return std::string(m_task.GetBuffer(), m_task.GetLength()); }
  LogCapture m_capture{kLogEverything};
  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
  COsXmlTask m_task{nullptr, 65536};
};

TEST_F(XmlTaskTest, EmptyEnvelopeIs99BytesWithItsLengthInTheBytesField) {
  m_task.BeginTask(0, 0, nullptr);
  EXPECT_EQ(Text(), kHeader);
  m_task.EndTask();
  // The count covers the whole envelope including the field that holds it: 91 characters of header
  // plus 8 for the closing line and its LF. The field has a fixed width, so filling it in does not
  // change the length.
  EXPECT_EQ(Text(), Header("00000000000000000099") + "</task>\n");
  EXPECT_EQ(m_task.GetLength(), 99);
  EXPECT_FALSE(m_task.GetError(false));
}

// A non-null status adds a block of 16 + 27 + 17 = 60 characters between header and closing line,
// so the count becomes 91 + 60 + 8 = 159.
TEST_F(XmlTaskTest, StatusReportAndIdsAreWrittenByBeginTask) {
  m_task.BeginTask(5, 7, "success");
  m_task.EndTask();
  EXPECT_EQ(Text(), Header("00000000000000000159", "00000000000000000005", "00000000000000000007") +
                        "\t<reportstatus>\n\t\t<status>success</status>\n\t</reportstatus>\n</task>\n");
  EXPECT_EQ(m_task.GetLength(), 159);
}

TEST_F(XmlTaskTest, TypicalCommandIsLaidOutWithOneTabPerLevel) {
  m_task.BeginTask(0, 0, nullptr);
  m_task.OpenTag("downloadbegin", 1);
  m_task.OpenTag("datafile", 2);
  // The value is written as given, with & and < unchanged. The final false asks for indentation:
  // with two elements open the line gets three tabs.
  m_task.AddElement("filename", "/tmp/a&b<c>.fwpkg", false);
  m_task.AddElementNumber("datasize", -42, false);
  m_task.AddElementCdata("raw", "x]y");
  m_task.AddElementAuto("plain", "abc");
  // AddElementAuto picks the form from the value: "abc" stays plain, while the '>' in this one
  // brings the CDATA section.
  m_task.AddElementAuto("marked", "a>b");
  m_task.AddElementDouble("ratio", 1.5, false);
  m_task.AddElementPointer("object", reinterpret_cast<const void*>(uintptr_t{0x1234abcd}));
  // With true the element starts at the left margin, although two elements are open around it.
  m_task.AddElement("inline", "v", true);
  m_task.CloseTag("datafile");
  m_task.CloseTag("downloadbegin");
  m_task.EndTask();
  const std::string body =
      "\t<downloadbegin>\n\t\t<datafile>\n"
      "\t\t\t<filename>/tmp/a&b<c>.fwpkg</filename>\n"
      "\t\t\t<datasize>-42</datasize>\n"
      "\t\t\t<raw><![CDATA[x]y]]></raw>\n"
      "\t\t\t<plain>abc</plain>\n"
      "\t\t\t<marked><![CDATA[a>b]]></marked>\n"
      "\t\t\t<ratio>1.500000</ratio>\n"
      "\t\t\t<object>000000001234abcd</object>\n"
      "<inline>v</inline>\n"
      "\t\t</datafile>\n\t</downloadbegin>\n</task>\n";
  char bytes[32];
  // The expected count is header plus body, padded with zeros to the twenty characters of the
  // field. The body string already ends with the closing line, so nothing is added for it.
  snprintf(bytes, sizeof bytes, "%020zu", kHeader.size() + body.size());
  EXPECT_EQ(Text(), Header(bytes) + body);
  EXPECT_FALSE(m_task.GetError(false));
}

// Each row makes one faulty call on a fresh envelope, where the depth is 0 and the next element
// must therefore open at 1. The call has to leave exactly one message, set the error flag and not
// touch the text. For the double, 1e300 with six decimals would need 301 digits before the point.
TEST_F(XmlTaskTest, MisuseIsLoggedFlaggedAndWritesNothing) {
  struct Row {
    const char* name;
    std::function<void(COsXmlTask&)> act;
    const char* message;
  };
  const Row rows[] = {
      {"open too deep", [](COsXmlTask& t) { t.OpenTag("a", 2); }, "xmltask>>> depth error...2, must be 1"},
      {"open null", [](COsXmlTask& t) { t.OpenTag(nullptr, 1); }, "xmltask>>> a_pszName is null..."},
      {"value outside element", [](COsXmlTask& t) { t.AddElement("a", "b", false); }, "xmltask>>> out of order..."},
      {"null value", [](COsXmlTask& t) { t.AddElement("a", nullptr, true); },
       "xmltask>>> a_pszName or a_pszValue is null..."},
      {"number null name", [](COsXmlTask& t) { t.AddElementNumber(nullptr, 1, true); },
       "xmltask>>> a_pszName or a_pszValue is null..."},
      {"double too long", [](COsXmlTask& t) { t.AddElementDouble("d", 1e300, true); }, "xmltask>>> overflow..."},
      {"auto null name", [](COsXmlTask& t) { t.AddElementAuto(nullptr, "x"); }, "a_pszName is null..."},
      {"close at depth 0", [](COsXmlTask& t) { t.CloseTag("a"); }, "xmltask>>> out of order..."},
      {"negative id", [](COsXmlTask& t) { t.SetId(-1); }, "xmltask>>> a_nTaskId is negative..."},
      {"negative reply", [](COsXmlTask& t) { t.SetReply(-2); }, "xmltask>>> a_nReplyId is negative..."},
      {"insert null", [](COsXmlTask& t) { t.InsertText(nullptr, 0, 0); }, "xmltask>>> a_pszName is null..."},
      {"end root of a task", [](COsXmlTask& t) { t.EndRoot(nullptr); }, "xmltask>>> a_pszName is null..."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starting again gives each row the same bare header, and the Clear after it keeps earlier
    // messages out of the count.
    m_task.BeginTask(0, 0, nullptr);
    m_capture.Clear();
    row.act(m_task);
    EXPECT_EQ(m_capture.Count(row.message), 1u);
    // GetError(true) returns the flag and clears it, GetError(false) just reads it. The pair
    // proves both that the error was recorded and that reading with true resets it.
    EXPECT_TRUE(m_task.GetError(true));
    EXPECT_FALSE(m_task.GetError(false));
    EXPECT_EQ(Text(), kHeader);
  }
}

// EndTask refuses while an element is open and leaves the '#' run in place, so an unfinished
// envelope can be told by its bytes field. The refusal does not end the task: the first CloseTag
// still works, and the second fails because the depth is back at 0.
TEST_F(XmlTaskTest, EndTaskWithAnOpenElementKeepsThePlaceholder) {
  m_task.BeginTask(0, 0, nullptr);
  m_task.OpenTag("a", 1);
  m_task.EndTask();
  EXPECT_EQ(m_capture.Count("xmltask>>> out of order..."), 1u);
  EXPECT_EQ(Text().substr(13, 20), "####################");
  m_task.CloseTag("a");
  m_task.CloseTag("a");
  EXPECT_EQ(m_capture.Count("xmltask>>> out of order..."), 2u);
}

// Without a preceding BeginTask or BeginRoot, the five calls are refused one by one with the same
// message, and the length stays 0.
TEST_F(XmlTaskTest, OrderErrorsOnAnEmptyBuilder) {
  m_task.OpenTag("a", 1);
  m_task.AddElement("a", "b", true);
  m_task.InsertText("x", 0, 0);
  m_task.EndTask();
  m_task.EndRoot("a");
  EXPECT_EQ(m_capture.Count("xmltask>>> out of order..."), 5u);
  EXPECT_EQ(m_task.GetLength(), 0);
}

TEST_F(XmlTaskTest, IdFieldTakesTheLargestIdAndCanBeRewritten) {
  m_task.BeginTask(0, 0, nullptr);
  m_task.EndTask();
  // The largest 32-bit int has ten digits, so ten zeros go in front. The patch happens after
  // EndTask and keeps the length at 99, so the byte count already written still holds.
  m_task.SetId(2147483647);
  EXPECT_EQ(Text().substr(39, 20), "00000000002147483647");
  m_task.SetReply(3);
  EXPECT_EQ(Text().substr(68, 20), "00000000000000000003");
  EXPECT_EQ(m_task.GetLength(), 99);
}

TEST_F(XmlTaskTest, PlainDocumentCountsItsTerminator) {
  m_task.BeginRoot("niclist", 0);
  m_task.AddElement("nic", "eth0", true);
  m_task.EndRoot("niclist");
  const std::string text = "<niclist>\n<nic>eth0</nic>\n</niclist>\n";
  // Unlike a task, a plain document includes its NUL in the length: 10 + 16 + 11 = 37 characters
  // here, so GetLength gives 38.
  EXPECT_EQ(m_task.GetLength(), static_cast<int>(text.size()) + 1);
  EXPECT_EQ(std::string(m_task.GetBuffer()), text);
  // A document begun with BeginRoot can't be finished with EndTask; the attempt sets the error
  // flag.
  m_task.EndTask();
  EXPECT_TRUE(m_task.GetError(false));
}

// The second argument is a length, where 0 takes the whole text, and the third the number of tabs
// to add to each line or, if negative, to remove. In the third case the leading LF goes first,
// three characters leave "x\ny", and the y is dropped because no LF follows it.
TEST_F(XmlTaskTest, InsertTextIndentsAndUnindents) {
  m_task.BeginTask(0, 0, nullptr);
  m_task.InsertText("a\nb\n", 0, 1);
  EXPECT_EQ(Text(), kHeader + "\ta\n\tb\n");
  m_task.BeginTask(0, 0, nullptr);
  m_task.InsertText("\ta\n\tb\n", 0, -1);
  EXPECT_EQ(Text(), kHeader + "a\nb\n");
  m_task.BeginTask(0, 0, nullptr);
  m_task.InsertText("\nx\ny\t", 3, 0);  // the leading LF is skipped, then the length counts
  EXPECT_EQ(Text(), kHeader + "x\n");
  m_task.BeginTask(0, 0, nullptr);
  m_task.InsertText("p\nq", 0, 20);  // at most 14 levels; what follows the last LF is dropped
  EXPECT_EQ(Text(), kHeader + std::string(14, '\t') + "p\n");
  EXPECT_FALSE(m_task.GetError(false));
}

// Two tabs on each of 2000 lines add 4000 characters to the text. The size check would catch one
// missed line, and the search for an LF directly followed by '<' would show a line left without
// its tabs.
TEST_F(XmlTaskTest, InsertTextIndentsEveryLineOfALongText) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "<l>" + std::to_string(i) + "</l>\n";
  m_task.BeginTask(0, 0, nullptr);
  m_task.InsertText(text.c_str(), 0, 2);
  EXPECT_FALSE(m_task.GetError(false));
  const std::string out = Text().substr(kHeader.size());
  EXPECT_EQ(out.find("\n<"), std::string::npos);
  EXPECT_EQ(out.size(), text.size() + 2 * 2000);
}

TEST_F(XmlTaskTest, OverflowNeverWritesPastTheBuffer) {
  const std::string value(1000, 'v');
  m_task.BeginTask(0, 0, nullptr);
  m_task.OpenTag("list", 1);
  // One item line takes 2 tabs, 6 + 1000 + 7 characters and the LF, 1016 in all. After 99
  // characters of header and list tag, the 65th would end at 66139, so 70 rounds are enough to
  // overflow. The loop stops at the first error, which keeps the message count at 1.
  for (int i = 0; i < 70 && !m_task.GetError(false); ++i) m_task.AddElement("item", value.c_str(), false);
  EXPECT_TRUE(m_task.GetError(false));
  EXPECT_EQ(m_capture.Count("xmltask>>> overflow..."), 1u);
  EXPECT_LT(m_task.GetLength(), 65536);
  // After a refused write the terminator must still stand exactly at the reported length; a
  // half-written element would break this equality.
  EXPECT_EQ(strlen(m_task.GetBuffer()), static_cast<size_t>(m_task.GetLength()));
  m_task.CloseTag("list");
  m_task.InsertText(value.c_str(), 0, 0);
  // These inserts continue on a nearly full buffer, so that further refusals by InsertText and
  // EndTask go through the same check of length against terminator.
  for (int i = 0; i < 64; ++i) m_task.InsertText(value.c_str(), 0, 0);
  m_task.EndTask();
  EXPECT_GE(m_capture.CountContaining("overflow..."), 2u);
  EXPECT_EQ(strlen(m_task.GetBuffer()), static_cast<size_t>(m_task.GetLength()));
}

TEST_F(XmlTaskTest, EndTaskWithoutRoomForTheClosingLineIsRefused) {
  m_task.BeginTask(0, 0, nullptr);
  // 65437 characters fill the buffer to 91 + 65437 = 65528. The closing line needs 8 more, which
  // makes 65536 and leaves no byte for the terminator. The text holds no LF at all and is still
  // inserted whole, which the assertion on the length confirms.
  const std::string fill(65536 - 8 - 91, 'x');
  m_task.InsertText(fill.c_str(), 0, 0);
  ASSERT_EQ(m_task.GetLength(), 65528);
  m_task.EndTask();
  EXPECT_EQ(m_capture.Count("buffer overflow...65536"), 1u);
  EXPECT_EQ(m_task.GetLength(), 65528);
  EXPECT_EQ(Text().substr(13, 20), "####################");
}

TEST_F(XmlTaskTest, LoadTaskPatchesOnlyTheIdField) {
  const std::string reply = OsXmlTaskReplyBusy();
  EXPECT_EQ(m_task.LoadTask(reply.c_str()), OS_STS_SUCCESS);
  m_task.SetId(42);
  std::string expected = reply;
  // Just the twenty characters at offset 39 may differ from the loaded reply. UpdateBytes then
  // changes nothing, since replacing a field of fixed width keeps the length the reply already
  // states.
  expected.replace(39, 20, "00000000000000000042");
  EXPECT_EQ(Text(), expected);
  EXPECT_EQ(m_task.GetLength(), static_cast<int>(reply.size()));
  m_task.UpdateBytes();
  EXPECT_EQ(Text(), expected);
}

TEST_F(XmlTaskTest, LoadTaskRefusesATextTooLongAndLeavesTheBuilderReset) {
  m_task.BeginTask(1, 0, nullptr);
  // 65536 characters plus a terminator exceed the capacity by one. The refusal also discards the
  // envelope begun above, so the length is 0 and not 91.
  const std::string huge(65536, 'x');
  EXPECT_EQ(m_task.LoadTask(huge.c_str()), OS_STS_FAIL);
  EXPECT_EQ(m_task.GetLength(), 0);
  EXPECT_EQ(m_task.LoadTask(nullptr), OS_STS_FAIL);
  EXPECT_EQ(m_task.LoadTask("<x id='1'>"), OS_STS_SUCCESS);  // a field too short to patch
  m_task.SetId(5);
  EXPECT_EQ(Text(), "<x id='1'>");
  EXPECT_TRUE(m_task.GetError(false));
}

TEST_F(XmlTaskTest, CdataValuesHoldingTheSectionEndAreRefused) {
  struct Row {
    const char* name;
    std::function<void(COsXmlTask&, const char*)> add;
  };
  const Row writers[] = {{"cdata", [](COsXmlTask& t, const char* v) { t.AddElementCdata("v", v); }},
                         {"auto", [](COsXmlTask& t, const char* v) { t.AddElementAuto("v", v); }}};
  for (const Row& writer : writers) {
    // The last value guards the search itself. In "]]]]>" the section end starts at the third
    // bracket, so a scan that starts over after a mismatch on that bracket would miss it. All
    // three values contain '>', which makes the auto form choose CDATA as well.
    for (const char* value : {"x]]>y <z/>", "]]>", "<a>]]]]>"}) {
      SCOPED_TRACE(std::string(writer.name) + " " + value);
      m_task.BeginTask(0, 0, nullptr);
      m_task.OpenTag("a", 1);
      // The open tag is already written, so the text is compared with this copy and not with the
      // bare header.
      const std::string before = Text();
      m_capture.Clear();
      writer.add(m_task, value);
      EXPECT_EQ(m_capture.Count("xmltask>>> CDATA value holds ']]>'..."), 1u);
      EXPECT_TRUE(m_task.GetError(true));
      EXPECT_EQ(Text(), before);
    }
    // Brackets that do not end a section are written.
    SCOPED_TRACE(writer.name);
    m_task.BeginTask(0, 0, nullptr);
    m_task.OpenTag("a", 1);
    // "]]" followed by x and a single "]>" never form "]]>", so the value passes and the writer
    // adds its own section end right behind it.
    writer.add(m_task, "<]]x]>");
    EXPECT_FALSE(m_task.GetError(false));
    EXPECT_EQ(Text(), kHeader + "\t<a>\n\t\t<v><![CDATA[<]]x]>]]></v>\n");
  }
  // The plain form never takes CDATA apart.
  m_task.BeginTask(0, 0, nullptr);
  m_task.OpenTag("a", 1);
  m_task.AddElement("v", "]]>", false);
  EXPECT_FALSE(m_task.GetError(false));
}

// A field is patched only if its closing quote stands exactly twenty characters after the opening
// one. Otherwise twenty digits would run over the markup behind a short value: in the short reply
// row 21 characters follow the key, enough room for the digits but not a field of that width. The
// unclosed id has its twenty characters and fails for want of the quote.
TEST_F(XmlTaskTest, LoadedFieldsOtherThanTwentyCharactersAreNeverPatched) {
  const std::string reply = OsXmlTaskReplySuccess();
  struct Row {
    const char* name;
    std::string text;
    std::function<void(COsXmlTask&)> patch;
  };
  // Each header is long enough for twenty characters after the key, but the value
  // there is shorter or longer.
  const Row rows[] = {
      {"short id", "<task bytes='00000000000000000099' id='7' reply='00000000000000000000'>\n</task>\n",
       [](COsXmlTask& t) { t.SetId(42); }},
      {"short reply", "<task bytes='00000000000000000099' id='00000000000000000000' reply='1'>\n<a>1</a>\n</task>\n",
       [](COsXmlTask& t) { t.SetReply(42); }},
      {"short bytes", "<task bytes='99' id='00000000000000000000' reply='00000000000000000000'>\n</task>\n",
       [](COsXmlTask& t) { t.UpdateBytes(); }},
      {"long id", "<task bytes='00000000000000000099' id='000000000000000000007' reply='0'>\n</task>\n",
       [](COsXmlTask& t) { t.SetId(42); }},
      {"unclosed id", "<task bytes='00000000000000000099' id='00000000000000000000", [](COsXmlTask& t) { t.SetId(4); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(m_task.LoadTask(row.text.c_str()), OS_STS_SUCCESS);
    m_capture.Clear();
    row.patch(m_task);
    EXPECT_EQ(m_capture.CountContaining("xmltask>>> field is not 20 characters..."), 1u);
    // Reading with false leaves the flag set, so the check after the loop also shows that loading
    // a new text clears it.
    EXPECT_TRUE(m_task.GetError(false));
    EXPECT_EQ(Text(), row.text);
  }
  // A field of exactly twenty characters is patched as before, and the error is gone.
  ASSERT_EQ(m_task.LoadTask(reply.c_str()), OS_STS_SUCCESS);
  m_task.SetId(7);
  m_task.SetReply(8);
  m_task.UpdateBytes();
  EXPECT_FALSE(m_task.GetError(false));
  EXPECT_EQ(Text().substr(39, 20), "00000000000000000007");
  EXPECT_EQ(Text().substr(68, 20), "00000000000000000008");
}

TEST_F(XmlTaskTest, PlainDocumentDepthsAreBoundedAndTheRootClosesOnlyAtItsDepth) {
  // Depths no buffer can indent are refused before anything is written.
  for (int depth : {65536, INT_MAX}) {
    SCOPED_TRACE(depth);
    m_capture.Clear();
    m_task.BeginRoot("r", depth);
    EXPECT_EQ(m_capture.Count("xmltask>>> depth error..." + std::to_string(depth) + ", must be below 65536"), 1u);
    EXPECT_TRUE(m_task.GetError(true));
    EXPECT_EQ(m_task.GetLength(), 0);
    // The refused BeginRoot has begun no document, so a child can't be opened either.
    m_task.OpenTag("c", 1);
    EXPECT_EQ(m_capture.Count("xmltask>>> out of order..."), 1u);
  }
  // A deep root that fits is written and closes at its own depth.
  m_task.BeginRoot("r", 3);
  m_task.OpenTag("c", 4);
  m_task.CloseTag("c");
  m_task.EndRoot("r");
  EXPECT_FALSE(m_task.GetError(false));
  EXPECT_EQ(std::string(m_task.GetBuffer()), "\t\t\t<r>\n\t\t\t\t<c>\n\t\t\t\t</c>\n\t\t\t</r>\n");
  // With a child open the root is not closed.
  for (int depth : {0, 2}) {
    SCOPED_TRACE(depth);
    m_task.BeginRoot("r", depth);
    m_task.OpenTag("c", depth + 1);
    const std::string before = m_task.GetBuffer();
    m_capture.Clear();
    m_task.EndRoot("r");
    EXPECT_EQ(m_capture.Count("xmltask>>> out of order..."), 1u);
    EXPECT_TRUE(m_task.GetError(true));
    EXPECT_EQ(std::string(m_task.GetBuffer()), before);
    m_task.CloseTag("c");
    m_task.EndRoot("r");
    EXPECT_FALSE(m_task.GetError(false));
  }
}

TEST_F(XmlTaskTest, LargerRequestedSizeIsTheCapacity) {
  COsXmlTask big(nullptr, 200000);
  const std::string value(1000, 'v');
  big.BeginTask(0, 0, nullptr);
  big.OpenTag("list", 1);
  // 150 lines of 1016 characters come to 152400, far beyond 65536 but within the 200000 asked for.
  for (int i = 0; i < 150; ++i) big.AddElement("item", value.c_str(), false);
  EXPECT_FALSE(big.GetError(false));
}

TEST_F(XmlTaskTest, NamedBuilderKeepsOneTextPerThread) {
  COsXmlTask named("xmltasktest", 0);
  named.BeginTask(1, 0, nullptr);
  named.EndTask();
  const std::string mine = named.GetBuffer();
  std::string other;
  // The second thread uses the same builder object with another id. After the join the first
  // thread must still read its own text, so neither the id nor the added status may have reached
  // it.
  std::thread([&] {
    named.BeginTask(2, 0, "busy");
    named.EndTask();
    other = named.GetBuffer();
  }).join();
  EXPECT_EQ(mine.substr(39, 20), "00000000000000000001");
  EXPECT_EQ(other.substr(39, 20), "00000000000000000002");
  EXPECT_EQ(std::string(named.GetBuffer()), mine);
  // A name of 64 characters is refused. The builder then has no buffer: the flag is set from the
  // start, BeginTask does nothing harmful, GetBuffer gives null, and the failure is logged once
  // over all these calls.
  COsXmlTask tooLong(std::string(64, 'n').c_str(), 0);
  EXPECT_TRUE(tooLong.GetError(false));
  tooLong.BeginTask(0, 0, nullptr);
  EXPECT_EQ(tooLong.GetBuffer(), nullptr);
  EXPECT_EQ(m_capture.Count("xmltask>>> GetXmlTaskBuffer failed..."), 1u);
}

}  // namespace
