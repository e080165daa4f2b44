// The tools-based enumeration: the USB lister's text into open requests, the device
// manager's monitor text into usb.list and nic.list, with the programs played by the
// stand-in scripts of fixtures/tools (NVQ_TOOLSDIR, simulation build only). Each stand-in
// records its command line and prints its text from the case's own folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxmltask.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_coslinuxenum.h"
#include "hostlib/scanner/os_costoolpath.h"
#include "hostlib/system/os_cosfile.h"
#include "tests/support/damaged_input.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

#ifndef NVQ_SIMULATION
#define NVQ_SIMULATION 0
#endif

namespace {

using Clock = std::chrono::steady_clock;

const std::string kFixtures = NVQ_LINUXENUM_FIXTURES;

std::string Fixture(const std::string& name) { return ReadText(kFixtures + "/" + name); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t feed = text.find('\n', at);
    const size_t end = feed == std::string::npos ? text.size() : feed + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

bool Within(int ms, const std::function<bool()>& done) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// What a device's record says, for comparing.
struct Device {
  int32_t vid;
  int32_t pid;
  std::string serial;
  int32_t version;
  std::vector<uint8_t> endpoints;  // the pipe table's endpoints up to the last non-zero one
  std::string folder;
};

Device Of(const OsUsbOpen& record) {
  Device d{record.osusbfind.lVid, record.osusbfind.lPid, record.osusbfind.szSerialNumber,
           record.osusbfind.eosusbversion, {}, record.osusbfind.szFolder};
  size_t last = 0;
  for (size_t i = 0; i < OS_USBOPEN_PIPES; ++i)
    if (record.pipe[i].endpoint != 0) last = i + 1;
  for (size_t i = 0; i < last; ++i) d.endpoints.push_back(record.pipe[i].endpoint);
  EXPECT_STREQ(record.osusbfind.szSerialNumber, record.osusbfind.szUsbSerialNumber);
  EXPECT_EQ(record.osusbfind.eosusbwire, OS_USBWIRE_USB);
  EXPECT_EQ(record.osusbfind.ulPnpState, OS_USBPNP_ADDED);
  return d;
}

void ExpectDevices(const std::vector<Device>& got, const std::vector<Device>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].vid, expected[i].vid);
    EXPECT_EQ(got[i].pid, expected[i].pid);
    EXPECT_EQ(got[i].serial, expected[i].serial);
    EXPECT_EQ(got[i].version, expected[i].version);
    EXPECT_EQ(got[i].endpoints, expected[i].endpoints);
    EXPECT_EQ(got[i].folder, expected[i].folder);
  }
}

// The scanner of the fixture: its first configuration's interface fills entries 0 to 2,
// the second configuration's first interface overwrites 0 and 1 (each interface counts
// its endpoints from the table's start); the third interface (1024-byte packets) is not
// read. The 512-byte packets of the first interface make it USB 2.
const Device kScanner{0x1a2b, 0x3c4d, "AB12345", 0x200, {0x84, 0x05, 0x83}, ""};
const Device kHub{0x1d6b, 0x0002, "0000:00:14.0", 0x101, {0x81}, ""};
// The lister's last device has no empty line after it.
const Device kMouse{0x1a2b, 0x7777, "", 0x101, {0x81}, ""};

struct Seen {
  uint32_t state;
  int32_t pid;
  std::string serial;
  std::string nic;
  bool listed;  // usb.list held the device when the callback ran
};

class LinuxEnumTest : public ::testing::Test {
 protected:
  LinuxEnumTest() {
    m_settings = std::make_unique<TestSettings>("linuxenumtest");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_dir / "common");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_dir / "common");
    m_layout.Set("NVQ_TOOLSDIR", (kFixtures + "/tools").c_str());
    m_layout.Set("NVQ_TEST_TOOLTEXT", m_dir.Path().c_str());
    OsDeviceListFilesArm(true);
    // The stand-ins are shell scripts on a machine that may be busy: their lines get
    // time enough (the time-outs themselves are not what these cases test).
    OsLinuxEnumTimings generous;
    generous.lsusbLineMs = 30000;
    generous.connectedLineMs = 30000;
    generous.scanLineMs = 30000;
    OsLinuxEnumSetTimings(&generous);
  }
  ~LinuxEnumTest() override {
    OsLinuxEnumSetTimings(nullptr);
    OsDeviceListFilesArm(false);
    m_settings.reset();
    delete m_reference;
    delete m_mem;
  }
  void Set(uint32_t tag, const std::string& value) { m_settings->Set(tag, value); }
  // A stand-in prints this text.
  void Plays(const std::string& tool, const std::string& text) { WriteText(m_dir / (tool + ".txt"), text); }
  std::vector<std::string> Commands() const {
    std::vector<std::string> lines;
    for (std::string& line : Lines(ReadText(m_dir / "commands"))) {
      if (!line.empty() && line.back() == '\n') line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }
  void Know(int32_t vid, int32_t pid, const char* folder) {
    OsUsbFind e{};
    e.eosusbwire = OS_USBWIRE_USB;
    e.lVid = vid;
    e.lPid = pid;
    e.bComplete = 1;
    SStrCpy(e.szGroup, sizeof e.szGroup, "models");
    SStrCpy(e.szDeviceType, sizeof e.szDeviceType, "adf");
    SStrCpy(e.szModelName, sizeof e.szModelName, "QX-1");
    SStrCpy(e.szFolder, sizeof e.szFolder, folder);
    ASSERT_TRUE(m_reference->Lnk()->Add(&e, nullptr, false));
  }
  std::string ListFile(const char* name) const {
    const std::string path = m_dir / (std::string("common/vudaduzidevaziro/lists/") + name);
    return OsFileExists(path.c_str()) != 0 ? ReadText(path) : std::string();
  }
  bool UsbListed(const char* serial) const {
    return ListFile("usb.list").find(std::string("<serialnumber><![CDATA[") + serial + "]]>") != std::string::npos;
  }
  static void Record(const OsUsbFind* entry, void* context) {
    auto* self = static_cast<LinuxEnumTest*>(context);
    Seen seen{entry->ulPnpState, entry->lPid, entry->szSerialNumber, entry->szNicFriendlyName,
              entry->eosusbwire == OS_USBWIRE_USB && self->UsbListed(entry->szSerialNumber)};
    std::lock_guard<std::mutex> hold(self->m_mutex);
    self->m_seen.push_back(seen);
  }
  std::vector<Seen> SeenSoFar() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_seen;
  }
  bool ReadingEnded() const { return m_log.CountContaining("reading ended...") > 0; }

  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LayoutEnvironment m_layout;
  LogCapture m_log;
  TempDir m_dir;
  std::unique_ptr<TestSettings> m_settings;
  COsDeviceList* m_reference = new COsDeviceList;
  std::mutex m_mutex;
  std::vector<Seen> m_seen;
};

#define NEEDS_STANDINS()                                                                   \
  do {                                                                                     \
    if (!NVQ_SIMULATION) GTEST_SKIP() << "stand-in programs need the simulation build"; \
  } while (0)

// Reads a lister text line by line as GetFirstAndLock does: the end of the text ends an
// open device.
std::vector<Device> ParseAll(COsLinuxLsUsb& lsusb, const std::string& text) {
  std::vector<Device> devices;
  OsUsbOpen record{};
  for (const std::string& line : Lines(text)) {
    if (lsusb.ParseLine(&record, line.c_str())) {
      devices.push_back(Of(record));
      memset(&record, 0, sizeof record);
    }
  }
  if (lsusb.InDevice() && lsusb.ParseLine(&record, "")) devices.push_back(Of(record));
  return devices;
}

// ---- the USB lister ----

TEST_F(LinuxEnumTest, ListerTextGivesEachDeviceWithIdsSerialEndpointsAndVersion) {
  struct Case {
    const char* name;
    bool reference;
    std::vector<Device> expected;
  };
  Device known = kScanner;
  known.folder = "one";
  const Case cases[] = {
      // The device with ids 0 is skipped.
      {"every device", false, {kHub, kScanner, kMouse}},
      // Known devices only, completed by the reference entry.
      {"known devices", true, {known}},
  };
  Know(0x1a2b, 0x3c4d, "one");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_log.Clear();
    COsLinuxLsUsb lsusb(c.reference ? m_reference : nullptr);
    ExpectDevices(ParseAll(lsusb, Fixture("lsusb-v.txt")), c.expected);
    // The hub's 4-byte and the mouse's 8-byte packets are below 64 bytes.
    EXPECT_EQ(m_log.CountContaining("Invalid uReadDataAlignment, assuming 64 (USB 1.1)...4"), c.reference ? 0u : 1u);
    EXPECT_EQ(m_log.CountContaining("Invalid uReadDataAlignment, assuming 64 (USB 1.1)...8"), c.reference ? 0u : 1u);
  }
}

TEST_F(LinuxEnumTest, ListerLinesByTheirRules) {
  struct Case {
    const char* name;
    std::vector<const char*> lines;
    std::vector<Device> expected;
  };
  const Case cases[] = {
      {"ids 0 of one side", {"Bus 001 Device 002: ID 1a2b:0000 x\n", "  iSerial  3 S\n", "\n"}, {}},
      {"no ID", {"Bus 001 Device 002: 1a2b:0001\n", "  iSerial  3 S\n", "\n"}, {}},
      {"a short line ends", {"Bus 001 Device 002: ID 1a2b:0001\n", "  iSerial  3 S\r\n", "x\n"}, {{0x1a2b, 1, "S", 0, {}, ""}}},
      {"serial without text", {"Bus 001 Device 002: ID 1a2b:0001\n", "  iSerial                 0 \n", "\n"},
       {{0x1a2b, 1, "", 0, {}, ""}}},
      {"endpoint before any descriptor is not recorded",
       {"Bus 001 Device 002: ID 1a2b:0001\n", "  bEndpointAddress 0x81\n", "\n"}, {{0x1a2b, 1, "", 0, {}, ""}}},
      {"fifteen endpoints: the table holds fourteen",
       {"Bus 001 Device 002: ID 1a2b:0001\n", "Interface Descriptor:\n", "Endpoint Descriptor:\n", "bEndpointAddress 0x81\n",
        "Endpoint Descriptor:\n", "bEndpointAddress 0x02\n", "Endpoint Descriptor:\n", "bEndpointAddress 0x83\n",
        "Endpoint Descriptor:\n", "bEndpointAddress 0x04\n", "Endpoint Descriptor:\n", "bEndpointAddress 0x85\n",
        "Endpoint Descriptor:\n", "bEndpointAddress 0x06\n", "Endpoint Descriptor:\n", "bEndpointAddress 0x87\n",
        "Endpoint Descriptor:\n", "bEndpointAddress 0x08\n", "Endpoint Descriptor:\n", "bEndpointAddress 0x89\n",
        "Endpoint Descriptor:\n", "bEndpointAddress 0x0a\n", "Endpoint Descriptor:\n", "bEndpointAddress 0x8b\n",
        "Endpoint Descriptor:\n", "bEndpointAddress 0x0c\n", "Endpoint Descriptor:\n", "bEndpointAddress 0x8d\n",
        "Endpoint Descriptor:\n", "bEndpointAddress 0x0e\n", "Endpoint Descriptor:\n", "bEndpointAddress 0x8f\n", "\n"},
       {{0x1a2b, 1, "", 0, {0x81, 2, 0x83, 4, 0x85, 6, 0x87, 8, 0x89, 0x0a, 0x8b, 0x0c, 0x8d, 0x0e}, ""}}},
      {"SuperSpeed packets",
       {"Bus 002 Device 002: ID 1a2b:0001\n", "Interface Descriptor:\n", "Endpoint Descriptor:\n",
        "wMaxPacketSize     0x0400  1x 1024 bytes\n", "\n"},
       {{0x1a2b, 1, "", 0x300, {}, ""}}},
      {"a new device drops the unfinished one",
       {"Bus 001 Device 002: ID 1a2b:0001\n", "  iSerial 3 A\n", "Bus 001 Device 003: ID 1a2b:0002\n", "\n"},
       {{0x1a2b, 2, "", 0, {}, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    COsLinuxLsUsb lsusb(nullptr);
    std::string text;
    for (const char* line : c.lines) text += line;
    ExpectDevices(ParseAll(lsusb, text), c.expected);
  }
}

// Every prefix and every flipped byte of the lister's text, fed line by line.
TEST_F(LinuxEnumTest, ListerTextDamaged) {
  Know(0x1a2b, 0x3c4d, "one");
  {
    FeedDamagedInput(Fixture("lsusb-v.txt"), DamagedInputEnd::kNulTerminated, [&](char* data, size_t) {
      COsLinuxLsUsb lsusb(m_reference);
      OsUsbOpen record{};
      for (const std::string& line : Lines(data)) {
        if (!lsusb.ParseLine(&record, line.c_str())) continue;
        ASSERT_NE(record.osusbfind.lVid, 0);
        ASSERT_NE(record.osusbfind.lPid, 0);
        ASSERT_LT(strlen(record.osusbfind.szSerialNumber), sizeof record.osusbfind.szSerialNumber);
        memset(&record, 0, sizeof record);
      }
    });
  }
}

TEST_F(LinuxEnumTest, ListerRunsTheProgramOnce) {
  NEEDS_STANDINS();
  Plays("lsusb", Fixture("lsusb-v.txt"));
  COsLinuxLsUsb lsusb(nullptr);
  std::vector<Device> devices;
  for (OsUsbOpen* r = lsusb.GetFirstAndLock(); r != nullptr; r = lsusb.GetNext(r)) devices.push_back(Of(*r));
  lsusb.Unlock();
  ExpectDevices(devices, {kHub, kScanner, kMouse});
  EXPECT_EQ(Commands(), std::vector<std::string>{"lsusb -v"});

  // A second run lists afresh; the list was emptied by Unlock.
  OsUsbOpen* first = lsusb.GetFirstAndLock();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->osusbfind.lVid, 0x1d6b);
  lsusb.Unlock();

  // No output: no device. No program: the failure, and no device.
  Plays("lsusb", "");
  EXPECT_EQ(lsusb.GetFirstAndLock(), nullptr);
  lsusb.Unlock();
  m_layout.Set("NVQ_TOOLSDIR", (m_dir / "none").c_str());
  EXPECT_EQ(lsusb.GetFirstAndLock(), nullptr);
  lsusb.Unlock();
  EXPECT_EQ(m_log.Count("Spawn failed..."), 1u);
}

// ---- the monitor's event parser ----

TEST_F(LinuxEnumTest, EventTextDamaged) {
  for (const char* name : {"udevadm-usb.txt", "udevadm-net.txt"}) {
    SCOPED_TRACE(name);
    for (int32_t kind : {1, 2}) {
      FeedDamagedInput(Fixture(name), DamagedInputEnd::kNulTerminated, [&](char* data, size_t) {
        OsUdevadmEvent event{};
        event.lKind = kind;
        for (const std::string& line : Lines(data)) {
          if (!OsUdevadmParseLine(&event, line.c_str())) continue;
          const OsUsbFind& e = event.osusbfind;
          if (kind == 1) {
            ASSERT_EQ(e.eosusbwire, OS_USBWIRE_USB);
            ASSERT_NE(e.lVid, 0);
            ASSERT_NE(e.lPid, 0);
          } else {
            ASSERT_TRUE(e.eosusbwire == OS_USBWIRE_ETHER || e.eosusbwire == OS_USBWIRE_WIFI);
          }
          ASSERT_LT(strlen(e.szSerialNumber), sizeof e.szSerialNumber);
          ASSERT_LT(strlen(e.szNicFriendlyName), sizeof e.szNicFriendlyName);
          ASSERT_LT(strlen(e.szAdapterDescription), sizeof e.szAdapterDescription);
          ASSERT_LT(strlen(e.szNicGuid), sizeof e.szNicGuid);
        }
      });
    }
  }
}

// The wireless tools' lines: every prefix and flipped byte of both texts, and the rules.
TEST_F(LinuxEnumTest, WirelessToolLines) {
  for (const char* name : {"iwlist.txt", "iwgetid.txt"}) {
    FeedDamagedInput(Fixture(name), DamagedInputEnd::kNulTerminated, [&](char* data, size_t) {
      for (const std::string& line : Lines(data)) {
        char ssid[8] = "";
        if (OsLinuxEssid(line.c_str(), ssid, sizeof ssid)) {
          ASSERT_LT(strnlen(ssid, sizeof ssid), sizeof ssid);
          ASSERT_EQ(strchr(ssid, '\n'), nullptr);
        }
      }
    });
  }
  const struct {
    const char* line;
    bool taken;
    const char* ssid;
  } cases[] = {
      {"wlan0     ESSID:\"Home Net\"\n", true, "Home Net"},
      {"ESSID:\"a \"b\" c\"\r\n", true, "a \"b\" c"},
      {"ESSID:\"no end\n", true, "no end"},
      {"ESSID:\"\"\n", true, ""},
      {"ESSID:\"0123456789abcdef0123456789abcdef\"", true, "0123456789abcdef0123456789abcde"},
      {"ESSID:off/any\n", false, "before"},
      {"Mode:Managed\n", false, "before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    char ssid[32] = "before";
    EXPECT_EQ(OsLinuxEssid(c.line, ssid, sizeof ssid), c.taken);
    EXPECT_STREQ(ssid, c.ssid);
  }
}

TEST_F(LinuxEnumTest, EventsOfTheFixtures) {
  struct Event {
    uint32_t state;
    int32_t pid;
    uint32_t wire;
    std::string name;
  };
  struct Case {
    const char* fixture;
    int32_t kind;
    std::vector<Event> expected;
  };
  const Case cases[] = {
      // The bind has no action of ours (state 0); the network adapter on USB carries USB
      // ids but is no USB event.
      {"udevadm-usb.txt", 1,
       {{1, 0x3c4d, 1, ""}, {1, 0x3c4d, 1, "255/255/255"}, {0, 0x3c4d, 1, ""}, {1, 0x7777, 1, ""},
        {2, 0x3c4d, 1, "255/255/255"}, {2, 0x3c4d, 1, ""}}},
      // Names beginning with neither "eth" nor "wlan" make no event.
      {"udevadm-net.txt", 2, {{1, 0, 4, "wlan0"}, {1, 0, 4, "wlan0"}, {1, 0, 2, "eth0"}, {2, 0, 2, "eth0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    OsUdevadmEvent event{};
    event.lKind = c.kind;
    std::vector<Event> got;
    for (const std::string& line : Lines(Fixture(c.fixture))) {
      if (OsUdevadmParseLine(&event, line.c_str()))
        got.push_back({event.osusbfind.ulPnpState, event.osusbfind.lPid,
                       static_cast<uint32_t>(event.osusbfind.eosusbwire), event.osusbfind.szNicFriendlyName});
    }
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].state, c.expected[i].state);
      EXPECT_EQ(got[i].pid, c.expected[i].pid);
      EXPECT_EQ(got[i].wire, c.expected[i].wire);
      if (c.kind != 1) {
        EXPECT_EQ(got[i].name, c.expected[i].name);
      }
    }
  }
  // The adapter's fields: the database model wins over the maker, the index is decimal.
  OsUdevadmEvent event{};
  event.lKind = 2;
  for (const std::string& line : Lines(Fixture("udevadm-net.txt")))
    if (OsUdevadmParseLine(&event, line.c_str())) break;
  EXPECT_STREQ(event.osusbfind.szAdapterDescription, "Wireless Adapter 7265");
  EXPECT_STREQ(event.osusbfind.szNicGuid, "wlx001122334455");
  EXPECT_EQ(event.osusbfind.ulAdapterIndex, 3u);
  // And the USB fields.
  event = OsUdevadmEvent{};
  event.lKind = 1;
  for (const std::string& line : Lines(Fixture("udevadm-usb.txt")))
    if (OsUdevadmParseLine(&event, line.c_str())) break;
  EXPECT_EQ(event.osusbfind.lVid, 0x1a2b);
  EXPECT_EQ(event.osusbfind.ulRevision, 0x100u);
  EXPECT_STREQ(event.osusbfind.szSerialNumber, "AB12345");
  EXPECT_STREQ(event.osusbfind.szUsbSerialNumber, "AB12345");
}

// ---- the USB monitor ----

TEST_F(LinuxEnumTest, UsbEventsKeepTheListAndCallBack) {
  NEEDS_STANDINS();
  struct Case {
    const char* name;
    bool reference;
    bool list;
    std::vector<std::pair<uint32_t, int32_t>> expected;  // state, product id
  };
  const Case cases[] = {
      // The scanner's device and interface events are one arrival and one removal; the
      // unknown mouse changes nothing.
      {"known devices into a list", true, true, {{1, 0x3c4d}, {2, 0x3c4d}}},
      {"every device into a list", false, true, {{1, 0x3c4d}, {1, 0x7777}, {2, 0x3c4d}}},
      // Without a list every add and remove event is told.
      {"no list", false, false, {{1, 0x3c4d}, {1, 0x3c4d}, {1, 0x7777}, {2, 0x3c4d}, {2, 0x3c4d}}},
  };
  Know(0x1a2b, 0x3c4d, "one");
  Plays("udevadm", Fixture("udevadm-usb.txt"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_log.Clear();
    m_seen.clear();
    COsDeviceList devices;
    {
      COsLinuxUdevadm monitor(c.reference ? m_reference : nullptr);
      ASSERT_TRUE(monitor.MonitorStart(1, c.list ? &devices : nullptr, Record, this));
      ASSERT_TRUE(Within(20000, [&] { return ReadingEnded(); }));
      monitor.MonitorStop();
    }
    const std::vector<Seen> seen = SeenSoFar();
    ASSERT_EQ(seen.size(), c.expected.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(seen[i].state, c.expected[i].first);
      EXPECT_EQ(seen[i].pid, c.expected[i].second);
      // usb.list is written before the callback: it holds an arrival and no longer a
      // removal. (The list writer takes entries with a group only: known devices.)
      if (c.list && c.reference) {
        EXPECT_EQ(seen[i].listed, seen[i].state == 1);
      }
    }
    EXPECT_EQ(m_log.CountContaining("COsLinuxUdevadm::MonitorUdevadm: updating usb.list..."),
              c.list ? c.expected.size() : 0u);
    EXPECT_TRUE(devices.Lnk()->IsEmpty() || !c.list || !c.reference);
  }
  // The processes ran with their command lines: the lister at each start (beside the
  // thread's start of the monitor), the monitor through the line-buffering wrapper.
  std::vector<std::string> commands = Commands();
  std::sort(commands.begin(), commands.end());
  const std::string monitor = "stdbuf -oL -eL " + kFixtures + "/tools/udevadm monitor --udev --property";
  EXPECT_EQ(commands, (std::vector<std::string>{"lsusb -v", "lsusb -v", "lsusb -v", monitor, monitor, monitor}));
}

TEST_F(LinuxEnumTest, UsbStartReportsTheListersDevicesAndWritesUsbList) {
  NEEDS_STANDINS();
  Know(0x1a2b, 0x3c4d, "one");
  Plays("lsusb", Fixture("lsusb-v.txt"));
  WriteText(m_dir / "udevadm.hold", "");  // no event: the list stays as the lister made it
  COsDeviceList devices;
  COsLinuxUdevadm monitor(m_reference);
  ASSERT_TRUE(monitor.MonitorStart(1, &devices, Record, this));
  // Known devices only; the file is written before MonitorStart returns.
  const std::vector<Seen> seen = SeenSoFar();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].state, 1u);
  EXPECT_EQ(seen[0].pid, 0x3c4d);
  EXPECT_TRUE(UsbListed("AB12345")) << ListFile("usb.list");
  EXPECT_NE(ListFile("usb.list").find("<folder><![CDATA[one]]></folder>"), std::string::npos);
  EXPECT_EQ(m_log.CountContaining("COsLinuxUdevadm::MonitorStart: updating usb.list..."), 1u);
  // The monitor's own list is filled by events only.
  EXPECT_TRUE(devices.Lnk()->IsEmpty());
  monitor.MonitorStop();
}

// ---- the adapter monitor ----

TEST_F(LinuxEnumTest, AdapterEventsWriteNicList) {
  NEEDS_STANDINS();
  Plays("udevadm", Fixture("udevadm-net.txt"));
  Plays("iwgetid", Fixture("iwgetid.txt"));
  Plays("iwlist", Fixture("iwlist.txt"));
  std::vector<std::string> written;
  {
    COsLinuxUdevadm monitor(nullptr);
    // A given list is the monitor's to delete.
    ASSERT_TRUE(monitor.MonitorStart(2, OS_NEW(COsDeviceList), Record, this));
    ASSERT_TRUE(Within(20000, [&] { return ReadingEnded(); }));
    monitor.MonitorStop();
  }
  for (const LoggedLine& line : m_log.Lines())
    if (line.text.rfind("usbpnp>>> COsDnsNics::UpdateList: nic.list ", 0) == 0) written.push_back(line.text);
  // wlan0's add, the same add again (nothing), enp3s0 (never listed), eth0's add and removal.
  ASSERT_EQ(written.size(), 3u);
  const std::vector<Seen> seen = SeenSoFar();
  ASSERT_EQ(seen.size(), 3u);
  const std::pair<uint32_t, const char*> expected[] = {{1, "wlan0"}, {1, "eth0"}, {2, "eth0"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].state, expected[i].first);
    EXPECT_EQ(seen[i].nic, expected[i].second);
  }
  const std::string wifi =
      "<niclist>\n"
      "\t<nic>\n"
      "\t\t<nicfriendlyname><![CDATA[wlan0]]></nicfriendlyname>\n"
      "\t\t<nicdescription><![CDATA[Wireless Adapter 7265]]></nicdescription>\n"
      "\t\t<nicguid>wlx001122334455</nicguid>\n"
      "\t\t<iftype>71</iftype>\n"
      "\t\t<wifi>true</wifi>\n"
      "\t\t<ssid>\n"
      "\t\t\t<ssidname><![CDATA[Home Net]]></ssidname>\n"
      "\t\t\t<ssidnamehex><![CDATA[486f6d65204e6574]]></ssidnamehex>\n"
      "\t\t\t<ssidprofile><![CDATA[Home Net]]></ssidprofile>\n"
      "\t\t\t<connected>true</connected>\n"
      "\t\t</ssid>\n"
      "\t\t<ssid>\n"
      "\t\t\t<ssidname><![CDATA[Caf<e> \"Net\"]]></ssidname>\n"
      "\t\t\t<ssidnamehex><![CDATA[4361663c653e20224e657422]]></ssidnamehex>\n"
      "\t\t\t<ssidprofile><![CDATA[Caf<e> \"Net\"]]></ssidprofile>\n"
      "\t\t\t<connected>false</connected>\n"
      "\t\t</ssid>\n"
      "\t\t<ssid>\n"
      "\t\t\t<ssidname><![CDATA[]]></ssidname>\n"
      "\t\t\t<ssidnamehex><![CDATA[]]></ssidnamehex>\n"
      "\t\t\t<ssidprofile><![CDATA[]]></ssidprofile>\n"
      "\t\t\t<connected>false</connected>\n"
      "\t\t</ssid>\n"
      "\t</nic>\n";
  const std::string ether =
      "\t<nic>\n"
      "\t\t<nicfriendlyname><![CDATA[eth0]]></nicfriendlyname>\n"
      "\t\t<nicdescription><![CDATA[Cable Maker]]></nicdescription>\n"
      "\t\t<nicguid>enx00aabbccdd01</nicguid>\n"
      "\t\t<iftype>6</iftype>\n"
      "\t\t<ether>true</ether>\n"
      "\t</nic>\n";
  EXPECT_EQ(written[0], "usbpnp>>> COsDnsNics::UpdateList: nic.list " + wifi + "</niclist>\n");
  EXPECT_EQ(written[1], "usbpnp>>> COsDnsNics::UpdateList: nic.list " + wifi + ether + "</niclist>\n");
  EXPECT_EQ(ListFile("nic.list"), wifi + "</niclist>\n");
  // Each text asks the tools again for the Wi-Fi adapter's networks.
  size_t iwgetid = 0;
  size_t iwlist = 0;
  for (const std::string& command : Commands()) {
    if (command == "stdbuf -oL -eL " + kFixtures + "/tools/iwgetid wlan0") ++iwgetid;
    if (command == "iwgetid wlan0") ++iwgetid;
    if (command == "stdbuf -oL -eL " + kFixtures + "/tools/iwlist wlan0 scanning last") ++iwlist;
    if (command == "iwlist wlan0 scanning last") ++iwlist;
  }
  EXPECT_EQ(iwgetid, 2u * 4u);
  EXPECT_EQ(iwlist, 2u * 4u);
}

// The networks of a Wi-Fi adapter: the connected one is the one the connected-network
// reader names; a network without a name is never the connected one.
TEST_F(LinuxEnumTest, NetworksOfAWifiAdapter) {
  NEEDS_STANDINS();
  struct Case {
    const char* name;
    const char* connected;  // iwgetid's text
    const char* tools;      // null: the stand-ins
    std::vector<std::string> flags;
  };
  const Case cases[] = {
      {"connected to one", "wlan0     ESSID:\"Home Net\"\n", nullptr, {"true", "false", "false"}},
      {"not connected", "", nullptr, {"false", "false", "false"}},
      {"connected to no name", "wlan0     ESSID:\"\"\n", nullptr, {"false", "false", "false"}},
      {"no programs", "", "none", {}},
  };
  Plays("iwlist", Fixture("iwlist.txt"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_log.Clear();
    Plays("iwgetid", c.connected);
    m_layout.Set("NVQ_TOOLSDIR", c.tools != nullptr ? (m_dir / c.tools).c_str() : (kFixtures + "/tools").c_str());
    COsXmlTask writer(nullptr, 65536);
    writer.BeginRoot("nic", 1);
    OsUsbLinuxAddSsids("wlan0", &writer);
    writer.EndRoot("nic");
    const std::string text = writer.GetBuffer();
    std::vector<std::string> flags;
    for (size_t at = text.find("<connected>"); at != std::string::npos; at = text.find("<connected>", at + 1))
      flags.push_back(text.substr(at + 11, text.find('<', at + 11) - at - 11));
    EXPECT_EQ(flags, c.flags) << text;
    EXPECT_EQ(m_log.Count("Spawn failed..."), c.tools != nullptr ? 2u : 0u);
  }
}

// A stop ends the monitored process and the thread, also one asked for at once.
TEST_F(LinuxEnumTest, StopEndsTheProcessAndTheThread) {
  NEEDS_STANDINS();
  WriteText(m_dir / "udevadm.hold", "");
  Plays("udevadm", Fixture("udevadm-net.txt"));
  for (int32_t kind : {1, 2}) {
    SCOPED_TRACE(kind);
    m_seen.clear();
    unlink((m_dir / "udevadm.pid").c_str());
    COsLinuxUdevadm monitor(nullptr);
    ASSERT_TRUE(monitor.MonitorStart(kind, nullptr, Record, this));
    ASSERT_TRUE(Within(20000, [&] { return !ReadText(m_dir / "udevadm.pid").empty(); }));
    const pid_t pid = static_cast<pid_t>(std::stol(ReadText(m_dir / "udevadm.pid")));
    if (kind == 2) {
      ASSERT_TRUE(Within(20000, [&] { return SeenSoFar().size() == 3; }));
    }
    monitor.MonitorStop();
    errno = 0;
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    // Started again after a stop.
    ASSERT_TRUE(monitor.MonitorStart(kind, nullptr, nullptr, nullptr));
    monitor.MonitorStop();
  }
  for (int i = 0; i < 20; ++i) {
    COsLinuxUdevadm monitor(nullptr);
    ASSERT_TRUE(monitor.MonitorStart(1 + i % 2, nullptr, nullptr, nullptr));
  }  // the destructor stops it
}

TEST(ToolPathTest, StandInFolderInTheSimulationBuildOnly) {
  LayoutEnvironment layout;
  char path[64];
  layout.Set("NVQ_TOOLSDIR", nullptr);
  ASSERT_TRUE(OsToolPath("/usr/bin/lsusb", path, sizeof path));
  EXPECT_STREQ(path, "/usr/bin/lsusb");
  layout.Set("NVQ_TOOLSDIR", "/opt/standins");
  ASSERT_TRUE(OsToolPath("/sbin/udevadm", path, sizeof path));
  EXPECT_STREQ(path, NVQ_SIMULATION ? "/opt/standins/udevadm" : "/sbin/udevadm");
  EXPECT_FALSE(OsToolPath("/sbin/udevadm", path, 8));
  EXPECT_STREQ(path, "");
}

}  // namespace
