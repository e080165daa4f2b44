// Host checks, per-pipe object names and the device entry dump.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/scanner/os_cosusb.h"
#include "tests/hostlib/scanner/scanner_fixture.h"

namespace {

using ChecksTest = ScannerTest;

// Both ids are written as four lower-case hex digits, padded with zeros: 0x1A2B becomes 1a2b and 1
// becomes 0001. The text A1 keeps its case, and the pipe number is turned into a word.
TEST_F(ChecksTest, NamedObjectNames) {
  char name[128] = "x";
  OsUsbNamedObjectName(name, sizeof name, 0x1A2B, 0x3C4D, "A1", OS_USBPIPE_LOCKIN, "mutex");
  EXPECT_STREQ(name, "nvq_1a2b_3c4d_A1_lockin_mutex");
  OsUsbNamedObjectName(name, sizeof name, 1, 2, "A1", OS_USBPIPE_BULKOUTINTERRUPT, "pause_event");
  EXPECT_STREQ(name, "nvq_0001_0002_A1_bulkoutinterrupt_pause_event");
  // The buffer still holds the pause_event name here, so the empty string shows that an
  // unrecognized pipe clears it instead of leaving the earlier name for a caller to use.
  for (int32_t pipe : {0, 13}) {
    OsUsbNamedObjectName(name, sizeof name, 1, 2, "A1", pipe, "mutex");
    EXPECT_STREQ(name, "");
  }
  EXPECT_EQ(m_log.Count("usb>>> unrecognized pipe...0"), 1u);
  EXPECT_EQ(m_log.Count("usb>>> unrecognized pipe...13"), 1u);
}

TEST_F(ChecksTest, HostNames) {
  EXPECT_TRUE(OsUsbIsValidHostName("scanner.local"));
  EXPECT_TRUE(OsUsbIsValidHostName("10.0.0.1"));
  for (const char* bad : {"", "a b", "a\tb", "a\nb"}) EXPECT_FALSE(OsUsbIsValidHostName(bad)) << bad;
  EXPECT_FALSE(OsUsbIsValidHostName(nullptr));
  EXPECT_FALSE(OsUsbIsServerSystem());
}

TEST_F(ChecksTest, SessionAwareAnswersOffWithoutAStore) {
  EXPECT_EQ(FileFlagSessionAware(), 1);
  EXPECT_EQ(FileFlagSessionAware(), 1);
}

TEST_F(ChecksTest, DumpWritesItsLinesInOrder) {
  OsUsbFind e{};
  e.eosusbwire = OS_USBWIRE_ETHER;
  e.lVid = 0x1A2B;
  SStrCpy(e.szMdnsName, sizeof e.szMdnsName, "scan");
  auto dumped = [&] {
    std::vector<std::string> texts;
    for (const LoggedLine& line : m_log.Lines()) texts.push_back(line.text);
    return texts;
  };
  OsUsbDumpDeviceEntry("first", &e);
  std::vector<std::string> lines = dumped();
  // A zeroed achText adds no Text line, so the count is the banner plus thirteen more lines.
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[0], "*** first ***");
  EXPECT_EQ(lines[1], "eosusbwire.................................ether 0");
  EXPECT_EQ(lines[2], "Mdns/Service/Host..........................<scan> <> <>");
  EXPECT_EQ(lines[8], "Version/VID/PID/Rev........................0x0 0x1a2b 0x0000 0x0000");
  EXPECT_EQ(lines[13], "Resource (flatbed).........................<> <> <>");
  m_log.Clear();
  // Ten bytes for txtvers=1 and eleven for ty=scanner, terminators included, make 21. The rest of
  // achText is still zero, so exactly two strings are found and the dump grows from 14 lines to
  // 16.
  memcpy(e.achText, "txtvers=1\0ty=scanner\0", 21);
  OsUsbDumpDeviceEntry("second", &e);
  lines = dumped();
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[14], "Text.......................................txtvers=1");
  EXPECT_EQ(lines[15], "Text.......................................ty=scanner");
  // TXT strings that fill the array without an end stay inside it.
  memset(e.achText, 'x', sizeof e.achText);
  m_log.Clear();
  OsUsbDumpDeviceEntry("third", &e);
  // The whole array counts as one string: 14 fixed lines plus one Text line.
  EXPECT_EQ(dumped().size(), 15u);
}

}  // namespace
