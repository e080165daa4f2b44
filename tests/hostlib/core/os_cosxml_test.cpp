// The XML reader: the dialect's edge cases, values, properties, declarations,
// the node stack, short buffers and the atom dump.
#include "hostlib/base/os_cosxml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosxmlimpl.h"
#include "tests/support/log_capture.h"

namespace {

// Loads short literal documents into a COsXml and checks statuses, log lines and the text copied
// out. A load leaves the current node at the first element; NodeChild, NodeNext, NodePush and
// NodePop move it, and the name, value and property calls read from wherever it stands. One reader
// serves a whole test, so rows and later loads also check that nothing of an earlier document
// remains. Tests of growth and in-place edits reach the COsXmlImpl behind the reader through
// OsXmlInspect, and count allocations through the global memory manager.
class XmlReaderTest : public ::testing::Test {
 protected:
  std::string Name() {
    // The two markers tell a refused call (<fail>) from one that reports success without writing
    // (<unset>).
    char text[256] = "<unset>";
    return m_xml.NodeGetName(text, sizeof text) == OS_STS_SUCCESS ? text : "<fail>";
  }
  std::string Value() {
    char text[256] = "<unset>";
    return m_xml.NodeGetValue(text, sizeof text) == OS_STS_SUCCESS ? text : "<fail>";
  }
  std::string Property(const char* name) {
    char text[256] = "<unset>";
    const EOSSTS status = m_xml.NodeGetProperty(name, text, sizeof text);
    // A failure comes back as its status number in angle brackets, so a test can compare one
    // string for both outcomes.
    return status == OS_STS_SUCCESS ? text : "<" + std::to_string(status) + ">";
  }
  static std::string Nested(int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "<e>";
    for (int i = 0; i < levels; ++i) text += "</e>";
    return text;
  }
  // The reader's own lines (the memory manager traces at its own levels).
  std::vector<LoggedLine> Refusals() const {
    // Filtering by source lets a test demand an exact number of reader lines while the capture
    // records everything.
    std::vector<LoggedLine> lines;
    for (const LoggedLine& line : m_capture.Lines())
      if (line.source == "os_cosxml") lines.push_back(line);
    return lines;
  }
  LogCapture m_capture{kLogEverything};
  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
  COsXml m_xml;
};

TEST_F(XmlReaderTest, DialectTable) {
  struct Row {
    std::string text;
    EOSSTS status;
    const char* message;  // a part of the one level-64 line a refusal writes
  };
  // Positions in the messages are zero-based offsets: in <a b="1"></a> the double quote stands at
  // 5, and the 65th nested <e> begins at 64 * 3 = 192. The out of synch message gives the offsets
  // of the opening and closing names and then the text length, 1 8 12 for <abc>1</abd>. A closing
  // name may be longer than the opening one if it begins with it, as </abcd> does after <abc>. The
  // empty-element form is accepted, but <a/> alone is too short to be a document.
  const Row rows[] = {
      {"<a></a>", OS_STS_SUCCESS, nullptr},
      {"<a/>", OS_STS_FAIL, "a_lDocumentLength is too small..."},
      {"<a b=\"1\"></a>", OS_STS_FAIL,
       "XML abort...can't find ' after '=' in property (spaces after = not allowed). pos=<5>"},
      {"<a b=''></a>", OS_STS_FAIL, "XML abort...can't find closing ' in property data.  pos=<6>"},
      {"<abc>1</abcd>", OS_STS_SUCCESS, nullptr},
      {"<abc>1</abd>", OS_STS_FAIL,
       "XML abort...tags out of synch (closing doesn't match opening) 1 8 12 <abc>1</abd>"},
      {Nested(64), OS_STS_SUCCESS, nullptr},
      {Nested(65), OS_STS_FAIL, "XML abort...exceeded max tag depth. pos=<192>"},
      {" \t\r\n<?xml version='1.0'?>\n <a></a>", OS_STS_SUCCESS, nullptr},
      {"x<a></a>", OS_STS_FAIL, "XML abort...first char not <"},
      {"<a><!-- c --></a>", OS_STS_FAIL, "XML abort...invalid CDATA section. pos=<3>"},
      {"<a><![CDATA[", OS_STS_FAIL, "XML abort...invalid CDATA section. pos=<3>"},
      {"<a><![CDATA[xy</a>", OS_STS_FAIL, "XML abort...nesting problem in document."},
      {"<![CDATA[x]]><a></a>", OS_STS_FAIL, "XML abort...CDATA section outside every element. pos=<0>"},
      {"</a><a></a>", OS_STS_FAIL, "XML abort...more closing tags than opens. pos=<0>"},
      {"<a>xyz</>", OS_STS_FAIL, "XML abort...didn't find '>' in closing tag.  pos=<6>"},
      {"<a>xyz</a", OS_STS_FAIL, "XML abort...didn't find '>' in closing tag.  pos=<6>"},
      {"<ab></a>", OS_STS_FAIL, "XML abort...ran out of buffer.  pos=<4>"},
      {"<ab></ac >", OS_STS_FAIL, "XML abort...tags out of synch (closing doesn't match opening) 1 6 10"},
      {"<a><b></b>", OS_STS_FAIL, "XML abort...nesting problem in document."},
      {"<a b='1'c='2'></a>", OS_STS_FAIL, "XML abort...expected closing bracket '>' or '/>'.  pos=<8>"},
      {"<a b='1'  c='2'></a>", OS_STS_SUCCESS, nullptr},  // the second SP belongs to the next name
      {"<a b></a>", OS_STS_FAIL, "XML abort...can't find '=' in property. pos=<3>"},
      {"<a b='1></a>", OS_STS_FAIL, "XML abort...can't find closing ' in property data.  pos=<6>"},
      {"<abcdefg", OS_STS_FAIL, "XML abort...can't find ' ' or '>' or '/>' in tag. pos=<0>"},
      {"<a>< ></a>", OS_STS_FAIL, "XML abort...can't find ' ' or '>' or '/>' in tag. pos=<3>"},
      {"<?xml version='1.0'><a></a>", OS_STS_FAIL, "XML abort...expected '?' character. pos=<19>"},
      {"<?xml version='1.0'?<a></a>", OS_STS_FAIL, "XML abort...expected '>'. pos=<20>"},
      {"<?xml version=1.0?><a></a>", OS_STS_FAIL, "XML abort...expected single quote. pos=<14>"},
      {"<?xml version=''?><a></a>", OS_STS_FAIL, "XML abort...didn't find ending single quote in property. pos=<15>"},
      {"<?=''?><a></a>", OS_STS_FAIL, "XML abort...didn't find '=' in property name. pos=<2>"},
      {"<?a='b'?>   ", OS_STS_FAIL, "XML abort...no element in document."},
      {"<a></a><b x='1'/><c>&lt;</c>", OS_STS_SUCCESS, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Lines of the previous row would spoil the exact counts below.
    m_capture.Clear();
    EXPECT_EQ(m_xml.DocumentLoad(row.text.c_str()), row.status);
    if (row.status == OS_STS_SUCCESS) {
      EXPECT_EQ(Refusals().size(), 0u);
      EXPECT_EQ(m_xml.NodeGetDepth(), 0);
      continue;
    }
    const std::vector<LoggedLine> lines = Refusals();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.rfind(row.message, 0), 0u) << lines[0].text;
    EXPECT_EQ(lines[0].level, 64u);
    // A refused load also drops the document of an earlier row, so the reader then acts as if
    // nothing had been loaded.
    EXPECT_EQ(m_xml.GetAtomCount(), 0);
    EXPECT_EQ(m_xml.NodeRoot(), OS_STS_FAIL);
    EXPECT_EQ(m_xml.NodeChild(), OS_STS_FAIL);
    // NodeRoot and NodeChild have each written this line once.
    EXPECT_EQ(m_capture.Count("Must call COsXmlImpl::Load first..."), 2u);
    EXPECT_EQ(m_xml.NodeGetDepth(), -1);
  }
}

TEST_F(XmlReaderTest, ValuesAreRawContentOrTheCdataSection) {
  struct Row {
    const char* text;
    const char* value;
  };
  // A CDATA section takes precedence over the text around it, so x and z are dropped in the first
  // row. Otherwise the value is everything between the tags, with child markup, white space and
  // entities unchanged. In x]]]> the section ends at the last two brackets, which leaves x] as the
  // value.
  const Row rows[] = {{"<a>x<![CDATA[<y>]]>z</a>", "<y>"},    {"<a><b>1</b></a>", "<b>1</b>"},
                      {"<a>&lt;&amp;</a>", "&lt;&amp;"},      {"<a><![CDATA[x]]]></a>", "x]"},
                      {"<a>\n\tline\n</a   >", "\n\tline\n"}, {"<a></a>", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    ASSERT_EQ(m_xml.DocumentLoad(row.text), OS_STS_SUCCESS);
    EXPECT_EQ(Value(), row.value);
  }
}

TEST_F(XmlReaderTest, ChildAndNextWalkTheElementsOnly) {
  ASSERT_EQ(m_xml.DocumentLoad("<a k='v'><b x='1'>1</b><c/><d><e/></d></a><f/>"), OS_STS_SUCCESS);
  // Attributes take atoms as well: six elements plus k and x make 8.
  EXPECT_EQ(m_xml.GetAtomCount(), 8);
  // Saves the position at a, to which the pop below returns after the walk through its children.
  EXPECT_EQ(m_xml.NodePush(), OS_STS_SUCCESS);
  EXPECT_EQ(m_xml.NodeChild(), OS_STS_SUCCESS);
  EXPECT_EQ(Name(), "b");
  EXPECT_EQ(Value(), "1");
  EXPECT_EQ(m_xml.NodeGetDepth(), 1);
  // The text and the attribute of b are not children. The failed step leaves the node at b, so the
  // next sibling is c.
  EXPECT_EQ(m_xml.NodeChild(), OS_STS_NOMORE);
  EXPECT_EQ(m_xml.NodeNext(), OS_STS_SUCCESS);
  EXPECT_EQ(Name(), "c");
  EXPECT_EQ(m_xml.NodeNext(), OS_STS_SUCCESS);
  EXPECT_EQ(Name(), "d");
  EXPECT_EQ(m_xml.NodeNext(), OS_STS_NOMORE);
  EXPECT_EQ(Name(), "d");
  EXPECT_EQ(m_xml.NodePop(), OS_STS_SUCCESS);
  EXPECT_EQ(Name(), "a");
  // A document may hold several top-level elements, and they are siblings of each other.
  EXPECT_EQ(m_xml.NodeNext(), OS_STS_SUCCESS);
  EXPECT_EQ(Name(), "f");
  EXPECT_EQ(m_xml.NodeRoot(), OS_STS_SUCCESS);
  EXPECT_EQ(Name(), "a");
}

TEST_F(XmlReaderTest, PropertyMatchesWhenTheRequestBeginsWithItsName) {
  ASSERT_EQ(m_xml.DocumentLoad("<a ab='1' abc='2' q='long value'></a>"), OS_STS_SUCCESS);
  EXPECT_EQ(Property("ab"), "1");
  EXPECT_EQ(Property("abcdef"), "1");  // the first property whose name the request begins with
  // The comparison runs one way: the request must begin with the property's name, and a is shorter
  // than ab.
  EXPECT_EQ(Property("a"), "<1>");
  EXPECT_EQ(Property("zz"), "<1>");
  char small[4] = "xyz";
  // The value needs 11 bytes with its terminator. A short buffer is emptied here, whereas
  // NodeGetName and NodeGetValue leave theirs as it was.
  EXPECT_EQ(m_xml.NodeGetProperty("q", small, sizeof small), OS_STS_NORESOURCE);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(m_xml.NodeGetProperty("q", small, 0), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("a_lValue is too small...0"), 1u);
}

TEST_F(XmlReaderTest, DeclarationPropertiesBelongToTheirLoad) {
  char value[16] = "x";
  EXPECT_EQ(m_xml.DocumentLoad("<a></a>"), OS_STS_SUCCESS);
  // The status depends on the reader's past: NOMORE while no declaration has been loaded yet, FAIL
  // at the end of this test, where an earlier load had one.
  EXPECT_EQ(m_xml.DeclarationGetProperty("xml version", value, sizeof value), OS_STS_NOMORE);
  ASSERT_EQ(m_xml.DocumentLoad("<?xml version='1.0' encoding='UTF-8'?><a></a>"), OS_STS_SUCCESS);
  // The first property's name is everything between <? and the equals sign, so it includes xml and
  // the space.
  EXPECT_EQ(m_xml.DeclarationGetProperty("xml version", value, sizeof value), OS_STS_SUCCESS);
  EXPECT_STREQ(value, "1.0");
  EXPECT_EQ(m_xml.DeclarationGetProperty("encoding", value, sizeof value), OS_STS_SUCCESS);
  EXPECT_STREQ(value, "UTF-8");
  // UTF-8 needs six bytes with its terminator, one more than offered.
  EXPECT_EQ(m_xml.DeclarationGetProperty("encoding", value, 5), OS_STS_NORESOURCE);
  EXPECT_EQ(m_xml.DocumentLoad("<a></a>"), OS_STS_SUCCESS);
  EXPECT_EQ(m_xml.DeclarationGetProperty("xml version", value, sizeof value), OS_STS_FAIL);
  EXPECT_STREQ(value, "");
}

TEST_F(XmlReaderTest, ShortBuffersAreNeverWrittenPast) {
  ASSERT_EQ(m_xml.DocumentLoad("<name>value</name>"), OS_STS_SUCCESS);
  char buffer[8] = "keep";
  // The size must leave room for the terminator: name fits in 5 bytes but not in 4, and value does
  // not fit in 5.
  EXPECT_EQ(m_xml.NodeGetName(buffer, 4), OS_STS_NORESOURCE);
  EXPECT_EQ(m_xml.NodeGetValue(buffer, 5), OS_STS_NORESOURCE);
  EXPECT_STREQ(buffer, "keep");
  EXPECT_EQ(m_xml.NodeGetName(buffer, 5), OS_STS_SUCCESS);
  EXPECT_STREQ(buffer, "name");
  EXPECT_EQ(m_xml.NodeGetName(buffer, 0), OS_STS_FAIL);
  EXPECT_EQ(m_xml.NodeGetName(nullptr, 5), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("a_lName is too small...0"), 1u);
  EXPECT_EQ(m_capture.Count("a_szName is null..."), 1u);
  long offset = -1, size = -1;
  EXPECT_EQ(m_xml.NodeGetValueOffset(&offset, &size), OS_STS_SUCCESS);
  // The offset counts from the start of the document, so the six characters of <name> come before
  // the value.
  EXPECT_EQ(offset, 6);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(m_xml.NodeGetValueOffset(nullptr, &size), OS_STS_FAIL);
}

TEST_F(XmlReaderTest, NodeStackHoldsSixtyFourLevels) {
  ASSERT_EQ(m_xml.DocumentLoad("<a></a>"), OS_STS_SUCCESS);
  for (int i = 0; i < 63; ++i) ASSERT_EQ(m_xml.NodePush(), OS_STS_SUCCESS);
  // The current node takes one of the 64 levels, so 63 pushes succeed and the next is refused.
  EXPECT_EQ(m_xml.NodePush(), OS_STS_NORESOURCE);
  EXPECT_EQ(m_capture.Count("pod.m_lCurrentNode is in trouble...63"), 1u);
  // Popping more often than was pushed still succeeds and stays at the bottom level.
  for (int i = 0; i < 70; ++i) EXPECT_EQ(m_xml.NodePop(), OS_STS_SUCCESS);
  EXPECT_EQ(Name(), "a");
}

TEST_F(XmlReaderTest, StatesAndReuseAcrossLoads) {
  EXPECT_EQ(m_xml.GetState(), OS_XML_STATE_FREE);
  EXPECT_EQ(m_xml.SetGrowth(100), 256);
  // The return value is the step in force before the call. Getting 256 here shows that the request
  // for 100 did not lower it.
  EXPECT_EQ(m_xml.SetGrowth(512), 256);
  EXPECT_EQ(m_xml.SetTemplateGrowth(1024), 256);
  std::string many = "<list>";
  for (int i = 0; i < 1500; ++i) many += "<i n='" + std::to_string(i) + "'>" + std::to_string(i) + "</i>";
  many += "</list>";
  ASSERT_EQ(m_xml.DocumentLoad(many.c_str(), static_cast<long>(many.size())), OS_STS_SUCCESS);
  // 1500 elements with one attribute each, plus the list element.
  EXPECT_EQ(m_xml.GetAtomCount(), 3001);
  EXPECT_EQ(m_xml.GetState(), OS_XML_STATE_LOADED);
  EXPECT_EQ(m_xml.DocumentLoad("<a>1</b>"), OS_STS_FAIL);
  EXPECT_EQ(m_xml.GetState(), OS_XML_STATE_LOADED);  // a failed load keeps the state value
  // The length of 26 covers the null character and the tag behind it. Reading stops at the null,
  // since the unclosed tag would otherwise fail the load, and text after the last closing tag is
  // accepted.
  ASSERT_EQ(m_xml.DocumentLoad("<a>1</a>trailing\0<ignored>", 26), OS_STS_SUCCESS);
  EXPECT_EQ(Value(), "1");
  (void)m_xml.SetSkip();
  // Skipping a loaded document is logged but still changes the state.
  EXPECT_EQ(m_capture.Count("Setting to skip something that wasn't free..."), 1u);
  EXPECT_EQ(m_xml.GetState(), OS_XML_STATE_SKIPPED);
  m_xml.DocumentFree();
  EXPECT_EQ(m_xml.GetState(), OS_XML_STATE_FREE);
  EXPECT_EQ(m_xml.NodeRoot(), OS_STS_FAIL);
  EXPECT_EQ(m_xml.DocumentLoad(nullptr), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("a_szDocument is null..."), 1u);
}

// Allocations of the memory manager during one call.
template <typename F>
int Allocations(F&& step) {
  OsMemStatistics before{}, after{};
  EXPECT_EQ(g_posmem->GetStatistics(&before), OS_STS_SUCCESS);
  step();
  EXPECT_EQ(g_posmem->GetStatistics(&after), OS_STS_SUCCESS);
  // Counts come from the global manager, so whatever else allocates during the step is included.
  return after.i32AC - before.i32AC;
}

// Doublings from 256 entries to hold count (the least step being 256).
int Doublings(int count, int from) {
  int steps = 0;
  // For 1001 entries from 256 the size goes 512, 1024, which is 2 steps; a count that already fits
  // takes none.
  for (long size = from; size < count; size *= 2) ++steps;
  return steps;
}

TEST_F(XmlReaderTest, ArraysGrowGeometricallySoALoadStaysLinear) {
  // Many small elements with an attribute each, and one declaration of many
  // properties: a fresh reader allocates the copy plus a number of blocks that grows
  // with the logarithm of the atoms, not with the atoms themselves.
  std::string elements = "<r>";
  while (elements.size() < (256u << 10)) elements += "<e a='1'/>";
  elements += "</r>";
  std::string declaration = "<?xml version='1.0'";
  for (int i = 0; declaration.size() < (64u << 10); ++i) declaration += " p" + std::to_string(i) + "='1'";
  declaration += "?><r></r>";
  struct Row {
    const char* name;
    // The rows refer to the strings built above instead of copying them.
    const std::string& text;
    int atoms;         // element atoms and attributes
    int declarations;  // declaration properties
  };
  // The seven characters are <r> and </r>, and each <e a='1'/> is ten characters long and takes
  // two atoms. The loop ends with 26215 such elements, so with the root there are 52431 atoms. In
  // the declaration, each property has exactly one equals sign.
  const Row rows[] = {
      {"elements", elements, 2 * static_cast<int>((elements.size() - 7) / 10) + 1, 0},
      {"declaration", declaration, 1, static_cast<int>(std::count(declaration.begin(), declaration.end(), '='))}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A reader that has loaded nothing owns no blocks, so the count covers the full growth.
    COsXml fresh;
    const int allocations = Allocations(
        [&] { ASSERT_EQ(fresh.DocumentLoad(row.text.c_str(), static_cast<long>(row.text.size())), OS_STS_SUCCESS); });
    const COsXmlImpl& impl = *OsXmlInspect::Impl(fresh);
    EXPECT_EQ(impl.m_lAtomsInUse, row.atoms);
    EXPECT_EQ(impl.m_nDeclarationCount, row.declarations);
    // One block for the copy of the text and one for the first 256 atoms, then one for each
    // doubling. The 52431 atoms need 8 doublings, up to 65536, hence 10 allocations. Declaration
    // properties have an array of their own that starts at 8 entries.
    const int expected =
        1 + 1 + Doublings(row.atoms, 256) + (row.declarations ? 1 + Doublings(row.declarations, 8) : 0);
    EXPECT_EQ(allocations, expected);
    // A second load of the same text reuses everything.
    EXPECT_EQ(Allocations([&] { (void)fresh.DocumentLoad(row.text.c_str(), static_cast<long>(row.text.size())); }), 0);
  }
}

TEST_F(XmlReaderTest, TheGrowthStepIsTheLeastGrowth) {
  m_xml.SetGrowth(1000);
  const COsXmlImpl& impl = *OsXmlInspect::Impl(m_xml);
  const auto List = [](int atoms) {
    std::string text = "<r>";
    // Counting starts at 1 because the root is itself an atom.
    for (int i = 1; i < atoms; ++i) text += "<e></e>";
    return text + "</r>";
  };
  struct Row {
    int atoms;
    int allocated;
  };
  // One atom takes the whole step; past it the array doubles.
  for (const Row& row : {Row{1, 1000}, Row{1001, 2000}, Row{2001, 4000}, Row{3000, 4000}}) {
    SCOPED_TRACE(row.atoms);
    const std::string text = List(row.atoms);
    ASSERT_EQ(m_xml.DocumentLoad(text.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(m_xml.GetAtomCount(), row.atoms);
    // The reader keeps its array between rows, so the rows must stay in ascending order: 1000
    // doubles to 2000 and then to 4000, and 3000 atoms fit into what is already there.
    EXPECT_EQ(impl.m_lAllocatedAtoms, row.allocated);
  }
}

TEST_F(XmlReaderTest, DocumentsAboveTheLimitAreRefused) {
  // The spaces behind the short document bring it to one character over the limit; after the
  // resize below it is exactly at the limit and loads.
  std::string huge(OS_XML_MAX_DOCUMENT + 1, ' ');
  huge.replace(0, 7, "<a></a>");
  EXPECT_EQ(m_xml.DocumentLoad(huge.c_str(), static_cast<long>(huge.size())), OS_STS_FAIL);
  EXPECT_EQ(m_capture.CountContaining("a_lDocumentLength is too large..."), 1u);
  huge.resize(OS_XML_MAX_DOCUMENT);
  EXPECT_EQ(m_xml.DocumentLoad(huge.c_str()), OS_STS_SUCCESS);
}

TEST_F(XmlReaderTest, InPlaceTerminatorsAreUndoneExactly) {
  const char* text = "<a><b k='v'>1</b><c><![CDATA[x]]></c></a>";
  ASSERT_EQ(m_xml.DocumentLoad(text), OS_STS_SUCCESS);
  // Inspection gives read access, while the terminate and restore calls modify the copy of the
  // text.
  auto& impl = const_cast<COsXmlImpl&>(*OsXmlInspect::Impl(m_xml));
  EXPECT_EQ(impl.NodeGetParentAtom(), nullptr);
  ASSERT_EQ(m_xml.NodePush(), OS_STS_SUCCESS);
  ASSERT_EQ(m_xml.NodeChild(), OS_STS_SUCCESS);
  EXPECT_EQ(impl.NodeGetParentAtom(), &impl.m_pAtoms[0]);
  // The Terminate calls put a null character into the reader's copy so that a name or value can be
  // used as a C string. Each needs its Restore before the text is read as a whole again; here they
  // are undone in reverse order.
  EXPECT_STREQ(impl.TerminateName(), "b");
  EXPECT_STREQ(impl.TerminateValue(), "1");
  impl.RestoreValue();
  impl.RestoreName();
  ASSERT_EQ(m_xml.NodeNext(), OS_STS_SUCCESS);
  EXPECT_STREQ(impl.TerminateValue(), "x");
  impl.RestoreValue();
  // Comparing the full copy with the source shows that each overwritten character was put back,
  // for plain text and for a CDATA value.
  EXPECT_STREQ(impl.m_pszCopy, text);
  m_xml.DocumentFree();
  // The implementation object outlives the document, so the reference is still valid after the
  // free.
  EXPECT_EQ(impl.NodeGetOsXmlAtom(), nullptr);
  EXPECT_EQ(m_capture.Count("Must call COsXmlImpl::Load first..."), 1u);
}

TEST_F(XmlReaderTest, DumpAtomsPrintsEveryAtom) {
  ASSERT_EQ(m_xml.DocumentLoad("<a k='v'>x</a>"), OS_STS_SUCCESS);
  // The dump goes to standard output, so capturing has to begin before the call and end before the
  // text is checked.
  testing::internal::CaptureStdout();
  m_xml.DumpAtoms();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string dashes(55, '-');
  // The comparison stops at 0x because the address that follows changes from run to run.
  EXPECT_EQ(
      out.rfind("pod.m_lAllocatedAtoms=256\npod.m_lAtomsInUse=2\n\nAtom 0:\n" + dashes + "\nOsXmlAtom : this=0x", 0),
      0u);
  // The pairs are offset and length in the document: a stands at 1 and x at 9, and in the next
  // check k stands at 3 and v at 6.
  EXPECT_NE(out.find("eosxmltype=OS_XML_TYPE_TAG\nlDepth=0 lIndex=0\nszName,lName=1,1 \"a\"\n"
                     "szData,lData=9,1 \"x\"\npCallbacks=null\n" +
                     dashes + "\n\n"),
            std::string::npos);
  EXPECT_NE(out.find("eosxmltype=OS_XML_TYPE_PROPERTY\nlDepth=0 lIndex=1\nszName,lName=3,1 \"k\"\n"
                     "szData,lData=6,1 \"v\"\n"),
            std::string::npos);
}

}  // namespace
