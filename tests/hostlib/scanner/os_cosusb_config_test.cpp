// The driver's device configuration and the scanner-service mode. The mode is decided
// once per process, so every case runs in a child of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <string>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosmonitoronline.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cosresource.h"
#include "tests/support/forked_child.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// Builds a configuration whose root, system and ini paths lie under a temporary folder, so each
// case lays out its own driver, service and ini files. TearDown puts back the process-wide hooks
// that SetUp or a case replaced: the providers, the facts, the program's resource table and the
// online factory.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_layout.Set("NVQ_FORCEPROBE", nullptr);
    m_savedFacts = OsPortFakeSystemFacts();
    OsCfgInfoSetProviders(OsPortSystemFactsFake, OsPortMemoryFactsFake);
    m_cfg = new COsCfg("scantest", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_dir / "common");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_dir / "common");
    Set(OS_CFGTAG_SYSTEMDIRECTORY, m_dir / "system");
    Set(OS_CFGTAG_MODELDIRECTORYREAL, "model");
    Set(OS_CFGTAG_CONST_INI_SHARED, m_dir / "data/shared/const.ini");
    Set(OS_CFGTAG_APPLICATION, "scanapp");
  }
  void TearDown() override {
    delete m_cfg;
    OsResourceSetProgramTable(nullptr, 0);
    OsPortFakeSystemFacts() = m_savedFacts;
    OsCfgInfoSetProviders(nullptr, nullptr);
    OsUsbSetOnlineFactory(nullptr);
  }
  void Set(uint32_t tag, const std::string& value) {
    // The text is stored before its pointer is handed over, and a list never moves its elements
    // when it grows, so each pointer given to m_cfg stays valid until the fixture is destroyed.
    m_texts.push_back(value);
    ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, tag, m_texts.back().c_str()), OS_STS_SUCCESS);
  }
  // A copy of the fixture driver library carrying config as its "DEVICECONFIG".
  std::string Driver(const std::string& path, const std::string& config) {
    // The folder is the part before the last slash, which the path must therefore contain:
    // .../system/model/lib for DeviceLibrary(). The fixture driver is copied there first because
    // Update writes into that library file.
    const std::string folder = path.substr(0, path.rfind('/'));
    EXPECT_EQ(std::system(("mkdir -p '" + folder + "' && cp '" NVQ_TEST_DRIVER "' '" + path + "'").c_str()), 0);
    COsResource resource;
    EXPECT_EQ(resource.Update(path.c_str(), "DEVICECONFIG", 1, static_cast<uint32_t>(config.size()),
                              const_cast<char*>(config.data()), true, nullptr),
              OS_STS_SUCCESS);
    return path;
  }
  std::string DeviceLibrary() const { return m_dir / "system/model/lib/device.so"; }
  std::string ServiceProgram() const { return m_dir / "system/vudaduzidevaziro/vudaduzidevaziro"; }

  // Made before the other members and deleted in the destructor, after TearDown has deleted m_cfg,
  // so it is there for the whole life of m_cfg.
  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LayoutEnvironment m_layout;
  LogCapture m_log;
  TempDir m_dir;
  OsPortSystemFacts m_savedFacts;
  COsCfg* m_cfg = nullptr;
  std::list<std::string> m_texts;

 public:
  ~ConfigTest() override { delete m_mem; }
};

const char kWithMarker[] =
    "<devdevicelist><devicelist><device><model>QX-1</model></device>"
    "<vudaduzidevaziro>true</vudaduzidevaziro></devicelist></devdevicelist>";
// The same marker, but after the closing devicelist tag instead of inside the list, does not
// count: the mode stays 0 and OsUsbDeviceUsesScannerService answers false.
const char kWithoutMarker[] = "<devdevicelist><devicelist><device><model>QX-1</model></device></devicelist>"
                              "</devdevicelist><vudaduzidevaziro>true</vudaduzidevaziro>";

// Read by Online() at the moment of the call, so flipping it between two calls changes the answer
// the library gets.
bool g_online = false;
bool Online() { return g_online; }

TEST_F(ConfigTest, ScannerServiceMode) {
  struct Row {
    const char* name;
    const char* force;       // NVQ_FORCEPROBE, null unset
    const char* iniKey;      // dsidentity/ForceProbe, null none
    const char* application;
    const char* library;     // device library configuration, null none
    bool service;            // the service program exists
    bool online;
    int first;
    int later;               // after the online answer turns
    const char* line;
  };
  // The rows with mode 0 keep it when the online answer turns; the others move between 1 for
  // offline and 2 for online. For example, the offline row starts with false and gives 1, then
  // gets true and gives 2. ForceProbe=1 follows the online answer with neither a library nor a
  // service program present.
  const Row rows[] = {
      {"forced legacy", "0", nullptr, "scanapp", kWithMarker, true, true, 0, 0,
       "usbpnp>>> nqscannerservice ForceProbe=0, legacy path..."},
      {"forced list", "1", nullptr, "scanapp", nullptr, false, false, 1, 2,
       "usbpnp>>> nqscannerservice ForceProbe=1, force pnp.list path..."},
      {"ini key", nullptr, "0", "scanapp", kWithMarker, true, true, 0, 0,
       "usbpnp>>> nqscannerservice ForceProbe=0, legacy path..."},
      {"default, no marker", nullptr, nullptr, "scanapp", kWithoutMarker, true, true, 0, 0,
       "usbpnp>>> nqscannerservice ForceProbe=3, we'll figure it out..."},
      {"default, no library", nullptr, nullptr, "scanapp", nullptr, true, true, 0, 0,
       "usbpnp>>> Device DLL doesn't use nqscannerservice...<"},
      {"marker, no service", "2", nullptr, "scanapp", kWithMarker, false, true, 0, 0,
       "usbpnp>>> nqscannerservice not found...<"},
      {"marker, service offline", "2", nullptr, "scanapp", kWithMarker, true, false, 1, 2,
       "usbpnp>>> nqscannerservice isn't running...<"},
      {"marker, service online", nullptr, nullptr, "ScanApp", kWithMarker, true, true, 2, 1,
       "usbpnp>>> Device DLL uses nqscannerservice...<"},
      {"the service itself", "2", nullptr, "Vudaduzidevaziro", nullptr, true, true, 2, 1,
       "usbpnp>>> nqscannerservice is running..."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each case lays out its own files.
    ASSERT_EQ(std::system(("rm -rf '" + (m_dir / "system") + "' '" + (m_dir / "data") + "'").c_str()), 0);
    // The child's changes to the configuration and the environment end with it, but the files it
    // writes stay on disk, which is why they are removed before the next row.
    ForkedChild child([&](ForkedChild&) {
      if (row.force != nullptr) m_layout.Set("NVQ_FORCEPROBE", row.force);
      Set(OS_CFGTAG_APPLICATION, row.application);
      if (row.iniKey != nullptr) {
        (void)OsFileCreateDirectory((m_dir / "data/device").c_str(), nullptr);  // removed above, so made here
        // SetUp names data/shared/const.ini, yet this key is read from the const.ini in the
        // neighbouring data/device folder.
        WriteText(m_dir / "data/device/const.ini", std::string("[dsidentity]\nForceProbe=") + row.iniKey + "\n");
      }
      if (row.library != nullptr) Driver(DeviceLibrary(), row.library);
      if (row.service) {
        (void)std::system(("mkdir -p '" + (m_dir / "system/vudaduzidevaziro") + "'").c_str());
        WriteText(ServiceProgram(), "#!/bin/sh\n");
      }
      g_online = row.online;
      OsUsbSetOnlineFactory(Online);
      const int first = COsUsb::ScannerServiceMode();
      // The call before this has already fixed the decision for the process, so the second call
      // shows the part that is still asked afresh: whether the service is online.
      g_online = !row.online;
      const int later = COsUsb::ScannerServiceMode();
      // A failed expectation inside the child would not reach the parent's result, so the child
      // prints what it saw and reports through its exit status.
      if (first != row.first || later != row.later || m_log.CountContaining(row.line) == 0) {
        fprintf(stderr, "first %d later %d\n", first, later);
        for (const LoggedLine& line : m_log.Lines()) fprintf(stderr, "%s\n", line.text.c_str());
        return 1;
      }
      return 0;
    });
    EXPECT_EQ(child.Wait(), 0);
  }
}

TEST_F(ConfigTest, DeviceConfigOfTheProgramAndOfALibrary) {
  static const char kOwn[] = "<devdevicelist>own</devdevicelist>";
  // The entry's size leaves out the terminator, 1 less than the array, so the text returned has to
  // get its own end.
  const OsResourceEntry table[] = {{"DEVICECONFIG", kOwn, sizeof kOwn - 1}};
  OsResourceSetProgramTable(table, 1);
  for (const char* module : {static_cast<const char*>(nullptr), ""}) {
    char* text = OsUsbDeviceConfig(module);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, kOwn);
    OsMemFree(text, __FILE__, __LINE__, 0, true);
  }
  const std::string plain = m_dir / "plain.so";
  ASSERT_EQ(std::system(("cp '" NVQ_TEST_DRIVER "' '" + plain + "'").c_str()), 0);
  char* text = OsUsbDeviceConfig(plain.c_str());
  ASSERT_NE(text, nullptr);
  // A library without the resource gives an empty text rather than null, and it is still the
  // caller's to free.
  EXPECT_STREQ(text, "");
  OsMemFree(text, __FILE__, __LINE__, 0, true);
  const std::string with = Driver(m_dir / "with.so", kWithMarker);
  char* list = nullptr;
  EXPECT_TRUE(OsUsbDeviceUsesScannerService(with.c_str(), &list));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(strncmp(list, "<devicelist>", 12), 0) << list;
  OsMemFree(list, __FILE__, __LINE__, 0, true);
  EXPECT_FALSE(OsUsbDeviceUsesScannerService(Driver(m_dir / "without.so", kWithoutMarker).c_str(), nullptr));
}

TEST_F(ConfigTest, OfflineAfterTheRetriesWhenNobodyHoldsTheFile) {
  COsMonitorOnline online(3);
  WriteText(online.OnlineFile(), "x");
  EXPECT_FALSE(online.IsOnline());
  EXPECT_EQ(m_log.Count("vudaduzidevaziro maybe be offline, retrying...5 of 5"), 1u);
  EXPECT_EQ(m_log.Count("vudaduzidevaziro is offline..."), 1u);
  // An unknown mode is logged by the constructor but still leaves an object that answers, with
  // offline.
  COsMonitorOnline unknown(7);
  EXPECT_EQ(m_log.Count("Unrecognized monitor mode...7"), 1u);
  EXPECT_FALSE(unknown.IsOnline());
}

}  // namespace

namespace {

TEST_F(ConfigTest, ClearingTheSurpriseMarkReloadsTheCountdown) {
  OsUsbFind e{};
  e.eosusbwire = OS_USBWIRE_ETHER;
  e.bSurpriseRemoval = 1;
  OsUsbFindSetSurpriseRemoval(&e, false);
  EXPECT_EQ(e.bSurpriseRemoval, 0);
  EXPECT_EQ(e.lSurpriseCountdown, 3);
  // The setting replaces the default countdown of 3 and is read as hexadecimal: 0x10 gives 16.
  Set(OS_CFGTAG_FORCENETSURPRISECOUNTDOWN, "0x10");
  e.eosusbwire = OS_USBWIRE_STATICIP;  // clearing is always allowed
  OsUsbFindSetSurpriseRemoval(&e, false);
  EXPECT_EQ(e.lSurpriseCountdown, 16);
}

}  // namespace
