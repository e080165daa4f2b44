// Device snapshots: a client's copy of the service's list files for one wire (only the
// scanners the installed device libraries support, static-IP names from the client's
// filter resolved afresh), and the service's copies of its own lists.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosmonitor.h"
#include "hostlib/scanner/os_cosmonitoronline.h"
#include "tests/hostlib/monitor_staticip/staticip_fixture.h"
#include "tests/support/forked_child.h"

namespace staticip_test {
namespace {

// Returned by the forked child when it cannot set up a mount namespace of its own. The parent
// turns it into a skip, so it must differ from the child's failure codes 1 and 2.
constexpr int kNoNamespace = 77;

// A listed scanner: wire element, pid, serial and what else goes into the element.
std::string Listed(const char* wire, int32_t pid, const char* serial, const std::string& inner = "") {
  return Device(wire, pid, std::string("<serialnumber><![CDATA[") + serial + "]]></serialnumber>" + inner);
}

// The service's net.list: Ethernet and Wi-Fi scanners of the supported model, an Ethernet
// one of a model no library defines, and a static-IP one with the address it had.
const std::string kNetList = Marked(
    Listed("ether", kPid, "E1", "<ipv4><![CDATA[192.0.2.1]]></ipv4>") + Listed("wifi", kPid, "W1") +
    Listed("ether", kOtherPid, "E2") + Listed("ether", kPid, "E3") +
    Listed("staticip", kPid, "S1", "<ipdns><![CDATA[192.0.2.9]]></ipdns><ipv4><![CDATA[192.0.2.9]]></ipv4>"));

// Keeps the list's order, so the comparisons below check the order of the entries as well as which
// ones are there.
std::vector<std::string> Serials(COsDeviceList* list) {
  std::vector<std::string> serials;
  for (const OsUsbFind& e : Entries(list)) serials.push_back(e.szSerialNumber);
  return serials;
}

class SnapshotTest : public StaticipFixture {
 protected:
  // The definitions cover kPid on three wires and leave out kOtherPid, which is why E2 of kNetList
  // must not turn up in a snapshot. The directory is made here because NetList() writes straight
  // into it.
  void SetUp() override {
    StaticipFixture::SetUp();
    Library(Device("ether", kPid) + Device("wifi", kPid) + Device("staticip", kPid));
    ASSERT_EQ(std::system(("mkdir -p '" + DataLists() + "'").c_str()), 0);
  }
  // Both monitors are destroyed before the base fixture is torn down, the client ahead of the
  // service it reads from.
  void TearDown() override {
    m_client.reset();
    m_service.reset();
    StaticipFixture::TearDown();
  }
  // The service marks itself online; the client is a filter-mode monitor, which loads
  // the device definitions.
  void Online() {
    // The ASSERT leaves only this helper, not the calling test, so after a failure the test body
    // still runs on.
    m_service.reset(new COsMonitorOnline(OS_MONITORMODE_SERVICE));
    ASSERT_EQ(m_service->SetOnline(), OS_STS_SUCCESS);
  }
  // Built on first use and then reused, so a test can put the service online and write its files
  // before the monitor exists. The one Ethernet device passed in is the filter list that a
  // snapshot without files or cache can return.
  COsMonitor* Client() {
    if (!m_client)
      m_client.reset(new COsMonitor(OS_MONITORMODE_FILTER, Marked(Device("ether", kPid)).c_str(), nullptr, nullptr,
                                    nullptr, 0, nullptr, 0, false));
    return m_client.get();
  }
  void NetList(const std::string& text) { WriteText(DataLists() + "/net.list", text); }
  std::unique_ptr<COsMonitorOnline> m_service;
  std::unique_ptr<COsMonitor> m_client;
};

TEST_F(SnapshotTest, TheServiceFilesGiveTheSupportedScannersOfTheWire) {
  Online();
  const std::string wifiOnly = Marked(Listed("wifi", kPid, "W1"));
  struct Row {
    const char* name;
    const char* netList;  // null: none
    bool files;
    bool cache;
    int32_t wire;
    // An empty vector stands for a null snapshot, not for a list without entries.
    std::vector<std::string> serials;  // empty: null result
    // Compared as a prefix, so the text that follows it in the log, such as a path after "<", may
    // vary.
    const char* line;                  // a line the case writes, or null
    uint32_t level;
  } const rows[] = {
      {"Ethernet only, the unsupported one left out", kNetList.c_str(), true, false, OS_USBWIRE_ETHER, {"E1", "E3"},
       nullptr, 0},
      {"Wi-Fi", kNetList.c_str(), true, false, OS_USBWIRE_WIFI, {"W1"}, nullptr, 0},
      {"static IP without a filter keeps its address", kNetList.c_str(), true, false, OS_USBWIRE_STATICIP, {"S1"},
       nullptr, 0},
      {"the files even when the cache is asked for too", kNetList.c_str(), true, true, OS_USBWIRE_ETHER, {"E1", "E3"},
       nullptr, 0},
      {"no usb.list", kNetList.c_str(), true, false, OS_USBWIRE_USB, {}, "usbpnp>>> OsFileReadFile failed...<", 1},
      {"no net.list", nullptr, true, false, OS_USBWIRE_ETHER, {}, "usbpnp>>> OsFileReadFile failed...<", 4},
      {"an empty net.list", "", true, false, OS_USBWIRE_ETHER, {}, nullptr, 0},
      {"a broken net.list", "<devicelist><vudaduzidevaziro>true</vudaduzidevaziro><device><ether>", true, false, OS_USBWIRE_ETHER, {},
       "usbpnp>>> Load failed...", 1},
      {"no scanner of the wire", wifiOnly.c_str(), true, false, OS_USBWIRE_ETHER, {},
       nullptr, 0},
      {"wire 0 from the files", kNetList.c_str(), true, false, 0, {}, nullptr, 0},
      {"wire 0 without the cache", kNetList.c_str(), false, false, 0, {}, nullptr, 0},
      {"no DNS-SD monitor for the network", kNetList.c_str(), false, false, OS_USBWIRE_ETHER, {}, nullptr, 0},
  };
  // The rows share one client and one directory. Each row first removes the net.list of the row
  // before, so a null netList really means that no file is there.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    (void)std::remove((DataLists() + "/net.list").c_str());
    if (row.netList != nullptr) NetList(row.netList);
    COsMonitor* client = Client();
    // Cleared after Client(), because the first row constructs the monitor and whatever that logs
    // must not count towards the row.
    m_log.Clear();
    std::unique_ptr<COsDeviceList> snapshot(client->MonitorGetSnapshot(row.files, row.cache, row.wire));
    if (row.serials.empty()) {
      EXPECT_EQ(snapshot, nullptr) << "never an empty list";
    } else {
      ASSERT_NE(snapshot, nullptr);
      EXPECT_EQ(Serials(snapshot.get()), row.serials);
    }
    size_t lines = 0;
    // The wanted line must appear exactly once and at the given level. With a null line every
    // entry is skipped and the count stays 0.
    for (const LoggedLine& line : m_log.Lines()) {
      if (row.line == nullptr || line.text.compare(0, strlen(row.line), row.line) != 0) continue;
      ++lines;
      EXPECT_EQ(line.level, row.level) << line.text;
    }
    EXPECT_EQ(lines, row.line != nullptr ? 1u : 0u);
    EXPECT_EQ(m_log.CountContaining("offline"), 0u);
  }
  // The static-IP entry as listed.
  NetList(kNetList);
  std::unique_ptr<COsDeviceList> snapshot(Client()->MonitorGetSnapshot(true, false, OS_USBWIRE_STATICIP));
  ASSERT_NE(snapshot, nullptr);
  EXPECT_STREQ(Entries(snapshot.get())[0].szIpdns, "192.0.2.9");
  EXPECT_STREQ(Entries(snapshot.get())[0].szIpv4, "192.0.2.9");
}

// Online() is not called: with the files flag false, these snapshots come from the client's own
// lists and need no running service.
TEST_F(SnapshotTest, TheServiceItselfCopiesItsCacheOrFilterList) {
  COsMonitor* client = Client();
  OsUsbFind usb{};
  usb.eosusbwire = OS_USBWIRE_USB;
  snprintf(usb.szSerialNumber, sizeof usb.szSerialNumber, "U1");
  OsUsbFind ether{};
  ether.eosusbwire = OS_USBWIRE_ETHER;
  snprintf(ether.szSerialNumber, sizeof ether.szSerialNumber, "C1");
  ASSERT_TRUE(client->CacheList()->Lnk()->Add(&usb, nullptr, false));
  ASSERT_TRUE(client->CacheList()->Lnk()->Add(&ether, nullptr, false));
  // The wire does not narrow a cache snapshot: static IP matches neither entry, yet U1 and C1 both
  // come back.
  for (const int32_t wire : std::vector<int32_t>{0, OS_USBWIRE_USB, OS_USBWIRE_ETHER, OS_USBWIRE_STATICIP}) {
    SCOPED_TRACE(wire);
    std::unique_ptr<COsDeviceList> cached(client->MonitorGetSnapshot(false, true, wire));
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(Serials(cached.get()), (std::vector<std::string>{"U1", "C1"})) << "every wire";
  }
  // Asks for USB and gets the Ethernet device the client was built with, so the filter list is not
  // narrowed by wire either.
  std::unique_ptr<COsDeviceList> filter(client->MonitorGetSnapshot(false, false, OS_USBWIRE_USB));
  ASSERT_NE(filter, nullptr);
  ASSERT_EQ(Entries(filter.get()).size(), 1u);
  EXPECT_EQ(Entries(filter.get())[0].eosusbwire, OS_USBWIRE_ETHER) << "the whole filter list";
  // Copies: the lists keep theirs.
  EXPECT_EQ(Entries(client->CacheList()).size(), 2u);
}

TEST_F(SnapshotTest, AnOfflineServiceGivesNothingWithOneLine) {
  // The list does hold a Wi-Fi scanner, W1, so the null result comes from the service being
  // offline and not from a lack of matches.
  NetList(kNetList);
  COsMonitor* client = Client();
  m_log.Clear();
  EXPECT_EQ(client->MonitorGetSnapshot(true, false, OS_USBWIRE_WIFI), nullptr);
  EXPECT_EQ(m_log.Count("usbpnp>>> nqscannerservice is offline..."), 1u);
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> OsFileReadFile failed"), 0u);
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> Load failed"), 0u);
}

TEST_F(SnapshotTest, AFilterLeftUpdatingIsWaitedForTenSecondsThenNoNameIsUsed) {
  Online();
  NetList(kNetList);
  // Nothing in the test ever clears the updating mark, so the wait can only end by running out.
  FilterFile("<devicelist>\r\n\t<updating>true</updating>\r\n</devicelist>\r\n");
  COsMonitor* client = Client();
  // The clock starts after the client is built, so that only the snapshot call is timed.
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<COsDeviceList> snapshot(client->MonitorGetSnapshot(true, false, OS_USBWIRE_STATICIP));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_NE(snapshot, nullptr);
  EXPECT_STREQ(Entries(snapshot.get())[0].szIpdns, "192.0.2.9");
  EXPECT_STREQ(Entries(snapshot.get())[0].szIpv4, "192.0.2.9");
  // The lower bound leaves 100 ms of slack under the ten seconds. The upper one is wide, so that a
  // slow machine does not fail the test.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 9900);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(waited).count(), 60) << "bounded";
}

bool WriteFile(const char* path, const char* text) {
  FILE* file = fopen(path, "w");
  if (!file) return false;
  // The result of fputs is kept so that fclose runs even after a failed write. fclose counts too,
  // since buffered text may only fail to reach the file at that point.
  const bool ok = fputs(text, file) >= 0;
  return fclose(file) == 0 && ok;
}

TEST_F(SnapshotTest, TheFiltersHostNameIsResolvedIntoTheStaticipEntry) {
  Online();
  NetList(kNetList);
  // The filter names the scanner of the listed model by host name; another model's entry
  // and an entry without a name change nothing.
  FilterFile(Marked(Staticip(kPid, "scanner.nvq.test", 0) + Staticip(kOtherPid, "other.nvq.test", 0) +
                    Device("staticip", kPid)));
  // The name resolves through the hosts file of a mount namespace of the child's own.
  ForkedChild child([this](ForkedChild&) {
    // The order matters: the mounts are made private, recursively, before the tmpfs covers /etc.
    // With shared propagation the new mount could otherwise show up outside the child and hide the
    // machine's real /etc.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("nvq-etc", "/etc", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
      return kNoNamespace;
    // The fresh tmpfs is empty, so both files are needed, and "hosts: files" keeps the lookup off
    // DNS. The other model's name resolves as well, so picking the wrong filter entry would show
    // as 10.9.8.8.
    if (!WriteFile("/etc/hosts", "127.0.0.1 localhost\n10.9.8.7 scanner.nvq.test\n10.9.8.8 other.nvq.test\n") ||
        !WriteFile("/etc/nsswitch.conf", "hosts: files\n"))
      return 2;
    // This test first calls Client() here, so the monitor is created inside the child, after /etc
    // has been replaced.
    std::unique_ptr<COsDeviceList> snapshot(Client()->MonitorGetSnapshot(true, false, OS_USBWIRE_STATICIP));
    const std::vector<OsUsbFind> entries = Entries(snapshot.get());
    if (entries.size() != 1 || std::string(entries[0].szIpdns) != "scanner.nvq.test" ||
        std::string(entries[0].szIpv4) != "10.9.8.7") {
      // A gtest failure recorded in the child would not reach the parent's results, so the child
      // prints what it found and reports through its exit code.
      for (const OsUsbFind& e : entries) fprintf(stderr, "entry <%s> <%s>\n", e.szIpdns, e.szIpv4);
      return 1;
    }
    return 0;
  });
  // The skip is decided before the comparison with 0, or a run without the needed privileges would
  // count as a failure.
  const int code = child.Wait();
  if (code == kNoNamespace) GTEST_SKIP() << "names untested: no mount namespace of our own (not root)";
  EXPECT_EQ(code, 0) << "see the entries above";
}

}  // namespace
}  // namespace staticip_test
