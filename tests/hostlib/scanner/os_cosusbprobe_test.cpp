// The device probe: the holder's choice, the pnp.list probe on a slot file another
// process writes, its presence check on a client's list file and on pnp.list changes,
// the list-file probe, the simulation and the tables' iteration.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosmonitor.h"
#include "hostlib/scanner/os_cosmonitoronline.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/scanner/os_cosusbprobe.h"
#include "hostlib/scanner/os_coswireweb_settings.h"
#include "hostlib/system/os_cosfile.h"
#include "tests/support/forked_child.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_as.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"
#include "tests/support/test_text.h"

namespace {

// One model of the driver's device list (the form the loader accepts: with the marker).
std::string Model(const char* group, const char* model, const char* wire, const char* vid, const char* pid,
                  const char* extra = "") {
  return std::string("<device><group>") + group + "</group><devicetype>adf</devicetype><model>" + model +
         "</model><devicefriendlyname>" + model + " friendly</devicefriendlyname><folder>fold</folder>"
         "<vudaduzidevaziro>true</vudaduzidevaziro><" + wire + "><vid>" + vid + "</vid><pid>" + pid + "</pid>" +
         extra + "</" + wire + "></device>";
}
std::string DeviceList(const std::vector<std::string>& models) {
  std::string text = "<devicelist>";
  for (const std::string& m : models) text += m;
  return text + "</devicelist>";
}

// A pnp.list device as a client announces it.
std::string PnpDevice(const char* wire, const char* model, const char* vid, const char* pid, const char* inner) {
  return std::string("<device><wire>") + wire + "</wire><group>models</group><model>" + model + "</model><devicefriendlyname>F " + model +
         "</devicefriendlyname><devicetype>adf</devicetype><directory>/var/log</directory><folder>fold</folder><" +
         wire + "><vid>" + vid + "</vid><pid>" + pid + "</pid>" + inner + "</" + wire + "></device>";
}
std::string UsbDevice(const char* model, const char* vid, const char* pid, const char* file = "/dev/usb/1") {
  return PnpDevice("usb", model, vid, pid,
                   (std::string("<serialnumber>SN-") + model + "</serialnumber><devicefilename>" + file +
                    "</devicefilename>")
                       .c_str());
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_layout.Set("NVQ_FORCEPROBE", nullptr);
    m_settings = std::make_unique<TestSettings>("probetest");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_dir.Path());
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_dir.Path());
    Set(OS_CFGTAG_SYSTEMDIRECTORY, m_dir / "system");
    Set(OS_CFGTAG_MODELDIRECTORYREAL, "model");
    Set(OS_CFGTAG_APPLICATION, "scanapp");
    ASSERT_EQ(system(("mkdir -p '" + m_dir / "vudaduzidevaziro/lists'").c_str()), 0);
    OsUsbProbeSetPauseMs(20);
  }
  void TearDown() override {
    OsCfgSecurityAttributesFree();  // a case may have built the shared profile
    m_children.clear();
    OsUsbProbeSetPauseMs(0);
    OsUsbProbeSetProcessPaths(nullptr, nullptr);
    m_settings.reset();
    OsUsbSetOnlineFactory(nullptr);
  }
  void Set(uint32_t tag, const std::string& value) { m_settings->Set(tag, value); }
  // A second process that announces the devices in pnp.list and holds them until it is
  // told to go (its slots are then free and cleared by the next reader).
  ForkedChild& Announce(const std::vector<std::string>& devices) {
    m_children.emplace_back(new ForkedChild([devices](ForkedChild& self) {
      for (const std::string& device : devices) {
        uint32_t slot = 0;
        // A second entry of one object would free the first: every device its own object.
        COsUsbPnpList* own = OsUsbMakePnpList(nullptr, nullptr, nullptr);
        if (own == nullptr || own->AddEntry(device.c_str(), &slot, false) != OS_STS_SUCCESS) return 2;
      }
      self.Send('r');
      (void)self.Receive();
      return 0;
    }));
    EXPECT_TRUE(m_children.back()->Receive()) << "the announcing process did not report";
    return *m_children.back();
  }
  void Leave(ForkedChild& child) {
    child.Send('q');
    EXPECT_EQ(child.Wait(), 0);
  }
  std::string ListsFile(const char* name) { return m_dir / (std::string("vudaduzidevaziro/lists/") + name); }
  // The library's shared access for kSharedGroup, in a temporary folder that the other
  // accounts may pass (root only).
  void ShareWithTheGroup() {
    m_layout.Set("NVQ_SHAREDGROUP", std::to_string(kSharedGroup).c_str());
    OsCfgSecurityAttributesBuild("unique");
    ASSERT_EQ(chmod(m_dir.Path().c_str(), 0711), 0);
  }
  // A common folder as the layout makes it, the root folders pointing at it.
  std::string SharedCommon(const std::string& name) {
    const std::string common = m_dir / name;
    EXPECT_EQ(OsFileCreateDirectory(common.c_str(), OsCfgSecurityAttributes()), OS_STS_SUCCESS);
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, common);
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, common);
    return common;
  }
  // The names in folder, sorted.
  static std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
      while (const dirent* entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
      closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static constexpr gid_t kSharedGroup = 4711;  // made up
  static constexpr uid_t kGroupMember = 4712;  // an account of that group

  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LayoutEnvironment m_layout;
  LogCapture m_log;
  TempDir m_dir;
  std::unique_ptr<TestSettings> m_settings;
  std::vector<std::unique_ptr<ForkedChild>> m_children;

 public:
  ~ProbeTest() override { delete m_mem; }
};

// ---- the choice ----

struct ChoiceCase {
  const char* forceProbe;
  const char* executable;
  const char* module;
  bool useNewPnpList;
  int kind;             // 1 legacy, 2 pnp.list, 3 list file
  const char* listFile; // the list-file probe's file
};

TEST_F(ProbeTest, TheHolderChoosesByModeProcessAndRequest) {
  const ChoiceCase cases[] = {
      {"0", "/opt/vudaduzidevaziro/vudaduzidevaziro", "/opt/model/lib/device.so", true, 1, ""},
      {"1", "/opt/vudaduzidevaziro/vudaduzidevaziro", "/opt/model/lib/device.so", false, 3, "usb.list"},
      {"1", "/opt/Rareri/tool", "/opt/model/lib/device.so", true, 3, "usb.list"},
      {"1", "/opt/vudaduzidevaziro/vudaduzidevaziro", "/opt/model/lib/libhost.so", true, 3, "model.pnp.list"},
      {"1", "/opt/vudaduzidevaziro/vudaduzidevaziro", "/opt/model/lib/libhost.so", false, 2, ""},
      {"1", "/usr/bin/scanapp", "/opt/model/lib/device.so", false, 2, ""},
      {"1", "/usr/bin/scanapp", "/opt/model/lib/device.so", true, 3, "model.pnp.list"},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(std::string(c.forceProbe) + " " + c.executable + " " + c.module + (c.useNewPnpList ? " new" : ""));
    // The mode is decided once per process: each case in a child of its own.
    ForkedChild child([&](ForkedChild&) {
      setenv("NVQ_FORCEPROBE", c.forceProbe, 1);
      OsUsbSetOnlineFactory([] { return false; });
      OsUsbProbeSetProcessPaths(c.executable, c.module);
      m_log.Clear();
      COsUsbProbe probe(nullptr, nullptr, c.useNewPnpList);
      if (probe.Kind() != c.kind) return 10 + probe.Kind();
      if (c.kind == 3) {
        const std::string want = ListsFile(c.listFile);
        if (want != probe.NewPnpListProbe()->Path()) return 20;
      }
      if (c.kind == 1) {
        // The registry walk: no still-image class in this store, nothing found.
        if (probe.LegacyProbe() == nullptr) return 30;
        if (probe.RegisterDevicesForProbe("<devicelist/>", nullptr) != OS_STS_SUCCESS) return 31;
        if (probe.Probe() != OS_STS_FAIL || probe.FindFirst() != nullptr || probe.Online(nullptr, nullptr)) return 32;
        if (m_log.Count("usbpnp>>> Not initialized...") != 0) return 33;
      }
      return 0;
    });
    EXPECT_EQ(child.Wait(), 0);
  }
}

// ---- the pnp.list probe ----

const std::string kModels = DeviceList({Model("flatbed", "Bed", "usb", "0x1a2b", "0x0001"),
                                        Model("models", "Sheet", "usb", "0x1a2b", "0x0002")});

// A flatbed announced before a sheet-fed model: the search gives the model entry first,
// then the flatbed; a second probe finds the same, also after the slot file's changes
// were read by another call.
TEST_F(ProbeTest, TheModelEntryComesFirstAndEveryProbeSeesEveryDevice) {
  ForkedChild& child = Announce({UsbDevice("Bed", "0x1a2b", "0x0001", "/dev/usb/a"),
                                 UsbDevice("Sheet", "0x1a2b", "0x0002", "/dev/usb/b")});
  COsUsbProbePnpList probe(nullptr);
  ASSERT_TRUE(probe.Ready());
  ASSERT_EQ(probe.RegisterDevicesForProbe(kModels.c_str(), nullptr), OS_STS_SUCCESS);
  ASSERT_EQ(probe.RegisteredCount(), 2u);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
    EXPECT_EQ(probe.FoundCount(), 2u);
    OsUsbProbeEntry* first = probe.FindFirst();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, &probe.ModelEntry()) << "the model entry's copy";
    EXPECT_STREQ(first->osusbfind.szModelName, "Sheet");
    EXPECT_STREQ(first->osusbfind.szGroup, "models");
    EXPECT_STREQ(first->osusbfind.szDevicefilename, "/dev/usb/b");
    EXPECT_EQ(first->osusbfind.eosusbconnection, OS_USBCONNECTION_DISCONNECTED) << "merged from the model";
    OsUsbProbeEntry* next = probe.FindNext();
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(next->osusbfind.szModelName, "Bed");
    EXPECT_STREQ(next->osusbfind.szGroup, "flatbed");
    EXPECT_EQ(probe.FindNext(), nullptr);
  }
  // The announcing process goes: its devices are no longer found.
  Leave(child);
  EXPECT_EQ(probe.Probe(), OS_STS_NOMORE);
  EXPECT_EQ(probe.FoundCount(), 0u);
  EXPECT_EQ(probe.FindFirst(), nullptr);
}

// The same through the facade: a connection of the pnp.list path (a child of its own: the
// mode is decided once per process) finds the model entry, then the flatbed.
TEST_F(ProbeTest, TheFacadeFindsTheModelEntryThenTheFlatbed) {
  Announce({UsbDevice("Bed", "0x1a2b", "0x0001", "/dev/usb/a"), UsbDevice("Sheet", "0x1a2b", "0x0002", "/dev/usb/b")});
  ForkedChild child([&](ForkedChild&) {
    setenv("NVQ_FORCEPROBE", "1", 1);
    OsUsbSetOnlineFactory([] { return false; });
    OsUsbProbeSetProcessPaths("/usr/bin/scanapp", "/usr/lib/libhost.so");
    COsUsb usb(nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0);
    if (usb.Impl() == nullptr) return 2;
    if (usb.Init(OS_USBWIRE_LAST, kModels.c_str(), nullptr, nullptr) != OS_STS_SUCCESS) return 3;
    for (int round = 0; round < 2; ++round) {
      OsUsbFind found{};
      if (usb.FindFirst(&found, nullptr) != OS_STS_SUCCESS) return 10 + round;
      if (strcmp(found.szModelName, "Sheet") != 0 || strcmp(found.szGroup, "models") != 0) return 20 + round;
      if (usb.FindNext(&found, nullptr) != OS_STS_SUCCESS || strcmp(found.szModelName, "Bed") != 0) return 30 + round;
      if (usb.FindNext(&found, nullptr) != OS_STS_NOMORE) return 40 + round;
    }
    return 0;
  });
  EXPECT_EQ(child.Wait(), 0);
}

// pnp.list is how every process on the host that uses a scanner tells the others: made
// by root, it (and the client's lists folder) takes the library's shared access, so an
// account of the shared group finds the announced scanner through Init and FindFirst,
// while an account outside the group cannot write it.
TEST_F(ProbeTest, PnpListIsSharedWithTheGroup) {
  constexpr gid_t kGroup = 4711;   // the shared group, made up
  constexpr uid_t kMember = 4712;  // an account of that group
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as the other accounts";
  m_layout.Set("NVQ_SHAREDGROUP", std::to_string(kGroup).c_str());
  OsCfgSecurityAttributesBuild("unique");
  // The common folder as the layout makes it, in a temporary folder the others may pass.
  ASSERT_EQ(chmod(m_dir.Path().c_str(), 0711), 0);
  const std::string common = m_dir / "common";
  ASSERT_EQ(OsFileCreateDirectory(common.c_str(), OsCfgSecurityAttributes()), OS_STS_SUCCESS);
  Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, common);
  Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, common);
  Announce({UsbDevice("Sheet", "0x1a2b", "0x0002", "/dev/usb/b")});

  const std::string pnpList = common + "/pnp.list";
  struct stat st {};
  ASSERT_EQ(stat(pnpList.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, kGroup);
  // The client's lists folder (and the folder above it), made by its watch, likewise.
  COsUsbNewPnpList watch(nullptr);
  ASSERT_EQ(watch.MonitorStart([](void*, const char*) {}, nullptr), OS_STS_SUCCESS);
  watch.MonitorStop();
  for (const std::string& folder : {common + "/vudaduzidevaziro", common + "/vudaduzidevaziro/lists"}) {
    SCOPED_TRACE(folder);
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    EXPECT_EQ(st.st_gid, kGroup);
  }
  EXPECT_EQ(RunAs(
                [&]() -> std::string {
                  setenv("NVQ_FORCEPROBE", "1", 1);
                  OsUsbSetOnlineFactory([] { return false; });
                  OsUsbProbeSetProcessPaths("/usr/bin/scanapp", "/usr/lib/libhost.so");
                  COsUsb usb(nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0);
                  if (usb.Impl() == nullptr) return "no connection";
                  const EOSSTS init = usb.Init(OS_USBWIRE_LAST, kModels.c_str(), nullptr, nullptr);
                  if (init != OS_STS_SUCCESS) return "Init " + std::to_string(init);
                  OsUsbFind found{};
                  if (usb.FindFirst(&found, nullptr) != OS_STS_SUCCESS) return "FindFirst found nothing";
                  if (strcmp(found.szModelName, "Sheet") != 0) return std::string("found ") + found.szModelName;
                  return "";
                },
                kMember, kGroup),
            "");
  EXPECT_EQ(RunAs([&]() -> std::string {
              const int fd = open(pnpList.c_str(), O_RDWR | O_CLOEXEC);
              if (fd >= 0) {
                close(fd);
                return "an account outside the group opened pnp.list for writing";
              }
              return errno == EACCES ? "" : std::string("open: ") + strerror(errno);
            }),
            "");
}

// The service's folders beside pnp.list ("filters" with the PC identifier, "ping" with
// the lock-port byte) are made by whichever process comes first, root or not: each maker
// gives the folder above them and its own folder the library's shared access, so an
// account of the shared group still makes what it needs there. The PC identifier is a
// credential to the hub's single-user mode: its file is the owner's and the group's
// alone, so an account of the group reads the same identifier and one outside the group
// cannot read the file.
TEST_F(ProbeTest, TheServiceFoldersAreSharedWithTheGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as the other accounts";
  ShareWithTheGroup();
  // Whether an account of the group can make a file of its own in folder.
  const auto makesAFile = [](const std::string& folder) -> std::string {
    const int fd = open((folder + "/member.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot make a file in " + folder + ": " + strerror(errno);
    close(fd);
    return "";
  };
  char pcid[64] = {};
  struct Row {
    const char* name;
    const char* folder;  // below vudaduzidevaziro
    std::function<void()> make;
    std::function<std::string(const std::string& folder)> member;  // in the group's account: "" when it works
  };
  const std::vector<Row> rows = {
      {"the PC identifier", "filters", [&] { COsWireweb wireweb(-1, nullptr, nullptr, false, pcid, sizeof pcid); },
       [&](const std::string& folder) -> std::string {
         char mine[64] = {};
         { COsWireweb wireweb(-1, nullptr, nullptr, false, mine, sizeof mine); }
         if (strcmp(mine, pcid) != 0) return std::string("the group's account has the identifier ") + mine;
         return makesAFile(folder);
       }},
      {"the monitor", "filters",
       [] { COsMonitor monitor(OS_MONITORMODE_PLAIN, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, false); },
       makesAFile},
      {"the lock-port ping", "ping",
       // No name to resolve: the ping ends after it has opened its lock file.
       [] { EXPECT_FALSE(COsUsb::Ping("", 0, 0, 1, 1)); },
       [&](const std::string& folder) -> std::string {
         // An account that could not open the lock file would count the scanner present.
         if (COsUsb::Ping("", 0, 0, 1, 1)) return "the ping could not take its lock file";
         return makesAFile(folder);
       }},
  };
  std::string identifierFolder;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string common = SharedCommon("common-" + std::to_string(&row - &rows[0]));
    row.make();
    const std::string folder = common + "/vudaduzidevaziro/" + row.folder;
    if (identifierFolder.empty()) identifierFolder = folder;
    for (const std::string& made : {common + "/vudaduzidevaziro", folder}) {
      SCOPED_TRACE(made);
      struct stat st {};
      ASSERT_EQ(stat(made.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 02770u);
      EXPECT_EQ(st.st_gid, kSharedGroup);
    }
    EXPECT_EQ(RunAs([&] { return row.member(folder); }, kGroupMember, kSharedGroup), "");
  }

  ASSERT_EQ(strlen(pcid), 36u);
  const std::string file = identifierFolder + "/pcid.txt";
  EXPECT_EQ(ReadText(file), pcid);
  struct stat st {};
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, kSharedGroup);
  // Nothing of the making is left beside it (the group's account made member.txt).
  EXPECT_EQ(Names(identifierFolder), (std::vector<std::string>{"member.txt", "pcid.txt"}));
  // Outside the group, even where the folders let it pass, the file stays closed.
  for (std::string folder = identifierFolder; folder.size() > m_dir.Path().size();
       folder = folder.substr(0, folder.rfind('/')))
    ASSERT_EQ(chmod(folder.c_str(), 02771), 0);
  EXPECT_EQ(RunAs([&]() -> std::string {
              const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
              if (fd >= 0) {
                close(fd);
                return "an account outside the group read the identifier";
              }
              return errno == EACCES ? "" : std::string("open: ") + strerror(errno);
            }),
            "");
}

// Where other accounts may write, a name may be a link planted there: pnp.list, the PC
// identifier and the ping's lock file are never opened through one, whether it points
// at a file or at a name nothing holds yet.
TEST_F(ProbeTest, NoLinkAtASharedNameIsFollowed) {
  const std::string common = m_dir / "common";
  const std::string kKept = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";  // a valid identifier, the target's
  struct Row {
    const char* name;
    const char* link;     // below the common folder
    std::string content;  // the target's, a valid one for the reader
    std::function<void()> use;
  };
  const std::vector<Row> rows = {
      {"pnp.list", "pnp.list", "",  // an empty pnp.list is a valid one
       [] {
         COsUsbPnpList* list = OsUsbMakePnpList(nullptr, nullptr, nullptr);
         EXPECT_EQ(list, nullptr) << "pnp.list was opened through the link";
         OS_DELETE(list);
       }},
      {"the PC identifier", "vudaduzidevaziro/filters/pcid.txt", kKept,
       [&] {
         char pcid[64] = {};
         { COsWireweb wireweb(-1, nullptr, nullptr, false, pcid, sizeof pcid); }
         EXPECT_EQ(strlen(pcid), 36u);
         EXPECT_NE(pcid, kKept) << "the identifier was read through the link";
         // The link made way for a file of the identifier's own.
         const std::string file = common + "/vudaduzidevaziro/filters/pcid.txt";
         struct stat st {};
         ASSERT_EQ(lstat(file.c_str(), &st), 0);
         EXPECT_TRUE(S_ISREG(st.st_mode));
         EXPECT_EQ(ReadText(file), pcid);
       }},
      {"the ping's lock file", "vudaduzidevaziro/ping/lock", "lock",
       // The ping counts the scanner present when it cannot take its lock file.
       [] { EXPECT_TRUE(COsUsb::Ping("", 0, 0, 1, 1)) << "the lock file was opened through the link"; }},
  };
  for (const Row& row : rows) {
    for (const bool dangling : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (dangling ? ", a link to nothing" : ", a link to a file"));
      ASSERT_EQ(system(("rm -rf '" + common + "' '" + (m_dir / "target") + "'").c_str()), 0);
      const std::string link = common + "/" + row.link;
      ASSERT_EQ(system(("mkdir -p \"$(dirname '" + link + "')\"").c_str()), 0);
      const std::string target = m_dir / "target";
      if (!dangling) {
        WriteText(target, row.content);
        ASSERT_EQ(chmod(target.c_str(), 0600), 0);
      }
      ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
      Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, common);
      Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, common);
      row.use();
      struct stat st {};
      if (dangling) {
        EXPECT_NE(lstat(target.c_str(), &st), 0) << "a file was made through the link";
        continue;
      }
      EXPECT_TRUE(ReadText(target) == row.content) << "the target was written through the link";
      ASSERT_EQ(stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_uid, geteuid());
    }
  }
}

// A device text longer than one slot is read whole, and the device after it too.
TEST_F(ProbeTest, ADeviceSpanningSlotsIsReadWhole) {
  const std::string note(6000, 'n');
  Announce({PnpDevice("usb", "Sheet", "0x1a2b", "0x0002",
                      ("<serialnumber>S</serialnumber><devicefilename>/dev/usb/long</devicefilename><note>" + note +
                       "</note>")
                          .c_str()),
            UsbDevice("Bed", "0x1a2b", "0x0001")});
  COsUsbProbePnpList probe(nullptr);
  ASSERT_EQ(probe.RegisterDevicesForProbe(kModels.c_str(), nullptr), OS_STS_SUCCESS);
  ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
  EXPECT_EQ(probe.FoundCount(), 2u);
  EXPECT_STREQ(probe.ModelEntry().osusbfind.szDevicefilename, "/dev/usb/long");
}

// The holder's pnp.list watch probes again when another process changes pnp.list (a
// child of its own: the mode is decided once per process).
TEST_F(ProbeTest, ThePnpListWatchProbesAgain) {
  ForkedChild child([&](ForkedChild&) {
    setenv("NVQ_FORCEPROBE", "1", 1);
    OsUsbSetOnlineFactory([] { return false; });
    OsUsbProbeSetProcessPaths("/usr/bin/scanapp", "/usr/lib/libhost.so");
    COsUsbProbe holder(nullptr, nullptr, false);
    if (holder.Kind() != 2) return 2;
    if (holder.RegisterDevicesForProbe(kModels.c_str(), nullptr) != OS_STS_SUCCESS) return 3;
    if (!holder.MonitorStart() || !holder.MonitorStart()) return 4;  // the second: already watching
    m_log.Clear();
    ForkedChild& other = Announce({UsbDevice("Bed", "0x1a2b", "0x0001")});
    // Only a flatbed: the probe the watch runs ends with its exit line.
    const bool probed = WaitFor([&] { return m_log.Count("usbpnp>>> probe exit...") != 0; }, 10000);
    Leave(other);
    return probed ? 0 : 5;
  });
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(ProbeTest, OnlyFlatbedsFoundIsNoMoreYetTheSearchGivesThem) {
  Announce({UsbDevice("Bed", "0x1a2b", "0x0001")});
  COsUsbProbePnpList probe(nullptr);
  ASSERT_EQ(probe.RegisterDevicesForProbe(kModels.c_str(), nullptr), OS_STS_SUCCESS);
  EXPECT_EQ(probe.Probe(), OS_STS_NOMORE);
  EXPECT_EQ(m_log.Count("usbpnp>>> probe exit..."), 1u);
  OsUsbProbeEntry* first = probe.FindFirst();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->osusbfind.szModelName, "Bed");
}

struct DeviceCase {
  const char* name;
  std::string device;
  bool taken;
  const char* line;  // the line of a dropped device (its start)
};

// Which devices the probe takes, one device per case.
TEST_F(ProbeTest, EachDeviceIsTakenOrDroppedWithItsLine) {
  const std::string none = "";
  const DeviceCase cases[] = {
      {"staticip without serial",
       PnpDevice("staticip", "S", "0x1", "0x2", "<ipdns>192.0.2.9</ipdns><ipv4>192.0.2.9</ipv4>"), true, ""},
      {"ether without serial", PnpDevice("ether", "E", "0x1", "0x2", "<mdnsname>e.local</mdnsname>"), false,
       "usbpnp>>> Missing serialnumber...<"},
      {"wifi with its name only",
       PnpDevice("wifi", "W", "0x1", "0x2", "<mdnsname>w.local</mdnsname><ssidname>home</ssidname><serialnumber>1</serialnumber>"),
       true, ""},
      {"wifi without a name",
       PnpDevice("wifi", "W", "0x1", "0x2", "<mdnsname>w.local</mdnsname><serialnumber>1</serialnumber>"), false,
       "usbpnp>>> Missing ssidname...<"},
      {"usb without device file", PnpDevice("usb", "U", "0x1", "0x2", "<serialnumber>1</serialnumber>"), false,
       "usbpnp>>> Missing devicefilename...<"},
      {"vid zero", UsbDevice("U", "0x0", "0x2"), false, "usbpnp>>> vid is zero...<"},
      {"pid missing", PnpDevice("usb", "U", "0x1", "", "<serialnumber>1</serialnumber><devicefilename>/d</devicefilename>"),
       false, "usbpnp>>> pid is zero...<"},
  };
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_log.Clear();
    OsUsbFind entry;
    const bool taken =
        COsUsbProbePnpList::ParseDevice(c.device.c_str() + 8, c.device.size() - 8 - 9, "whole", &entry);
    EXPECT_EQ(taken, c.taken);
    if (!c.taken) {
      EXPECT_EQ(m_log.CountContaining(c.line), 1u);
    }
  }
  OsUsbFind wifi;
  const std::string w = cases[2].device;
  ASSERT_TRUE(COsUsbProbePnpList::ParseDevice(w.c_str() + 8, w.size() - 17, "", &wifi));
  EXPECT_EQ(wifi.eosusbwire, OS_USBWIRE_WIFI);
  EXPECT_STREQ(wifi.ossid.szSsidHex, "686f6d65") << "made from the name";
}

// Every prefix of a read buffer: the devices whose element ended are read, the rest not.
TEST_F(ProbeTest, EveryPrefixOfTheDeviceTextsReadsSafely) {
  const std::string first = UsbDevice("Sheet", "0x1a2b", "0x0002");
  const std::string buffer =
      first + "\n" +
      PnpDevice("wifi", "W", "0x1", "0x2",
                "<mdnsname>w.local</mdnsname><ssidnamehex>686f6d65</ssidnamehex><serialnumber>1</serialnumber>") +
      "\n";
  for (size_t n = 0; n <= buffer.size(); ++n) {
    const std::string prefix = buffer.substr(0, n);
    size_t read = 0;
    for (const char* at = strstr(prefix.c_str(), "<device>"); at != nullptr; at = strstr(at + 1, "<device>")) {
      const char* body = at + 8;
      const char* end = strstr(body, "</device>");
      if (end == nullptr) break;
      OsUsbFind entry;
      if (COsUsbProbePnpList::ParseDevice(body, static_cast<size_t>(end - body), prefix.c_str(), &entry)) ++read;
    }
    const size_t whole = n >= buffer.size() - 1 ? 2 : n >= first.size() ? 1 : 0;
    EXPECT_EQ(read, whole) << n;
  }
}

// A static-IP device whose name does not resolve stays, without an address; a
// registered model of the same wire, vid and pid gives its group.
TEST_F(ProbeTest, AnUnresolvedStaticIpStaysAndTheModelGivesTheGroup) {
  Announce({PnpDevice("staticip", "St", "0x1a2b", "0x0009",
                      "<ipdns>nvq-no-such-scanner.invalid</ipdns><ipv4></ipv4><lockportin>51</lockportin>"),
            UsbDevice("Other", "0x1a2b", "0x0077")});
  const std::string models = DeviceList({Model("models", "Registered", "staticip", "0x1a2b", "0x0009")});
  COsUsbProbePnpList probe(nullptr);
  ASSERT_EQ(probe.RegisterDevicesForProbe(models.c_str(), nullptr), OS_STS_SUCCESS);
  ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
  EXPECT_EQ(m_log.Count("usbpnp>>> unable to resolve...<nvq-no-such-scanner.invalid>"), 1u);
  const OsUsbProbeEntry& model = probe.ModelEntry();
  EXPECT_STREQ(model.osusbfind.szGroup, "models");
  EXPECT_STREQ(model.osusbfind.szModelName, "Registered") << "the model's non-empty values replace the list's";
  EXPECT_STREQ(model.osusbfind.szIpdns, "nvq-no-such-scanner.invalid");
  EXPECT_STREQ(model.osusbfind.szAddress, "");
  EXPECT_STREQ(model.osusbfind.szLockPortIn, "51");
  // The unmatched device has no group and is never the model entry.
  ASSERT_EQ(probe.FindFirst(), &probe.ModelEntry());
  OsUsbProbeEntry* other = probe.FindNext();
  ASSERT_NE(other, nullptr);
  EXPECT_STREQ(other->osusbfind.szModelName, "Other");
  EXPECT_STREQ(other->osusbfind.szGroup, "");
}

// ---- the presence check ----

struct OnlineCase {
  const char* name;
  std::vector<std::string> listed;  // the client's list file, in order
  bool ignoreWire;
  bool online;
  const char* devicefile;  // of the entry handed out
  const char* mdnsname;
};

TEST_F(ProbeTest, TheClientListDecidesWhichEntriesAreTaken) {
  const std::string usb =
      Model("models", "Sheet", "usb", "0x1a2b", "0x0002",
            "<serialnumber>SN-Sheet</serialnumber><devicefilename>/dev/usb/new</devicefilename>");
  const std::string ether = Model("models", "Sheet", "ether", "0x1a2b", "0x0002",
                                  "<serialnumber>N1</serialnumber><mdnsname>sheet.local</mdnsname>");
  const OnlineCase cases[] = {
      {"ether then usb", {ether, usb}, true, true, "/dev/usb/new", "sheet.local"},
      {"usb then ether", {usb, ether}, true, true, "/dev/usb/new", ""},
      {"only ether, wires ignored", {ether}, true, true, "/dev/usb/b", "sheet.local"},
      {"only ether", {ether}, false, false, "", ""},
  };
  Announce({UsbDevice("Sheet", "0x1a2b", "0x0002", "/dev/usb/b")});
  // The connection watches the list file itself or, for a client's own list, its folder.
  for (bool folder : {false, true})
  for (const OnlineCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (folder ? ", folder watch" : ", file watch"));
    Set(OS_CFGTAG_FORCEONLINEIGNOREWIRE, c.ignoreWire ? "1" : "0");
    COsUsbProbePnpList probe(nullptr);
    ASSERT_EQ(probe.RegisterDevicesForProbe(kModels.c_str(), nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
    const std::string file = ListsFile("model.pnp.list");
    WriteText(file, DeviceList(c.listed));
    COsFile watch;
    char watched[512];
    const auto quiet = [](COsFile*) -> EOSSTS { return OS_STS_SUCCESS; };
    if (folder) {
      SStrCpy(watched, sizeof watched, file.substr(0, file.rfind('/')).c_str());
      ASSERT_EQ(watch.MonitorFolder("probe test", watched, "model.pnp.list", quiet, nullptr), OS_STS_SUCCESS);
    } else {
      SStrCpy(watched, sizeof watched, file.c_str());
      ASSERT_EQ(watch.MonitorFile("probe test", watched, quiet, nullptr), OS_STS_SUCCESS);
    }
    OsUsbFind out{};
    EXPECT_EQ(probe.Online(&out, &watch), c.online);
    EXPECT_EQ(probe.FoundCount(), c.online ? 1u : 0u);
    if (c.online) {
      EXPECT_STREQ(out.szDevicefilename, c.devicefile);
      EXPECT_STREQ(out.szMdnsName, c.mdnsname);
    }
    (void)watch.MonitorStop();
  }
}

// pnp.list changes: the opened device leaving makes it absent; a change of another
// device leaves it present.
TEST_F(ProbeTest, ThePnpListChangesDecidePresence) {
  ForkedChild& sheet = Announce({UsbDevice("Sheet", "0x1a2b", "0x0002", "/dev/usb/b")});
  COsUsbProbePnpList probe(nullptr);
  ASSERT_EQ(probe.RegisterDevicesForProbe(kModels.c_str(), nullptr), OS_STS_SUCCESS);
  ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
  // An unrelated device arrives: nothing taken, nothing removed.
  ForkedChild& other = Announce({UsbDevice("Other", "0x1a2b", "0x0077", "/dev/usb/o")});
  OsUsbFind out{};
  EXPECT_TRUE(probe.Online(&out, nullptr));
  EXPECT_STREQ(out.szDevicefilename, "/dev/usb/b");
  EXPECT_EQ(probe.FoundCount(), 1u);
  Leave(other);
  // The opened device leaves.
  Leave(sheet);
  EXPECT_FALSE(probe.Online(&out, nullptr));
  EXPECT_EQ(probe.FoundCount(), 0u);
  // Nothing changed since: still absent.
  EXPECT_FALSE(probe.Online(nullptr, nullptr));
}

// ---- the list-file probe ----

TEST_F(ProbeTest, UsbListIsWaitedForThenRead) {
  const std::string path = ListsFile("usb.list");
  COsUsbProbeNewPnpList probe(path.c_str());
  ASSERT_EQ(probe.RegisterDevicesForProbe(kModels.c_str(), nullptr), OS_STS_SUCCESS);
  OsUsbProbeSetPauseMs(100);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    WriteText(path + ".tmp", DeviceList({Model("models", "Sheet", "usb", "0x1a2b", "0x0002",
                                               "<devicefilename>/dev/usb/b</devicefilename>")}));
    (void)rename((path + ".tmp").c_str(), path.c_str());
  });
  const EOSSTS sts = probe.Probe();
  writer.join();
  EXPECT_EQ(sts, OS_STS_SUCCESS);
  EXPECT_GE(m_log.Count("usbpnp>>> COsUsbProbeNewPnpList::Probe: waiting for the usb.list file show up..."), 1u);
  ASSERT_NE(probe.FindFirst(), nullptr);
  EXPECT_STREQ(probe.ModelEntry().osusbfind.szDevicefilename, "/dev/usb/b");
  EXPECT_EQ(probe.ModelEntry().ulProbeOrigin, 2u);
  EXPECT_TRUE(probe.Online(nullptr, nullptr));
}

TEST_F(ProbeTest, AnUnparsableListIsReadTenTimes) {
  const std::string path = ListsFile("usb.list");
  WriteText(path, "<devicelist><device>");
  COsUsbProbeNewPnpList probe(path.c_str());
  ASSERT_EQ(probe.RegisterDevicesForProbe(kModels.c_str(), nullptr), OS_STS_SUCCESS);
  EXPECT_EQ(probe.Probe(), OS_STS_NOMORE);
  // The reader refuses the broken document or reads nothing from it: ten attempts.
  EXPECT_EQ(m_log.Count("usbpnp>>> Load failed...") + m_log.Count("usbpnp>>> LinkIsEmpty is true..."), 10u);
  EXPECT_EQ(m_log.Count("usbpnp>>> failed to find a device in the 'models' group..."), 1u);
}

TEST_F(ProbeTest, TheClientListRebuildsTheFoundTable) {
  const std::string path = ListsFile("model.pnp.list");
  WriteText(path, DeviceList({Model("models", "Sheet", "usb", "0x1a2b", "0x0002",
                                    "<devicefilename>/dev/usb/b</devicefilename>")}));
  COsUsbProbeNewPnpList probe(path.c_str());
  ASSERT_EQ(probe.RegisterDevicesForProbe(kModels.c_str(), nullptr), OS_STS_SUCCESS);
  ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
  WriteText(path, DeviceList({Model("models", "Sheet", "ether", "0x1a2b", "0x0002", "<mdnsname>s.local</mdnsname>"),
                              Model("models", "Sheet", "usb", "0x1a2b", "0x0002",
                                    "<devicefilename>/dev/usb/c</devicefilename>")}));
  OsUsbFind out{};
  EXPECT_TRUE(probe.Online(&out, nullptr));
  EXPECT_EQ(out.eosusbwire, OS_USBWIRE_ETHER);
  EXPECT_EQ(probe.FoundSlot(0).osusbfind.eosusbwire, OS_USBWIRE_ETHER);
  EXPECT_EQ(probe.FoundSlot(0).ulProbeOrigin, 0u) << "no earlier slot of that wire";
  EXPECT_STREQ(probe.FoundSlot(1).osusbfind.szDevicefilename, "/dev/usb/c");
  EXPECT_EQ(probe.FoundSlot(1).ulProbeOrigin, 2u) << "kept from the usb slot before";
  EXPECT_EQ(probe.FoundSlot(32).ulProbeOrigin, 2u) << "the previous table";
}

// ---- simulation ----

struct SimulationCase {
  const char* open;
  const char* model;
  const char* line;
};

TEST_F(ProbeTest, TheSimulationTakesARegisteredModel) {
  const std::string models = DeviceList({Model("models", "First", "usb", "0x1", "0x1"),
                                         Model("models", "Second", "ether", "0x1", "0x2")});
  const SimulationCase cases[] = {
      {"<simulation>once</simulation>", "First", "usbpnp>>> probe: simulation is 'once': first model found is <First>"},
      {"<simulation>true</simulation><mdl>Second</mdl>", "Second",
       "usbpnp>>> probe: simulation model requested and found is <Second>"},
      {"<simulation>true</simulation><mdl>Nope</mdl>", "First",
       "usbpnp>>> probe: simulation model <Nope> requested and NOT found; defaulting to model <First>"},
  };
  for (const SimulationCase& c : cases) {
    for (int kind = 0; kind < 2; ++kind) {
      SCOPED_TRACE(std::string(c.open) + (kind == 0 ? " pnp.list" : " list file"));
      m_log.Clear();
      std::unique_ptr<COsUsbProbeCommon> probe;
      if (kind == 0)
        probe.reset(new COsUsbProbePnpList(nullptr));
      else
        probe.reset(new COsUsbProbeNewPnpList(ListsFile("model.pnp.list").c_str()));
      ASSERT_EQ(probe->RegisterDevicesForProbe(models.c_str(), c.open), OS_STS_SUCCESS);
      EXPECT_TRUE(probe->IsSimulation());
      ASSERT_EQ(probe->Probe(), OS_STS_SUCCESS);
      EXPECT_EQ(m_log.Count(c.line), 1u);
      OsUsbProbeEntry* found = probe->FindFirst();
      ASSERT_NE(found, nullptr);
      EXPECT_STREQ(found->osusbfind.szModelName, c.model);
      EXPECT_STREQ(found->osusbfind.szDevicefilename, "\\\\.\\Usbscan999");
      EXPECT_STREQ(found->osusbfind.szSerialNumber, "0000000000000000");
      EXPECT_EQ(found->osusbfind.eosusbversion, 0x200);
      EXPECT_EQ(probe->FoundCount(), 1u);
      EXPECT_EQ(m_log.Count("usbpnp>>> probe exit..."), 1u);
      EXPECT_TRUE(probe->Online(nullptr, nullptr) || kind == 0);
    }
  }
  // Without a registered model the pnp.list probe simulates nothing.
  COsUsbProbePnpList empty(nullptr);
  ASSERT_EQ(empty.RegisterDevicesForProbe(nullptr, "<simulation>once</simulation>"), OS_STS_SUCCESS);
  EXPECT_EQ(empty.Probe(), OS_STS_NOMORE);
}

// ---- the tables ----

TEST_F(ProbeTest, TablesEndAfterThirtyTwoEntries) {
  std::vector<std::string> many;
  for (int i = 1; i <= 40; ++i) {
    char pid[16];
    snprintf(pid, sizeof pid, "0x%x", i);
    many.push_back(Model("models", "M", "usb", "0x1", pid));
  }
  COsUsbProbePnpList probe(nullptr);
  ASSERT_EQ(probe.RegisterDevicesForProbe(DeviceList(many).c_str(), nullptr), OS_STS_SUCCESS);
  EXPECT_EQ(probe.RegisteredCount(), 32u);
  EXPECT_EQ(m_log.Count("usbpnp>>> probe table full...32"), 1u) << "once per probe";
  int n = 0;
  for (OsUsbProbeEntry* e = probe.GetFirstRegistered(); e != nullptr; e = probe.GetNextRegistered()) ++n;
  EXPECT_EQ(n, 32);
  EXPECT_EQ(probe.GetNextRegistered(), nullptr);
  // The found table: the iteration moves the found count.
  std::vector<std::string> devices;
  for (int i = 1; i <= 3; ++i) {
    char pid[16];
    snprintf(pid, sizeof pid, "0x%x", i);
    devices.push_back(UsbDevice("M", "0x1", pid));
  }
  Announce(devices);
  ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
  EXPECT_EQ(probe.FoundCount(), 3u);
  ASSERT_NE(probe.GetFirstProbed(), nullptr);
  EXPECT_EQ(probe.FoundCount(), 0u);
  ASSERT_NE(probe.GetNextProbed(), nullptr);
  EXPECT_EQ(probe.FoundCount(), 1u);
  for (int i = 0; i < 40; ++i) (void)probe.FindNext();
  EXPECT_EQ(probe.FindNext(), nullptr);
}

}  // namespace
