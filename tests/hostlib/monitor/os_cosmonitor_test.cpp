// The scanner monitor object: its construction by mode, the device cache and its order,
// the places of PnP slot holders in the service and the service's own dispatcher.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosmonitor.h"
#include "hostlib/scanner/os_cosmonitorcache.h"
#include "hostlib/scanner/os_cosmonitorcachemgr.h"
#include "hostlib/system/os_cosfile.h"
#include "tests/hostlib/monitor/monitor_fixture.h"

namespace {

constexpr int32_t kVid = 0x04c5;
constexpr int32_t kPid = 0x1234;
// Shares the vendor with kPid, so a filter for kPid can refuse it on the product alone.
constexpr int32_t kOtherPid = 0x5678;

std::string Marked(const std::string& devices) {
  return "<devicelist>" + devices + "<vudaduzidevaziro>true</vudaduzidevaziro></devicelist>";
}
// A device of the model folder on a wire, without serial: it asks for any scanner of
// that kind.
std::string Wanted(const char* wire, int32_t pid = kPid) {
  // The wire's name becomes the element around the two ids, so one helper serves USB, Ethernet and
  // static IP. The casts are there because %x takes an unsigned argument.
  char ids[64];
  snprintf(ids, sizeof ids, "<vid>0x%04x</vid><pid>0x%04x</pid>", static_cast<unsigned>(kVid),
           static_cast<unsigned>(pid));
  return std::string("<device><folder>model</folder><group>models</group><devicetype>adf</devicetype><") + wire +
         ">" + ids + "</" + wire + "></device>";
}

OsUsbFind Entry(int32_t wire, const std::string& serial, uint32_t state, int32_t pid = kPid) {
  // Fields not set below stay zero, among them the surprise-removal flag and bDeviceConfigMatch,
  // which some tests set afterwards.
  OsUsbFind e{};
  e.eosusbwire = wire;
  e.lVid = kVid;
  e.lPid = pid;
  e.ulPnpState = state;
  snprintf(e.szSerialNumber, sizeof e.szSerialNumber, "%s", serial.c_str());
  snprintf(e.szNetSerialNumber, sizeof e.szNetSerialNumber, "%s", serial.c_str());
  if (wire == OS_USBWIRE_USB) {
    // The device file name comes from the serial, so S05 gives usb-S05. An added and a removed
    // entry with one serial therefore name the same device file, by which a USB place is freed.
    snprintf(e.szDevicefilename, sizeof e.szDevicefilename, "usb-%s", serial.c_str());
  } else {
    // A fixed adapter makes an added and a removed entry agree. The network test changes it to 9
    // to get a removal that must not match.
    e.ulAdapterIndex = 2;
    // The last number is 1 plus the serial's length, kept within 1 to 200: S01 gives 4. Serials of
    // equal length share an address, so it does not tell the devices of a test apart.
    snprintf(e.szIpv4, sizeof e.szIpv4, "192.0.2.%d", 1 + static_cast<int>(serial.size() % 200));
  }
  return e;
}

// Copies the entries while the list is locked, so callers can compare them afterwards without
// holding the lock. Unlock is called for an empty list too, as LockFirst locks before it finds
// nothing.
std::vector<OsUsbFind> Entries(COsDeviceList* list) {
  std::vector<OsUsbFind> out;
  COsLnk* lnk = list->Lnk();
  for (void* item = lnk->LockFirst("test", __FILE__, __LINE__, true); item != nullptr; item = lnk->Next(item))
    out.push_back(*static_cast<OsUsbFind*>(item));
  lnk->Unlock();
  return out;
}

// Counts the monitor caches, one for each device whose buttons are being monitored, by walking the
// manager's list under its lock. It is separate from the device list that CacheList gives.
size_t Caches(COsMonitor& monitor) {
  size_t count = 0;
  COsMonitorCacheMgr* mgr = monitor.CacheMgr();
  for (COsMonitorCache* c = mgr->LockFirst("test", __FILE__, __LINE__); c != nullptr; c = mgr->Next()) ++count;
  mgr->Unlock();
  return count;
}

std::string Serial(int i) {
  char s[16];
  // Two digits keep the width fixed up to 99, so no serial is the beginning of another and a
  // search for S01 in a document cannot hit a different device.
  snprintf(s, sizeof s, "S%02d", i);
  return s;
}

class CosMonitorTest : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    Set(OS_CFGTAG_MODELDIRECTORYREAL, "model");
    // CacheTable expects this 3 back as the countdown of a refreshed entry.
    Set(OS_CFGTAG_FORCENETSURPRISECOUNTDOWN, "3");
    // Monitor caches wait this long before they talk to a driver: none does here.
    Set(OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES, "600000");
    ASSERT_EQ(unsetenv("NVQ_MONITORFOLDER"), 0);
  }
  // TheMonitorFolder sets the variable and may stop at a failed assertion before it clears it;
  // clearing it here keeps it from reaching the next test.
  void TearDown() override {
    (void)unsetenv("NVQ_MONITORFOLDER");
    MonitorTest::TearDown();
  }
  std::string Filters() const { return m_dir / "common/vudaduzidevaziro/filters"; }
  std::string Lists() const { return m_dir / "shared/vudaduzidevaziro/lists"; }
  // The device library that works through the service, defining devices.
  void Library(const std::string& devices) {
    Install(SIM_DEVICE_PATH, "device.so", "<devdevicelist>" + Marked(devices) + "</devdevicelist>");
  }
  // A client's filter in the monitor folder.
  void Filter(const std::string& devices, const std::string& client = "model") {
    // The folder is otherwise made by a monitor's constructor, and the filter has to be there
    // before the service is constructed.
    ASSERT_EQ(std::system(("mkdir -p '" + Filters() + "'").c_str()), 0);
    WriteText(Filters() + "/" + client + ".filter", Marked(devices));
  }
  void ConstIni(const std::string& text) {
    const std::string folder = m_dir / "system/model/device";
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
    // Overwrites the previous const.ini, so the text given is the whole of its content.
    WriteText(folder + "/const.ini", text);
  }
  // The caller owns the monitor. The report is emptied first, so a failed assertion that prints
  // m_report shows what this construction said and not an earlier one.
  COsMonitor* Service() {
    m_report[0] = '\0';
    return new COsMonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, m_report,
                          static_cast<int32_t>(sizeof m_report), false);
  }
  char m_report[256] = {};
};

// ---- Construction ----

TEST_F(CosMonitorTest, ConstructionByMode) {
  Library(Wanted("usb") + Wanted("staticip"));
  // The fields up to the mask are the input, the three flags and the line are what is expected. A
  // null line means that the log is not checked.
  struct Row {
    const char* name;
    int32_t mode;
    const char* filterText;
    bool filterFile;
    const char* mask;
    bool online;
    bool dispatcher;
    bool staticipThread;
    const char* line;
  } const rows[] = {
      {"filter mode without a filter text", OS_MONITORMODE_FILTER, nullptr, false, "7", false, false, false,
       "usbpnp>>> NULL filter, was this on purpose?"},
      {"service without filters or working library", OS_MONITORMODE_SERVICE, nullptr, false, "7", false, false,
       false, "usbpnp>>> FilterLoad failed...<"},
      {"service with a static-IP filter", OS_MONITORMODE_SERVICE, nullptr, true, "7", true, true, true, nullptr},
      {"service watching USB only", OS_MONITORMODE_SERVICE, nullptr, true, "1", true, true, false, nullptr},
      {"callback mode", OS_MONITORMODE_CALLBACK, nullptr, false, "7", true, false, false, nullptr},
      {"plain mode", OS_MONITORMODE_PLAIN, nullptr, false, "7", true, false, false, nullptr},
      {"unknown mode goes on", 9, nullptr, false, "7", true, false, false, "usbpnp>>> Unrecognized mode...9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_log.Clear();
    (void)std::system(("rm -rf '" + Filters() + "'").c_str());
    // The filter folder was just removed, so each row that wants a filter writes it again and the
    // others start with none.
    if (row.filterFile) Filter(Wanted("usb") + Wanted("staticip"));
    // Masks 7 and 1 meet the same filter in two service rows. Only under 7 does its static-IP
    // device start the static-IP thread; under 1 the dispatcher and the online detector are still
    // there.
    Set(OS_CFGTAG_FORCEMONITORMASK, row.mask);
    // The service's library test loads only where no filter names a library.
    if (!row.filterFile && row.mode == OS_MONITORMODE_SERVICE)
      (void)std::system(("rm -f '" + Lib() + "/device.so'").c_str());
    m_report[0] = '\0';
    COsMonitor monitor(row.mode, row.filterText, "client", nullptr, nullptr, 0, m_report,
                       static_cast<int32_t>(sizeof m_report), false);
    // The detector is missing in just two rows, the filter mode without a text and the service
    // that found nothing to watch. Even the unknown mode 9 gets one.
    EXPECT_EQ(monitor.Online() != nullptr, row.online);
    EXPECT_EQ(monitor.Callback() != nullptr, row.dispatcher);
    EXPECT_EQ(monitor.StaticipThread() != nullptr, row.staticipThread);
    if (row.line != nullptr) {
      EXPECT_EQ(m_log.CountContaining(row.line), 1u);
    }
    // The folder was removed at the top of the row, so its presence shows that the constructor
    // made it, in the failing rows as well.
    EXPECT_TRUE(OsFileExists(Filters().c_str()));
    // Puts back the library this row deleted, since the following rows are meant to run with it.
    if (!row.filterFile && row.mode == OS_MONITORMODE_SERVICE) Library(Wanted("usb") + Wanted("staticip"));
  }
}

TEST_F(CosMonitorTest, FilterModeWithoutTextLoadsDefinitionsOnly) {
  Library(Wanted("usb"));
  COsMonitor monitor(OS_MONITORMODE_FILTER, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, false);
  // The definition comes from the library and the filter would come from the text, so the missing
  // text leaves one entry in the first list and none in the second.
  EXPECT_EQ(Entries(monitor.ConfigList()).size(), 1u);
  EXPECT_TRUE(Entries(monitor.FilterList()).empty());
  EXPECT_EQ(monitor.Online(), nullptr);
}

TEST_F(CosMonitorTest, TheMonitorFolder) {
  // A given folder is used as it is, and not made.
  const std::string given = m_dir / "elsewhere/filters";
  ASSERT_EQ(setenv("NVQ_MONITORFOLDER", given.c_str(), 1), 0);
  {
    // The block ends this monitor before the variable is cleared, so the second one is constructed
    // with the default folder alone in view.
    COsMonitor monitor(OS_MONITORMODE_PLAIN, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, false);
    EXPECT_EQ(std::string(monitor.MonitorFolder()), given);
    EXPECT_FALSE(OsFileExists(given.c_str()));
  }
  ASSERT_EQ(unsetenv("NVQ_MONITORFOLDER"), 0);
  COsMonitor monitor(OS_MONITORMODE_PLAIN, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, false);
  EXPECT_EQ(std::string(monitor.MonitorFolder()), Filters());
  EXPECT_TRUE(OsFileExists(Filters().c_str()));
}

// ---- The device cache ----

TEST_F(CosMonitorTest, CacheTable) {
  struct Report {
    int32_t wire;
    const char* serial;
    int32_t pid;
  };
  // Entry i of cached and already belongs to report i, so the three vectors must have the same
  // length. The order is checked once, after the last report.
  struct Row {
    const char* name;
    std::string filter;             // empty: an empty filter list
    std::vector<Report> reports;    // each through CacheAdd
    std::vector<bool> cached;       // CacheAdd's results
    std::vector<bool> already;      // its out flag
    std::vector<int32_t> order;     // the cache's wires afterwards
    const char* line;               // a line the adds log
  } const rows[] = {
      {"cached in wire order",
       "",
       {{OS_USBWIRE_STATICIP, "A1", kPid}, {OS_USBWIRE_ETHER, "A1", kPid}, {OS_USBWIRE_WIFI, "A1", kPid},
        {OS_USBWIRE_USB, "A1", kPid}},
       {true, true, true, true},
       {false, false, false, false},
       {OS_USBWIRE_USB, OS_USBWIRE_ETHER, OS_USBWIRE_WIFI, OS_USBWIRE_STATICIP},
       "usbpnp>>> mdns add "},
      {"Ethernet before Wi-Fi, Wi-Fi before static IP, after their own kind",
       "",
       {{OS_USBWIRE_WIFI, "B1", kPid}, {OS_USBWIRE_ETHER, "B1", kPid}, {OS_USBWIRE_STATICIP, "B1", kPid},
        {OS_USBWIRE_ETHER, "B2", kPid}, {OS_USBWIRE_WIFI, "B2", kPid}},
       {true, true, true, true, true},
       {false, false, false, false, false},
       {OS_USBWIRE_ETHER, OS_USBWIRE_ETHER, OS_USBWIRE_WIFI, OS_USBWIRE_WIFI, OS_USBWIRE_STATICIP},
       nullptr},
      {"a second report is only a refresh",
       Wanted("ether"),
       {{OS_USBWIRE_ETHER, "C1", kPid}, {OS_USBWIRE_ETHER, "C1", kPid}},
       {true, true},
       {false, true},
       {OS_USBWIRE_ETHER},
       nullptr},
      {"Wi-Fi, then USB of one scanner closes the Wi-Fi buttons and keeps both",
       "",
       {{OS_USBWIRE_WIFI, "D1", kPid}, {OS_USBWIRE_USB, "D1", kPid}},
       {true, true},
       {false, false},
       {OS_USBWIRE_USB, OS_USBWIRE_WIFI},
       "usbpnp>>> closing buttons for a better wire: (1 < 4) (4c5/1234 == 4c5/1234) (D1 == D1)"},
      {"an unmatched device is refused",
       Wanted("usb"),
       {{OS_USBWIRE_USB, "E1", kOtherPid}},
       {false},
       {false},
       {},
       "usbpnp>>> no match for: 04c5/5678/E1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_log.Clear();
    // A new monitor for each row starts with an empty cache, so the expected order depends on that
    // row's reports alone.
    COsMonitor monitor(OS_MONITORMODE_PLAIN, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, false);
    if (!row.filter.empty()) {
      // The filter is loaded straight into the list. Rows without one leave the list empty, and an
      // empty filter list lets every report in.
      ASSERT_EQ(monitor.FilterList()->Load(false, Marked(row.filter).c_str()), OS_STS_SUCCESS);
    }
    for (size_t i = 0; i < row.reports.size(); ++i) {
      const OsUsbFind e = Entry(row.reports[i].wire, row.reports[i].serial, OS_USBPNP_ADDED, row.reports[i].pid);
      // A refresh finds the entry marked for removal: the report clears it.
      for (void* item = monitor.CacheList()->Lnk()->LockFirst("test", __FILE__, __LINE__, true); item != nullptr;
           item = monitor.CacheList()->Lnk()->Next(item)) {
        // On the first report the cache is empty and the loop does nothing. Before the second C1
        // report the entry is marked with countdown 0, and CacheAdd must turn that into unmarked
        // with countdown 3.
        static_cast<OsUsbFind*>(item)->bSurpriseRemoval = 1;
        static_cast<OsUsbFind*>(item)->lSurpriseCountdown = 0;
      }
      monitor.CacheList()->Lnk()->Unlock();
      OsUsbFind out{};
      // Starts as true, so a new device passes only if CacheAdd really writes false.
      bool already = true;
      EXPECT_EQ(monitor.CacheAdd(&e, &out, &already), row.cached[i]) << i;
      EXPECT_EQ(already, row.already[i]) << i;
      if (row.cached[i]) {
        // The out entry is checked only for accepted reports; what a refused one leaves in it is
        // not part of the test.
        EXPECT_STREQ(out.szSerialNumber, row.reports[i].serial);
        EXPECT_EQ(out.eosusbwire, row.reports[i].wire);
      }
      if (row.already[i]) {
        EXPECT_EQ(out.bSurpriseRemoval, 0);
        EXPECT_EQ(out.lSurpriseCountdown, 3);
      }
    }
    std::vector<int32_t> order;
    // The cache is sorted by wire and not by arrival. B1 on Wi-Fi, Ethernet and static IP, then B2
    // on Ethernet and Wi-Fi, end as two Ethernet, two Wi-Fi and one static IP.
    for (const OsUsbFind& e : Entries(monitor.CacheList())) order.push_back(e.eosusbwire);
    EXPECT_EQ(order, row.order);
    if (row.line != nullptr) {
      // At least once and not exactly once, because a row with several reports can log its line
      // for more than one of them.
      EXPECT_GE(m_log.CountContaining(row.line), 1u);
    }
  }
}

TEST_F(CosMonitorTest, CacheAddStampsTheFilterAndRemoveTakesTheFirstMatch) {
  COsMonitor monitor(OS_MONITORMODE_PLAIN, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, false);
  ASSERT_EQ(monitor.FilterList()->Load(false, Marked(Wanted("ether")).c_str()), OS_STS_SUCCESS);
  const OsUsbFind a = Entry(OS_USBWIRE_ETHER, "F1", OS_USBPNP_ADDED);
  const OsUsbFind b = Entry(OS_USBWIRE_ETHER, "F2", OS_USBPNP_ADDED);
  // Both out arguments may be null when the caller wants only the result.
  ASSERT_TRUE(monitor.CacheAdd(&a, nullptr, nullptr));
  // The matching filter entry itself is stamped with a time, not just the cached device.
  EXPECT_GT(Entries(monitor.FilterList())[0].llStaticipTime, 0);
  ASSERT_TRUE(monitor.CacheAdd(&b, nullptr, nullptr));
  ASSERT_EQ(Entries(monitor.CacheList()).size(), 2u);
  // The two entries differ only in their serial numbers, as F1 and F2 are equally long and so
  // share an address. The removal must therefore go by the serial and leave F1, though F1 comes
  // first.
  monitor.CacheRemove(&b);
  const std::vector<OsUsbFind> left = Entries(monitor.CacheList());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_STREQ(left[0].szSerialNumber, "F1");
  monitor.CacheRemove(nullptr);  // only the files are rewritten
  // Refreshing drops what is cached; F1 was still there after the null removal.
  EXPECT_TRUE(monitor.CacheRefresh());
  EXPECT_TRUE(Entries(monitor.CacheList()).empty());
}

// The per-client PnP list files follow the cache, except for a removal of a device the
// service watched through its definition alone.
TEST_F(CosMonitorTest, ThePnpListFilesFollowTheCache) {
  COsMonitor monitor(OS_MONITORMODE_PLAIN, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, false);
  // The list files are switched on for the whole process. The guard below switches them off on
  // every way out, including an assertion that ends the test early.
  OsDeviceListFilesArm(true);
  struct Disarm {
    ~Disarm() { OsDeviceListFilesArm(false); }
  } disarm;
  const std::string file = Lists() + "/model.pnp.list";
  // No client names yet: nothing is written.
  EXPECT_TRUE(monitor.UpdatePnpListFiles());
  EXPECT_FALSE(OsFileExists(file.c_str()));
  // Adding the filter brings the client name, which then becomes the first part of the list file's
  // name.
  ASSERT_TRUE(monitor.FilterAdd(Marked(Wanted("ether")).c_str()));
  EXPECT_STREQ(monitor.ClientName(0), "model");
  const OsUsbFind a = Entry(OS_USBWIRE_ETHER, "P1", OS_USBPNP_ADDED);
  ASSERT_TRUE(monitor.CacheAdd(&a, nullptr, nullptr));
  ASSERT_TRUE(OsFileExists(file.c_str()));
  EXPECT_NE(ReadText(file).find("P1"), std::string::npos) << ReadText(file);

  struct Row {
    const char* name;
    uint8_t deviceConfigMatch;
    bool rewritten;
  } const rows[] = {
      {"a device watched through its definition", 1, false},
      {"a cached device", 0, true},
  };
  // The rows build on each other: the first re-adds a device that is still cached, the second one
  // that the first row removed.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(monitor.CacheAdd(&a, nullptr, nullptr));
    // Deleting the file makes its existence afterwards proof of a rewrite. For the second row
    // CacheAdd must have written it again, since the first row ends without it.
    ASSERT_EQ(std::remove(file.c_str()), 0);
    OsUsbFind gone = Entry(OS_USBWIRE_ETHER, "P1", OS_USBPNP_REMOVED);
    gone.bDeviceConfigMatch = row.deviceConfigMatch;
    monitor.CacheRemove(&gone);
    // Only the file depends on the flag. The device leaves the cache in both rows.
    EXPECT_EQ(OsFileExists(file.c_str()) != 0, row.rewritten);
    EXPECT_TRUE(Entries(monitor.CacheList()).empty());
  }
  // The last removal rewrote the file without the device.
  EXPECT_EQ(ReadText(file).find("P1"), std::string::npos) << ReadText(file);
}

// ---- The places of PnP slot holders ----

bool StartsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

// The documents the service's dispatcher received, in order.
std::vector<std::string> Received(const LogCapture& log, const char* event) {
  std::vector<std::string> texts;
  const std::string head = std::string("usbpnp>>> ") + event + " <";
  for (const LoggedLine& line : log.Lines())
    if (line.text.compare(0, head.size(), head) == 0) texts.push_back(line.text.substr(head.size()));
  return texts;
}

TEST_F(CosMonitorTest, PlacesOfUsbDevices) {
  Library(Wanted("usb"));
  Filter(Wanted("usb"));
  // Without this each connected document would also start a monitor cache for its device.
  ConstIni("[dsidentity]\nForceProbe=0\n");  // no button monitoring: only the documents count here
  std::unique_ptr<COsMonitor> monitor(Service());
  ASSERT_NE(monitor->Callback(), nullptr) << m_report;
  // There are 32 places, so 33 devices are the smallest number that overflows them, and by one
  // only.
  for (int i = 1; i <= 33; ++i) {
    const OsUsbFind e = Entry(OS_USBWIRE_USB, Serial(i), OS_USBPNP_ADDED);
    monitor->CallbackUsb(&e);
  }
  EXPECT_EQ(monitor->PlacesTaken(), 32u);
  EXPECT_EQ(m_log.Count("usbpnp>>> We ran out of slots!"), 1u);
  const std::vector<std::string> connected = Received(m_log, "EventConnect");
  // The assertion stops the test here because the loop below indexes all 33 texts.
  ASSERT_EQ(connected.size(), 33u);
  for (int i = 0; i < 33; ++i) {
    EXPECT_TRUE(StartsWith(connected[i], "<callback>\n\t<event>connected</event>\n\t<slot>")) << connected[i];
    EXPECT_NE(connected[i].find(Serial(i + 1)), std::string::npos);
  }
  // The 33rd USB device is still announced, with slot 0 standing for no place. Device 1 must have
  // another number, so a real place is never 0.
  EXPECT_NE(connected[32].find("<slot>0</slot>"), std::string::npos);
  EXPECT_EQ(connected[0].find("<slot>0</slot>"), std::string::npos);
  // A second report of a cached device sends nothing more.
  const OsUsbFind again = Entry(OS_USBWIRE_USB, Serial(1), OS_USBPNP_ADDED);
  // The cache already holds S01, so the report ends as a refresh: no document and no further
  // place.
  monitor->CallbackUsb(&again);
  EXPECT_EQ(Received(m_log, "EventConnect").size(), 33u);

  // Removals free the place of their device file, and only that one.
  const OsUsbFind gone = Entry(OS_USBWIRE_USB, Serial(5), OS_USBPNP_REMOVED);
  monitor->CallbackUsb(&gone);
  // 32 places less the one of S05 leaves 31. The cache goes from 33 to 32 at the same time.
  EXPECT_EQ(monitor->PlacesTaken(), 31u);
  const std::vector<std::string> disconnected = Received(m_log, "EventDisconnect");
  ASSERT_EQ(disconnected.size(), 1u);
  EXPECT_TRUE(StartsWith(disconnected[0], "<callback>\n\t<event>disconnected</event>\n\t<device>")) << disconnected[0];
  EXPECT_NE(disconnected[0].find(Serial(5)), std::string::npos);
  // The 33rd holds no place: its removal finds none.
  const OsUsbFind last = Entry(OS_USBWIRE_USB, Serial(33), OS_USBPNP_REMOVED);
  monitor->CallbackUsb(&last);
  // The place count stays at 31 while the cache drops to 31 as well, so from here on every cached
  // device has a place.
  EXPECT_EQ(monitor->PlacesTaken(), 31u);
  EXPECT_EQ(m_log.Count("usbpnp>>> Item not found..."), 1u);
  EXPECT_EQ(Entries(monitor->CacheList()).size(), 31u);
  // The freed place is taken again.
  const OsUsbFind back = Entry(OS_USBWIRE_USB, Serial(5), OS_USBPNP_ADDED);
  // S05 is new to the cache again, so it goes the whole way of a new device and fills the last
  // free place.
  monitor->CallbackUsb(&back);
  EXPECT_EQ(monitor->PlacesTaken(), 32u);
}

TEST_F(CosMonitorTest, PlacesOfNetworkDevices) {
  Library(Wanted("ether"));
  Filter(Wanted("ether"));
  ConstIni("[dsidentity]\nForceProbe=0\n");
  std::unique_ptr<COsMonitor> monitor(Service());
  ASSERT_NE(monitor->Callback(), nullptr) << m_report;
  for (int i = 1; i <= 33; ++i) {
    const OsUsbFind e = Entry(OS_USBWIRE_ETHER, Serial(i), OS_USBPNP_ADDED);
    monitor->CallbackDns(&e);
  }
  EXPECT_EQ(monitor->PlacesTaken(), 32u);
  EXPECT_EQ(m_log.Count("usbpnp>>> We ran out of slots!"), 1u);
  // Here a network device without a place gets no connected document, unlike the 33rd USB device,
  // yet it stays in the cache. That gives 32 documents for 33 entries.
  EXPECT_EQ(Received(m_log, "EventConnect").size(), 32u);
  EXPECT_EQ(Entries(monitor->CacheList()).size(), 33u);

  // The counts are running totals over one monitor, so the order of the rows matters and each row
  // starts from the state the one before it left.
  struct Row {
    const char* name;
    OsUsbFind entry;
    uint32_t places;         // afterwards
    size_t disconnected;     // documents so far
    size_t notFound;         // item-not-found lines so far
  };
  OsUsbFind otherAdapter = Entry(OS_USBWIRE_ETHER, Serial(7), OS_USBPNP_REMOVED);
  // S07 is cached with adapter 2 and holds a place. The removal from adapter 9 must leave both
  // alone, or pulling one adapter would disconnect a scanner still reached through another.
  otherAdapter.ulAdapterIndex = 9;
  const Row rows[] = {
      {"a cached device with a place", Entry(OS_USBWIRE_ETHER, Serial(3), OS_USBPNP_REMOVED), 31, 1, 0},
      {"a device never cached changes nothing", Entry(OS_USBWIRE_ETHER, "Z9", OS_USBPNP_REMOVED), 31, 1, 0},
      {"a cached device without a place", Entry(OS_USBWIRE_ETHER, Serial(33), OS_USBPNP_REMOVED), 31, 2, 1},
      {"the same scanner on another adapter is not the cached one", otherAdapter, 31, 2, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // S03 frees its place and sends the first document. Z9 is not cached and stops there. S33 is
    // cached without a place, so it sends the second document and logs that no item was found. The
    // other adapter adds nothing.
    monitor->CallbackDns(&row.entry);
    EXPECT_EQ(monitor->PlacesTaken(), row.places);
    EXPECT_EQ(Received(m_log, "EventDisconnect").size(), row.disconnected);
    EXPECT_EQ(m_log.Count("usbpnp>>> Item not found (it's probably a different adapter, which is okay)..."),
              row.notFound);
  }
}

// ---- The service's dispatcher ----

TEST_F(CosMonitorTest, ForceProbeDecidesTheButtonMonitoring) {
  Library(Wanted("usb"));
  Filter(Wanted("usb"));
  // Only an explicit 0 turns the monitoring off. A missing file, a missing key and an empty value
  // all behave like 1.
  struct Row {
    const char* name;
    const char* ini;  // null: no const.ini
    size_t caches;
  } const rows[] = {
      {"no const.ini", nullptr, 1},
      {"no key", "[dsidentity]\nOther=1\n", 1},
      {"an empty value", "[dsidentity]\nForceProbe=\n", 1},
      {"ForceProbe=1", "[dsidentity]\nForceProbe=1\n", 1},
      {"ForceProbe=0", "[dsidentity]\nForceProbe=0\n", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_log.Clear();
    (void)std::system(("rm -rf '" + std::string(m_dir / "system/model/device") + "'").c_str());
    // The folder was removed just before, so a null ini means that no const.ini exists and not
    // that the previous row's is still in use.
    if (row.ini != nullptr) ConstIni(row.ini);
    std::unique_ptr<COsMonitor> monitor(Service());
    ASSERT_NE(monitor->Callback(), nullptr) << m_report;
    const OsUsbFind e = Entry(OS_USBWIRE_USB, "G1", OS_USBPNP_ADDED);
    // The report passes through the cache and the places, and its connected document then reaches
    // the service's own dispatcher, which starts the monitor cache unless const.ini forbids it.
    monitor->CallbackUsb(&e);
    EXPECT_EQ(Caches(*monitor), row.caches);
    // The refusal is logged exactly in the row without a monitor cache, so the reason for a
    // scanner without buttons can be found in the log.
    EXPECT_EQ(m_log.CountContaining("usbpnp>>> nqscannerservice is ignoring this scanner: ForceProbe=0 in <"),
              row.caches == 0 ? 1u : 0u);
    // The disconnected document ends the monitoring its connected one started.
    const OsUsbFind gone = Entry(OS_USBWIRE_USB, "G1", OS_USBPNP_REMOVED);
    monitor->CallbackUsb(&gone);
    EXPECT_EQ(Caches(*monitor), 0u);
  }
}

TEST_F(CosMonitorTest, DefinedButUnfilteredUsbDevice) {
  // The library defines both products while the filter asks for the first only, so a device of the
  // second is known to the service but wanted by no client.
  Library(Wanted("usb") + Wanted("usb", kOtherPid));
  Filter(Wanted("usb"));
  std::unique_ptr<COsMonitor> monitor(Service());
  ASSERT_NE(monitor->Callback(), nullptr) << m_report;
  const OsUsbFind e = Entry(OS_USBWIRE_USB, "H1", OS_USBPNP_ADDED, kOtherPid);
  monitor->CallbackUsb(&e);
  // The service monitors the buttons of a defined device even when no filter matches. Clients are
  // not told, so there is no document, no place and no entry in the device cache.
  EXPECT_EQ(Caches(*monitor), 1u);
  EXPECT_TRUE(Received(m_log, "EventConnect").empty());
  EXPECT_EQ(monitor->PlacesTaken(), 0u);
  EXPECT_TRUE(Entries(monitor->CacheList()).empty());
  // Neither filtered nor defined: nothing at all.
  const OsUsbFind stranger = Entry(OS_USBWIRE_USB, "H2", OS_USBPNP_ADDED, 0x9999);
  monitor->CallbackUsb(&stranger);
  // The one cache is still that of H1; a device that matches neither list adds none.
  EXPECT_EQ(Caches(*monitor), 1u);
  const OsUsbFind gone = Entry(OS_USBWIRE_USB, "H1", OS_USBPNP_REMOVED, kOtherPid);
  monitor->CallbackUsb(&gone);
  // The removal has to end the monitoring although the device was never in the device cache. No
  // document is sent for it, as none announced it.
  EXPECT_EQ(Caches(*monitor), 0u);
  EXPECT_TRUE(Received(m_log, "EventDisconnect").empty());
}

TEST_F(CosMonitorTest, TheDispatcherTable) {
  Library(Wanted("usb"));
  Filter(Wanted("usb"));
  std::unique_ptr<COsMonitor> monitor(Service());
  ASSERT_NE(monitor->Callback(), nullptr) << m_report;
  // Both documents carry this same device, so the disconnected one finds the monitoring that the
  // connected one started.
  const std::string device =
      "<device><folder>model</folder><usb><vid>0x04c5</vid><pid>0x1234</pid></usb>"
      "<serialnumber>K1</serialnumber></device>";
  char connected[4096];
  ASSERT_TRUE(COsMonitor::MakeConnectedDocument(connected, sizeof connected, 3, device.c_str()));
  char disconnected[4096];
  ASSERT_TRUE(COsMonitor::MakeDisconnectedDocument(disconnected, sizeof disconnected, device.c_str()));
  struct Row {
    const char* name;
    std::string text;
    size_t caches;
    const char* line;
  } const rows[] = {
      {"connected", connected, 1, "usbpnp>>> EventConnect <"},
      {"button", "<callback><event>button</event><button>2</button></callback>", 1, "usbpnp>>> EventButton <"},
      {"monitoring", "<callback><event>monitoring</event></callback>", 1,
       "usbpnp>>> Urecognized event: <<callback><event>monitoring</event></callback>>"},
      {"disconnected", disconnected, 0, "usbpnp>>> EventDisconnect <"},
  };
  // The rows must run in this order on one monitor: connected starts the cache, the next two leave
  // it as it is, and disconnected ends it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_log.Clear();
    // The dispatcher is called directly, with the monitor itself as its context argument. It
    // returns 0 for an unrecognized event too, so only the log shows the difference.
    EXPECT_EQ(monitor->Callback()(row.text.c_str(), monitor.get()), 0);
    EXPECT_EQ(Caches(*monitor), row.caches);
    EXPECT_EQ(m_log.CountContaining(row.line), 1u);
  }
}

TEST_F(CosMonitorTest, SlotDocumentsKeepTheirBound) {
  const std::string big(4000, 'x');
  // Twice as large as the documents may be, so a refusal below comes from their own bound and not
  // from this buffer.
  char text[8192];
  EXPECT_TRUE(COsMonitor::MakeConnectedDocument(text, sizeof text, 12, "<device></device>"));
  // The slot has a line of its own and the device follows unindented, whereas the disconnected
  // document has no slot line and puts a tab before the device.
  EXPECT_STREQ(text, "<callback>\n\t<event>connected</event>\n\t<slot>12</slot>\n<device></device>\n</callback>");
  EXPECT_TRUE(COsMonitor::MakeDisconnectedDocument(text, sizeof text, "<device></device>"));
  EXPECT_STREQ(text, "<callback>\n\t<event>disconnected</event>\n\t<device></device>\n</callback>");
  // 4,095 characters at most, whatever room the caller gives.
  const std::string fits(4095 - strlen("<callback>\n\t<event>disconnected</event>\n\t\n</callback>"), 'y');
  EXPECT_TRUE(COsMonitor::MakeDisconnectedDocument(text, sizeof text, fits.c_str()));
  EXPECT_EQ(strlen(text), 4095u);
  // One more character makes 4096 and is refused. The buffer is emptied, so a caller that ignores
  // the result finds no cut-off document.
  EXPECT_FALSE(COsMonitor::MakeDisconnectedDocument(text, sizeof text, (fits + "y").c_str()));
  EXPECT_STREQ(text, "");
  // The device text of 8000 characters would fit the buffer of 8192 with its frame, yet it is
  // refused for the same bound.
  EXPECT_FALSE(COsMonitor::MakeConnectedDocument(text, sizeof text, 1, (big + big).c_str()));
}

// The USB watcher, DNS-SD and static-IP threads report at once: every place taken is
// freed again by its removal, and the cache ends empty.
class CosMonitorThreadsTest : public CosMonitorTest {};

TEST_F(CosMonitorThreadsTest, ThreeWatchersAtOnce) {
  Library(Wanted("usb") + Wanted("ether") + Wanted("staticip"));
  Filter(Wanted("usb") + Wanted("ether") + Wanted("staticip"));
  ConstIni("[dsidentity]\nForceProbe=0\n");
  std::unique_ptr<COsMonitor> monitor(Service());
  ASSERT_NE(monitor->Callback(), nullptr) << m_report;
  // Must be a multiple of 3 for the totals below. With 12, rounds 2, 5, 8 and 11 leave a device
  // each, so a watcher holds at most 4 places and all three at most 12, well under the 32 at which
  // documents and places would start to differ.
  constexpr int kRounds = 12;
  auto watcher = [&monitor](int32_t wire, const char* prefix, bool usb) {
    for (int i = 0; i < kRounds; ++i) {
      // The prefix keeps the serials of the three threads apart, as in US02, NS02 and TS02, so no
      // thread refreshes or removes another's device.
      const std::string serial = prefix + Serial(i);
      const OsUsbFind add = Entry(wire, serial, OS_USBPNP_ADDED);
      const OsUsbFind remove = Entry(wire, serial, OS_USBPNP_REMOVED);
      if (usb) {
        monitor->CallbackUsb(&add);
      } else {
        monitor->CallbackDns(&add);
      }
      // Leaving every third device connected makes the threads take and free places around ones
      // that stay taken, instead of reusing the same place each time.
      if (i % 3 == 2) continue;  // some stay until the end
      if (usb) {
        monitor->CallbackUsb(&remove);
      } else {
        monitor->CallbackDns(&remove);
      }
    }
  };
  std::thread usb(watcher, OS_USBWIRE_USB, "U", true);
  std::thread dns(watcher, OS_USBWIRE_ETHER, "N", false);
  std::thread staticip(watcher, OS_USBWIRE_STATICIP, "T", false);
  // The counts are read only after all three threads have ended; before that they would still be
  // changing.
  usb.join();
  dns.join();
  staticip.join();
  // Four devices for each of three watchers remain, so 12 places and 12 cache entries. A place
  // lost or given twice in the race would make the two differ.
  EXPECT_EQ(monitor->PlacesTaken(), 3u * (kRounds / 3));
  EXPECT_EQ(Entries(monitor->CacheList()).size(), 3u * (kRounds / 3));
  // Each of the 36 additions is a new device with a free place, so each sends one document.
  EXPECT_EQ(Received(m_log, "EventConnect").size(), 3u * kRounds);
  EXPECT_EQ(m_log.CountContaining("Item not found"), 0u);
  // Starts at 2 and steps by 3 to visit exactly the rounds that skipped their removal.
  for (int i = 2; i < kRounds; i += 3) {
    for (const char* prefix : {"U", "N", "T"}) {
      // The prefix tells which watcher reported the device. The removal must use the same wire,
      // and the USB callback for USB, to match the cached entry.
      const int32_t wire = prefix[0] == 'U' ? OS_USBWIRE_USB : prefix[0] == 'N' ? OS_USBWIRE_ETHER : OS_USBWIRE_STATICIP;
      const OsUsbFind remove = Entry(wire, prefix + Serial(i), OS_USBPNP_REMOVED);
      if (wire == OS_USBWIRE_USB) {
        monitor->CallbackUsb(&remove);
      } else {
        monitor->CallbackDns(&remove);
      }
    }
  }
  EXPECT_EQ(monitor->PlacesTaken(), 0u);
  EXPECT_TRUE(Entries(monitor->CacheList()).empty());
}

}  // namespace
