/*
 * Checks a store of named integer parameters: its built-in values, the text file that overrides
 * them, and its answer to names it does not know. Each test writes the override file into its own
 * base folder, loads it and compares the returned number of applied lines with the values read
 * back. The base folder has to be set before a file is written or loaded. Loading changes the
 * store it is called on, so cases that expect built-in values use a fresh store.
 */
#include "Dash/external/src/ParameterStore.h"

#include <gtest/gtest.h>
#include <mqueue.h>

#include <fstream>
#include <string>

#include "Shared/common/src/FsHelpers.h"
#include "tests/platform/qp/support/framework_fixture.h"

namespace {

// The search resumes one character after each hit, so overlapping hits count: "aa" is found twice
// in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A store and the alternate-parameter file in the test's own base folder. The
// panel's assertion handler hands failures to its task, whose queue name the
// settings make the test's own.
class ParameterStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash is needed because file names are appended to m_base directly.
    m_base = m_settings.Root() + "/files/";
    ASSERT_EQ(FsSetBaseDir(m_base.c_str()), 0);
  }
  // A queue name outlives the process that made it, so it is removed here; the result is ignored
  // because a test without an assertion may have made no queue.
  void TearDown() override { mq_unlink(m_settings.Settings().assertQueue.c_str()); }
  // Binary mode keeps "\r\n" as written, and opening truncates, so each call replaces the previous
  // text.
  void WriteAltParams(const std::string& text) { std::ofstream(m_base + kDashAltParamsFile, std::ios::binary) << text; }

  ScannerTestSettings m_settings;
  std::string m_base;
  ParameterStore m_store;
};

TEST_F(ParameterStoreTest, DefaultsAreTheBuiltInValues) {
  const struct {
    const char* name;
    int32_t value;
  } rows[] = {{"ADF_AUTO_START", 0},
              {"CAL_TYPE", 255},
              {"LANGUAGE", 0},
              {"PAPER_SOURCE", 0},
              {"SCAN_COUNT_DISPLAY_TIMEOUT", 5},
              {"RESET_ALL_BUTTON_VISIBILITY", 1},
              {"QUICK_FORM_SCAN", 0},
              {"MISFEED_DETECTION_DISABLED", 0}};
  for (const auto& row : rows) EXPECT_EQ(m_store.GetParam(row.name), row.value) << row.name;
}

TEST_F(ParameterStoreTest, AlternateFileLinesAreAppliedAndCounted) {
  // A line counts as applied once it has a name and some value, even if the value is not a number:
  // "abc" stores 0, and "0x10" also gives 0 because decimal reading stops at the x.
  const struct {
    const char* text;
    int applied;
    const char* name;
    int32_t value;
  } rows[] = {
      {"CAL_TYPE=3\n", 1, "CAL_TYPE", 3},
      {"CAL_TYPE=3", 0, "CAL_TYPE", 255},  // text after the last line end is not a line
      {"SCAN_COUNT_DISPLAY_TIMEOUT   = 9999\n", 1, "SCAN_COUNT_DISPLAY_TIMEOUT", 9999},
      {" CAL_TYPE=3\n", 0, "CAL_TYPE", 255},  // begins with a separator
      {"PAPER_SOURCE=0x10\n", 1, "PAPER_SOURCE", 0},
      {"CAL_TYPE=-7\r\nLANGUAGE 4\r\n", 2, "CAL_TYPE", -7},  // the empty lines between are skipped
      {"CAL_TYPE=\nCAL_TYPE\n", 0, "CAL_TYPE", 255},         // nothing after the separators; none
      {"CAL_TYPE=abc\n", 1, "CAL_TYPE", 0},                  // not a number
      {"", 0, "CAL_TYPE", 255},                              // empty file
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    ParameterStore store;
    WriteAltParams(row.text);
    EXPECT_EQ(store.LoadAltParams(kDashAltParamsFile), row.applied);
    EXPECT_EQ(store.GetParam(row.name), row.value);
  }
  // The table checks one name a row, so the two-line text is loaded again to check its second
  // parameter.
  ParameterStore store;
  WriteAltParams("CAL_TYPE=-7\r\nLANGUAGE 4\r\n");
  EXPECT_EQ(store.LoadAltParams(kDashAltParamsFile), 2);
  EXPECT_EQ(store.GetParam("LANGUAGE"), 4);
}

TEST_F(ParameterStoreTest, FileAboveTwoThousandBytesOrMissingIsIgnored) {
  std::string text = "CAL_TYPE=3\n";
  // The first line has 11 bytes, so 2000 - 11 - 1 = 1988 spaces and a line end fill the file to
  // the limit exactly. The blank line adds nothing to the count.
  text += std::string(kDashAltParamsMax - text.size() - 1U, ' ') + "\n";
  ASSERT_EQ(text.size(), 2000U);
  WriteAltParams(text);
  EXPECT_EQ(m_store.LoadAltParams(kDashAltParamsFile), 1);
  ParameterStore other;
  // One byte more, 2001, and the whole file is refused, including its valid first line.
  WriteAltParams(text + " ");
  EXPECT_EQ(other.LoadAltParams(kDashAltParamsFile), 0);
  EXPECT_EQ(other.GetParam("CAL_TYPE"), 255);
  EXPECT_EQ(other.LoadAltParams("missing.txt"), 0);
}

TEST_F(ParameterStoreTest, UnknownNamesPrintOnceReportTheAssertionAndChangeNothing) {
  StdoutCapture capture;
  WriteAltParams("NO_SUCH=5\nCAL_TYPE=9\n");
  EXPECT_EQ(m_store.LoadAltParams(kDashAltParamsFile), 2);  // the unknown line counts too
  EXPECT_EQ(m_store.GetParam("CAL_TYPE"), 9);
  // Reading an unknown name yields 0, which a caller cannot tell from a stored 0.
  EXPECT_EQ(m_store.GetParam("ALSO_MISSING"), 0);
  std::string const text = capture.Text();
  EXPECT_EQ(Count(text, "Parameter NO_SUCH not in parameter store\n"), 1U) << text;
  // The two assertion texts differ just in their final number, so the miss while loading and the
  // miss while reading are counted apart.
  EXPECT_EQ(Count(text, "Assert failed: itr_pos != m_DashParams.end(), ../Dash/external/src/ParameterStore(248)\n"), 1U)
      << text;
  EXPECT_EQ(Count(text, "Parameter ALSO_MISSING not in parameter store\n"), 1U) << text;
  EXPECT_EQ(Count(text, "Assert failed: itr_pos != m_DashParams.end(), ../Dash/external/src/ParameterStore(69)\n"), 1U)
      << text;
}

TEST_F(ParameterStoreTest, ProcessWideStoreIsOneObject) {
  // The value stays in the process-wide store after this test; the other tests use stores of their
  // own.
  ParameterStoreInstance().SetParam("LANGUAGE", 3);
  EXPECT_EQ(&ParameterStoreInstance(), &ParameterStoreInstance());
  EXPECT_EQ(ParameterStoreInstance().GetParam("LANGUAGE"), 3);
}

}  // namespace
