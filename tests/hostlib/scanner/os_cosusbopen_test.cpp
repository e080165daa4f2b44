// The pipe-table loader: its edge cases as one table, the table's end, documents that
// are longer or shorter than the table, the template's handler names and damaged input.
#include "hostlib/scanner/os_cosusbopen.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/system/os_cosfile.h"
#include "tests/hostlib/scanner/scanner_fixture.h"
#include "tests/support/damaged_input.h"

namespace {

// Keeps one table and one kept-text pointer across the loads of a test, so a test can load twice
// and see what the second load leaves of the first.
class LoaderTest : public ScannerTest {
 protected:
  // The text handed back through the third argument belongs to the caller and is released here.
  // The pointer stays null in tests that pass nullptr there.
  ~LoaderTest() override {
    if (m_kept != nullptr) OsMemFree(m_kept, __FILE__, __LINE__, 0, true);
  }
  EOSSTS Load(const std::string& xml) { return OsUsbLoadOsUsbOpen(xml.c_str(), &m_open, &m_kept); }
  static std::string Pipe(const std::string& inner) { return "<pipe>" + inner + "</pipe>"; }
  static std::string Doc(const std::string& inner) { return "<osusbopen>" + inner + "</osusbopen>"; }
  OsUsbOpen m_open{};
  char* m_kept = nullptr;
};

TEST_F(LoaderTest, EdgeCases) {
  struct Row {
    const char* name;
    std::string pipe;
    int32_t kind;
    uint32_t flags;
    const char* port;
    // An unknown pipe name logs the same line as an unknown flag name, so one column counts both.
    size_t unrecognized;
  };
  // Flags of one pipe combine: PAUSE is 1 and the decimal text 16 makes it 17. LAST alone gives
  // 0x41, so that name sets two bits. Text that starts with digits is read up to the first other
  // character, which is why 0x10 yields 0 and 12abc yields 12, neither with a log line.
  const Row rows[] = {
      {"pause and lower-case alternate", "<eosusbpipe>1</eosusbpipe><flag>OS_USBPIPEFLAGS_PAUSE</flag>"
                                         "<flag>os_usbpipeflags_alternate</flag>", 1, 0x03, "", 0},
      {"last", "<eosusbpipe>2</eosusbpipe><flag>OS_USBPIPEFLAGS_LAST</flag>", 2, 0x41, "", 0},
      {"digits then text", "<eosusbpipe>12abc</eosusbpipe>", 12, 0, "", 0},
      {"name without prefix", "<eosusbpipe>LOCKOUT</eosusbpipe>", 0, 0, "", 1},
      {"name", "<eosusbpipe>os_usbpipe_interrupt</eosusbpipe>", 6, 0, "", 0},
      {"hex text is decimal", "<eosusbpipe>3</eosusbpipe><flag>0x10</flag>", 3, 0, "", 0},
      {"pause with 16", "<eosusbpipe>3</eosusbpipe><flag>OS_USBPIPEFLAGS_PAUSE</flag><flag>16</flag>", 3, 17, "", 0},
      {"unknown flag", "<eosusbpipe>3</eosusbpipe><flag>PAUSE</flag>", 3, 0, "", 1},
      {"port cut", "<eosusbpipe>8</eosusbpipe><socketport>1234567890123456</socketport>", 8, 0, "123456789012345", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Table and log start fresh for each row; otherwise a flag or a log line of an earlier row
    // would count for this one.
    m_open = OsUsbOpen{};
    m_log.Clear();
    ASSERT_EQ(Load(Doc(Pipe(row.pipe))), OS_STS_SUCCESS);
    EXPECT_EQ(m_open.pipe[0].eosusbpipe, row.kind);
    EXPECT_EQ(m_open.pipe[0].flag, row.flags);
    EXPECT_STREQ(m_open.pipe[0].socketport, row.port);
    EXPECT_EQ(m_log.CountContaining("Unrecognized pipe flag...<"), row.unrecognized);
  }
}

TEST_F(LoaderTest, NumbersAreDecimalLowBytes) {
  // One byte is kept of each number: 257 is 0x101 and leaves 1, -1 leaves 255. The space before
  // the 3 is skipped, and 129 fits as it is.
  ASSERT_EQ(Load(Doc("<configuration>257</configuration><interface> 3</interface><alternate>-1</alternate>" +
                     Pipe("<eosusbpipe>1</eosusbpipe><endpoint>129</endpoint>"))),
            OS_STS_SUCCESS);
  EXPECT_EQ(m_open.configuration, 1);
  EXPECT_EQ(m_open.interface, 3);
  EXPECT_EQ(m_open.alternate, 255);
  EXPECT_EQ(m_open.pipe[0].endpoint, 129);
}

TEST_F(LoaderTest, FifteenPipesFillTheTableAndNoMore) {
  std::string pipes;
  // The pipe values cycle within 1 to 12: pipe 1 gets 2, pipe 11 gets 12, pipe 12 gets 1 and pipe
  // 15 gets 4.
  for (int i = 1; i <= 15; ++i) pipes += Pipe("<eosusbpipe>" + std::to_string(i % 12 + 1) + "</eosusbpipe>");
  struct Guarded {
    OsUsbOpen open;
    char guard[64];
  } guarded{};
  memset(guarded.guard, 0x5A, sizeof guarded.guard);
  ASSERT_EQ(OsUsbLoadOsUsbOpen(Doc(pipes).c_str(), &guarded.open, nullptr), OS_STS_SUCCESS);
  // Entry i comes from pipe i + 1 of the document, hence the shift by one: entry 0 expects 2.
  for (int i = 0; i < OS_USBOPEN_PIPES; ++i) EXPECT_EQ(guarded.open.pipe[i].eosusbpipe, (i + 1) % 12 + 1) << i;
  EXPECT_EQ(m_log.CountContaining("pipe table is full"), 1u);
  for (char c : guarded.guard) ASSERT_EQ(c, 0x5A);
}

TEST_F(LoaderTest, AShorterSecondDocumentLeavesNoStaleEntries) {
  ASSERT_EQ(Load(Doc(Pipe("<eosusbpipe>1</eosusbpipe>") + Pipe("<eosusbpipe>2</eosusbpipe>") +
                     Pipe("<eosusbpipe>8</eosusbpipe>"))),
            OS_STS_SUCCESS);
  ASSERT_EQ(Load(Doc(Pipe("<eosusbpipe>9</eosusbpipe>"))), OS_STS_SUCCESS);
  EXPECT_EQ(m_open.pipe[0].eosusbpipe, 9);
  EXPECT_EQ(m_open.pipe[1].eosusbpipe, 0);
  // The first text is the one kept.
  ASSERT_NE(m_kept, nullptr);
  // The value 8 occurs in the first document only, so finding it shows that the second load left
  // m_kept alone.
  EXPECT_NE(strstr(m_kept, "<eosusbpipe>8</eosusbpipe>"), nullptr);
}

TEST_F(LoaderTest, ADocumentWithoutPipesLeavesAFilledTableUntouched) {
  // The fields are filled with values other than zero so that clearing the table would show in the
  // comparison. With no pipe in the document the table must not be reset, unlike in the test
  // above.
  for (int i = 0; i < OS_USBOPEN_PIPES; ++i) m_open.pipe[i] = OsUsbOpenPipe{i % 12 + 1, 7, 3, "2001"};
  const OsUsbOpen before = m_open;
  ASSERT_EQ(Load(Doc("<configuration>2</configuration>")), OS_STS_SUCCESS);
  EXPECT_EQ(memcmp(before.pipe, m_open.pipe, sizeof before.pipe), 0);
}

TEST_F(LoaderTest, NullArgumentsAreRefused) {
  EXPECT_EQ(OsUsbLoadOsUsbOpen(nullptr, &m_open, nullptr), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("a_szXml is null..."), 1u);
  EXPECT_EQ(OsUsbLoadOsUsbOpen("<osusbopen/>", nullptr, nullptr), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("a_osusbopen is null..."), 1u);
}

TEST_F(LoaderTest, EveryTemplateHandlerIsRegistered) {
  // Cuts each name between this. and the closing quote: this.Abc' is looked up as
  // COsUsbOpenLoader_Abc.
  const std::string tmpl = kOsUsbOpenTemplate;
  size_t names = 0;
  for (size_t at = tmpl.find("this."); at != std::string::npos; at = tmpl.find("this.", at + 1)) {
    const size_t end = tmpl.find('\'', at);
    const std::string name = "COsUsbOpenLoader_" + tmpl.substr(at + 5, end - at - 5);
    EXPECT_NE(OsFileHandlerFind(OS_FILEPROC_XMLHANDLER, name.c_str()), nullptr) << name;
    ++names;
  }
  // Without the count, a template in which the loop found no name would pass.
  EXPECT_EQ(names, 11u);
}

TEST_F(LoaderTest, DamagedDocuments) {
  const std::string valid = Doc("<configuration>1</configuration>" +
                                Pipe("<eosusbpipe>OS_USBPIPE_BULKIN</eosusbpipe><endpoint>129</endpoint>"
                                     "<flag>OS_USBPIPEFLAGS_PAUSE</flag><socketport>2001</socketport>") +
                                Pipe("<eosusbpipe>2</eosusbpipe>"));
  FeedDamagedInput(valid, DamagedInputEnd::kNulTerminated, [&](char* data, size_t) {
    OsUsbOpen open{};
    (void)OsUsbLoadOsUsbOpen(data, &open, nullptr);  // any status; no damage is the point
  });
  // The undamaged document still loads in full after the damaged ones, so they left nothing behind
  // that disturbs a later load.
  OsUsbOpen open{};
  ASSERT_EQ(OsUsbLoadOsUsbOpen(valid.c_str(), &open, nullptr), OS_STS_SUCCESS);
  EXPECT_EQ(open.pipe[0].eosusbpipe, 1);
  EXPECT_EQ(open.pipe[0].flag, 1u);
  EXPECT_STREQ(open.pipe[0].socketport, "2001");
  EXPECT_EQ(open.pipe[1].eosusbpipe, 2);
  EXPECT_EQ(open.pipe[2].eosusbpipe, 0);
}

}  // namespace
