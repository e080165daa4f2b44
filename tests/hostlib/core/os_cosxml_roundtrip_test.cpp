// Every envelope the builder writes is well-formed XML (checked by xmllint when
// it is installed) and the reader loads it back with the written values.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_cosxmltask.h"
#include "tests/support/log_capture.h"

namespace {

namespace fs = std::filesystem;

// Builds envelopes with COsXmlTask, hands the finished text to a COsXml reader and compares what
// comes back with a table of paths and values. Envelopes() supplies that table, the first test
// runs each build callback on a new task, and ValueAt() walks the fixture's one reader, which
// keeps the last loaded text between calls. PATH is searched for xmllint; where it is found, the
// same text also goes through a file in the fixture's temporary directory. Without it the tests
// end as skipped, after the read-back has run.
bool XmllintInstalled() {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  // A start equal to the size still gets a turn, so an empty PATH, or one ending in ':', yields an
  // empty last piece that is passed over. For /usr/bin:/bin the pieces start at 0 and 9.
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && access((dir + "/xmllint").c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

struct Expect {
  std::vector<std::string> path;  // element names below the root
  std::string value;
};

struct Envelope {
  std::string name;
  std::function<void(COsXmlTask&)> build;
  std::vector<Expect> values;
};

class XmlRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "xmlroundtrip-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the string's own buffer, which
    // afterwards holds the real directory name.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    m_dir = pattern;
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // The value at path below the root, "<missing>" when a step is not there.
  std::string ValueAt(const std::vector<std::string>& path) {
    EXPECT_EQ(m_xml.NodeRoot(), OS_STS_SUCCESS);
    // Each step goes down to the first child and then along the siblings, so the first element
    // with a matching name is taken and no later one is tried.
    for (const std::string& step : path) {
      if (m_xml.NodeChild() != OS_STS_SUCCESS) return "<missing>";
      while (Name() != step) {
        if (m_xml.NodeNext() != OS_STS_SUCCESS) return "<missing>";
      }
    }
    // The buffer starts zeroed, so a read that writes nothing gives an empty string.
    std::vector<char> value(4096);
    (void)m_xml.NodeGetValue(value.data(), static_cast<long>(value.size()));
    return value.data();
  }
  std::string Name() {
    char name[128] = "";
    (void)m_xml.NodeGetName(name, sizeof name);
    return name;
  }
  std::string Property(const char* name) {
    (void)m_xml.NodeRoot();
    char value[64] = "";
    (void)m_xml.NodeGetProperty(name, value, sizeof value);
    return value;
  }

  LogCapture m_capture{0};
  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
  COsXml m_xml;
  fs::path m_dir;
};

std::vector<Envelope> Envelopes() {
  return {
      {"empty", [](COsXmlTask& t) { t.BeginTask(0, 0, nullptr), t.EndTask(); }, {}},
      {"status",
       [](COsXmlTask& t) { t.BeginTask(12, 34, "busy"), t.EndTask(); },
       {{{"reportstatus", "status"}, "busy"}}},
      {"download",
       [](COsXmlTask& t) {
         t.BeginTask(0, 0, nullptr);
         t.OpenTag("downloadbegin", 1);
         t.OpenTag("datafile", 2);
         t.AddElement("filename", "/pkg/a&amp;b &lt;1&gt; &apos;q&apos; &quot;.fwpkg", false);
         t.AddElementNumber("datasize", 1048576, false);
         t.AddElementCdata("note", "<raw & text>");
         // The reader leaves entities as they are, so getting x<y back means the builder chose a
         // CDATA section here.
         t.AddElementAuto("marked", "x<y");
         // The printed address differs from run to run, so this element has no expected value and
         // just has to keep the envelope well-formed.
         t.AddElementPointer("object", &t);
         t.CloseTag("datafile");
         t.CloseTag("downloadbegin");
         t.EndTask();
         t.SetId(77);
       },
       {{{"downloadbegin", "datafile", "filename"}, "/pkg/a&amp;b &lt;1&gt; &apos;q&apos; &quot;.fwpkg"},
        {{"downloadbegin", "datafile", "datasize"}, "1048576"},
        {{"downloadbegin", "datafile", "note"}, "<raw & text>"},
        {{"downloadbegin", "datafile", "marked"}, "x<y"}}},
      {"inserted",
       [](COsXmlTask& t) {
         t.BeginTask(0, 0, nullptr);
         t.OpenTag("sessionbegin", 1);
         t.InsertText("<a>\n\t<b>2</b>\n</a>\n", 0, 2);
         t.CloseTag("sessionbegin");
         t.EndTask();
       },
       {{{"sessionbegin", "a", "b"}, "2"}}},
  };
}

TEST_F(XmlRoundTripTest, BuiltEnvelopesAreWellFormedAndReadBack) {
  const bool lint = XmllintInstalled();
  int index = 0;
  for (const Envelope& envelope : Envelopes()) {
    SCOPED_TRACE(envelope.name);
    COsXmlTask task(nullptr, 0);
    envelope.build(task);
    ASSERT_FALSE(task.GetError(false));
    const std::string text(task.GetBuffer(), task.GetLength());
    if (lint) {
      const fs::path file = m_dir / ("envelope" + std::to_string(index++) + ".xml");
      // The stream is a temporary that closes at the end of the statement, so the file is complete
      // before xmllint opens it.
      std::ofstream(file, std::ios::binary) << text;
      EXPECT_EQ(std::system(("xmllint --noout '" + file.string() + "'").c_str()), 0);
    }
    ASSERT_EQ(m_xml.DocumentLoad(text.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(Name(), "task");
    char bytes[32];
    // The attribute is compared as text, which pins its zero padding to 20 digits as well as the
    // number: a length of 155 must read 00000000000000000155.
    snprintf(bytes, sizeof bytes, "%020zu", text.size());
    EXPECT_EQ(Property("bytes"), bytes);
    uint64_t id = 0;
    ASSERT_TRUE(OsXmlTaskGetId(text.c_str(), &id));
    EXPECT_EQ(std::stoull(Property("id")), id);
    for (const Expect& expect : envelope.values) EXPECT_EQ(ValueAt(expect.path), expect.value);
  }
  // Skipping comes last so that the read-back checks above still count.
  if (!lint) GTEST_SKIP() << "xmllint (Debian package libxml2-utils) is not installed; only the read-back ran";
}

TEST_F(XmlRoundTripTest, CannedRepliesAndPlainDocumentsAreWellFormed) {
  std::vector<std::string> texts = {OsXmlTaskReplySuccess(),      OsXmlTaskReplyFail(),
                                    OsXmlTaskReplyBusy(),         OsXmlTaskReplyDisconnected(),
                                    OsXmlTaskReplyNotAvailable(), OsXmlTaskReplyNotOwner()};
  COsXmlTask plain(nullptr, 0);
  plain.BeginRoot("niclist", 0);
  plain.OpenTag("nic", 1);
  plain.AddElement("name", "eth0", false);
  plain.CloseTag("nic");
  plain.EndRoot("niclist");
  // The document without a task header must stay last: the loop skips the status check for the
  // last index, and the check after the loop reads from the document loaded last.
  texts.emplace_back(plain.GetBuffer());
  const bool lint = XmllintInstalled();
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    if (lint) {
      const fs::path file = m_dir / ("reply" + std::to_string(i) + ".xml");
      std::ofstream(file, std::ios::binary) << texts[i];
      EXPECT_EQ(std::system(("xmllint --noout '" + file.string() + "'").c_str()), 0);
    }
    ASSERT_EQ(m_xml.DocumentLoad(texts[i].c_str()), OS_STS_SUCCESS);
    if (i + 1 == texts.size()) continue;
    const std::string status = ValueAt({"reportstatus", "status"});
    // A missing status element fails here too, because ValueAt() then returns <missing>, which no
    // reply holds between status tags.
    EXPECT_NE(texts[i].find("<status>" + status + "</status>"), std::string::npos);
  }
  EXPECT_EQ(ValueAt({"nic", "name"}), "eth0");
  if (!lint) GTEST_SKIP() << "xmllint (Debian package libxml2-utils) is not installed; only the read-back ran";
}

}  // namespace
