// nic.list from a fixed adapter set: the exact text, written only when it changed, safe
// with any SSID bytes, and the expiry of networks no longer seen.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hostlib/base/os_cosxml.h"
#include "hostlib/scanner/os_cosdnsnics.h"
#include "tests/hostlib/mdns/wlan_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

class NicListTest : public FakeAdaptersTest {
 protected:
  std::string Text(COsDnsNics& nics) {
    std::string buffer(131072, '\0');
    EXPECT_TRUE(nics.NicsGet(&buffer[0], buffer.size()));
    return buffer.c_str();
  }
  size_t Writes() const { return m_log.CountContaining("usbpnp>>> COsDnsNics::UpdateList: nic.list "); }
};

TEST_F(NicListTest, TheListIsTheGoldenTextAndIsWrittenOnlyWhenItChanges) {
  Connect("ScanNet", "ScanNet");
  COsDnsNics nics(nullptr);
  EXPECT_TRUE(nics.UpdateList(nullptr, nullptr, nullptr));
  EXPECT_EQ(ReadText(NicListPath()), ReadText(NVQ_MDNS_GOLDEN "/nic.list"));
  EXPECT_EQ(Writes(), 1u);
  // The same set again: no write.
  Advance(6);
  EXPECT_FALSE(nics.UpdateList(nullptr, nullptr, nullptr));
  EXPECT_EQ(Writes(), 1u);
  // A change of connection is a new text.
  Wifi().connected = false;
  Advance(6);
  EXPECT_TRUE(nics.UpdateList(nullptr, nullptr, nullptr));
  EXPECT_EQ(Writes(), 2u);
  EXPECT_NE(ReadText(NicListPath()).find("<connected>false</connected>\r\n\t\t\t</ssid>\r\n\t\t\t<ssid>"),
            std::string::npos);
  // A buffer too small, or none, gives no text.
  char small[64];
  EXPECT_FALSE(nics.NicsGet(small, sizeof small));
  EXPECT_STREQ(small, "");
  EXPECT_FALSE(nics.NicsGet(nullptr, 10));
  EXPECT_FALSE(nics.NicsGet(small, 0));
}

TEST_F(NicListTest, AFailedWriteIsMadeAgainAtTheNextRun) {
  // The lists folder cannot be made: a file stands where it would go.
  WriteText(m_dir / "common", "in the way");
  COsDnsNics nics(nullptr);
  EXPECT_FALSE(nics.UpdateList(nullptr, nullptr, nullptr));
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> OsFileWriteFile failed..."), 1u);
  ASSERT_EQ(unlink((m_dir / "common").c_str()), 0);
  Advance(6);
  EXPECT_TRUE(nics.UpdateList(nullptr, nullptr, nullptr));
  EXPECT_EQ(ReadText(NicListPath()).substr(0, 11), "\t<niclist>\r");
}

TEST_F(NicListTest, AnyBytesOfAnSsidLeaveAListTheReaderLoads) {
  const std::string hostile = "a]]><nic>\x01" "b";
  Wifi().networks = {OsPortWlanFake::Network(hostile, "p]]>q", OS_PORT_WLAN_BSS_INFRASTRUCTURE),
                     OsPortWlanFake::Network("\xE9", "", OS_PORT_WLAN_BSS_INFRASTRUCTURE)};
  COsDnsNics nics(nullptr);
  EXPECT_TRUE(nics.UpdateList(nullptr, nullptr, nullptr));
  const std::string text = ReadText(NicListPath());
  COsXml xml;
  EXPECT_EQ(xml.DocumentLoad(text.c_str()), OS_STS_SUCCESS) << text;
  // The hex text keeps the exact bytes; the names lose what would end their section.
  EXPECT_NE(text.find("<ssidnamehex><![CDATA[615d5d3e3c6e69633e0162]]></ssidnamehex>"), std::string::npos);
  EXPECT_NE(text.find("<ssidnamehex><![CDATA[e9]]></ssidnamehex>"), std::string::npos);
  EXPECT_EQ(text.find("a]]>"), std::string::npos);
  EXPECT_EQ(text.find("p]]>"), std::string::npos);
  EXPECT_EQ(text.find('\x01'), std::string::npos);
}

TEST_F(NicListTest, ANetworkNoLongerSeenStaysUntilItsRetriesAndItsTimeAreUsed) {
  Set(OS_CFGTAG_FORCENETSCANSSIDEXPIRATIONRETRIES, "2");
  Set(OS_CFGTAG_FORCENETSCANSSIDEXPIRATIONTIMEOUT, "30");
  COsDnsNics nics(nullptr);
  (void)nics.UpdateList(nullptr, nullptr, nullptr);
  ASSERT_NE(Text(nics).find("CDATA[Other]"), std::string::npos);
  Wifi().networks.pop_back();  // "Other" is gone from the scans
  for (int run = 0; run < 2; ++run) {  // retries left: 2, then 1, but the time has not passed
    Advance(6);
    (void)nics.UpdateList(nullptr, nullptr, nullptr);
    EXPECT_NE(Text(nics).find("CDATA[Other]"), std::string::npos) << run;
  }
  Advance(30);
  (void)nics.UpdateList(nullptr, nullptr, nullptr);
  EXPECT_EQ(Text(nics).find("CDATA[Other]"), std::string::npos);
  EXPECT_EQ(m_log.Count("usbpnp>>> network removed (retry limit hit)...<wlan0> <" + WifiGuidText() + "> <Other> <>"),
            1u);
  // An adapter that went takes its records with it.
  g_fakeAdapters.pop_back();
  Advance(6);
  (void)nics.UpdateList(nullptr, nullptr, nullptr);
  EXPECT_EQ(Text(nics).find("wlan0"), std::string::npos);
  EXPECT_EQ(m_log.Count("usbpnp>>> network removed (found is false)...<wlan0> <" + WifiGuidText() +
                        "> <ScanNet> <ScanNet>"),
            1u);
}

// Each network not seen loses one retry per run, also in a run that removes another
// record after it: "Other" (5 retries) is seen in the first run only and leaves after the
// sixth; "Brief" (1 retry, seen until the second run) goes in the third.
TEST_F(NicListTest, ANetworkNotSeenLosesOneRetryPerRunWhateverElseIsRemoved) {
  Set(OS_CFGTAG_FORCENETSCANSSIDEXPIRATIONTIMEOUT, "0");
  Set(OS_CFGTAG_FORCENETSCANSSIDEXPIRATIONRETRIES, "5");
  const OsPortWlanNetwork other = OsPortWlanFake::Network("Other", "", OS_PORT_WLAN_BSS_INDEPENDENT);
  const OsPortWlanNetwork brief = OsPortWlanFake::Network("Brief", "", OS_PORT_WLAN_BSS_INDEPENDENT);
  Wifi().networks = {other, brief};
  COsDnsNics nics(nullptr);
  (void)nics.UpdateList(nullptr, nullptr, nullptr);
  const std::string first = Text(nics);
  // The walk meets "Other" before "Brief".
  ASSERT_LT(first.find("CDATA[Other]"), first.find("CDATA[Brief]")) << first;
  for (int run = 2; run <= 6; ++run) {
    Set(OS_CFGTAG_FORCENETSCANSSIDEXPIRATIONRETRIES, "1");
    Wifi().networks.clear();
    if (run == 2) Wifi().networks = {brief};
    Advance(6);
    (void)nics.UpdateList(nullptr, nullptr, nullptr);
    const std::string text = Text(nics);
    EXPECT_EQ(text.find("CDATA[Brief]") != std::string::npos, run < 3) << "run " << run;
    EXPECT_EQ(text.find("CDATA[Other]") != std::string::npos, run < 6) << "run " << run;
  }
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> network removed (retry limit hit)...<wlan0>"), 2u);
}

}  // namespace
