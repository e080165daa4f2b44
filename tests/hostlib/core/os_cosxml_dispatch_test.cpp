// Template dispatch: binding handler names through the registry, the walk's order and
// its unknown, unordered and failing cases, and the reader's copy left as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_cosxmlimpl.h"
#include "hostlib/base/os_format.h"
#include "hostlib/system/os_cosfile.h"
#include "tests/support/log_capture.h"

namespace {

// The handlers' object: every call is recorded as "kind:name=value@level" (the value
// only when it holds no markup).
struct CProbe {
  std::vector<std::string> calls;
  COsXml* expectedXml = nullptr;
  void* expectedArg = nullptr;

  // pvObject is the pointer that was handed to DispatchAddObject, which is how a static handler
  // finds its probe. An enter handler run for the first model of the device list, two levels below
  // the start, records "enter:model=QX-1@2".
  static EOSSTS Record(OsXmlCallback* c, const char* kind) {
    CProbe* self = static_cast<CProbe*>(c->pvObject);
    std::string call = std::string(kind) + ":" + c->szNodeName;
    // The value is the element's raw inner text, so a parent's value holds the tags of its
    // children and is left out: "enter:usb@2". An empty value keeps its equals sign, as in
    // "enter:mfg=@3", which tells the two cases apart.
    if (!strchr(c->szNodeValue, '<')) call += "=" + std::string(c->szNodeValue);
    call += "@" + std::to_string(c->lLevel);
    if (c->posxml != self->expectedXml || c->pvArg != self->expectedArg) call += " (wrong reader or argument)";
    self->calls.push_back(call);
    return OS_STS_SUCCESS;
  }
  // A template says 'this.Enter'; the class name registered with the object, an underscore and the
  // part after the dot give CProbe_Enter. A new handler therefore needs this prefix and a row in
  // kHandlers.
  static EOSSTS CProbe_Enter(OsXmlCallback* c) { return Record(c, "enter"); }
  static EOSSTS CProbe_Exit(OsXmlCallback* c) { return Record(c, "exit"); }
  static EOSSTS CProbe_Unknown(OsXmlCallback* c) { return Record(c, "unknown"); }
  static EOSSTS CProbe_Unordered(OsXmlCallback* c) { return Record(c, "unordered"); }
  static EOSSTS CProbe_EnterDevicelist(OsXmlCallback* c) { return Record(c, "list"); }
  // The comma operator drops Record's success and returns 4, which no other handler gives, so a 4
  // from Dispatch shows that the handler's own status came through.
  static EOSSTS CProbe_Stop(OsXmlCallback* c) { return (void)Record(c, "stop"), static_cast<EOSSTS>(4); }
  // Handlers that call back into the reader that is walking; each records the status it got.
  static EOSSTS Nested(OsXmlCallback* c, const char* kind, EOSSTS status) {
    // The status becomes part of the kind, so a refused DispatchClear is recorded as "clear1:r@0".
    // The nested call is an argument and has finished before this line runs. Record's success is
    // returned in place of the nested status, which lets the walk continue after a refusal.
    return Record(c, (std::string(kind) + std::to_string(static_cast<int>(status))).c_str());
  }
  static EOSSTS CProbe_Clear(OsXmlCallback* c) { return Nested(c, "clear", c->posxml->DispatchClear()); }
  static EOSSTS CProbe_Again(OsXmlCallback* c) { return Nested(c, "again", c->posxml->Dispatch(c->pvArg)); }
  static EOSSTS CProbe_Rebind(OsXmlCallback* c) {
    return Nested(c, "rebind", c->posxml->DispatchLoad("<z enter='this.Enter'></z>"));
  }
  static EOSSTS CProbe_Reload(OsXmlCallback* c) { return Nested(c, "reload", c->posxml->DocumentLoad("<z></z>")); }
  // DocumentFree has no status: 1 when the document is still there.
  static EOSSTS CProbe_Free(OsXmlCallback* c) {
    c->posxml->DocumentFree();
    // A depth of 0 or more after the attempt means that the document survived. That is reported as
    // a failure, so the record starts with "free1" like the other refused calls.
    return Nested(c, "free", c->posxml->NodeGetDepth() >= 0 ? OS_STS_FAIL : OS_STS_SUCCESS);
  }
  static EOSSTS CProbe_User(OsXmlCallback* c) {
    char text[32];
    OsFormat(text, sizeof text, "%p", c->pvNameArg);
    return Record(c, text);
  }
};

const OsFileHandler kHandlers[] = {OS_FILE_HANDLER(CProbe, Enter),
                                   OS_FILE_HANDLER(CProbe, Exit),
                                   OS_FILE_HANDLER(CProbe, Unknown),
                                   OS_FILE_HANDLER(CProbe, Unordered),
                                   OS_FILE_HANDLER(CProbe, EnterDevicelist),
                                   OS_FILE_HANDLER(CProbe, Stop),
                                   OS_FILE_HANDLER(CProbe, User),
                                   OS_FILE_HANDLER(CProbe, Clear),
                                   OS_FILE_HANDLER(CProbe, Again),
                                   OS_FILE_HANDLER(CProbe, Rebind),
                                   OS_FILE_HANDLER(CProbe, Reload),
                                   OS_FILE_HANDLER(CProbe, Free)};
// No test mentions this object: constructing it at namespace scope puts the table in place before
// the tests run. The count comes from the array, so a new row needs no second change.
const OsFileHandlerTable kRegistration(OS_FILEPROC_XMLHANDLER, kHandlers, sizeof kHandlers / sizeof kHandlers[0]);

class DispatchTest : public ::testing::Test {
 protected:
  // DispatchLoad resolves object names while it loads, so "this" has to be registered before a
  // test loads its template. It is also the first object in the map, which the growth test counts
  // on.
  void SetUp() override {
    m_probe.expectedXml = &m_xml;
    m_probe.expectedArg = &m_argument;
    ASSERT_EQ(m_xml.DispatchAddObject("this", "CProbe", &m_probe), OS_STS_SUCCESS);
  }
  // The explicit length takes in the terminating byte and keeps NULs inside the copy, so a
  // terminator that a walk wrote between two elements and did not undo makes the strings differ.
  std::string Copy() {
    const COsXmlImpl* impl = OsXmlInspect::Impl(m_xml);
    return std::string(impl->m_pszCopy, impl->m_nCopyLength + 1);
  }
  // Loads the document, walks it and checks that the reader's copy came back unchanged.
  EOSSTS Walk(const std::string& document) {
    EXPECT_EQ(m_xml.DocumentLoad(document.c_str()), OS_STS_SUCCESS);
    const std::string before = Copy();
    const EOSSTS status = m_xml.Dispatch(&m_argument);
    EXPECT_EQ(Copy(), before);
    return status;
  }
  std::string Name() {
    char name[64] = "";
    (void)m_xml.NodeGetName(name, sizeof name);
    return name;
  }

  LogCapture m_capture;
  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
  COsXml m_xml;
  CProbe m_probe;
  int m_argument = 0;
};

using Calls = std::vector<std::string>;

const char kDeviceListTemplate[] =
    "<devicelist enter='this.EnterDevicelist' exit='this.Exit'>"
    "<device enter='this.Enter' exit='this.Exit'>"
    "<model enter='this.Enter'></model>"
    "<usb enter='this.Enter'><vid enter='this.Enter'></vid><pid enter='this.Enter'></pid>"
    "<mfg enter='this.Enter'></mfg><mdl enter='this.Enter'></mdl></usb>"
    "</device></devicelist>";
const char kDeviceList[] =
    "<devicelist>\n"
    "\t<device>\n\t\t<model>QX-1</model>\n"
    "\t\t<usb><vid>04c5</vid><pid>1234</pid><mfg>Maker &amp; Co</mfg><mdl>M1</mdl></usb>\n\t</device>\n"
    "\t<device>\n\t\t<model>QX-2</model>\n"
    "\t\t<usb><vid>04c5</vid><pid>5678</pid><mfg/><mdl><![CDATA[M<2>]]></mdl></usb>\n\t</device>\n"
    "</devicelist>\n";

TEST_F(DispatchTest, DeviceListHandlersRunInDocumentOrder) {
  ASSERT_EQ(m_xml.DispatchLoad(kDeviceListTemplate), OS_STS_SUCCESS);
  EXPECT_EQ(Walk(kDeviceList), OS_STS_SUCCESS);
  // Levels count from the element where the walk starts: devicelist 0, device 1, model and usb 2,
  // the usb fields 3. The entity in the first mfg arrives undecoded. The second mdl is recorded
  // without a value because its CDATA section reaches the handler with the markup still around it.
  const Calls expected = {"list:devicelist@0",
                          "enter:device@1",
                          "enter:model=QX-1@2",
                          "enter:usb@2",
                          "enter:vid=04c5@3",
                          "enter:pid=1234@3",
                          "enter:mfg=Maker &amp; Co@3",
                          "enter:mdl=M1@3",
                          "exit:device@1",
                          "enter:device@1",
                          "enter:model=QX-2@2",
                          "enter:usb@2",
                          "enter:vid=04c5@3",
                          "enter:pid=5678@3",
                          "enter:mfg=@3",
                          "enter:mdl@3",
                          "exit:device@1",
                          "exit:devicelist@0"};
  EXPECT_EQ(m_probe.calls, expected);
  EXPECT_EQ(Name(), "devicelist");  // the walk leaves the current node where it was
  // A second walk gives the same calls.
  m_probe.calls.clear();
  EXPECT_EQ(m_xml.Dispatch(&m_argument), OS_STS_SUCCESS);
  EXPECT_EQ(m_probe.calls, expected);
}

// A child that the template lacks goes to the unknown handler of its parent's template element or,
// when that has none, to one inherited from further up, as q does from r. What lies below the
// unknown element is not visited, so z under y and deep under q record nothing. A root z is
// handled by the unknown attribute of a, whose exit handler stays silent.
TEST_F(DispatchTest, WalkCases) {
  struct Row {
    const char* name;
    const char* tmpl;
    const char* document;
    // 4 is what CProbe_Stop returns. In "enter fails" it ends the walk at once: neither the exit
    // handlers of a and r nor the enter handler of b run.
    EOSSTS status;
    Calls calls;
  };
  // The unordered rows fit an expected place in the template that moves past a match and wraps to
  // the start. With a and b in the template, b first is out of order, but the a after it is where
  // the wrap leads. With a twice, the second a stands where b was expected and is reported, before
  // its enter handler. When a is the template's sole child, the wrap leads back to it, so a repeat
  // is in order.
  const Row rows[] = {
      {"other root",
       "<a unknown='this.Unknown' exit='this.Exit'><b enter='this.Enter'></b></a>",
       "<z><b></b></z>",
       OS_STS_SUCCESS,
       {"unknown:z@0"}},
      {"unordered then wrapped",
       "<r unordered='this.Unordered'><a enter='this.Enter'></a><b enter='this.Enter'></b></r>",
       "<r><b>1</b><a>2</a></r>",
       OS_STS_SUCCESS,
       {"unordered:b=1@1", "enter:b=1@1", "enter:a=2@1"}},
      {"repeat before a sibling",
       "<r unordered='this.Unordered'><a enter='this.Enter'></a><b enter='this.Enter'></b></r>",
       "<r><a>1</a><a>2</a></r>",
       OS_STS_SUCCESS,
       {"enter:a=1@1", "unordered:a=2@1", "enter:a=2@1"}},
      {"repeat alone",
       "<r unordered='this.Unordered'><a enter='this.Enter'></a></r>",
       "<r><a>1</a><a>2</a></r>",
       OS_STS_SUCCESS,
       {"enter:a=1@1", "enter:a=2@1"}},
      {"children not expected",
       "<r><a enter='this.Enter' exit='this.Exit' unknown='this.Unknown'></a></r>",
       "<r><a><x>1</x><y><z>2</z></y></a></r>",
       OS_STS_SUCCESS,
       {"enter:a@1", "unknown:x=1@2", "unknown:y@2", "exit:a@1"}},
      {"inherited unknown",
       "<r unknown='this.Unknown'><a enter='this.Enter'><b enter='this.Enter'></b></a></r>",
       "<r><a><q><deep>0</deep></q><b>2</b></a></r>",
       OS_STS_SUCCESS,
       {"enter:a@1", "unknown:q@2", "enter:b=2@2"}},
      {"enter fails",
       "<r exit='this.Exit'><a enter='this.Stop' exit='this.Exit'></a><b enter='this.Enter'></b></r>",
       "<r><a></a><b></b></r>",
       static_cast<EOSSTS>(4),
       {"stop:a=@1"}},
      {"empty elements",
       "<r exit='this.Exit'><a enter='this.Enter' exit='this.Exit'></a></r>",
       "<r>\n<a/>\n<a/></r>",
       OS_STS_SUCCESS,
       {"enter:a=@1", "exit:a=@1", "enter:a=@1", "exit:a=@1", "exit:r@0"}},
      {"several template roots", "<a enter='this.Enter'></a><b enter='this.Enter'></b>", "<c></c>", OS_STS_SUCCESS, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_probe.calls.clear();
    ASSERT_EQ(m_xml.DispatchLoad(row.tmpl), OS_STS_SUCCESS);
    EXPECT_EQ(Walk(row.document), row.status);
    EXPECT_EQ(m_probe.calls, row.calls);
  }
}

TEST_F(DispatchTest, AWalkStartsAtTheCurrentNodeAndAFailureLeavesItsParent) {
  ASSERT_EQ(m_xml.DispatchLoad("<device enter='this.Enter'><model enter='this.Stop'></model></device>"),
            OS_STS_SUCCESS);
  // Walk() would load the document itself and so lose the position set below, which is why load
  // and dispatch are separate here.
  ASSERT_EQ(m_xml.DocumentLoad(kDeviceList), OS_STS_SUCCESS);
  (void)m_xml.NodePush();
  (void)m_xml.NodeChild();
  (void)m_xml.NodeNext();  // the second device
  EXPECT_EQ(m_xml.Dispatch(&m_argument), static_cast<EOSSTS>(4));
  // Levels are relative to the start: the device is 0 here, although it is 1 in a walk from the
  // root. QX-2 shows that the second device was walked.
  EXPECT_EQ(m_probe.calls, (Calls{"enter:device@0", "stop:model=QX-2@1"}));
  EXPECT_EQ(Name(), "device");
}

TEST_F(DispatchTest, HandlersCannotChangeTheReaderThatIsWalking) {
  // A handler of the first element calls into the walking reader; the call is refused
  // (the status it got is recorded after its kind), and the walk goes on to the end.
  struct Row {
    const char* handler;
    const char* operation;
  };
  const Row rows[] = {{"Clear", "DispatchClear"},
                      {"Again", "Dispatch"},
                      {"Rebind", "DispatchLoad"},
                      {"Reload", "DocumentLoad"},
                      {"Free", "DocumentFree"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.handler);
    m_probe.calls.clear();
    m_capture.Clear();
    const std::string tmpl = std::string("<r enter='this.") + row.handler +
                             "' exit='this.Exit'><a enter='this.Enter' exit='this.Exit'></a>"
                             "<b enter='this.Enter'></b></r>";
    ASSERT_EQ(m_xml.DispatchLoad(tmpl.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(Walk("<r><a>1</a><b>2</b><a>3</a></r>"), OS_STS_SUCCESS);
    // For the first row this becomes "clear", and the first call is "clear1:r@0". The six calls
    // after it are those of an undisturbed walk; the second a may follow b because the template
    // order wraps.
    std::string nested = row.handler;
    nested[0] = static_cast<char>(tolower(nested[0]));
    EXPECT_EQ(m_probe.calls, (Calls{nested + "1:r@0", "enter:a=1@1", "exit:a=1@1", "enter:b=2@1", "enter:a=3@1",
                                    "exit:a=3@1", "exit:r@0"}));
    EXPECT_EQ(m_capture.Count(std::string("xml>>> ") + row.operation + " refused: the reader is dispatching..."), 1u);
    EXPECT_EQ(Name(), "r");
  }
  // Outside a walk the same calls work again.
  EXPECT_EQ(m_xml.Dispatch(&m_argument), OS_STS_SUCCESS);
  EXPECT_EQ(m_xml.DispatchClear(), OS_STS_SUCCESS);
  EXPECT_EQ(m_xml.Dispatch(&m_argument), OS_STS_FAIL);
}

TEST_F(DispatchTest, EveryWayAWalkEndsRestoresTheNodeStack) {
  const COsXmlImpl& impl = *OsXmlInspect::Impl(m_xml);
  ASSERT_EQ(m_xml.DispatchLoad("<r enter='this.Enter'><a enter='this.Enter'><b enter='this.Stop'></b></a></r>"),
            OS_STS_SUCCESS);
  // The inner r has the same shape as the root and matches the same template; its b holds 2
  // instead of 1, so the recorded value tells which of the two was walked.
  ASSERT_EQ(m_xml.DocumentLoad("<r><a><b>1</b></a><c></c><r><a><b>2</b></a></r></r>"), OS_STS_SUCCESS);
  // Far more walks stopped two levels down than the stack has levels, from the root and
  // from the inner "r" one level down.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    if (start == 1) {
      ASSERT_EQ(m_xml.NodePush(), OS_STS_SUCCESS);
      ASSERT_EQ(m_xml.NodeChild(), OS_STS_SUCCESS);
      ASSERT_EQ(m_xml.NodeNext(), OS_STS_SUCCESS);
      ASSERT_EQ(m_xml.NodeNext(), OS_STS_SUCCESS);
    }
    // A walk that left even one level behind would use up the stack within this loop; the check of
    // m_lCurrentNode already reports it after the first walk.
    for (int i = 0; i < 2 * OS_XML_MAX_DEPTH; ++i) {
      m_probe.calls.clear();
      ASSERT_EQ(m_xml.Dispatch(&m_argument), static_cast<EOSSTS>(4)) << i;
      ASSERT_EQ(m_probe.calls, (Calls{"enter:r@0", "enter:a@1", "stop:b=" + std::to_string(start + 1) + "@2"})) << i;
      ASSERT_EQ(impl.m_lCurrentNode, start) << i;
      ASSERT_EQ(Name(), "r") << i;
    }
  }
  // Takes back the push made for the second start; the checks below expect level 0.
  ASSERT_EQ(m_xml.NodePop(), OS_STS_SUCCESS);
  // A walk stopped by the root's exit handler and a walk that ends normally do the same.
  const char* templates[] = {"<r exit='this.Stop'><a enter='this.Enter'></a></r>",
                             "<r enter='this.Enter'><a enter='this.Enter'></a></r>"};
  const EOSSTS results[] = {static_cast<EOSSTS>(4), OS_STS_SUCCESS};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(templates[i]);
    ASSERT_EQ(m_xml.DispatchLoad(templates[i]), OS_STS_SUCCESS);
    EXPECT_EQ(m_xml.Dispatch(&m_argument), results[i]);
    EXPECT_EQ(impl.m_lCurrentNode, 0);
    // The slot one level down, where a was visited, has to be null again; the index alone is not
    // enough.
    EXPECT_EQ(impl.m_apNodes[1], nullptr);
    EXPECT_EQ(Name(), "r");
  }
}

// Handler names are resolved in DispatchLoad, so the mistakes in these rows fail the load, before
// a document is involved.
TEST_F(DispatchTest, BindingFailuresNameWhatIsMissing) {
  COsXml other;
  CProbe registered;
  ASSERT_EQ(m_xml.DispatchAddObject("spare", "CProbe", &registered), OS_STS_SUCCESS);
  struct Row {
    std::string tmpl;
    COsXml* xml;
    std::string line;
  };
  // An address is refused as a function even on a known object. As an object it is looked up in
  // the list, where 0x1234 is not found. The first message shows the full name, put together from
  // CProbe and Missing.
  const Row rows[] = {
      {"<r enter='this.Missing'></r>", &m_xml, "callback function <CProbe_Missing> evaluates to NULL"},
      {"<r enter='Enter'></r>", &m_xml, "callback property must be 'object.function'..."},
      {"<r exit='that.Enter'></r>", &m_xml,
       "could not find <that> in object list. Declare objects in DispatchAddObject() before calling DispatchLoad()"},
      {"<r><a unknown='this.0x401000'></a></r>", &m_xml,
       "callback function <0x401000> is an address; handlers are found by name only..."},
      {"<r enter='0x1234.CProbe_Enter'></r>", &m_xml, "object <0x1234> is not a registered object..."},
      {"<r enter='this.Enter'></r>", &other, "Must call DispatchAddObject first (null list)..."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tmpl);
    m_capture.Clear();
    EXPECT_EQ(row.xml->DispatchLoad(row.tmpl.c_str()), OS_STS_FAIL);
    EXPECT_EQ(m_capture.Count(row.line), 1u);
  }
  // A registered object may be named by its address.
  char tmpl[128];
  OsFormat(tmpl, sizeof tmpl, "<r enter='0x%p.CProbe_Enter'></r>", static_cast<void*>(&registered));
  ASSERT_EQ(m_xml.DispatchLoad(tmpl), OS_STS_SUCCESS);
  // This probe did not go through SetUp; with null expectations its record would end in the
  // mismatch text.
  registered.expectedXml = &m_xml;
  registered.expectedArg = &m_argument;
  EXPECT_EQ(m_xml.DocumentLoadAndDispatch("<r>1</r>", &m_argument), OS_STS_SUCCESS);
  EXPECT_EQ(registered.calls, Calls{"enter:r=1@0"});
  // An object name is matched over the length of the template's text.
  ASSERT_EQ(m_xml.DispatchLoad("<r enter='th.Enter'></r>"), OS_STS_SUCCESS);
  EXPECT_EQ(m_xml.DocumentLoadAndDispatch("<r>2</r>", &m_argument), OS_STS_SUCCESS);
  EXPECT_EQ(m_probe.calls, (Calls{"enter:r=2@0"}));
}

TEST_F(DispatchTest, UserValues) {
  struct Row {
    const char* user;
    void* value;
  };
  // A hexadecimal text becomes the pointer value itself, and a handler name, with or without its
  // object, becomes the function's address. A name that cannot be resolved gives null and, unlike
  // one in enter or exit, does not fail the load.
  const Row rows[] = {{"0x1234", reinterpret_cast<void*>(0x1234)},
                      {"this.Enter", reinterpret_cast<void*>(&CProbe::CProbe_Enter)},
                      {"CProbe_Exit", reinterpret_cast<void*>(&CProbe::CProbe_Exit)},
                      {"nothing", nullptr}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.user);
    m_probe.calls.clear();
    const std::string tmpl = std::string("<r enter='this.User' user='") + row.user + "'></r>";
    ASSERT_EQ(m_xml.DispatchLoad(tmpl.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(m_xml.DocumentLoadAndDispatch("<r></r>", &m_argument), OS_STS_SUCCESS);
    char expected[64];
    OsFormat(expected, sizeof expected, "%p:r=@0", row.value);
    EXPECT_EQ(m_probe.calls, Calls{expected});
  }
}

TEST_F(DispatchTest, PreconditionsAndClear) {
  COsXml fresh;
  EXPECT_EQ(fresh.Dispatch(nullptr), OS_STS_FAIL);
  // The capture is not cleared in this test, so a count of 1 covers everything logged since the
  // start.
  EXPECT_EQ(m_capture.Count("Must call DispatchLoad first..."), 1u);
  ASSERT_EQ(m_xml.DispatchLoad("<r enter='this.Enter'></r>"), OS_STS_SUCCESS);
  EXPECT_EQ(m_xml.Dispatch(nullptr), OS_STS_FAIL);  // no document yet
  EXPECT_EQ(m_xml.DocumentLoadAndDispatch(nullptr, nullptr), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("a_szDocument is null..."), 1u);
  EXPECT_EQ(m_xml.DispatchLoad(static_cast<const char*>(nullptr)), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("a_szTemplate is null..."), 1u);
  EXPECT_EQ(m_xml.DispatchLoad("<r enter='this.Enter'"), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("DocumentLoad failed..."), 1u);
  EXPECT_EQ(m_xml.DispatchAddObject("", "CProbe", &m_probe), OS_STS_FAIL);
  EXPECT_EQ(m_xml.DispatchAddObject("x", nullptr, &m_probe), OS_STS_FAIL);
  EXPECT_EQ(m_xml.DispatchAddObject("x", "CProbe", nullptr), OS_STS_FAIL);
  for (const char* line :
       {"a_szObjectName is null or empty...", "a_szClassName is null or empty...", "a_pvDispatchObj is null..."})
    EXPECT_EQ(m_capture.Count(line), 1u) << line;
  // Clear forgets the template and the objects.
  EXPECT_EQ(m_xml.DispatchClear(), OS_STS_SUCCESS);
  EXPECT_EQ(m_xml.DocumentLoadAndDispatch("<r></r>", nullptr), OS_STS_FAIL);
  EXPECT_EQ(m_xml.DispatchLoad("<r enter='this.Enter'></r>"), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("Must call DispatchAddObject first (null list)..."), 1u);
}

TEST_F(DispatchTest, TheObjectMapGrowsAtThe256thObject) {
  std::vector<std::string> names;
  for (int i = 1; i < 300; ++i) names.push_back("object" + std::to_string(i));
  CProbe probes[2];
  for (size_t i = 0; i < names.size(); ++i) {
    // i = 254 is object255, the 256th registration and the one that must log the growth.
    const size_t registrations = i + 2;  // "this" came first
    m_capture.Clear();
    ASSERT_EQ(m_xml.DispatchAddObject(names[i].c_str(), "CProbe", &probes[i % 2]), OS_STS_SUCCESS);
    EXPECT_EQ(m_capture.Count("xml>>> growing the dispatch object map...256 -> 512"), registrations == 256 ? 1u : 0u)
        << registrations;
  }
  ASSERT_EQ(m_xml.DispatchLoad("<r enter='object299.Enter' exit='object1.Exit'></r>"), OS_STS_SUCCESS);
  probes[0].expectedXml = probes[1].expectedXml = &m_xml;
  EXPECT_EQ(m_xml.DocumentLoadAndDispatch("<r></r>", nullptr), OS_STS_SUCCESS);
  // object1 and object299 sit at indexes 0 and 298, so both were registered with probes[0]. The
  // sum does not depend on that; it asks whether early and late entries can both be reached after
  // the map has grown.
  EXPECT_EQ(probes[0].calls.size() + probes[1].calls.size(), 2u);
}

}  // namespace
