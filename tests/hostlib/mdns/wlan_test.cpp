// The wireless requests on the in-memory WLAN layer: connect, revert, scan, automatic
// connection, the ".profile" file beside a request, and the system's layer, which has
// no WLAN.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostlib/base/os_coslnk.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosdnsnics.h"
#include "hostlib/scanner/os_cosusb.h"
#include "tests/hostlib/mdns/wlan_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

// Builds the request text without escaping, so arguments must not contain markup. The network is
// given by its SSID bytes in hex; the cases here leave the plain name empty, so any name in a
// result was worked out from the hex.
std::string Request(const std::string& save, const std::string& guid, const std::string& hex,
                    const std::string& profile = "", const std::string& name = "") {
  return "<nics><save>" + save + "</save><nicfriendlyname>wlan0</nicfriendlyname><nicguid>" + guid +
         "</nicguid><ssidname>" + name + "</ssidname><ssidnamehex>" + hex + "</ssidnamehex><ssidprofile>" + profile +
         "</ssidprofile></nics>";
}

// A profile that carries its SSID only as hex, so a match with a request or a scanner has to come
// from those bytes and not from the profile's name.
std::string StoredProfile(const std::string& name, const std::string& hex, const std::string& mode) {
  return "<?xml version=\"1.0\"?>\n<WLANProfile>\n\t<name>" + name + "</name>\n\t<SSIDConfig>\n\t\t<SSID>\n\t\t\t<hex>" +
         hex + "</hex>\n\t\t</SSID>\n\t</SSIDConfig>\n\t<connectionMode>" + mode + "</connectionMode>\n</WLANProfile>\n";
}

class WlanTest : public FakeAdaptersTest {
 protected:
  // The placeholder keeps "not connected" apart from a connection whose profile name is empty.
  std::string Current() { return Wifi().connected ? std::string(Wifi().current.profile) : "(none)"; }
  // Looks through the calls recorded since the list was last cleared; clear m_wlan.calls first
  // when only the next request matters.
  bool Called(const std::string& name) {
    return std::find(m_wlan.calls.begin(), m_wlan.calls.end(), name) != m_wlan.calls.end();
  }
  OsPortWlanFake::Profile* Profile(const std::string& name) { return m_wlan.FindProfile(&Wifi(), name); }
  // No case writes this file. The request text is passed separately, and the path serves to find a
  // ".profile" file with the same stem beside it.
  std::string RequestPath() { return m_dir / "monitor/nicsset.xml"; }
  void SetUp() override { ASSERT_EQ(Shell("mkdir -p '" + m_dir / "monitor" + "'"), 0); }
};

TEST_F(WlanTest, AlreadyOnTheNetworkNothingIsTouched) {
  // The profile name differs from the SSID on purpose: the request must be recognised as met by
  // the network, whatever profile made the connection.
  Connect("ScanNet", "Mine");
  COsDnsNics nics(nullptr);
  // Drops the calls made while the object was constructed, so the list below holds those of
  // NicsSet alone.
  m_wlan.calls.clear();
  EXPECT_TRUE(nics.NicsSet(RequestPath().c_str(), Request("true", WifiGuidText(), kScanNetHex).c_str()));
  // One query of the current connection and nothing else: no profile is stored and no connect is
  // tried.
  EXPECT_EQ(m_wlan.calls, std::vector<std::string>({"current"}));
  EXPECT_EQ(m_log.Count("usbpnp>>> COsDnsNics::NicsSet: exit we're already connected to this SSID...<ScanNet> <" +
                        std::string(kScanNetHex) + ">"),
            1u);
  EXPECT_EQ(m_log.Count("usbpnp>>> COsDnsNics::NicsSet: exit."), 1u);
}

TEST_F(WlanTest, RequestsThatCannotBeMetAreRefused) {
  COsDnsNics nics(nullptr);
  // An empty line means that the row has no refusal message to look for.
  struct Case {
    std::string xml;
    bool result;
    std::string line;
  } cases[] = {
      {Request("", WifiGuidText(), std::string(64, '4')), true, ""},
      {Request("", WifiGuidText(), std::string(66, '4')), false,
       "usbpnp>>> COsDnsNics::NicsSet: exit SSID is greater then 32...<> <" + std::string(66, '4') + ">"},
      {Request("", "{not-a-guid}", kScanNetHex), false, "usbpnp>>> COsDnsNics::NicsSet: exit bad guid...<{not-a-guid}>"},
      {Request("", "", kScanNetHex), false, "usbpnp>>> COsDnsNics::NicsSet: exit null or empty argument..."},
      {Request("", WifiGuidText(), ""), false, "usbpnp>>> COsDnsNics::NicsSet: exit null or empty argument..."},
  };
  // One object serves all rows, and the log is cleared for each so that a count belongs to its own
  // row. The length limit is tested at its edge: 64 hex digits are 32 bytes and pass, 66 are 33
  // bytes and are refused.
  for (const Case& c : cases) {
    m_log.Clear();
    EXPECT_EQ(nics.NicsSet(RequestPath().c_str(), c.xml.c_str()), c.result) << c.xml;
    if (!c.line.empty()) {
      EXPECT_EQ(m_log.Count(c.line), 1u) << c.xml;
    }
  }
  // Hex 44 is the letter D, so 64 digits of '4' decode to 32 of them. The check stands after the
  // loop, so it also shows that the refused rows left this connection alone.
  EXPECT_EQ(Current(), std::string(32, 'D'));  // the accepted 32-byte SSID, by its generated profile
  EXPECT_FALSE(nics.NicsSet(nullptr, "x"));
  EXPECT_FALSE(nics.NicsSet(RequestPath().c_str(), ""));
}

TEST_F(WlanTest, AStoredProfileIsUsedByNameOtherwiseOursIsStoredAndMarked) {
  // This profile has the requested SSID but another name than the request's "Ours", and its user
  // data is empty.
  Wifi().profiles = {{"Stored", StoredProfile("Stored", kScanNetHex, "manual"), {}}};
  {
    COsDnsNics nics(nullptr);
    EXPECT_TRUE(nics.NicsSet(RequestPath().c_str(), Request("", WifiGuidText(), kScanNetHex, "Ours").c_str()));
    EXPECT_EQ(Current(), "Stored");
    // The stored profile was found by its SSID, so connecting by its name was enough and nothing
    // was written.
    EXPECT_FALSE(Called("profileSet"));
  }
  Wifi().profiles.clear();
  // Still connected to ScanNet, the second request would end at the "already connected" exit and
  // store no profile.
  Wifi().connected = false;
  COsDnsNics nics(nullptr);
  EXPECT_TRUE(nics.NicsSet(RequestPath().c_str(), Request("", WifiGuidText(), kScanNetHex, "Ours").c_str()));
  EXPECT_EQ(Current(), "Ours");
  OsPortWlanFake::Profile* ours = Profile("Ours");
  ASSERT_NE(ours, nullptr);
  // The user data is the mark that tells a profile stored by NicsSet from one that was there
  // before. A profile without it is left alone, as the revert case below shows for HomeProfile.
  EXPECT_EQ(std::string(ours->userData.begin(), ours->userData.end()), "vudaduzidevaziro");
  // The request gave no plain name, so the ScanNet in the SSID part was decoded from the hex,
  // while Ours is the profile name it asked for.
  for (const char* part : {"<name>Ours</name>", "<hex>5363616e4e6574</hex>", "<name>ScanNet</name>",
                           "<connectionType>ESS</connectionType>", "<connectionMode>auto</connectionMode>",
                           "<authentication>open</authentication>", "<encryption>none</encryption>",
                           "<useOneX>false</useOneX>"})
    EXPECT_NE(ours->xml.find(part), std::string::npos) << part;
}

// Follows one full round: NicsSet with save "true" records the present connection and moves to
// ScanNet, then NicsRevert reconnects by the recorded profile and deletes the one NicsSet stored.
TEST_F(WlanTest, ARevertPutsThePreviousConnectionBackAndDropsOurProfile) {
  Connect("Home", "HomeProfile");
  // 486f6d65 is "Home" in hex. The empty user data makes this a profile that is not ours, so it
  // must survive both the request and the revert.
  Wifi().profiles = {{"HomeProfile", StoredProfile("HomeProfile", "486f6d65", "auto"), {}}};
  COsDnsNics nics(nullptr);
  EXPECT_TRUE(nics.NicsSet(RequestPath().c_str(), Request("true", WifiGuidText(), kScanNetHex).c_str()));
  EXPECT_EQ(Current(), "ScanNet");
  EXPECT_NE(Profile("ScanNet"), nullptr);
  EXPECT_EQ(m_log.Count("usbpnp>>> COsDnsNics::NicsSet: not our profile, leave it alone...<HomeProfile>"), 1u);
  EXPECT_TRUE(nics.NicsRevert(RequestPath().c_str(), ""));
  EXPECT_EQ(Current(), "HomeProfile");
  EXPECT_EQ(Profile("ScanNet"), nullptr);
  EXPECT_NE(Profile("HomeProfile"), nullptr);
  EXPECT_EQ(m_log.Count("usbpnp>>> COsDnsNics::NicsRevert: no errors on the revert attempt..."), 1u);
  // The record is used up.
  EXPECT_FALSE(nics.NicsRevert(RequestPath().c_str(), ""));
  EXPECT_EQ(m_log.Count("usbpnp>>> COsDnsNics::NicsRevert: exit nothing to revert to..."), 1u);
}

TEST_F(WlanTest, ARevertAfterTheUserMovedOnChangesNothingAndForgets) {
  Connect("Home", "HomeProfile");
  COsDnsNics nics(nullptr);
  EXPECT_TRUE(nics.NicsSet(RequestPath().c_str(), Request("true", WifiGuidText(), kScanNetHex).c_str()));
  // Stands for the user choosing another network after the request. The revert compares the
  // current connection with the one NicsSet made, and here they differ.
  Connect("Cafe", "CafeProfile");
  // Without this the connect made by NicsSet would still be in the list and the checks below would
  // fail.
  m_wlan.calls.clear();
  EXPECT_TRUE(nics.NicsRevert(RequestPath().c_str(), ""));
  EXPECT_EQ(Current(), "CafeProfile");
  EXPECT_FALSE(Called("connect"));
  EXPECT_FALSE(Called("profileDelete"));
  EXPECT_EQ(m_log.Count("usbpnp>>> COsDnsNics::NicsRevert: exit no change (the current connection didn't come from "
                        "us, so we're leaving things alone)..."),
            1u);
  // The first revert returned true although it changed nothing, and it used up the record; a
  // second one has nothing to go back to.
  EXPECT_FALSE(nics.NicsRevert(RequestPath().c_str(), ""));
}

// Having had no connection is itself a record. The revert therefore succeeds by disconnecting,
// unlike a revert with no record, which returns false.
TEST_F(WlanTest, WithoutAPreviousConnectionTheRevertDisconnects) {
  COsDnsNics nics(nullptr);
  EXPECT_TRUE(nics.NicsSet(RequestPath().c_str(), Request("true", WifiGuidText(), kScanNetHex).c_str()));
  EXPECT_EQ(m_log.Count("usbpnp>>> COsDnsNics::NicsSet: saving the previous net connection information (there "
                        "wasn't any)..."),
            1u);
  EXPECT_TRUE(nics.NicsRevert(RequestPath().c_str(), ""));
  EXPECT_EQ(Current(), "(none)");
  EXPECT_EQ(Profile("ScanNet"), nullptr);
  EXPECT_EQ(m_log.Count("usbpnp>>> COsDnsNics::NicsRevert: exit disconnected..."), 1u);
}

TEST_F(WlanTest, AProfileFileBesideTheRequestIsUsedOnlyWhenNoOtherUserCouldHaveWrittenIt) {
  // The name is that of the request with its extension replaced: nicsset.xml gives
  // nicsset.profile.
  const std::string file = m_dir / "monitor/nicsset.profile";
  WriteText(file, StoredProfile("FromFile", kScanNetHex, "auto"));
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  struct Case {
    uid_t owner;
    mode_t mode;
    const char* profile;
    bool ignored;
  } cases[] = {
      {65534, 0644, "ScanNet", true},  // an ordinary user's file
      {0, 0666, "ScanNet", true},      // root's, but anybody may change it
      {0, 0644, "FromFile", false},
  };
  // An ignored file does not fail the request: it goes on with a generated profile, which is named
  // ScanNet after the SSID. The profile name thus tells which source was used.
  for (const Case& c : cases) {
    // Giving a file to another user needs root rights, so this case has to run as root.
    ASSERT_EQ(chown(file.c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    // Connection and profiles go back to empty for each row; otherwise the previous row's
    // connection or stored profile would satisfy the request before the file mattered.
    Wifi().connected = false;
    Wifi().profiles.clear();
    m_log.Clear();
    COsDnsNics nics(nullptr);
    EXPECT_TRUE(nics.NicsSet(RequestPath().c_str(), Request("", WifiGuidText(), kScanNetHex).c_str()));
    EXPECT_EQ(Current(), c.profile);
    EXPECT_EQ(m_log.Count("usbpnp>>> COsDnsNics::NicsSet: ignoring profile file...<" + file + ">"),
              c.ignored ? 1u : 0u);
  }
}

TEST_F(WlanTest, AKnownAdHocScannerIsJoinedByAnAutomaticProfile) {
  COsDeviceList devices;
  auto entry = std::make_unique<OsUsbFind>();
  memset(entry.get(), 0, sizeof *entry);
  entry->eosusbwire = 4;
  strcpy(entry->szSsidAdhoc, "true");
  // "Other" is the ad hoc network the fixture's interface sees, so the scanner in the device list
  // and a visible network share one SSID.
  ASSERT_TRUE(OsUsbSsidToHex(&entry->ossid, "Other"));
  ASSERT_TRUE(devices.Lnk()->Add(entry.get(), nullptr, false));
  struct Case {
    const char* mode;
    const char* connected;
    const char* line;
  } cases[] = {
      {"manual", "(none)", "usbpnp>>> autoconnect, profile says don't connect...<Adhoc>"},
      {"auto", "Adhoc", "usbpnp>>> autoconnect use profile...<Adhoc>"},
  };
  // Both rows have a matching profile and a visible network; only the profile's connection mode
  // decides whether UpdateList connects.
  for (const Case& c : cases) {
    Wifi().connected = false;
    // 4F74686572 is "Other"; the capital F shows that the hex is compared without regard to case.
    Wifi().profiles = {{"Adhoc", StoredProfile("Adhoc", "4F74686572", c.mode), {}}};  // hex in capitals
    COsDnsNics nics(&devices);
    Advance(6);
    (void)nics.UpdateList(nullptr, nullptr, nullptr);
    EXPECT_EQ(Current(), c.connected) << c.mode;
    // The log is not cleared between rows, but each row looks for a different line, so the count
    // stays 1.
    EXPECT_EQ(m_log.Count(c.line), 1u) << c.mode;
  }
  // Switched off by the setting.
  Set(OS_CFGTAG_FORCENETAUTOCONNECT, "0");
  // The "auto" profile of the last row is still stored, so the setting alone keeps this run from
  // connecting.
  Wifi().connected = false;
  COsDnsNics nics(&devices);
  Advance(6);
  (void)nics.UpdateList(nullptr, nullptr, nullptr);
  EXPECT_EQ(Current(), "(none)");
  EXPECT_GE(m_log.Count("usbpnp>>> autoconnect is disabled..."), 1u);
}

TEST_F(WlanTest, AScanRequestScansAndRefreshes) {
  COsDnsNics nics(nullptr);
  // The word "UpdateList" in place of a path only leaves a scan request behind for the monitor; no
  // scan has run yet, as the count of 0 shows.
  EXPECT_TRUE(nics.NicsScanSsid("UpdateList", "", nullptr));
  EXPECT_EQ(nics.GetCancel(), OSDNS_CANCEL_SCANSSID);
  EXPECT_EQ(m_wlan.scans, 0u);
  const std::string request = m_dir / "monitor/scan.xml";
  WriteText(request, "<scan/>");
  // With the path of a request file the scan runs within the call, and the file is removed once it
  // is handled.
  EXPECT_TRUE(nics.NicsScanSsid(request.c_str(), "", nullptr));
  EXPECT_EQ(m_wlan.scans, 1u);
  EXPECT_NE(access(request.c_str(), F_OK), 0);
  EXPECT_EQ(m_log.Count("usbpnp>>> COsDnsNics::NicsScanSsid: exit..."), 1u);
}

// A scan request waits for the monitor to take it: an update (an adapter notice, a read
// whose time ran out) does not overwrite it, an exit does; taken, it is an update.
TEST_F(WlanTest, AScanRequestStaysUntilTheMonitorTakesIt) {
  enum Step { kScan, kUpdate, kExit, kTake, kTimeOut };
  // Each row runs its steps in order on a new object, whose code starts as none, and gives the
  // code that must remain. For example, exit, scan, take stays at exit: a later scan request does
  // not replace it, and taking has no request to turn into an update.
  const struct {
    std::vector<Step> steps;
    uint32_t code;
  } rows[] = {
      {{kScan, kUpdate}, OSDNS_CANCEL_SCANSSID},
      {{kScan, kTimeOut}, OSDNS_CANCEL_SCANSSID},
      {{kUpdate, kScan}, OSDNS_CANCEL_SCANSSID},
      {{kScan, kExit}, OSDNS_CANCEL_EXIT},
      {{kExit, kScan, kTake}, OSDNS_CANCEL_EXIT},
      {{kScan, kTake}, OSDNS_CANCEL_UPDATE},
      {{kScan, kTake, kScan}, OSDNS_CANCEL_SCANSSID},
      {{kTake}, OSDNS_CANCEL_NONE},
      {{kTimeOut}, OSDNS_CANCEL_UPDATE},
  };
  for (const auto& row : rows) {
    COsDnsNics nics(nullptr);
    COsLnk replies(static_cast<uint32_t>(sizeof(OsMdnsDatagram)), 4u, nullptr);
    std::string trace;
    for (Step step : row.steps) {
      // Records the steps by number for the failure message, so scan then take reads "0 3 ".
      trace += std::to_string(step) + " ";
      switch (step) {
        case kScan:
          EXPECT_TRUE(nics.NicsScanSsid("UpdateList", "", nullptr));
          break;
        case kUpdate:
          nics.SetCancel(OSDNS_CANCEL_UPDATE);
          break;
        case kExit:
          nics.SetCancel(OSDNS_CANCEL_EXIT);
          break;
        case kTake:
          (void)nics.TakeScanRequest();
          break;
        case kTimeOut:
          nics.ResetWake();
          // With a wait of 0 the read runs out at once. It returns false and leaves an update as
          // the code, unless a scan request is still waiting.
          EXPECT_FALSE(nics.Read(&replies, 0));
          break;
      }
    }
    EXPECT_EQ(nics.GetCancel(), row.code) << trace;
  }
}

// The system's layer: no WLAN here.
TEST_F(MdnsTest, WithoutWlanTheRequestsEndAtOnce) {
  // Built on MdnsTest and not on WlanTest, so the in-memory layer is never put in place and the
  // object meets the system's own.
  COsDnsNics nics(nullptr);
  EXPECT_FALSE(nics.WlanReady());
  EXPECT_EQ(m_log.Count("usbpbp>>> WLANAPI.DLL not installed..."), 1u);
  // The request is well formed, with a valid GUID and SSID, so the missing WLAN is the only reason
  // left to refuse it.
  EXPECT_FALSE(nics.NicsSet("/tmp/x.xml", Request("", "{13121110-1514-1716-1819-1a1b1c1d1e1f}", kScanNetHex).c_str()));
  EXPECT_EQ(m_log.Count("usbpnp>>> COsDnsNics::NicsSet: exit WLAN not installed..."), 1u);
  EXPECT_FALSE(nics.NicsRevert("/tmp/x.xml", ""));
  EXPECT_EQ(m_log.Count("usbpnp>>> COsDnsNics::NicsRevert: exit WLAN not installed..."), 1u);
  EXPECT_FALSE(nics.NicsScanSsid("", "", nullptr));
  EXPECT_EQ(m_log.Count("usbpnp>>> COsDnsNics::NicsScanSsid: exit no wlan..."), 1u);
}

}  // namespace
