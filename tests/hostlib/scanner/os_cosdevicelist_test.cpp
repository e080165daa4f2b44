// Device entries and lists: matching rules as a table, the merge order of the serials,
// the sweep, snapshots, removal by key, the device-list writer's entry forms and the
// XML value filter.
#include "hostlib/scanner/os_cosdevicelist.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_cosxmltask.h"
#include "tests/hostlib/scanner/scanner_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

// Fills device entries by hand and runs them through the list's matching, its lookup by name, its
// updates, sweeps and snapshots, and then through the XML writers and the value filter. Find,
// FindByName and LockFirst leave the list locked, so each such call or walk is followed by Unlock,
// even when nothing was found. Text needed later is copied out of an entry before that Unlock.
// Entries added through Lnk() bypass the list's own Add, a difference the indexed-list test relies
// on.
OsUsbFind Entry(int32_t wire, int32_t vid, int32_t pid, const char* serial) {
  OsUsbFind e{};
  e.eosusbwire = wire;
  e.lVid = vid;
  e.lPid = pid;
  SStrCpy(e.szSerialNumber, sizeof e.szSerialNumber, serial);
  return e;
}

class DeviceListTest : public ScannerTest {
 protected:
  // ASSERT_TRUE returns from this helper only, so after a failed add the calling test still runs
  // on, marked as failed.
  void Add(const OsUsbFind& e) { ASSERT_TRUE(m_list.Lnk()->Add(&e, nullptr, false)); }
  // Counts by walking under the lock. Unlock stands after the loop so that it also runs for an
  // empty list.
  size_t Count() {
    size_t n = 0;
    for (void* i = m_list.Lnk()->LockFirst("t", __FILE__, __LINE__, true); i; i = m_list.Lnk()->Next(i)) ++n;
    m_list.Unlock();
    return n;
  }
  COsDeviceList m_list;
};

// Each row puts one entry in a list of its own, so a hit can only mean that this entry matched the
// key.
TEST_F(DeviceListTest, FindRules) {
  struct Row {
    const char* name;
    OsUsbFind entry;
    OsUsbFind key;
    bool loose;
    bool vidPidOnly;
    bool match;
  };
  OsUsbFind adhocEntry = Entry(4, 1, 2, "S");
  SStrCpy(adhocEntry.szNicGuid, sizeof adhocEntry.szNicGuid, "{ABC}");
  SStrCpy(adhocEntry.ossid.szSsidHex, sizeof adhocEntry.ossid.szSsidHex, "6162");
  // The key starts as a copy of the entry, so only the "true" flag and the letter case of the GUID
  // differ. The match therefore shows that GUIDs compare without regard to case.
  OsUsbFind adhocKey = adhocEntry;
  SStrCpy(adhocKey.szSsidAdhoc, sizeof adhocKey.szSsidAdhoc, "true");
  SStrCpy(adhocKey.szNicGuid, sizeof adhocKey.szNicGuid, "{abc}");
  // Differs from the matching key in the SSID alone, 6163 against 6162, so the refusal can have no
  // other cause.
  OsUsbFind adhocOtherSsid = adhocKey;
  SStrCpy(adhocOtherSsid.ossid.szSsidHex, sizeof adhocOtherSsid.ossid.szSsidHex, "6163");
  // Carries no GUID and no SSID although the entry has both. It still matches, so "false" must not
  // lead to a comparison of those two.
  OsUsbFind falseKey = Entry(4, 1, 2, "S");
  SStrCpy(falseKey.szSsidAdhoc, sizeof falseKey.szSsidAdhoc, "false");
  OsUsbFind otherAdapter = Entry(2, 1, 2, "S");
  otherAdapter.ulAdapterIndex = 3;
  OsUsbFind keyAdapter = Entry(2, 1, 2, "S");
  keyAdapter.ulAdapterIndex = 4;
  // With both flags set, the ids alone decide: the first row matches across wires 2 and 4 and
  // serials A and B. With loose alone, wire 1 ignores serials, wire 16 accepts an empty key
  // serial, and wire 2 insists on an equal one. With neither, wire 0 or an empty serial in the key
  // matches anything, and serials are case-sensitive.
  const Row rows[] = {
      {"vid/pid only", Entry(2, 1, 2, "A"), Entry(4, 1, 2, "B"), true, true, true},
      {"vid/pid only, other pid", Entry(2, 1, 2, "A"), Entry(2, 1, 3, "A"), true, true, false},
      {"loose usb ignores serials", Entry(1, 1, 2, "A"), Entry(1, 1, 2, "B"), true, false, true},
      {"loose static ip, empty key serial", Entry(16, 1, 2, "A"), Entry(16, 1, 2, ""), true, false, true},
      {"loose static ip, other serial", Entry(16, 1, 2, "A"), Entry(16, 1, 2, "B"), true, false, false},
      {"loose network needs the serial", Entry(2, 1, 2, "A"), Entry(2, 1, 2, ""), true, false, false},
      {"full: other wire", Entry(2, 1, 2, "A"), Entry(4, 1, 2, "A"), false, false, false},
      {"full: wire 0 key", Entry(2, 1, 2, "A"), Entry(0, 1, 2, "A"), false, false, true},
      {"full: other adapter", otherAdapter, keyAdapter, false, false, false},
      {"full: empty serial", Entry(2, 1, 2, "A"), Entry(2, 1, 2, ""), false, false, true},
      {"full: serial case", Entry(2, 1, 2, "a"), Entry(2, 1, 2, "A"), false, false, false},
      {"full: adhoc false", adhocEntry, falseKey, false, false, true},
      {"full: adhoc guid any case", adhocEntry, adhocKey, false, false, true},
      {"full: adhoc other ssid", adhocEntry, adhocOtherSsid, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    COsDeviceList list;
    ASSERT_TRUE(list.Lnk()->Add(&row.entry, nullptr, false));
    // After the Unlock below, the pointer is only compared with null; the entry behind it is not
    // read.
    OsUsbFind* found = list.Find("t", __FILE__, __LINE__, &row.key, row.loose, row.vidPidOnly);
    list.Unlock();
    EXPECT_EQ(found != nullptr, row.match);
  }
}

TEST_F(DeviceListTest, FindByNameComparesAdapterThenNameOrHost) {
  OsUsbFind e = Entry(2, 1, 2, "A");
  e.ulAdapterIndex = 2;
  SStrCpy(e.szMdnsName, sizeof e.szMdnsName, "scanner one");
  SStrCpy(e.szHost, sizeof e.szHost, "one.local");
  Add(e);
  // The key has no szMdnsName, so the hits below can come only from the host.
  OsUsbFind key{};
  key.ulAdapterIndex = 2;
  SStrCpy(key.szHost, sizeof key.szHost, "one.local");
  EXPECT_NE(m_list.FindByName("t", __FILE__, __LINE__, &key), nullptr);
  m_list.Unlock();
  // DNS names: ASCII letter case aside.
  SStrCpy(key.szHost, sizeof key.szHost, "ONE.Local");
  EXPECT_NE(m_list.FindByName("t", __FILE__, __LINE__, &key), nullptr);
  m_list.Unlock();
  // Index 0 is no wildcard here, unlike wire 0 in a key for Find: the entry sits on adapter 2 and
  // is not found.
  key.ulAdapterIndex = 0;
  EXPECT_EQ(m_list.FindByName("t", __FILE__, __LINE__, &key), nullptr);
  m_list.Unlock();
  // An entry without a host is not the one of another key without a host.
  OsUsbFind hostless = Entry(2, 1, 2, "B");
  hostless.ulAdapterIndex = 3;
  SStrCpy(hostless.szMdnsName, sizeof hostless.szMdnsName, "scanner two");
  Add(hostless);
  // Both hosts are empty and both adapters are 3, so a bare comparison of hosts would wrongly pair
  // these two entries.
  OsUsbFind other{};
  other.ulAdapterIndex = 3;
  SStrCpy(other.szMdnsName, sizeof other.szMdnsName, "scanner three");
  EXPECT_EQ(m_list.FindByName("t", __FILE__, __LINE__, &other), nullptr);
  m_list.Unlock();
}

// An indexed list answers FindByName as a walk of the list would, whatever was done to
// it: entries added, renamed and removed through the list's own changes, and others made
// behind the index's back through the list itself. Names meet in any letter case.
TEST_F(DeviceListTest, AnIndexedListFindsByNameAsAWalkWould) {
  // The plain m_list is the reference. Up to the emptying, each change is made to both lists in
  // the same order, so that any difference in an answer comes from the index.
  COsDeviceList indexed(true);
  auto named = [](uint32_t adapter, const char* name, const char* host, uint32_t ttl) {
    OsUsbFind e{};
    e.ulAdapterIndex = adapter;
    SStrCpy(e.szMdnsName, sizeof e.szMdnsName, name);
    SStrCpy(e.szHost, sizeof e.szHost, host);
    e.ulTtl = ttl;
    return e;
  };
  // Two and Three share a host, and Two comes first with TTL 0. A lookup by that host can stop at
  // Two, but with the live filter it has to go on to Three. One exists on adapters 2 and 3, and
  // the last entry has a host but no name.
  const OsUsbFind start[] = {named(2, "One._s._tcp.local", "one.local", 120),
                             named(2, "Two._s._tcp.local", "shared.local", 0),
                             named(2, "Three._s._tcp.local", "shared.local", 120),
                             named(3, "One._s._tcp.local", "one.local", 120), named(2, "", "hostonly.local", 120)};
  for (const OsUsbFind& e : start) {
    Add(e);
    ASSERT_TRUE(indexed.Add(&e));
  }
  // One key names Two but gives One's host, so the lists must agree on which entry wins. The
  // Renamed, moved.local and Late keys match nothing at first and come into play after the later
  // changes.
  const OsUsbFind keys[] = {named(2, "ONE._S._TCP.LOCAL", "", 0), named(3, "one._s._tcp.local", "", 0),
                            named(2, "", "SHARED.local", 0),      named(2, "Nobody", "HostOnly.Local", 0),
                            named(4, "One._s._tcp.local", "", 0), named(2, "Two._s._tcp.local", "one.local", 0),
                            named(2, "", "", 0),                  named(2, "Renamed._s._tcp.local", "", 0),
                            named(2, "", "moved.local", 0),       named(2, "Late._s._tcp.local", "", 0)};
  auto live = [](const OsUsbFind* e) { return e->ulTtl != 0; };
  // Both lists answer each key alike: the same entry (by its names) or none.
  auto same = [&](const char* when) {
    for (const OsUsbFind& key : keys) {
      // The casts give nullptr and the lambda one common type, which the braced list needs.
      for (const OsDeviceListAcceptFn accept : {static_cast<OsDeviceListAcceptFn>(nullptr),
                                                static_cast<OsDeviceListAcceptFn>(live)}) {
        const OsUsbFind* walked = m_list.FindByName("t", __FILE__, __LINE__, &key, accept);
        // Names are compared because the two lists hold separate copies, whose addresses never
        // agree.
        const std::string want = walked ? std::string(walked->szMdnsName) + "|" + walked->szHost : "none";
        m_list.Unlock();
        const OsUsbFind* found = indexed.FindByName("t", __FILE__, __LINE__, &key, accept);
        const std::string got = found ? std::string(found->szMdnsName) + "|" + found->szHost : "none";
        indexed.Unlock();
        EXPECT_EQ(got, want) << when << ": " << key.ulAdapterIndex << " " << key.szMdnsName << " " << key.szHost
                             << (accept ? " live" : "");
      }
    }
  };
  same("as added");
  // Renamed in place: the old name finds nothing, the new one finds it.
  auto rename = [](COsDeviceList& list, const char* from, const char* to, const char* host) {
    for (void* i = list.Lnk()->LockFirst("t", __FILE__, __LINE__, true); i != nullptr; i = list.Lnk()->Next(i)) {
      auto* e = static_cast<OsUsbFind*>(i);
      if (strcmp(e->szMdnsName, from) != 0 || e->ulAdapterIndex != 2) continue;
      SStrCpy(e->szMdnsName, sizeof e->szMdnsName, to);
      SStrCpy(e->szHost, sizeof e->szHost, host);
      // Called once both fields hold their final text and while the lock is still held, so the
      // list is told of the finished change.
      list.RenamedLocked(e);
      break;
    }
    list.Unlock();
  };
  rename(m_list, "Three._s._tcp.local", "Renamed._s._tcp.local", "moved.local");
  rename(indexed, "Three._s._tcp.local", "Renamed._s._tcp.local", "moved.local");
  // Three has left shared.local, so a live lookup by that host now finds nothing: only Two is left
  // there, and its TTL is 0.
  same("renamed");
  // Removed through the list's own change, then one added behind the index's back.
  auto removeFirst = [](COsDeviceList& list, const char* host) {
    for (void* i = list.Lnk()->LockFirst("t", __FILE__, __LINE__, true); i != nullptr; i = list.Lnk()->Next(i)) {
      auto* e = static_cast<OsUsbFind*>(i);
      if (strcmp(e->szHost, host) != 0) continue;
      list.RemoveLocked(e);
      // The walk must end here, because Next would otherwise step on from an entry just taken out
      // of the list.
      break;
    }
    list.Unlock();
  };
  // Takes the first entry with this host, the one on adapter 2. Its namesake on adapter 3 stays
  // and must still be found.
  removeFirst(m_list, "one.local");
  removeFirst(indexed, "one.local");
  same("removed");
  // Has a TTL and uses shared.local, so the live lookup by that host has an answer again.
  const OsUsbFind late = named(2, "Late._s._tcp.local", "shared.local", 120);
  Add(late);
  ASSERT_TRUE(indexed.Lnk()->Add(&late, nullptr, false));
  same("added behind its back");
  // Emptied behind its back: nothing is found, and no entry freed is looked at.
  m_list.Lnk()->Remove(nullptr, true, true);
  indexed.Lnk()->Remove(nullptr, true, true);
  same("emptied");
  // Only the indexed list is refilled, so the result is checked directly instead of against
  // m_list. The adapter is checked because One is present on 2 and on 3.
  for (const OsUsbFind& e : start) ASSERT_TRUE(indexed.Add(&e));
  const OsUsbFind* again = indexed.FindByName("t", __FILE__, __LINE__, &keys[0]);
  EXPECT_TRUE(again != nullptr && again->ulAdapterIndex == 2);
  indexed.Unlock();
}

TEST_F(DeviceListTest, EntrySetKeepsTheSerialOrderAndSkipsWhatIsNotGiven) {
  OsUsbFind target = Entry(2, 1, 2, "OLD");
  SStrCpy(target.szMfg, sizeof target.szMfg, "maker");
  target.lSurpriseCountdown = 5;
  OsUsbFind values{};
  SStrCpy(values.szSerialNumber, sizeof values.szSerialNumber, "GIVEN");
  SStrCpy(values.szNetSerialNumber, sizeof values.szNetSerialNumber, "NET");
  SStrCpy(values.szUsbSerialNumber, sizeof values.szUsbSerialNumber, "USB");
  values.lSurpriseCountdown = 9;
  // All three serials are given and the USB one ends up in szSerialNumber, ahead of the network
  // one, which is ahead of the plain one. The empty maker and the zero vid in the values leave the
  // target's own in place.
  ASSERT_TRUE(COsDeviceList::EntryUpdate(&target, &values));
  EXPECT_STREQ(target.szSerialNumber, "USB");
  EXPECT_STREQ(target.szNetSerialNumber, "NET");
  EXPECT_STREQ(target.szMfg, "maker");
  EXPECT_EQ(target.lVid, 1);
  // The countdown is not taken over, even though the values carry a 9.
  EXPECT_EQ(target.lSurpriseCountdown, 5);
  OsUsbFind netOnly{};
  SStrCpy(netOnly.szNetSerialNumber, sizeof netOnly.szNetSerialNumber, "N2");
  // The order holds among the serials given in this call: N2 replaces the USB serial that an
  // earlier update had stored.
  ASSERT_TRUE(COsDeviceList::EntryUpdate(&target, &netOnly));
  EXPECT_STREQ(target.szSerialNumber, "N2");
  EXPECT_FALSE(COsDeviceList::EntryUpdate(nullptr, &values));
  EXPECT_EQ(m_log.Count("null argument..."), 1u);
}

TEST_F(DeviceListTest, ASweepThatSeesNothingRemovesAllButStaticIp) {
  // Every entry was seen by the previous sweep.
  for (OsUsbFind e : {Entry(1, 1, 2, "U"), Entry(2, 1, 2, "E"), Entry(16, 1, 2, "S"), Entry(4, 1, 2, "W")}) {
    e.bDeviceFound = 1;
    Add(e);
  }
  // Clears the marks set above. Nothing marks an entry again before the removal, which stands for
  // a sweep that saw no device.
  m_list.DeviceFoundClearAll();
  std::vector<std::string> reported;
  // The callback captures nothing, so the vector reaches it through the user pointer. It gets a
  // copy of each entry, already marked as removed and complete.
  m_list.DeviceFoundRemoveIfNotFound(
      [](const OsUsbFind* copy, void* user) {
        EXPECT_EQ(copy->ulPnpState, OS_USBPNP_REMOVED);
        EXPECT_EQ(copy->bComplete, 1);
        static_cast<std::vector<std::string>*>(user)->push_back(copy->szSerialNumber);
      },
      &reported);
  // Removals are reported in the order the entries were added, without the static IP one.
  EXPECT_EQ(reported, (std::vector<std::string>{"U", "E", "W"}));
  ASSERT_EQ(Count(), 1u);
  OsUsbFind key = Entry(16, 1, 2, "S");
  EXPECT_NE(m_list.Find("t", __FILE__, __LINE__, &key, false, false), nullptr);
  m_list.Unlock();
}

TEST_F(DeviceListTest, SnapshotsAndLinkFree) {
  EXPECT_EQ(m_list.GetSnapshot(0), nullptr);
  Add(Entry(1, 1, 2, "A"));
  Add(Entry(1, 1, 2, "B"));
  Add(Entry(2, 1, 2, "C"));
  // A wire without entries gives null, not an empty list, so callers have to check before they
  // walk.
  EXPECT_EQ(m_list.GetSnapshot(OS_USBWIRE_STATICIP), nullptr);
  COsDeviceList* snapshot = m_list.GetSnapshot(OS_USBWIRE_USB);
  ASSERT_NE(snapshot, nullptr);
  size_t n = 0;
  for (void* i = snapshot->Lnk()->LockFirst("t", __FILE__, __LINE__, true); i; i = snapshot->Lnk()->Next(i)) ++n;
  snapshot->Unlock();
  EXPECT_EQ(n, 2u);
  // The snapshot belongs to the caller, who unlocks it before deleting it.
  delete snapshot;
  OsUsbFind key = Entry(1, 1, 2, "B");
  // The serial picks B alone, although A has the same wire and ids.
  m_list.LinkFree(&key, true);
  EXPECT_EQ(Count(), 2u);
  key = Entry(1, 1, 2, "");
  m_list.LinkFree(&key, true);  // the first USB entry of that id pair
  ASSERT_EQ(Count(), 1u);
  OsUsbFind* left = static_cast<OsUsbFind*>(m_list.Lnk()->LockFirst("t", __FILE__, __LINE__, true));
  EXPECT_STREQ(left->szSerialNumber, "C");
  m_list.Unlock();
}

TEST_F(DeviceListTest, SurpriseRemovalMark) {
  OsUsbFind e = Entry(16, 1, 2, "S");
  OsUsbFindSetSurpriseRemoval(&e, true);
  // The refusal leaves the mark at 0 and logs a line. The same entry accepts the mark once its
  // wire is changed below.
  EXPECT_EQ(e.bSurpriseRemoval, 0);
  EXPECT_EQ(m_log.Count("Denied attempt to set surprise removal on staticip..."), 1u);
  e.eosusbwire = OS_USBWIRE_ETHER;
  OsUsbFindSetSurpriseRemoval(&e, true);
  EXPECT_EQ(e.bSurpriseRemoval, 1);
  OsUsbFindSetSurpriseRemoval(nullptr, false);
  EXPECT_EQ(m_log.Count("a_posusbfind is null"), 1u);
}

TEST_F(DeviceListTest, WireTexts) {
  EXPECT_STREQ(OsUsbWireText(1), "usb");
  EXPECT_STREQ(OsUsbWireText(16), "staticip");
  EXPECT_STREQ(OsUsbWireText(17), "last");
  // 5 lies below the end value 17 but has no name, so its number is written. 18 lies past the end
  // and gives question marks.
  EXPECT_STREQ(OsUsbWireText(5), "5");
  EXPECT_STREQ(OsUsbWireText(18), "???");
}

TEST_F(DeviceListTest, DeviceXmlForms) {
  char buffer[8192];
  // Without an entry, the writer uses the separate arguments and puts everything on one line. A
  // friendly name with angle brackets can stay as it is because it sits in CDATA.
  ASSERT_TRUE(OsUsbCreateDeviceXml(buffer, sizeof buffer, nullptr, "QX-1", "Scanner <1>", "adf", "\\\\.\\usbscan0",
                                   "SN1", nullptr, nullptr, nullptr));
  EXPECT_STREQ(buffer,
               "<device><wire>usb</wire><model><![CDATA[QX-1]]></model><devicefriendlyname><![CDATA[Scanner "
               "<1>]]></devicefriendlyname><devicetype>adf</devicetype><devicefilename><![CDATA[\\\\.\\usbscan0]]>"
               "</devicefilename><serialnumber><![CDATA[SN1]]></serialnumber><directory><![CDATA[]]></directory>"
               "<usb></usb></device>");
  EXPECT_TRUE(Lint(buffer));

  // The serial contains "]]>", which would close its CDATA section early. The writer drops those
  // three characters and SN2 remains.
  OsUsbFind e = Entry(1, 0x1A2B, 0x3C4D, "SN]]>2");
  e.bComplete = 1;
  SStrCpy(e.szGroup, sizeof e.szGroup, "models");
  SStrCpy(e.szDeviceType, sizeof e.szDeviceType, "adf");
  SStrCpy(e.szModelName, sizeof e.szModelName, "QX-2");
  SStrCpy(e.szMfg, sizeof e.szMfg, "Maker");
  e.eosusbversion = 0x200;
  ASSERT_TRUE(OsUsbCreateDeviceXml(buffer, sizeof buffer, &e, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr));
  const std::string pnp = buffer;
  // rfind with position 0 looks only at the start of the text, so a result of 0 means that the
  // text begins with this prefix.
  EXPECT_EQ(pnp.rfind("<device>\r\n\t\t<wire>usb</wire>\r\n\t\t<version>1</version>\r\n\t\t<group>models</group>", 0),
            0u);
  EXPECT_NE(pnp.find("\t\t\t<vid>0x1a2b</vid>\r\n\t\t\t<pid>0x3c4d</pid>\r\n"), std::string::npos);
  EXPECT_NE(pnp.find("<serialnumber><![CDATA[SN2]]></serialnumber>"), std::string::npos);
  EXPECT_NE(pnp.find("<speed><![CDATA[0x200]]></speed>"), std::string::npos);
  EXPECT_EQ(pnp.find("vudaduzidevaziro"), std::string::npos);
  // The closing line is 12 characters long. The size is tested first because the unsigned
  // subtraction would wrap on a shorter text.
  EXPECT_TRUE(pnp.size() > 12 && pnp.compare(pnp.size() - 12, 12, "\t</device>\r\n") == 0);
  EXPECT_TRUE(Lint(pnp));

  // The list form of the same entry has the vudaduzidevaziro tag and no wire tag, the reverse of
  // the form above.
  ASSERT_EQ(COsDeviceList::CreateDeviceList(nullptr, false, &e, buffer, sizeof buffer, nullptr, false),
            OS_STS_SUCCESS);
  const std::string listForm = buffer;
  EXPECT_NE(listForm.find("\t\t<vudaduzidevaziro>true</vudaduzidevaziro>\r\n"), std::string::npos);
  EXPECT_EQ(listForm.find("<wire>"), std::string::npos);
  EXPECT_TRUE(Lint(listForm));
  // Both forms also go through the host's own loader and tag reader, which checks more than that
  // they are well-formed.
  for (const std::string& text : {pnp, listForm}) {
    COsXml xml;
    ASSERT_EQ(xml.DocumentLoad(text.c_str()), OS_STS_SUCCESS);
    char value[64];
    ASSERT_TRUE(OsXmlGetTagValue(text.c_str(), "<model>", "</model>", value, sizeof value, true));
    EXPECT_STREQ(value, "QX-2");
  }
  // An incomplete entry writes nothing.
  e.bComplete = 0;
  // The call still returns true. The buffer held the list form until now, so the empty string
  // shows that it was cleared, not left alone.
  ASSERT_TRUE(OsUsbCreateDeviceXml(buffer, sizeof buffer, &e, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr));
  EXPECT_STREQ(buffer, "");
}

TEST_F(DeviceListTest, TheValueFilterRemovesOnlyWhatBreaksItsPlace) {
  // In CDATA, removal must go on until no "]]>" is left: taking the inner one out of "]]]]>>"
  // leaves another, so all 6 characters go. In "x]]\x01>y" dropping the control character would
  // join up a "]]>", so 4 go. As a plain value, "]]]]>>" loses only its two '>'.
  struct Row {
    const char* value;
    bool cdata;
    const char* out;
    size_t removed;
  };
  // A plain value keeps no '<', '&' or '>': the text stays well-formed for any XML reader.
  const Row rows[] = {{"Jo & Ann", true, "Jo & Ann", 0}, {"a]]>b", true, "ab", 3},    {"a<b>", false, "ab", 2},
                      {"a<b", true, "a<b", 0},          {"t\tab\n", true, "tab", 2}, {"", false, "", 0},
                      {"]]]]>>", true, "", 6},          {"x]]\x01>y", true, "xy", 4}, {"]]]]>>", false, "]]]]", 2},
                      {"Jo & Ann", false, "Jo  Ann", 1}, {"a>b", false, "ab", 1}};
  for (const Row& row : rows) {
    char out[32];
    EXPECT_EQ(OsXmlTaskFilterValue(out, sizeof out, row.value, row.cdata), row.removed) << row.value;
    EXPECT_STREQ(out, row.out);
  }
  // Room for three characters and the terminating NUL. The three that do not fit count as removed,
  // so a caller can tell from the result that the value was cut.
  char small[4];
  EXPECT_EQ(OsXmlTaskFilterValue(small, sizeof small, "abcdef", false), 3u);
  EXPECT_STREQ(small, "abc");
}

}  // namespace
