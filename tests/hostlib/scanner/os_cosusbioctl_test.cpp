// The transfer trace: names and tags per value, the dumps by phase and direction, and
// the display length.
#include "hostlib/scanner/os_cosusbioctl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/port/sysfacts.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_settings.h"

namespace {

TEST(IoctlNames, ValuesNamesAndTags) {
  struct Row {
    int32_t value;
    const char* name;
    const char* tag;
    const char* result;
  };
  const Row rows[] = {{0, "undefined", "USB???:", "USB???:"},   {1, "bulkin", "USBBIN:", "USBGET:"},
                      {2, "bulkout", "USBBOU:", "USBPUT:"},     {12, "canceliointerrupt", "USBCIT:", "USBPUT:"},
                      {19, "resetall", "USBRST:", "USBRST:"},   {34, "scanbegin", "USBSBN:", "USB???:"},
                      {36, "???", "USB???:", "USB???:"},        {39, "deviceinfo", "USBNFO:", "USB???:"},
                      {41, "bulkinvariable", "USBXIN:", "USBXET:"}, {44, "lockin", "USBLKI:", "USBGET:"},
                      {45, "lockout", "USBLKO:", "USBPUT:"},    {53, "canceliobulkoutinterrupt", "USBCKI:", "USBPUT:"},
                      {54, "???", "USB???:", "USB???:"},        {-1, "???", "USB???:", "USB???:"}};
  for (const Row& row : rows) {
    EXPECT_STREQ(OsUsbIoctlName(row.value), row.name) << row.value;
    EXPECT_STREQ(OsUsbIoctlRequestTag(row.value), row.tag) << row.value;
    // With a null buffer of length 0, the result tag comes from the value alone.
    EXPECT_STREQ(OsUsbIoctlResultTag(row.value, nullptr, 0), row.result) << row.value;
  }
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_settings = std::make_unique<TestSettings>("tracetest");
  }
  void TearDown() override {
    m_settings.reset();
  }
  // Returns only the dump lines of one traced call. The log is cleared first, and the USBARG line
  // is filtered out so that the rows below need not list it.
  std::vector<std::string> Traced(int phase, int32_t ioctl, const std::vector<uint8_t>& request,
                                  const std::vector<uint8_t>& data) {
    m_log.Clear();
    // Empty vectors go in as null with size 0, so a row with {} means that there is no request.
    TraceIoctl(phase, ioctl, request.empty() ? nullptr : request.data(), static_cast<uint32_t>(request.size()),
               data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()), 5, 0);
    std::vector<std::string> lines;
    for (const LoggedLine& line : m_log.Lines())
      if (line.text.rfind("USB", 0) == 0 && line.text.rfind("USBARG", 0) != 0) lines.push_back(line.text);
    return lines;
  }
  // TearDown drops the settings before the destructor deletes this, so the memory manager outlives
  // them.
  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LayoutEnvironment m_layout;
  std::unique_ptr<TestSettings> m_settings;
  LogCapture m_log;

 public:
  ~TraceTest() override { delete m_mem; }
};

TEST_F(TraceTest, DumpsByPhaseAndDirection) {
  // Four of the five data bytes are shown, so ee must not turn up in any expected line.
  m_settings->Set(OS_CFGTAG_DEBUGDISPLAYLENGTH, "4");
  // The top bit of a USB request's first byte gives the direction: set in 0xC0 (device to host),
  // clear in 0x40.
  const std::vector<uint8_t> read = {0xC0, 0x01, 0x00, 0x00, 0x00, 0x00};
  const std::vector<uint8_t> write = {0x40, 0x01};
  const std::vector<uint8_t> data = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  struct Row {
    const char* name;
    int phase;
    int32_t ioctl;
    std::vector<uint8_t> request;
    std::vector<std::string> lines;
  };
  // Incoming data is dumped in phase 2, once it has arrived, and outgoing data in phase 3. The
  // same data in the other phase gives no line.
  const Row rows[] = {
      {"control read, completion", 2, 3, read, {"USBCIN: aa bb cc dd"}},
      {"control write, completion", 2, 3, write, {}},
      {"control write, outgoing", 3, 3, write, {"USBCTL: 40 01", "USBCOU: aa bb cc dd"}},
      {"bulk-in request", 1, 1, {}, {}},
      {"bulk-in completion", 2, 1, {}, {"USBGET: aa bb cc dd"}},
      {"bulk-out completion", 2, 2, {}, {}},
      {"bulk-out outgoing", 3, 2, {}, {"USBPUT: aa bb cc dd"}},
      {"lock-out outgoing", 3, 45, {}, {"USBPUT: aa bb cc dd"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Traced(row.phase, row.ioctl, row.request, data), row.lines) << row.name;
  }
  m_log.Clear();
  // Called directly, because Traced would drop the USBARG line. The last two arguments come out as
  // "timeout:7/8".
  TraceIoctl(1, 36, nullptr, 0, nullptr, 0, 7, 8);
  EXPECT_EQ(m_log.CountContaining("USBARG: ioctl:??? cmd:"), 1u);
  EXPECT_EQ(m_log.CountContaining("timeout:7/8"), 1u);
}

TEST_F(TraceTest, DisplayLengthZeroLeavesTheTagAlone) {
  m_settings->Set(OS_CFGTAG_DEBUGDISPLAYLENGTH, "0");
  // The line is still written, with no bytes and no blank after the tag.
  EXPECT_EQ(Traced(2, 1, {}, {1, 2, 3}), std::vector<std::string>{"USBGET:"});
  // A long display length is still cut to the line.
  m_settings->Set(OS_CFGTAG_DEBUGDISPLAYLENGTH, "100000");
  // At three characters a byte, 5000 bytes would need about 15000 characters.
  const std::vector<std::string> lines = Traced(2, 1, {}, std::vector<uint8_t>(5000, 0x11));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 2048u);
}

}  // namespace
