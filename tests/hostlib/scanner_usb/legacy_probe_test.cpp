// The probe of the still-image class registry entries, on the registry store's files the
// tests write and on simulated devices behind the device files the entries name: the
// device-list template, the walk's tests and checks, the found entries and their order,
// and the presence check with the device lock between two processes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_handlers.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/scanner/os_cosusbprobe.h"
#include "hostlib/scanner/os_cosusbprobelegacy.h"
#include "tests/hostlib/scanner_usb/device_program.h"
#include "tests/hostlib/scanner_usb/usb_rig.h"
#include "tests/support/forked_child.h"

namespace {

// One constant feeds the Driver value, the device-class key and the expected log text, so the
// three cannot drift apart within a scene.
const char kGuid[] = "{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

// One still-image device as the registry knows it; each field's text goes to the hive
// as it stands (empty: that entry is not written).
struct Scene {
  // The defaults describe one device that agrees with itself everywhere: file name, ids, serial
  // and Driver all point at subkey 0000, and both the usbscan Enum and the device classes list it.
  // A test spoils or empties single fields, so a changed result can be laid to that field.
  // Changing an id or the serial means changing each field that repeats it.
  std::string subkey = "0000";
  std::string file = "\\\\.\\Usbscan0";
  std::string matching = "usb\\vid_1a2b&pid_0001";
  std::string enumName = "VID_1A2B&PID_0001";
  std::string serial = "SN1";
  std::string driver = std::string(kGuid) + "\\0000";
  std::string usbscan = "USB\\VID_1A2B&PID_0001\\SN1";
  // Begins after "##?#USB#" and ends before the next "#"; Hive() adds both, and the serial is
  // joined with "#" here, not with a backslash.
  std::string linkedKey = "vid_1a2b&pid_0001#SN1";  // the device-class key's middle
  std::string linked = "dword:00000001";
  // Goes in last, so it has to open a section of its own; it may name a section again that Hive()
  // wrote before, to add values to it.
  std::string more;  // further sections

  // Writes the sections in a fixed order: class subkey, Enum instance, usbscan Enum, device-class
  // key, then the extra text. An empty enumName or linkedKey drops its whole section, whereas an
  // empty file, matching, usbscan or linked drops just the one value; the usbscan section with its
  // Count stays even then.
  std::string Hive() const {
    std::string text = std::string("[") + kOsUsbProbeClassKey + "\\" + subkey + "]\n";
    if (!file.empty()) text += "CreateFileName=" + file + "\n";
    if (!matching.empty()) text += "MatchingDeviceId=" + matching + "\n";
    text += "ProviderName=Maker\nDriverDesc=Sheet one\n";
    if (!enumName.empty())
      text += std::string("[") + kOsUsbProbeEnumUsbKey + "\\" + enumName + "\\" + serial + "]\nDriver=" + driver + "\n";
    text += std::string("[") + kOsUsbProbeUsbscanEnumKey + "]\nCount=1\n";
    if (!usbscan.empty()) text += "0=" + usbscan + "\n";
    if (!linkedKey.empty()) {
      text += std::string("[SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\") + kGuid + "\\##?#USB#" + linkedKey +
              "#" + kGuid + "\\#\\Control]\n";
      if (!linked.empty()) text += "Linked=" + linked + "\n";
    }
    return text + more;
  }
};

// The texts are joined as they stand, without XML escaping. vid and pid are passed as text so that
// a test can choose the spelling, such as "0x0001" or "1"; extra lands between the folder and the
// usb element.
std::string Model(const char* group, const char* model, const char* vid, const char* pid, const char* extra = "") {
  return std::string("<device><group>") + group + "</group><devicetype>adf</devicetype><model>" + model +
         "</model><folder>fold</folder>" + extra + "<usb><vid>" + vid + "</vid><pid>" + pid + "</pid></usb></device>";
}
// Keeps the order of the models, on which the tests of the table's order and of its size limit
// rely.
std::string DeviceList(const std::vector<std::string>& models) {
  std::string text = "<devicelist>";
  for (const std::string& m : models) text += m;
  return text + "</devicelist>";
}

// Gives each test a registry folder, a configuration and a working directory of its own below
// m_dir. A test writes a hive, plugs devices whose names match it, sets the Windows version where
// that matters, and then runs a probe on them.
class LegacyProbeTest : public UsbTest {
 protected:
  // The base set-up runs first because m_dir, m_layout and m_cfg are used right after it. The old
  // working directory is saved before the change so that TearDown can go back to it.
  void SetUp() override {
    UsbTest::SetUp();
    ASSERT_NE(getcwd(m_cwd, sizeof m_cwd), nullptr);
    // The still-image device files are names the host USB transport takes as they
    // stand; the simulated devices serve them as folders of the working directory.
    ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
    ASSERT_TRUE(MakeFolder(m_dir / "registry"));
    m_layout.Set("NVQ_REGISTRYDIR", (m_dir / "registry").c_str());
    Set(OS_CFGTAG_COMMONDIRECTORY, m_dir / "common");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_dir / "root");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_dir / "root");
    m_layout.Set("NVQ_WIADISABLED", "1");
  }
  // The devices go first, while the working directory still resolves their relative names; the
  // directory is restored before the base class tears down.
  void TearDown() override {
    m_devices.clear();
    EXPECT_EQ(chdir(m_cwd), 0);
    UsbTest::TearDown();
  }
  // The text is stored before its pointer is handed over, so the pointer stays valid for the whole
  // test whether or not the configuration copies it.
  void Set(uint32_t tag, const std::string& value) {
    m_texts.push_back(value);
    ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, tag, m_texts.back().c_str()), OS_STS_SUCCESS);
  }
  void Hive(const std::string& text) { WriteText(m_dir / "registry/HKEY_LOCAL_MACHINE.ini", text); }
  // A simulated device behind a device file name, answering the channel request with
  // the read data alignment.
  usbdevice::SimUsbDevice& Device(const std::string& file, uint32_t alignment) {
    // A name like \\.\Usbscan0 is a single folder name here, since a backslash is an ordinary
    // character in a POSIX path. EEXIST is accepted because table tests ask for the same name once
    // per row.
    EXPECT_TRUE(MakeFolder(m_dir / file) || errno == EEXIST);
    // The fixture owns the device. The returned reference stays good while further devices are
    // added, as the vector holds pointers, and ends with m_devices.clear().
    m_devices.emplace_back(new usbdevice::SimUsbDevice(file));
    // The channel answer is set before the device is plugged, so a probe cannot meet it without
    // one.
    m_devices.back()->SetChannelInfo({0, alignment, alignment});
    EXPECT_TRUE(m_devices.back()->Plug());
    return *m_devices.back();
  }
  // The version the machine reports: 6.1 is before the usbscan Enum check, 10.0 after.
  void Windows(uint32_t major, uint32_t minor) {
    // The facts are filled in before the fake providers are installed, so a reader of the
    // configuration gets the new version and not a half-set one.
    OsPortFakeSystemFacts().u32Major = major;
    OsPortFakeSystemFacts().u32Minor = minor;
    OsCfgInfoSetProviders(OsPortSystemFactsFake, OsPortMemoryFactsFake);
  }

  char m_cwd[PATH_MAX] = "";
  // A list and not a vector: its elements do not move when it grows, so c_str() pointers given out
  // earlier by Set() stay valid.
  std::list<std::string> m_texts;
  std::vector<std::unique_ptr<usbdevice::SimUsbDevice>> m_devices;
};

// The ids are those of a default Scene, so the pair gives one match; a scene with other ids needs
// a list of its own.
const std::string kOneModel = DeviceList({Model("models", "Sheet", "0x1a2b", "0x0001")});

// ---- the device-list template ----

TEST_F(LegacyProbeTest, TheTemplatesHandlersAreFoundByTheirNames) {
  // Each "this." in the template is followed by a handler name that runs to the closing quote. For
  // "this.abc'" found at 0 the quote is at 8, so 8 - 0 - 5 = 3 characters are taken and
  // COsUsbProbeLegacy_abc is looked up.
  const std::string text = kOsUsbProbeLegacyTemplate;
  size_t count = 0;
  for (size_t at = text.find("this."); at != std::string::npos; at = text.find("this.", at + 1), ++count) {
    const std::string name = "COsUsbProbeLegacy_" + text.substr(at + 5, text.find('\'', at) - at - 5);
    EXPECT_NE(OsFileHandlerFind(OS_FILEPROC_XMLHANDLER, name.c_str()), nullptr) << name;
  }
  // Counts references, not different names. It also keeps the loop from passing without having
  // checked anything, and has to follow when the template gains or loses a reference.
  EXPECT_EQ(count, 18u);
}

TEST_F(LegacyProbeTest, TheDeviceListFillsTheRegisteredTable) {
  // A null line means no log text is checked; a null check means that GetFirstRegistered() has to
  // give nothing. The first row repeats elements on purpose: the first value of each has to win.
  const struct {
    const char* name;
    std::string list;
    EOSSTS status;
    uint32_t registered;
    const char* line;
    std::function<void(const OsUsbFind&)> check;
  } rows[] = {
      {"every element", DeviceList({"<device><group>flatbed</group><devicetype>flatbedintegrated</devicetype>"
                                    "<model>Bed</model><devicefilename>first</devicefilename>"
                                    "<devicefilename>second</devicefilename><mdnsname>m1</mdnsname>"
                                    "<mdnsname>m2</mdnsname><devicefriendlyname>Friendly</devicefriendlyname>"
                                    "<flatbedintegrated>yes</flatbedintegrated><folder>fold</folder><usb>"
                                    "<vid>1A2B</vid><vid>0x9999</vid><pid>0x0003</pid><pid>0x4444</pid>"
                                    "<mfg>Maker</mfg><mfg>Other</mfg><mdl>Mdl</mdl><mdl>Other</mdl></usb></device>"}),
       OS_STS_SUCCESS, 1, nullptr,
       [](const OsUsbFind& f) {
         EXPECT_EQ(f.eosusbwire, OS_USBWIRE_USB);
         EXPECT_STREQ(f.szGroup, "flatbed");
         EXPECT_STREQ(f.szDeviceType, "flatbedintegrated");
         EXPECT_STREQ(f.szModelName, "Bed");
         EXPECT_STREQ(f.szDevicefilename, "first");
         EXPECT_STREQ(f.szMdnsName, "m1");
         EXPECT_STREQ(f.szDeviceFriendlyName, "Friendly");
         EXPECT_STREQ(f.szFlatbedIntegrated, "yes");
         EXPECT_STREQ(f.szFolder, "fold");
         // The list says "1A2B" without a 0x, so the text is read as hexadecimal either way.
         EXPECT_EQ(f.lVid, 0x1a2b) << "the first vid stays";
         EXPECT_EQ(f.lPid, 3);
         EXPECT_STREQ(f.szMfg, "Maker");
         EXPECT_STREQ(f.szMdl, "Mdl");
         // Registering only fills the table; it takes the probe to mark an entry connected.
         EXPECT_EQ(f.eosusbconnection, OS_USBCONNECTION_DISCONNECTED);
       }},
      {"group in another case", DeviceList({Model("Models", "Sheet", "0x1a2b", "0x0001")}), OS_STS_FAIL, 0,
       "unrecognized group...<Models>", nullptr},
      {"device type in another case",
       DeviceList({"<device><group>models</group><devicetype>ADF</devicetype><usb><vid>1</vid></usb></device>"}),
       OS_STS_FAIL, 0, "unrecognized devicetype...<ADF>", nullptr},
      {"no usb element", DeviceList({"<device><group>models</group><model>Net</model></device>"}), OS_STS_SUCCESS, 1,
       nullptr, nullptr},
      {"not a document", "<devicelist><device>", OS_STS_FAIL, 0, nullptr, nullptr},
  };
  // Each row gets a new probe, so entries of one row cannot count in the next.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    COsUsbProbeLegacy probe(nullptr);
    m_log.Clear();
    // Compares success with success only: a failing row passes with any failure status, not just
    // the one in the table.
    EXPECT_EQ(probe.RegisterDevicesForProbe(row.list.c_str(), nullptr) == OS_STS_SUCCESS,
              row.status == OS_STS_SUCCESS);
    EXPECT_EQ(probe.RegisteredCount(), row.registered);
    if (row.line != nullptr) {
      EXPECT_EQ(m_log.Count(row.line), 1u);
    }
    const OsUsbProbeEntry* first = probe.GetFirstRegistered();
    if (!row.check) {
      EXPECT_EQ(first, nullptr) << "the iteration ends at an entry without usb";
      continue;
    }
    ASSERT_NE(first, nullptr);
    // Origin 1 marks an entry that came from the device list; entries found by the registry walk
    // carry 2.
    EXPECT_EQ(first->ulProbeOrigin, 1u);
    row.check(first->osusbfind);
  }
}

TEST_F(LegacyProbeTest, AThirtyThirdModelIsNotRecorded) {
  std::vector<std::string> models;
  // 34 models, M0 to M33, are two more than the table holds. With two left over, the single log
  // line below shows that the message is not repeated for each refused model.
  for (int i = 0; i < 34; ++i) models.push_back(Model("models", ("M" + std::to_string(i)).c_str(), "0x1a2b", "0x0001"));
  COsUsbProbeLegacy probe(nullptr);
  // A full table is no failure: the call succeeds and the first 32 entries stay usable.
  ASSERT_EQ(probe.RegisterDevicesForProbe(DeviceList(models).c_str(), nullptr), OS_STS_SUCCESS);
  EXPECT_EQ(probe.RegisteredCount(), 32u);
  EXPECT_EQ(m_log.Count("usbpnp>>> probe table full...32"), 1u) << "once per probe";
  OsUsbProbeEntry* entry = probe.GetFirstRegistered();
  // 31 steps from the first entry, M0, lead to the 32nd, M31, so the last slot is filled and the
  // earlier models were not overwritten.
  for (int i = 1; i < 32; ++i) entry = probe.GetNextRegistered();
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->osusbfind.szModelName, "M31");
}

// ---- the registry walk ----

// A flatbed and a scanner of one VID and PID, listed flatbed first, and one linked
// device: two found entries, the scanner first, and the first search gives the model entry.
TEST_F(LegacyProbeTest, AModelAndItsFlatbedAreFoundOnceEachModelsFirst) {
  Device("\\\\.\\Usbscan0", 512);
  Scene scene;
  // The revision is added to the Enum name and the usbscan entry but not to the matching id, so
  // the walk has to pair an id without a revision with an instance that has one.
  scene.enumName = "VID_1A2B&PID_0001&REV_0100";
  scene.usbscan = "usb\\vid_1a2b&pid_0001&rev_0100\\sn1";  // any case
  Hive(scene.Hive());
  Windows(10, 0);
  COsUsbProbeLegacy probe(nullptr);
  // The second model writes the same numbers as "0x1A2B" and "1", so both entries match the one
  // device only if the ids are compared as numbers.
  ASSERT_EQ(probe.RegisterDevicesForProbe(DeviceList({Model("flatbed", "Bed", "0x1a2b", "0x0001"),
                                                      Model("models", "Sheet", "0x1A2B", "1")})
                                              .c_str(),
                                          nullptr),
            OS_STS_SUCCESS);
  // Drops what registering logged, so that the count below covers the walk alone.
  m_log.Clear();
  ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
  EXPECT_EQ(probe.FoundCount(), 2u);
  // The line appears twice because the one device is matched with two list entries. Its 0x0200
  // comes from the read alignment of 512, and the id shown is the one with the revision.
  EXPECT_EQ(m_log.Count("usbpnp>>> probe: <0000> <usb\\vid_1a2b&pid_0001&rev_0100> <\\\\.\\Usbscan0> 0x0200 <SN1> "
                        "rev_0100"),
            2u);
  OsUsbProbeEntry* first = probe.FindFirst();
  ASSERT_NE(first, nullptr);
  // Compares addresses: the first search hands out the model entry itself, not a copy.
  EXPECT_EQ(first, &probe.ModelEntry());
  const struct {
    const char* group;
    const char* model;
  } want[] = {{"models", "Sheet"}, {"flatbed", "Bed"}};
  // FindNext() continues the search that FindFirst() began, so the order of the calls matters. The
  // expected values are picked by address, with the first result as the scanner.
  for (const OsUsbProbeEntry* entry : {static_cast<const OsUsbProbeEntry*>(first),
                                       static_cast<const OsUsbProbeEntry*>(probe.FindNext())}) {
    ASSERT_NE(entry, nullptr);
    const auto& w = want[entry == first ? 0 : 1];
    const OsUsbFind& f = entry->osusbfind;
    EXPECT_STREQ(f.szGroup, w.group);
    EXPECT_STREQ(f.szModelName, w.model);
    EXPECT_STREQ(f.szDevicefilename, "\\\\.\\Usbscan0");
    EXPECT_STREQ(f.szSerialNumber, "SN1");
    // The digits of REV_0100 are read as decimal, giving 100 and not 0x100 (256).
    EXPECT_EQ(f.ulRevision, 100u);
    EXPECT_EQ(f.eosusbversion, 0x200);
    EXPECT_EQ(f.eosusbconnection, OS_USBCONNECTION_CONNECTED);
    EXPECT_EQ(entry->ulProbeOrigin, 2u);
  }
  EXPECT_EQ(probe.FindNext(), nullptr);
}

// One row of the walk test: what differs from a default scene, the settings it runs under and what
// has to come out.
struct WalkCase {
  const char* name;
  // Null leaves the default scene, which both link checks accept.
  std::function<void(Scene&)> change;
  uint32_t windowsMajor;  // 6: before the usbscan Enum check (6.1), 10: after
  // "1" brings in the usbscan Enum check on 6.1 as well, where the device classes would decide
  // otherwise.
  const char* force;      // ForceNewRegistryProbe
  // Passed on to the registration as the open request; a devicefilename in it limits the walk to
  // that device file. Null sets no filter.
  const char* openXml;
  uint32_t alignment;
  bool found;
  // Looked at only when the row expects a find, so the rows without one hold 0.
  int32_t version;
  // Each has to be logged exactly once as a whole line; an empty list checks no log text.
  std::vector<std::string> lines;
};

TEST_F(LegacyProbeTest, TheWalksTestsAndChecksDecideWhatIsFound) {
  // The key a default scene writes, without the root name, as the log shows it. It holds just for
  // rows that leave linkedKey alone.
  const std::string classesKey = std::string("SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\") + kGuid +
                                 "\\##?#USB#vid_1a2b&pid_0001#SN1#" + kGuid + "\\#\\Control";
  // The alignment gives the version: 64 is 0x101, 512 is 0x200, 1024 is 0x300, and 32 is taken as
  // 64 and so gives 0x101. Rows on 10, or on 6 with force "1", hang on the usbscan entry: SN2
  // there fails although the device-class key is still linked. Rows on 6 with force "0" hang on
  // that key and its Linked value. The id meant to fill its buffer is 32 characters long and
  // begins like the good one.
  const WalkCase rows[] = {
      {"linked in the device classes", nullptr, 6, "0", nullptr, 512, true, 0x200,
       {"usbpnp>>> probe: trying...<" + classesKey + ">"}},
      {"linked in usbscan Enum", nullptr, 10, "0", nullptr, 1024, true, 0x300,
       {"usbpnp>>> probe: trying...<USB\\VID_1A2B&PID_0001\\SN1>",
        "usbpnp>>> probe: also.....<USB\\VID_1A2B&PID_0001&REV_0000\\SN1>"}},
      {"device file name in another case", [](Scene& s) { s.file = "\\\\.\\USBSCAN0"; }, 10, "0", nullptr, 64, true,
       0x101, {}},
      {"alignment below 64", nullptr, 10, "0", nullptr, 32, true, 0x101,
       {"Invalid uReadDataAlignment, assuming 64 (USB 1.1)...32"}},
      {"the filter names the device", nullptr, 10, "0", "<devicefilename>\\\\.\\usbscan0</devicefilename>", 512, true,
       0x200, {}},
      {"the filter names another", nullptr, 10, "0", "<devicefilename>\\\\.\\Usbscan1</devicefilename>", 512, false, 0,
       {}},
      {"subkey not a number", [](Scene& s) { s.subkey = "Properties"; }, 10, "0", nullptr, 512, false, 0, {}},
      {"another product", [](Scene& s) { s.matching = "usb\\vid_1a2b&pid_0002"; }, 10, "0", nullptr, 512, false, 0,
       {}},
      {"no matching id", [](Scene& s) { s.matching.clear(); }, 10, "0", nullptr, 512, false, 0, {}},
      {"a matching id that fills its buffer", [](Scene& s) { s.matching = "usb\\vid_1a2b&pid_0001&mi_00&xyzw"; }, 10,
       "0", nullptr, 512, false, 0, {}},
      {"no Enum instance", [](Scene& s) { s.enumName.clear(); }, 10, "0", nullptr, 512, false, 0, {}},
      {"an instance of another subkey", [](Scene& s) { s.driver = std::string(kGuid) + "\\0001"; }, 10, "0", nullptr,
       512, false, 0, {"usbpnp>>> probe: check serial number...<SN1>"}},
      {"not in usbscan Enum", [](Scene& s) { s.usbscan = "USB\\VID_1A2B&PID_0001\\SN2"; }, 10, "0", nullptr, 512,
       false, 0, {"usbpnp>>> probe: we didn't find anything suitable in usbscan/enum..."}},
      {"forced to usbscan Enum before it", [](Scene& s) { s.usbscan = "USB\\VID_1A2B&PID_0001\\SN2"; }, 6, "1", nullptr,
       512, false, 0, {"usbpnp>>> probe: we didn't find anything suitable in usbscan/enum..."}},
      {"forced and there", [](Scene& s) { s.linkedKey.clear(); }, 6, "1", nullptr, 512, true, 0x200, {}},
      {"Linked 0", [](Scene& s) { s.linked = "0"; }, 6, "0", nullptr, 512, false, 0,
       {"usbpnp>>> RegQueryValueEx(Linked) is 0..." + classesKey}},
      {"no Linked", [](Scene& s) { s.linked.clear(); }, 6, "0", nullptr, 512, false, 0,
       {"usbpnp>>> RegQueryValueEx(Linked) not found..." + classesKey + " 2"}},
      {"no device-class key", [](Scene& s) { s.linkedKey.clear(); }, 6, "0", nullptr, 512, false, 0, {}},
      {"device-class key with the revision of 0", [](Scene& s) { s.linkedKey = "vid_1a2b&pid_0001&rev_0000#SN1"; }, 6,
       "0", nullptr, 512, true, 0x200, {}},
  };
  for (const WalkCase& row : rows) {
    SCOPED_TRACE(row.name);
    // The device of the row before has to be gone before one of the same name is plugged.
    m_devices.clear();
    Scene scene;
    if (row.change) row.change(scene);
    // Made after the change, from the scene's own file name, so registry and device agree even
    // when a row alters the case.
    Device(scene.file, row.alignment);
    Hive(scene.Hive());
    // The table holds just the major version: 6 becomes 6.1 and 10 becomes 10.0.
    Windows(row.windowsMajor, row.windowsMajor == 6 ? 1 : 0);
    Set(OS_CFGTAG_FORCENEWREGISTRYPROBE, row.force);
    COsUsbProbeLegacy probe(nullptr);
    ASSERT_EQ(probe.RegisterDevicesForProbe(kOneModel.c_str(), row.openXml), OS_STS_SUCCESS);
    m_log.Clear();
    // A walk that runs through without a find gives OS_STS_NOMORE; OS_STS_FAIL is what the probe
    // returns when the class key is missing.
    EXPECT_EQ(probe.Probe(), row.found ? OS_STS_SUCCESS : OS_STS_NOMORE);
    EXPECT_EQ(probe.FoundCount(), row.found ? 1u : 0u);
    if (row.found) {
      EXPECT_EQ(probe.ModelEntry().osusbfind.eosusbversion, row.version);
      EXPECT_STREQ(probe.ModelEntry().osusbfind.szDevicefilename, scene.file.c_str());
    }
    for (const std::string& line : row.lines) EXPECT_EQ(m_log.Count(line), 1u) << line;
  }
}

// A device file whose name does not begin with the still-image prefix is never opened,
// nor one whose name fills its whole buffer; the same device under the prefix is.
TEST_F(LegacyProbeTest, OnlyStillImageDeviceFilesAreOpened) {
  // The prefix \\.\Usbscan has 11 characters, so 53 more make 64: the prefix is right and the
  // length alone rules the name out.
  const std::string longName = "\\\\.\\Usbscan" + std::string(64 - 11, 'x');
  ASSERT_EQ(longName.size(), 64u);
  const struct {
    std::string file;
    bool asked;
  } rows[] = {{"\\\\.\\Other0", false}, {"Usbscan0", false}, {longName, false}, {"\\\\.\\Usbscan7", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    m_devices.clear();
    usbdevice::SimUsbDevice& device = Device(row.file, 512);
    // The injected failure makes an opened device leave a trace in its own log. Without it, a name
    // that was never tried and one that was tried could not be told apart there.
    device.Inject(usbdevice::kControl, OS_PORT_USBERR_GEN_FAILURE, false);
    Scene scene;
    scene.file = row.file;
    Hive(scene.Hive());
    COsUsbProbeLegacy probe(nullptr);
    ASSERT_EQ(probe.RegisterDevicesForProbe(kOneModel.c_str(), nullptr), OS_STS_SUCCESS);
    m_log.Clear();
    // The result is the same for every row, as the one device that is asked refuses; only the two
    // counts below tell the rows apart.
    EXPECT_EQ(probe.Probe(), OS_STS_NOMORE);
    size_t refused = 0;
    for (const std::string& line : device.Log()) refused += line == "refused -1 31";
    EXPECT_EQ(refused, row.asked ? 1u : 0u);
    EXPECT_EQ(m_log.Count("usbpnp>>> probe: IOCTL_GET_CHANNEL_ALIGN_RQST failed..."), row.asked ? 1u : 0u);
  }
  // No device behind the name.
  m_devices.clear();
  // The default scene names Usbscan0 under the prefix, a folder no row above has made, so the name
  // passes the checks and the open itself fails.
  Hive(Scene().Hive());
  COsUsbProbeLegacy probe(nullptr);
  ASSERT_EQ(probe.RegisterDevicesForProbe(kOneModel.c_str(), nullptr), OS_STS_SUCCESS);
  m_log.Clear();
  EXPECT_EQ(probe.Probe(), OS_STS_NOMORE);
  EXPECT_EQ(m_log.Count("usbpnp>>> probe: error opening device..."), 1u);
}

TEST_F(LegacyProbeTest, WithoutModelsTheRegistryDescribesTheDevice) {
  Device("\\\\.\\Usbscan0", 512);
  Scene scene;
  // The ids are changed in the matching id, the Enum name and the device-class key together; one
  // left behind would break the chain the walk follows.
  scene.matching = "usb\\vid_0a0b&pid_0c0d";
  scene.enumName = "VID_0A0B&PID_0C0D";
  // Without a usbscan entry the find rests on the device-class key alone.
  scene.usbscan.clear();
  scene.linkedKey = "vid_0a0b&pid_0c0d#SN1";  // the device's own ids, not zeros
  Hive(scene.Hive());
  COsUsbProbeLegacy probe(nullptr);
  // An empty list registers successfully, which lets the probe go on with no model to compare
  // against.
  ASSERT_EQ(probe.RegisterDevicesForProbe("<devicelist></devicelist>", nullptr), OS_STS_SUCCESS);
  ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
  const OsUsbFind& f = probe.ModelEntry().osusbfind;
  EXPECT_EQ(f.eosusbwire, OS_USBWIRE_USB);
  // Group and device type are not in the registry, so these are the probe's own defaults. The ids
  // come from the hive, the maker from ProviderName, and DriverDesc fills the friendly name, the
  // model and szMdl alike.
  EXPECT_STREQ(f.szGroup, "models");
  EXPECT_STREQ(f.szDeviceType, "adf");
  EXPECT_EQ(f.lVid, 0x0a0b);
  EXPECT_EQ(f.lPid, 0x0c0d);
  EXPECT_STREQ(f.szMfg, "Maker");
  EXPECT_STREQ(f.szDeviceFriendlyName, "Sheet one");
  EXPECT_STREQ(f.szModelName, "Sheet one");
  EXPECT_STREQ(f.szMdl, "Sheet one");
  EXPECT_STREQ(f.szSerialNumber, "SN1");
}

TEST_F(LegacyProbeTest, MissingKeysAndSimulation) {
  COsUsbProbeLegacy probe(nullptr);
  ASSERT_EQ(probe.RegisterDevicesForProbe(kOneModel.c_str(), nullptr), OS_STS_SUCCESS);
  m_log.Clear();
  // No hive has been written in this test, so the walk cannot even open its class key; that is a
  // failure and not an empty result.
  EXPECT_EQ(probe.Probe(), OS_STS_FAIL) << "no class key";
  EXPECT_EQ(m_log.Count("usbpnp>>> probe: RegOpenKeyEx failed...2"), 1u);
  EXPECT_EQ(m_log.Count("usbpnp>>> probe exit..."), 1u);
  EXPECT_FALSE(probe.Online(nullptr, nullptr));
  // Count() compares whole lines, so the probe's longer message with its "usbpnp>>> probe:" prefix
  // is not counted here; this one is the presence check's.
  EXPECT_EQ(m_log.Count("RegOpenKeyEx failed...2"), 1u);
  // A named model is simulated only among the USB models.
  const std::string list = DeviceList({Model("models", "Usb", "0x1a2b", "0x0001"),
                                       "<device><group>models</group><model>Sim</model></device>",
                                       Model("models", "Sim", "0x1a2b", "0x0002")});
  // The list has two models named Sim, and the one without a usb element comes first. Product id 2
  // below therefore shows that it was passed over, and that the name decided rather than the first
  // USB model.
  ASSERT_EQ(probe.RegisterDevicesForProbe(list.c_str(), "<simulation>true</simulation><mdl>Sim</mdl>"),
            OS_STS_SUCCESS);
  // There is still no hive and no device: a simulated model succeeds without either, and so does
  // the presence check at the end.
  ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
  EXPECT_EQ(probe.ModelEntry().osusbfind.lPid, 2);
  EXPECT_STREQ(probe.ModelEntry().osusbfind.szDevicefilename, "\\\\.\\Usbscan999");
  EXPECT_TRUE(probe.Online(nullptr, nullptr));
}

// ---- the presence check ----

// Two processes probe the same device through their facades: the first finds it present
// and takes its lock; the second finds the device but not its lock until the first has
// gone. By then the device's Enum instance went too: it is still present, with the serial
// "00000000".
TEST_F(LegacyProbeTest, ThePresenceCheckTakesTheDeviceLock) {
  ASSERT_TRUE(MakeFolder(m_dir / "common"));
  // The device is served by a process of its own: the two processes below are forked
  // from this one, which must hold no thread (and no lock another thread took) then.
  ASSERT_TRUE(MakeFolder(m_dir / "\\\\.\\Usbscan0"));
  // "ready" has to be read before the first command, as each later answer is matched to its
  // command by order.
  DeviceProgram device("\\\\.\\Usbscan0");
  ASSERT_EQ(device.Line(), "ready");
  ASSERT_EQ(device.Command("channel 0 512 512"), "ok");
  ASSERT_EQ(device.Plug(RigEndpoints()), "ok");
  Scene scene;
  scene.usbscan = "USB\\VID_1A2B&PID_0001\\SN1";
  // This second usbscan entry serves the last presence check. Once the Enum instance is gone the
  // serial becomes 00000000, and on 10.0 that serial has to be listed in the usbscan Enum too.
  scene.more = std::string("[") + kOsUsbProbeUsbscanEnumKey + "]\n1=USB\\vid_1a2b&pid_0001\\00000000\n";
  Hive(scene.Hive());
  Windows(10, 0);
  const std::string list = kOneModel;
  LogCapture& log = m_log;
  // Each child: the facade, its probe found the device; then the presence checks.
  auto setUp = [list](COsUsb& usb) -> int {
    // Returns 0 or a code from 2 to 4 that becomes the child's exit code; the first child adds 10
    // to 12 and the second 20 to 23, so the code alone names the step that failed. Kind() is
    // tested first because the first child goes on to use LegacyProbe().
    COsUsbImpl* impl = usb.Impl();
    if (impl == nullptr || impl->m_posusbprobe == nullptr || impl->m_posusbprobe->Kind() != 1) return 2;
    if (usb.Init(OS_USBWIRE_USB, list.c_str(), nullptr, nullptr) != OS_STS_SUCCESS) return 3;
    OsUsbFind find{};
    if (usb.FindFirst(&find, "models") != OS_STS_SUCCESS || strcmp(find.szSerialNumber, "SN1") != 0) return 4;
    return 0;
  };
  auto make = [] {
    // Set before the facade is constructed, and inside the child, so the parent's environment
    // stays as it was.
    setenv("NVQ_FORCEPROBE", "0", 1);
    return new COsUsb(nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0);
  };
  // A child reports once whatever happens, since the parent's read of a child that ended
  // without writing would never return; its exit code tells the rest.
  auto reporting = [](const std::function<int(ForkedChild&)>& body) {
    // The body is captured by value, since the returned function outlives the argument it was made
    // from.
    return [body](ForkedChild& self) {
      const int result = body(self);
      if (result != 0) self.Send('x');
      return result;
    };
  };
  ForkedChild first(reporting([&](ForkedChild& self) {
    COsUsb* usb = make();
    if (const int failed = setUp(*usb)) return failed;
    // Being present includes getting the lock, which this process then holds until it ends; the
    // facade is not deleted on purpose of the check.
    if (!usb->Impl()->m_posusbprobe->Online(nullptr, nullptr)) return 10;
    // The check updates the model entry in place; it leaves the found table empty.
    const COsUsbProbeLegacy* probe = usb->Impl()->m_posusbprobe->LegacyProbe();
    const OsUsbProbeEntry* model = &probe->ModelEntry();
    if (probe->FoundCount() != 0 || model->osusbfind.eosusbconnection != OS_USBCONNECTION_DISCONNECTED ||
        strcmp(model->osusbfind.szDevicefilename, "\\\\.\\Usbscan0") != 0)
      return 11;
    // The presence check's line stops after the version, while the walk's line goes on with the
    // serial, so the line logged during the set-up is not counted.
    if (log.Count("usbpnp>>> probe: <0000> <usb\\vid_1a2b&pid_0001> <\\\\.\\Usbscan0> 0x0200") != 1) return 12;
    // Sent only once the lock is held; the parent waits for it before it starts the second child.
    self.Send('r');
    (void)self.Receive();  // held until told to go; the process's end frees the lock
    return 0;
  }));
  // Without this wait the two children would race for the lock, and the second might get it.
  ASSERT_TRUE(first.Receive());
  ForkedChild second(reporting([&](ForkedChild& self) {
    COsUsb* usb = make();
    if (const int failed = setUp(*usb)) return failed;
    // The set-up has just found the device, so the lock held by the first child is what makes this
    // false.
    if (usb->Impl()->m_posusbprobe->Online(nullptr, nullptr)) return 20;
    self.Send('r');
    // Blocks until the parent has seen the first child end and has rewritten the hive; the log is
    // cleared afterwards so that only the last check is counted.
    if (!self.Receive()) return 21;
    log.Clear();
    if (!usb->Impl()->m_posusbprobe->Online(nullptr, nullptr)) return 22;
    if (log.Count("No serial number (continuing anyway)...") != 1) return 23;
    return 0;
  }));
  ASSERT_TRUE(second.Receive());
  // The order from here on matters: the first child has to have ended, and so freed the lock, and
  // the hive has to be without the Enum instance, before 'g' lets the second child check again.
  first.Send('q');
  EXPECT_EQ(first.Wait(), 0);
  scene.enumName.clear();
  Hive(scene.Hive());
  second.Send('g');
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(device.Command("quit"), "ok");
  EXPECT_EQ(device.Exit(), 0);
}

}  // namespace
