// The scanner service's USB watcher on umockdev's test bed: libudev sees the bed's
// device tree and its add and remove uevents; the device nodes are files of the test
// (NVQ_USBDEVDIR in the simulation build, the bed's own /dev otherwise). Each case runs
// this program again under umockdev-wrapper, in a process of its own. And the readers of
// the attribute texts.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/presence.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosusbmonitor.h"
#include "hostlib/system/os_cosfile.h"
#include "tests/hostlib/port/umockdev_run.h"
#include "tests/support/damaged_input.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

#ifndef NVQ_SIMULATION
// The fixture tests this in plain if and ?: expressions, where an undefined name would not
// compile, so a build that does not set it gets 0.
#define NVQ_SIMULATION 0
#endif

namespace {

// Environment variable that tells the two processes apart: the parent has it set for the child it
// starts, and UnderBed takes the child's branch when it finds it.
constexpr char kUnderWrapper[] = "NVQ_USBMONITOR_UNDER_UMOCKDEV";

using Clock = std::chrono::steady_clock;

// The calls of the test bed's library these cases make, looked up by name.
struct TestBed {
  void* library = nullptr;
  void* bed = nullptr;
  void* (*make)() = nullptr;
  char* (*addDevice)(void* bed, const char* subsystem, const char* name, const char* parent, ...) = nullptr;
  bool (*addFromString)(void* bed, const char* text, void** error) = nullptr;
  void (*uevent)(void* bed, const char* devpath, const char* action) = nullptr;
  void (*removeDevice)(void* bed, const char* devpath) = nullptr;
  void (*unref)(void* object) = nullptr;
  void (*freeText)(void* text) = nullptr;

  // True only when each symbol was found and a bed was made. RTLD_GLOBAL also makes the symbols of
  // the library's own dependencies visible to later lookups.
  bool Load() {
    library = dlopen("libumockdev.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) return false;
    make = reinterpret_cast<void* (*)()>(dlsym(library, "umockdev_testbed_new"));
    addDevice = reinterpret_cast<char* (*)(void*, const char*, const char*, const char*, ...)>(
        dlsym(library, "umockdev_testbed_add_device"));
    addFromString =
        reinterpret_cast<bool (*)(void*, const char*, void**)>(dlsym(library, "umockdev_testbed_add_from_string"));
    uevent = reinterpret_cast<void (*)(void*, const char*, const char*)>(dlsym(library, "umockdev_testbed_uevent"));
    removeDevice = reinterpret_cast<void (*)(void*, const char*)>(dlsym(library, "umockdev_testbed_remove_device"));
    // g_object_unref and g_free belong to GLib, which umockdev depends on, so they are looked up
    // in the global scope that RTLD_GLOBAL filled, not through the library's handle.
    unref = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_DEFAULT, "g_object_unref"));
    freeText = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_DEFAULT, "g_free"));
    if (make == nullptr || addDevice == nullptr || addFromString == nullptr || uevent == nullptr ||
        removeDevice == nullptr || unref == nullptr || freeText == nullptr)
      return false;
    bed = make();
    return bed != nullptr;
  }
  // In the parent process Load never ran and bed is still null.
  ~TestBed() {
    if (bed != nullptr) unref(bed);
  }
  std::string Kept(char* path) {
    std::string kept = path != nullptr ? path : "";
    if (path != nullptr) freeText(path);
    return kept;
  }
};

// A USB device of the bed.
struct BedDevice {
  const char* name;    // sysfs name
  // Bus and device numbers are decimal texts. They are written as they stand into the attributes,
  // and padded to three digits for the node path: "2" becomes 002.
  const char* bus;     // "busnum"
  const char* dev;     // "devnum"
  const char* vid;
  const char* pid;
  const char* speed;
  const char* serial;  // null: none
  const char* klass;   // its one interface's class; null: no interface
  // Last and with a default, so the braces that build a device can leave it out.
  const char* bcd = "0102";
};

// One callback as the case saw it. The texts are copies, so they stay valid after the callback has
// returned.
struct Seen {
  uint32_t state;
  uint32_t vid;
  std::string file;
  std::string serial;
  uint32_t version;
  bool listed;  // usb.list held the device when the callback ran
};

class UsbMonitorTest : public ::testing::Test {
 protected:
  // Runs in the parent and in the child alike. Lists and settings point into the case's own
  // directory, and notifier operations left by another case are taken back.
  UsbMonitorTest() {
    m_settings = std::make_unique<TestSettings>("usbmontest");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_dir / "common");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_dir / "common");
    Set(OS_CFGTAG_APPLICATION, "vudaduzidevaziro");
    m_layout.Set("NVQ_USBDEVDIR", (m_dir / "dev").c_str());
    OsDeviceListFilesArm(true);
    OsPortPresenceSetOps(nullptr);
  }
  // The order matters: the settings and the reference list go while the memory manager still
  // exists. Left to member destruction, the settings would go only after this body, and so after
  // m_mem. Timings are put back so that shortened waits do not reach the next case.
  ~UsbMonitorTest() override {
    OsUsbMonitorSetTimings(nullptr);
    OsDeviceListFilesArm(false);
    m_settings.reset();
    delete m_reference;  // its entries go back to the memory manager
    delete m_mem;
  }
  void Set(uint32_t tag, const std::string& value) { m_settings->Set(tag, value); }
  // Runs the case under the test bed; true in the child, where the case goes on.
  bool UnderBed() {
    // The variable is set, so this is the child. A bed that cannot be loaded is recorded as a
    // failure, since returning false alone would let the case pass without checking a thing.
    if (getenv(kUnderWrapper) != nullptr) {
      if (!m_bed.Load()) {
        ADD_FAILURE() << "the test bed's library: " << dlerror();
        return false;
      }
      return true;
    }
    const std::string wrapper = nvq_test::FindProgram("umockdev-wrapper");
    // Remembered so that UNDER_BED skips the case instead of returning, which would count as a
    // pass.
    if (wrapper.empty()) {
      m_noWrapper = true;
      return false;
    }
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The child is given this very case as "Suite.Name". The parent checks just its result, so a
    // failed expectation there becomes one failure here.
    EXPECT_EQ(nvq_test::RunSelfUnderUmockdev({wrapper}, std::string(info->test_suite_name()) + "." + info->name(),
                                             kUnderWrapper),
              0);
    return false;
  }
  // Where the node file really is. For bus "1" and device "2" that is dev/001/002 in the case's
  // directory in the simulation build, and /dev/bus/usb/001/002 otherwise.
  std::string NodePath(const BedDevice& d) const {
    char path[64];
    snprintf(path, sizeof path, "%03d/%03d", atoi(d.bus), atoi(d.dev));
    return NVQ_SIMULATION ? m_dir / ("dev/" + std::string(path)) : "/dev/bus/usb/" + std::string(path);
  }
  // The name under which the watcher reports and lists the device. It is the same in both builds,
  // unlike NodePath.
  std::string Locator(const BedDevice& d) const {
    char path[64];
    snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", atoi(d.bus), atoi(d.dev));
    return path;
  }
  // Adds the device (and its node file, mode as given) to the bed; its sysfs path.
  std::string Add(const BedDevice& d, mode_t mode = 0644) {
    // The text is in umockdev's description format: P: is the device path without /sys, N: the
    // node, E: a uevent property and A: a sysfs attribute.
    std::string text = std::string("P: /devices/pci0000:00/0000:00:14.0/usb1/") + d.name + "\n";
    char node[64];
    snprintf(node, sizeof node, "bus/usb/%03d/%03d", atoi(d.bus), atoi(d.dev));
    // The simulation build gets no node from the bed; a plain file is made for it further down.
    if (!NVQ_SIMULATION) text += std::string("N: ") + node + "\n";
    text += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
    text += std::string("A: busnum=") + d.bus + "\nA: devnum=" + d.dev + "\nA: idVendor=" + d.vid +
            "\nA: idProduct=" + d.pid + "\nA: speed=" + d.speed + "\nA: bcdDevice=" + d.bcd + "\n";
    // For a null serial the attribute is missing altogether, which is not the same as an empty
    // one.
    if (d.serial != nullptr) text += std::string("A: serial=") + d.serial + "\n";
    // The interface is a device of its own below the USB device, such as 1-1/1-1:1.0. The blank
    // line in front ends the first description.
    if (d.klass != nullptr) {
      text += std::string("\nP: /devices/pci0000:00/0000:00:14.0/usb1/") + d.name + "/" + d.name + ":1.0\n";
      text += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n";
      text += std::string("A: bInterfaceClass=") + d.klass + "\n";
    }
    void* error = nullptr;
    EXPECT_TRUE(m_bed.addFromString(m_bed.bed, text.c_str(), &error)) << text;
    if (NVQ_SIMULATION) {
      const std::string path = NodePath(d);
      EXPECT_EQ(std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str()), 0);
      WriteText(path, "");
      // The mode is set after the file is written, so the umask has no say in it and a read-only
      // mode cannot get in the way of the writing.
      EXPECT_EQ(chmod(path.c_str(), mode), 0);
    } else if (mode != 0644) {
      EXPECT_EQ(chmod(NodePath(d).c_str(), mode), 0);
    }
    // Unlike the P: line, the calls for uevents and removal take the path with /sys in front.
    return std::string("/sys/devices/pci0000:00/0000:00:14.0/usb1/") + d.name;
  }
  // Known devices: the reference list's entries seed what the watcher lists.
  void Know(uint32_t vid, uint32_t pid, const char* folder) {
    OsUsbFind e{};
    e.eosusbwire = OS_USBWIRE_USB;
    e.lVid = static_cast<int32_t>(vid);
    e.lPid = static_cast<int32_t>(pid);
    e.bComplete = 1;
    // The group decides whether a device gets into usb.list. A device taken without one is
    // reported to the callback but not written.
    SStrCpy(e.szGroup, sizeof e.szGroup, "models");
    SStrCpy(e.szDeviceType, sizeof e.szDeviceType, "adf");
    SStrCpy(e.szModelName, sizeof e.szModelName, "QX-1");
    SStrCpy(e.szFolder, sizeof e.szFolder, folder);
    ASSERT_TRUE(m_reference->Lnk()->Add(&e, nullptr, false));
  }
  // Before the first write there is no file. That reads as an empty text, so Listed answers false
  // instead of failing.
  std::string UsbList() const {
    const std::string path = m_dir / "common/vudaduzidevaziro/lists/usb.list";
    return OsFileExists(path.c_str()) != 0 ? ReadText(path) : std::string();
  }
  // The closing brackets are part of the search, so a path that merely begins with the locator
  // does not match.
  bool Listed(const std::string& locator) const {
    return UsbList().find("<devicefilename><![CDATA[" + locator + "]]>") != std::string::npos;
  }
  // The callback handed to MonitorStart, with the fixture as its context. It reads usb.list while
  // the callback runs, because the order of report and write is what the cases check; the lock is
  // taken only for the append.
  static void Record(const OsUsbFind* entry, void* context) {
    auto* self = static_cast<UsbMonitorTest*>(context);
    Seen seen{entry->ulPnpState, static_cast<uint32_t>(entry->lVid), entry->szDevicefilename,
              entry->szSerialNumber, static_cast<uint32_t>(entry->eosusbversion), self->Listed(entry->szDevicefilename)};
    std::lock_guard<std::mutex> hold(self->m_mutex);
    self->m_seen.push_back(seen);
  }
  // Hands out a copy made under the lock, so a case can walk it while further callbacks append.
  std::vector<Seen> SeenSoFar() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_seen;
  }
  // Polls every 10 ms. The condition is tested before the deadline, so it is tried at least once
  // and once more after the last sleep. The steady clock keeps changes of the wall clock out of
  // the timings.
  static bool Within(int ms, const std::function<bool()>& done) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (done()) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Root opens any file: the node's mode counts only without that right.
  static void DropFileOverride() {
    // Version 3 of the capability interface spreads the bits over two 32-bit sets, hence data[2].
    // Pid 0 means the calling thread only; threads started later inherit the result, so this has
    // to run before MonitorStart.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    for (int bit : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      // The index picks the 32-bit half and the remainder the bit. The two capabilities are
      // numbers 1 and 2, so bits 1 and 2 of data[0] are cleared.
      data[bit / 32].effective &= ~(1u << (bit % 32));
      // Cleared here as well, since a right left in the permitted set could be raised again.
      data[bit / 32].permitted &= ~(1u << (bit % 32));
    }
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
  }

  // First in the class, because members are built in this order and the ones below, such as the
  // device list, need the memory manager.
  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LayoutEnvironment m_layout;
  LogCapture m_log;
  TempDir m_dir;
  std::unique_ptr<TestSettings> m_settings;
  TestBed m_bed;
  // Set by UnderBed and read by the UNDER_BED macro to choose between a skip and a plain return.
  bool m_noWrapper = false;
  COsDeviceList* m_reference = new COsDeviceList;
  std::mutex m_mutex;
  std::vector<Seen> m_seen;
};

// Runs the rest of the case under the test bed (the parent only waits for that child).
#define UNDER_BED()                                                           \
  do {                                                                        \
    if (!UnderBed()) {                                                        \
      if (m_noWrapper) GTEST_SKIP() << "umockdev-wrapper is not installed"; \
      return;                                                                 \
    }                                                                         \
  } while (0)

const BedDevice kFirst{"1-1", "1", "2", "1a2b", "3c4d", "480", "SER1", "06"};
const BedDevice kSecond{"1-2", "1", "3", "1a2b", "3c4e", "480", "SER2", "06"};
// The class is ff, not 06 as for the other two. The watcher takes such a device when its ids are
// known, so a case that uses it has to call Know for it.
const BedDevice kThird{"1-3", "1", "4", "1a2b", "3c4f", "5000", "SER3", "ff"};

// A device present at the start is scanned without waiting; a second one arrives about a
// second after its announcement; a removal is reported before usb.list is written, an
// arrival after it.
TEST_F(UsbMonitorTest, TheListFollowsArrivalsAndRemovals) {
  UNDER_BED();
  Know(0x1a2b, 0x3c4d, "one");
  Know(0x1a2b, 0x3c4e, "two");
  Know(0x1a2b, 0x3c4f, "three");
  // Added before the start and without a uevent, so only the first scan can find it.
  const std::string first = Add(kFirst);
  COsUsbMonitor* monitor = OsUsbMakeUsbMonitor(m_reference);
  ASSERT_NE(monitor, nullptr);
  const auto start = Clock::now();
  ASSERT_EQ(monitor->MonitorStart(Record, this), OS_STS_SUCCESS);
  ASSERT_TRUE(Within(3000, [&] { return Listed(Locator(kFirst)); }));
  // The settle time is about a second. A first scan that went through it would miss this bound.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900)) << "the first scan waited";
  EXPECT_EQ(m_log.CountContaining("skipped the wait...1"), 1u);
  // The speed "480" reads as an alignment of 512, which is version 0x200.
  EXPECT_NE(UsbList().find("<speed><![CDATA[0x200]]></speed>"), std::string::npos) << UsbList();
  EXPECT_NE(UsbList().find("<folder><![CDATA[one]]></folder>"), std::string::npos) << UsbList();
  EXPECT_NE(UsbList().find("<serialnumber><![CDATA[SER1]]></serialnumber>"), std::string::npos) << UsbList();

  const std::string second = Add(kSecond);
  const auto announced = Clock::now();
  // Adding the device to the bed does not announce it. The uevent does, which is why the clock
  // starts just before it.
  m_bed.uevent(m_bed.bed, second.c_str(), "add");
  ASSERT_TRUE(Within(5000, [&] { return Listed(Locator(kSecond)); }));
  const auto took = Clock::now() - announced;
  // The lower bound proves that the watcher lets the device settle before it scans; the upper one
  // leaves 1.5 seconds for the scan and a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(900)) << "no settle time";
  EXPECT_LE(took, std::chrono::milliseconds(2500));

  // Announced first and taken out of the tree right after. The settle time leaves room for that,
  // so the scan that follows no longer finds the device.
  m_bed.uevent(m_bed.bed, first.c_str(), "remove");
  m_bed.removeDevice(m_bed.bed, first.c_str());
  ASSERT_TRUE(Within(5000, [&] { return !Listed(Locator(kFirst)); }));
  const std::string third = Add(kThird);
  m_bed.uevent(m_bed.bed, third.c_str(), "add");
  // Three arrivals and one removal. The list can show a new device before its callback has run, so
  // the callbacks are waited for.
  ASSERT_TRUE(Within(5000, [&] { return SeenSoFar().size() >= 4; }));
  monitor->MonitorStop();

  const std::vector<Seen> seen = SeenSoFar();
  ASSERT_EQ(seen.size(), 4u);
  // The removal's row is the telling one. Its listed is true because the callback runs while
  // usb.list still names the device; for arrivals, true means that the list was written first.
  const struct {
    uint32_t state;
    std::string file;
    uint32_t version;
    bool listed;
  } expected[] = {{OS_USBPNP_ADDED, Locator(kFirst), 0x200, true},
                  {OS_USBPNP_ADDED, Locator(kSecond), 0x200, true},
                  {OS_USBPNP_REMOVED, Locator(kFirst), 0x200, true},
                  {OS_USBPNP_ADDED, Locator(kThird), 0x300, true}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].state, expected[i].state);
    EXPECT_EQ(seen[i].file, expected[i].file);
    EXPECT_EQ(seen[i].version, expected[i].version);
    EXPECT_EQ(seen[i].listed, expected[i].listed);
  }
  // The snapshot belongs to the caller, who deletes it below. It is taken after the stop and must
  // hold just the two devices still plugged in.
  COsDeviceList* snapshot = monitor->CacheGetSnapshot();
  ASSERT_NE(snapshot, nullptr);
  std::vector<std::string> files;
  // The walk needs the list's lock. The names are copied into strings, so they can be compared
  // after Unlock.
  for (void* i = snapshot->Lnk()->LockFirst("t", __FILE__, __LINE__, true); i; i = snapshot->Lnk()->Next(i))
    files.push_back(static_cast<OsUsbFind*>(i)->szDevicefilename);
  snapshot->Unlock();
  EXPECT_EQ(files, (std::vector<std::string>{Locator(kSecond), Locator(kThird)}));
  OS_DELETE(snapshot);
  OS_DELETE(monitor);
}

// A scanner moved to another port between two scans keeps its serial number but not
// its node: it is reported gone from the old node and come at the new one, and usb.list
// names the new node.
TEST_F(UsbMonitorTest, AMovedDeviceIsListedAtItsNewNode) {
  UNDER_BED();
  Know(0x1a2b, 0x3c4d, "one");
  const std::string first = Add(kFirst);
  COsUsbMonitor* monitor = OsUsbMakeUsbMonitor(m_reference);
  ASSERT_NE(monitor, nullptr);
  ASSERT_EQ(monitor->MonitorStart(Record, this), OS_STS_SUCCESS);
  ASSERT_TRUE(Within(3000, [&] { return Listed(Locator(kFirst)); }));
  // Same ids and serial number, but another port and device number: the node changes from 001/002
  // to 001/005.
  BedDevice moved = kFirst;
  moved.name = "1-4";
  moved.dev = "5";
  // Removal and new arrival follow each other at once, well inside the settle time, so one scan
  // meets both changes.
  m_bed.uevent(m_bed.bed, first.c_str(), "remove");
  m_bed.removeDevice(m_bed.bed, first.c_str());
  const std::string again = Add(moved);
  m_bed.uevent(m_bed.bed, again.c_str(), "add");
  ASSERT_TRUE(Within(5000, [&] { return Listed(Locator(moved)); }));
  EXPECT_FALSE(Listed(Locator(kFirst)));
  // An arrival is reported after usb.list is written, so the list can be right while the third
  // callback is still to come.
  ASSERT_TRUE(Within(2000, [&] { return SeenSoFar().size() >= 3; }));
  monitor->MonitorStop();
  const std::vector<Seen> seen = SeenSoFar();
  ASSERT_EQ(seen.size(), 3u);
  // Entry 0 is the first arrival. The old node has to be reported gone before the new one is
  // reported come, or a listener that goes by serial number would end up without the device.
  EXPECT_EQ(seen[1].state, OS_USBPNP_REMOVED);
  EXPECT_EQ(seen[1].file, Locator(kFirst));
  EXPECT_EQ(seen[2].state, OS_USBPNP_ADDED);
  EXPECT_EQ(seen[2].file, Locator(moved));
  EXPECT_EQ(seen[2].serial, "SER1");
  OS_DELETE(monitor);
}

// A notifier without a descriptor (the test seam's) is asked once a second instead.
std::atomic<bool> g_announced{false};
// A made-up handle that only has to differ from null; the seam's functions do not look behind it.
OsPortPresence* SeamOpen() { return reinterpret_cast<OsPortPresence*>(0x10); }
// Reading the flag also clears it, so one announcement is reported once.
bool SeamChanged(OsPortPresence*) { return g_announced.exchange(false); }
void SeamClose(OsPortPresence*) {}

TEST_F(UsbMonitorTest, ANotifierWithoutADescriptorIsAskedEverySecond) {
  UNDER_BED();
  // Static, so the pointer handed over stays valid for as long as the watcher may use it.
  static const OsPortPresenceOps ops{SeamOpen, SeamChanged, SeamClose};
  OsPortPresenceSetOps(&ops);
  Know(0x1a2b, 0x3c4d, "one");
  Know(0x1a2b, 0x3c4e, "two");
  (void)Add(kFirst);
  COsUsbMonitor* monitor = OsUsbMakeUsbMonitor(m_reference);
  ASSERT_NE(monitor, nullptr);
  ASSERT_EQ(monitor->MonitorStart(Record, this), OS_STS_SUCCESS);
  ASSERT_TRUE(Within(3000, [&] { return Listed(Locator(kFirst)); }));
  (void)Add(kSecond);  // no uevent: only the seam announces
  // Longer than the one-second interval, so the watcher has asked at least once and was told that
  // nothing changed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(Listed(Locator(kSecond)));
  g_announced = true;
  // Up to a second until the next question and about another to settle; the rest of the four
  // seconds is slack.
  EXPECT_TRUE(Within(4000, [&] { return Listed(Locator(kSecond)); }));
  const auto start = Clock::now();
  monitor->MonitorStop();
  // Less than the interval, so the stop has to interrupt the wait and not sit it out.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  OsPortPresenceSetOps(nullptr);
  OS_DELETE(monitor);
}

// Which devices the watcher takes, and what it makes of their attributes.
TEST_F(UsbMonitorTest, CandidatesAndTheirValues) {
  UNDER_BED();
  Know(0x04a9, 0x0001, "known");
  // Here listed means reported to the callback, not written to usb.list. For rows that are not
  // reported, version and serial are not compared.
  const struct {
    BedDevice device;
    bool listed;
    uint32_t version;
    const char* serial;
  } rows[] = {
      {{"2-1", "2", "2", "1a2b", "0010", "480", "S-IMG", "06"}, true, 0x200, "S-IMG"},      // still image, unknown
      {{"2-2", "2", "3", "1a2b", "0011", "12", "S-HID", "03"}, false, 0, ""},               // keyboard
      {{"2-3", "2", "4", "04a9", "0001", "1.5", "S-KNOWN", "ff"}, true, 0x101, "S-KNOWN"},  // known ids
      {{"2-4", "2", "5", "1a2b", "0012", "480", "S-BARE", nullptr}, false, 0, ""},          // no interface
      {{"2-5", "2", "6", "1a2b", "0013", "10000", nullptr, "06"}, true, 0x300, "2-5"},       // no serial
      {{"2-6", "2", "7", "1a2b", "0014", "53.3-480", "S-ODD", "06"}, true, 0x101, "S-ODD"},  // speed unknown
      {{"2-7", "2", "8", "zz2b", "0015", "480", "S-BADID", "06"}, false, 0, ""},            // damaged id
  };
  for (const auto& row : rows) (void)Add(row.device);
  COsUsbMonitor* monitor = OsUsbMakeUsbMonitor(m_reference);
  ASSERT_NE(monitor, nullptr);
  ASSERT_EQ(monitor->MonitorStart(Record, this), OS_STS_SUCCESS);
  // Waits for the log line, because most of these devices never get into the file.
  ASSERT_TRUE(Within(5000, [&] { return m_log.CountContaining("updating usb.list...") >= 1; }));
  monitor->MonitorStop();
  const std::vector<Seen> seen = SeenSoFar();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.device.name);
    const Seen* found = nullptr;
    for (const Seen& s : seen)
      if (s.file == Locator(row.device)) found = &s;
    ASSERT_EQ(found != nullptr, row.listed);
    if (found == nullptr) continue;
    EXPECT_EQ(found->version, row.version);
    // A device without a serial number is reported under its sysfs name, here "2-5".
    EXPECT_EQ(found->serial, row.serial);
  }
  // Just the row with "53.3-480" causes this. The speed cannot be read, the alignment stays 0, and
  // the version falls back to 0x101.
  EXPECT_EQ(m_log.CountContaining("Invalid uReadDataAlignment, assuming 64 (USB 1.1)...0"), 1u);
  // Only the known device has a group, so only it is written.
  EXPECT_TRUE(Listed(Locator(rows[2].device)));
  EXPECT_FALSE(Listed(Locator(rows[0].device)));
  OS_DELETE(monitor);
}

// A node that stays locked to us is tried five times and left out of that scan.
TEST_F(UsbMonitorTest, ANodeThatStaysUnreadableIsLeftOut) {
  UNDER_BED();
  // Mode 0444 denies writing even to the owner, but root's override would ignore that. It is
  // dropped before the start, because the watcher's thread inherits the rights of this one.
  DropFileOverride();
  OsUsbMonitorTimings fast;
  // With 100 ms a try, the five tries take about half a second. The denied wait is otherwise five
  // seconds.
  fast.deniedMs = 100;
  fast.failedMs = 20;
  fast.failedAttempts = 3;
  OsUsbMonitorSetTimings(&fast);
  Know(0x1a2b, 0x3c4d, "one");
  Know(0x1a2b, 0x3c4e, "two");
  (void)Add(kFirst, 0444);
  (void)Add(kSecond);
  COsUsbMonitor* monitor = OsUsbMakeUsbMonitor(m_reference);
  ASSERT_NE(monitor, nullptr);
  ASSERT_EQ(monitor->MonitorStart(Record, this), OS_STS_SUCCESS);
  // The second device being listed shows that the scan goes on after giving up on the first.
  ASSERT_TRUE(Within(5000, [&] { return Listed(Locator(kSecond)); }));
  monitor->MonitorStop();
  EXPECT_FALSE(Listed(Locator(kFirst)));
  EXPECT_EQ(m_log.Count("usbpnp>>> COsUsbMonitor::MonitorThread: long wait on ERROR_ACCESS_DENIED..."), 5u);
  EXPECT_EQ(m_log.Count("usbpnp>>> COsUsbMonitor::MonitorThread: Open failed, probably a stale filename..." +
                        Locator(kFirst)),
            1u);
  // The tries are numbered in the log. Number 5 appears once and number 6 not at all, so five is
  // the limit.
  EXPECT_EQ(m_log.CountContaining("COsUsbMonitor::MonitorThread: 5 - " + Locator(kFirst)), 1u);
  EXPECT_EQ(m_log.CountContaining("COsUsbMonitor::MonitorThread: 6 - "), 0u);
  OS_DELETE(monitor);
}

// A stop while a scan waits out an access-denied node (5 seconds a try) returns at once,
// and the thread is gone when it does.
TEST_F(UsbMonitorTest, AStopDuringARetryReturnsAtOnce) {
  UNDER_BED();
  DropFileOverride();
  Know(0x1a2b, 0x3c4d, "one");
  (void)Add(kFirst, 0444);
  COsUsbMonitor* monitor = OsUsbMakeUsbMonitor(m_reference);
  ASSERT_NE(monitor, nullptr);
  ASSERT_EQ(monitor->MonitorStart(Record, this), OS_STS_SUCCESS);
  // The default timings are in force here. Once this line is logged the thread is at the start of
  // a five-second wait, and the stop has to break into it.
  ASSERT_TRUE(Within(5000, [&] { return m_log.CountContaining("long wait on ERROR_ACCESS_DENIED...") >= 1; }));
  const auto start = Clock::now();
  monitor->MonitorStop();
  // A tenth of the wait, so a stop that let the try run out would fail.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(m_log.CountContaining("MonitorThread: cancel..."), 1u);
  EXPECT_EQ(m_log.CountContaining("still waiting"), 0u);
  OS_DELETE(monitor);
}

// Without a USB device tree the watcher looks again every five seconds and writes
// nothing; once a tree with a device is there, it scans at once.
TEST_F(UsbMonitorTest, WithoutADeviceTreeItPollsAndWritesNothing) {
  UNDER_BED();
  Know(0x1a2b, 0x3c4d, "one");
  COsUsbMonitor* monitor = OsUsbMakeUsbMonitor(m_reference);
  ASSERT_NE(monitor, nullptr);
  const std::string line =
      "usbpnp>>> COsUsbMonitor::MonitorThread: RegOpenKeyExW not found "
      "(SYSTEM\\CurrentControlSet\\Services\\usbscan\\Enum)...2";
  const auto start = Clock::now();
  ASSERT_EQ(monitor->MonitorStart(Record, this), OS_STS_SUCCESS);
  // The first look comes at once, the second after the polling interval. Both are counted from the
  // start, so the bounds below enclose one interval of five seconds.
  ASSERT_TRUE(Within(2000, [&] { return m_log.Count(line) == 1; }));
  ASSERT_TRUE(Within(7000, [&] { return m_log.Count(line) == 2; }));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LE(took, std::chrono::milliseconds(6500));
  EXPECT_EQ(UsbList(), "");
  (void)Add(kFirst);
  // No uevent is sent; the next poll has to find the tree. Seven seconds cover a full interval and
  // the scan.
  ASSERT_TRUE(Within(7000, [&] { return Listed(Locator(kFirst)); }));
  EXPECT_EQ(m_log.CountContaining("skipped the wait...1"), 1u);
  monitor->MonitorStop();
  OS_DELETE(monitor);
}

// The readers of attribute texts: damaged and empty values are refused.
TEST(UsbMonitorAttributes, DamagedAndEmptyValuesAreRefused) {
  // A plain TEST has no fixture, so the memory manager is local and declared before the log
  // capture, which goes first at the end.
  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  LogCapture log;
  struct Row {
    const char* text;
    bool ok;
    uint32_t value;
  };
  // Speeds map to three alignments: "1.5" and "12" to 64, "480" to 512, "5000" and above to 1024.
  // One newline at the end, as sysfs writes it, is allowed. "48O" ends in a letter, and "100" is a
  // number but no USB speed.
  const Row speeds[] = {{"480", true, 512},   {"480\n", true, 512}, {"5000", true, 1024}, {"20000", true, 1024},
                        {"12", true, 64},     {"1.5", true, 64},    {"", false, 0},       {" 480", false, 0},
                        {"48O", false, 0},    {"1.50", false, 0},   {"2.5", false, 0},    {"53.3-480", false, 0},
                        {"-480", false, 0},   {"100", false, 0},    {"99999999999999", false, 0}, {"0", false, 0}};
  for (const Row& row : speeds) {
    SCOPED_TRACE(row.text);
    // 7 is a result that no valid row gives, so finding it afterwards proves that a refused text
    // left the output untouched.
    uint32_t value = 7;
    EXPECT_EQ(OsUsbAttrSpeedAlignment(row.text, &value), row.ok);
    EXPECT_EQ(value, row.ok ? row.value : 7u);
  }
  // One to four hex digits in either case, with no prefix: "1a2b3" is too long, and "0x1a" fails
  // on its x.
  const Row ids[] = {{"1a2b", true, 0x1a2b}, {"1A2B\n", true, 0x1a2b}, {"0", true, 0},   {"", false, 0},
                     {"1a2b3", false, 0},    {"0x1a", false, 0},        {"g000", false, 0}, {" 1a2", false, 0},
                     {"\n", false, 0}};
  for (const Row& row : ids) {
    SCOPED_TRACE(row.text);
    uint32_t value = 7;
    EXPECT_EQ(OsUsbAttrHex16(row.text, &value), row.ok);
    EXPECT_EQ(value, row.ok ? row.value : 7u);
  }
  // One or two hex digits. "006" is refused for its length, although its value would fit.
  const Row classes[] = {{"06", true, 6}, {"ff", true, 255}, {"6", true, 6}, {"", false, 0},
                         {"006", false, 0}, {"0g", false, 0}, {"-6", false, 0}};
  for (const Row& row : classes) {
    SCOPED_TRACE(row.text);
    uint32_t value = 7;
    EXPECT_EQ(OsUsbAttrClass(row.text, &value), row.ok);
    EXPECT_EQ(value, row.ok ? row.value : 7u);
  }
  // Decimal from 1 to 999, the range that three digits of a node path can hold. Leading zeros are
  // fine: "002" gives 2.
  const Row numbers[] = {{"1", true, 1},    {"002", true, 2},  {"999", true, 999}, {"0", false, 0},
                         {"1000", false, 0}, {"", false, 0},    {"1a", false, 0},   {"-1", false, 0}};
  for (const Row& row : numbers) {
    SCOPED_TRACE(row.text);
    uint32_t value = 7;
    EXPECT_EQ(OsUsbAttrNodeNumber(row.text, &value), row.ok);
    EXPECT_EQ(value, row.ok ? row.value : 7u);
  }
  for (const char* text : {"480", "1a2b", "06"}) {
    uint32_t value = 0;
    // Null is refused on either side, as the text here and as the place for the result below.
    EXPECT_FALSE(OsUsbAttrSpeedAlignment(nullptr, &value));
    EXPECT_FALSE(OsUsbAttrHex16(text, nullptr));
  }
  // Every prefix and every flipped byte of each valid text reads safely.
  for (const char* valid : {"480\n", "1.5", "1a2b", "06", "002"}) {
    // The answers are not compared, since a damaged text may still be valid: "480\n" cut by one
    // byte is "480".
    FeedDamagedInput(valid, DamagedInputEnd::kNulTerminated, [](char* data, size_t) {
      uint32_t value = 0;
      (void)OsUsbAttrSpeedAlignment(data, &value);  // any answer; no read past the text
      (void)OsUsbAttrHex16(data, &value);
      (void)OsUsbAttrClass(data, &value);
      (void)OsUsbAttrNodeNumber(data, &value);
    });
  }
  // Completes the chain from the attribute: "5000" gives 1024, and that gives 0x300.
  EXPECT_EQ(OsUsbMonitorVersionFromAlignment(1024), 0x300u);
  EXPECT_EQ(OsUsbMonitorVersionFromAlignment(512), 0x200u);
  EXPECT_EQ(OsUsbMonitorVersionFromAlignment(64), 0x101u);
  // Checked before the call with 0, so the warning counted below can come only from that call. 0
  // gives the same version as 64, but not silently.
  EXPECT_EQ(log.CountContaining("Invalid uReadDataAlignment"), 0u);
  EXPECT_EQ(OsUsbMonitorVersionFromAlignment(0), 0x101u);
  EXPECT_EQ(log.CountContaining("Invalid uReadDataAlignment, assuming 64 (USB 1.1)...0"), 1u);
}

}  // namespace

#undef UNDER_BED
