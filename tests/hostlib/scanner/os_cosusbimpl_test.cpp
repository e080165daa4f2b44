// The connection object: the lock requests byte for byte, the construction matrix over
// the monitor modes and device configurations, the PC identifier and the online test.
#include "hostlib/scanner/os_cosusbimpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_cosxmltask.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/scanner/os_cosmonitoronline.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cosresource.h"
#include "hostlib/system/os_costime.h"
#include "tests/support/damaged_input.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// The two devices differ in each value a test looks up, so picking the wrong element shows. The
// ids are spelled in several ways on purpose: 0x1A2B in capitals and 3c4d without a prefix must
// come out as 0x1a2b and 0x3c4d.
const char kConfig[] =
    "<devdevicelist><devicelist>"
    "<device><group>models</group><devicetype>adf</devicetype><model><![CDATA[QX-1]]></model>"
    "<devicefriendlyname><![CDATA[Scanner One]]></devicefriendlyname><usb><vid>0x1a2b</vid><pid>0x0001</pid></usb>"
    "</device>"
    "<device><group>models</group><devicetype>flatbedintegrated</devicetype><model><![CDATA[QX-2]]></model>"
    "<devicefriendlyname><![CDATA[Scanner Two]]></devicefriendlyname><folder>two</folder><mfg>Maker</mfg>"
    "<mdl>Two</mdl><usb><vid>0x1A2B</vid><pid>3c4d</pid></usb></device>"
    "</devicelist></devdevicelist>";

// Each test gets a copy of a driver file carrying kConfig as its device configuration, and a store
// whose common folders lie in a temporary directory. The system facts and their providers are
// shared by the whole process, so they are saved or reset around each test.
class ImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_layout.Set("NVQ_DEBUGUSB", nullptr);
    m_savedFacts = OsPortFakeSystemFacts();
    // The user name is taken once per process, so one name covers both rules: "&" stays,
    // "]]>" goes.
    SStrCpy(OsPortFakeSystemFacts().szUserName, sizeof OsPortFakeSystemFacts().szUserName, "Jo & ]]>Ann");
    // The fake facts are filled in before the providers are switched and the store is made, so the
    // store is built over the fake machine and not the real one.
    OsCfgInfoSetProviders(OsPortSystemFactsFake, OsPortMemoryFactsFake);
    MakeStore();
    // Update writes into the file it is given, so the test works on its own copy. The size passed
    // is one less than sizeof kConfig, which leaves the string's terminator out of the resource.
    ASSERT_EQ(std::system(("cp '" NVQ_TEST_DRIVER "' '" + (m_dir / "driver.so") + "'").c_str()), 0);
    ASSERT_EQ(m_resource.Update((m_dir / "driver.so").c_str(), "DEVICECONFIG", 1, sizeof kConfig - 1,
                                const_cast<char*>(kConfig), true, nullptr),
              OS_STS_SUCCESS);
    ASSERT_EQ(m_resource.Load((m_dir / "driver.so").c_str(), "DEVICECONFIG", OS_RESOURCE_RAWDATA), OS_STS_SUCCESS);
  }
  void TearDown() override {
    m_resource.Close();
    delete m_cfg;
    OsPortFakeSystemFacts() = m_savedFacts;
    OsCfgInfoSetProviders(nullptr, nullptr);
  }
  // A store over the current machine facts, with both common roots in one test folder.
  void MakeStore() {
    // Deleting first allows a second call to replace the store; on the first call the pointer is
    // null and the delete does nothing.
    delete m_cfg;
    m_cfg = new COsCfg("scantest", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
    m_root = m_dir / "common";
    ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY, m_root.c_str()), OS_STS_SUCCESS);
    ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_root.c_str()), OS_STS_SUCCESS);
  }
  // The caller owns the result and must delete it before TearDown closes the resource and removes
  // the store. The path and the serial are fixed and turn up again in the slot's XML in
  // ConstructionMatrix.
  COsUsbImpl* Make(int32_t mode, const char* friendly, const char* list = nullptr) {
    return new COsUsbImpl(nullptr, &m_resource, "/dev/usbscan0", friendly, "SER1", false, mode, list, nullptr,
                          nullptr, nullptr, 0, nullptr, 0, true);
  }

  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LayoutEnvironment m_layout;
  LogCapture m_log;
  TempDir m_dir;
  std::string m_root;
  OsPortSystemFacts m_savedFacts;
  COsCfg* m_cfg = nullptr;
  COsResource m_resource;

 public:
  ~ImplTest() override { delete m_mem; }
};

TEST_F(ImplTest, LockRequestsByteForByte) {
  COsUsbImpl* impl = Make(0, "Scanner One");
  ASSERT_TRUE(impl->Ready());
  ASSERT_EQ(strlen(impl->m_szPcid), 36u) << impl->m_szPcid;
  const std::string pcid = impl->m_szPcid;
  // The fake user name is "Jo & ]]>Ann". The "]]>" would end the CDATA section early and has to be
  // dropped, while "&" may stay as it is inside one, which leaves "Jo & Ann".
  const std::string body = "\t<resourcelock>\n\t\t<userid><![CDATA[Jo & Ann]]></userid>\n";
  const std::string tail = "\t\t<pcid>" + pcid + "</pcid>\n\t</resourcelock>\n</task>\n";
  for (bool inquiry : {true, false}) {
    SCOPED_TRACE(inquiry);
    COsXmlTask* task = inquiry ? impl->m_posxmltaskLockInquiry : impl->m_posxmltaskLock;
    const std::string text(task->GetBuffer(), static_cast<size_t>(task->GetLength()));
    const std::string rest = body + (inquiry ? "\t\t<getinquiry>true</getinquiry>\n" : "") + tail;
    char bytes[32];
    // The byte count includes the opening line that contains it. That line is always 91
    // characters, since its three numbers are padded to 20 digits: 13 + 20 + 6 + 20 + 9 + 20 + 3.
    // With a 36-character identifier the plain request comes to 224 bytes and the inquiry to 256.
    snprintf(bytes, sizeof bytes, "%020zu", 91 + rest.size());
    EXPECT_EQ(text, "<task bytes='" + std::string(bytes) +
                        "' id='00000000000000000000' reply='00000000000000000000'>\n" + rest);
    WriteText(m_dir / "request.xml", text);
    // An independent parser checks the text here, and the library's own one loads it below, so the
    // request cannot be well-formed merely by the library's standards.
    EXPECT_EQ(std::system(("xmllint --noout '" + (m_dir / "request.xml") + "'").c_str()), 0);
    COsXml xml;
    ASSERT_EQ(xml.DocumentLoad(text.c_str()), OS_STS_SUCCESS);
    char value[128];
    ASSERT_TRUE(OsXmlGetTagValue(text.c_str(), "<userid>", "</userid>", value, sizeof value, true));
    EXPECT_STREQ(value, "Jo & Ann");
    EXPECT_FALSE(task->GetError(false));
    ASSERT_TRUE(OsXmlGetTagValue(text.c_str(), "<pcid>", "</pcid>", value, sizeof value, false));
    EXPECT_EQ(value, pcid);
  }
  delete impl;
  // The identifier is kept across objects.
  impl = Make(0, "Scanner One");
  EXPECT_EQ(impl->m_szPcid, pcid);
  delete impl;
}

TEST_F(ImplTest, ABadPcidIsReplaced) {
  const std::string folder = m_root + "/vudaduzidevaziro/filters";
  ASSERT_EQ(OsFileCreateDirectory(folder.c_str(), nullptr), OS_STS_SUCCESS);
  // The bad text must be in place before the connection is constructed, because the identifier is
  // read or made during construction.
  WriteText(folder + "/pcid.txt", "not a guid");
  COsUsbImpl* impl = Make(0, "Scanner One");
  EXPECT_EQ(m_log.Count("Bad pcid (we'll try to make a new one)...<not a guid>"), 1u);
  const std::string pcid = impl->m_szPcid;
  // The new identifier is written over the bad one, so later connections find a usable file.
  EXPECT_EQ(ReadText(folder + "/pcid.txt"), pcid);
  // The log names the identifier by its first four characters only.
  EXPECT_EQ(m_log.Count("pcid is: <" + pcid.substr(0, 4) + std::string(pcid.size() - 4, '*') + ">"), 1u);
  EXPECT_EQ(m_log.CountContaining(pcid), 0u);
  delete impl;
}

TEST_F(ImplTest, WithoutACommonFolderNoIdentifierIsKept) {
  ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY, ""), OS_STS_SUCCESS);
  // A path built without a root would be resolved against the current directory. Working from a
  // fresh folder makes such a stray write visible in the check at the end.
  const std::string here = m_dir / "cwd";
  ASSERT_EQ(OsFileCreateDirectory(here.c_str(), nullptr), OS_STS_SUCCESS);
  char previous[1024];
  ASSERT_EQ(OsFileGetCurrentDirectory(previous, sizeof previous), OS_STS_SUCCESS);
  ASSERT_EQ(OsFileSetCurrentDirectory(here.c_str()), OS_STS_SUCCESS);
  COsUsbImpl* impl = Make(0, "Scanner One");
  EXPECT_STREQ(impl->m_szPcid, "");
  // The request keeps its pcid element even when there is no identifier to put in it.
  EXPECT_NE(strstr(impl->m_posxmltaskLock->GetBuffer(), "<pcid></pcid>"), nullptr);
  delete impl;
  EXPECT_EQ(OsFileExists((here + "/vudaduzidevaziro").c_str()), 0);
  // The current directory belongs to the whole process, so it is put back before the temporary
  // folder is removed and other tests run.
  ASSERT_EQ(OsFileSetCurrentDirectory(previous), OS_STS_SUCCESS);
}

TEST_F(ImplTest, ConstructionMatrix) {
  struct Row {
    const char* name;
    int32_t mode;
    const char* friendly;
    bool monitor, probe, deviceLock, pingLock, slot;
  };
  // Mode 0 builds the device side with both locks, mode 2 just the monitor, and mode 4 the monitor
  // and the probe with the device lock but no ping lock. A slot needs mode 0 and a friendly name
  // that matches exactly, including case.
  const Row rows[] = {
      {"device, match", 0, "Scanner Two", false, true, true, true, true},
      {"device, no match", 0, "Nobody", false, true, true, true, false},
      {"device, case differs", 0, "scanner two", false, true, true, true, false},
      {"monitor only", 2, "Scanner Two", true, false, false, false, false},
      {"both", 4, "Scanner Two", true, true, true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_log.Clear();
    COsUsbImpl* impl = Make(row.mode, row.friendly, "<devicelist><usenewpnplist>true</usenewpnplist></devicelist>");
    ASSERT_TRUE(impl->Ready());
    EXPECT_EQ(impl->m_posmonitor != nullptr, row.monitor);
    EXPECT_EQ(impl->m_posusbprobe != nullptr, row.probe);
    EXPECT_EQ(impl->m_posfileDeviceLock != nullptr, row.deviceLock);
    EXPECT_EQ(impl->m_posfilePingLock != nullptr, row.pingLock);
    EXPECT_EQ(impl->m_posusbpnplist != nullptr, row.slot);
    EXPECT_TRUE(impl->m_blUseNewPnpList);
    EXPECT_NE(impl->m_posxmltaskUnlock, nullptr);
    // The complaint belongs to a failed search in mode 0. Modes 2 and 4 have no slot either, but
    // they must stay silent about it. The log is cleared for each row, so the count is that row's
    // own.
    EXPECT_EQ(m_log.CountContaining("Bad device config (can't find friendly name)...<"),
              row.mode == 0 && !row.slot ? 1u : 0u);
    if (row.slot) {
      // The slot's XML is rebuilt from parsed values, not copied from the configuration: ids come
      // out as lower-case hex with a prefix, and the folder and maker gain CDATA sections. The
      // serial and the device file come from the arguments given by Make.
      const std::string xml = impl->m_posusbpnplist->DeviceXml();
      // The second element's values.
      for (const char* part : {"<model><![CDATA[QX-2]]></model>", "<devicetype>flatbedintegrated</devicetype>",
                               "<folder><![CDATA[two]]></folder>", "<vid>0x1a2b</vid>", "<pid>0x3c4d</pid>",
                               "<mfg><![CDATA[Maker]]></mfg>", "<serialnumber><![CDATA[SER1]]></serialnumber>",
                               "<devicefilename><![CDATA[/dev/usbscan0]]></devicefilename>"})
        EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
    }
    delete impl;
  }
}

TEST_F(ImplTest, IntervalAndDebugSettings) {
  struct Row {
    const char* interval;
    int32_t expected;
  };
  // The prefix selects the base: 0x64 is 6 * 16 + 4 = 100, and 250 is read as decimal. "abc" is
  // not taken as hex without its prefix and gives 0.
  for (const Row& row : {Row{"0x64", 100}, Row{"abc", 0}, Row{"250", 250}}) {
    ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEDEVICELOCKINTERVAL, row.interval), OS_STS_SUCCESS);
    COsUsbImpl* impl = Make(0, "Scanner One");
    EXPECT_EQ(impl->m_lDeviceLockInterval, row.expected) << row.interval;
    delete impl;
  }
  for (const auto& [value, on] : {std::pair<const char*, bool>{"1x", true}, {"0", false}, {"", false}}) {
    // The variable is set before each construction, and a new object is made for each value. Text
    // after the digit does not matter: "1x" still switches debugging on.
    m_layout.Set("NVQ_DEBUGUSB", value);
    COsUsbImpl* impl = Make(0, "Scanner One");
    EXPECT_EQ(impl->m_blDebugUsb, on) << value;
    delete impl;
  }
}

TEST_F(ImplTest, OnlineWhileAnotherProcessHoldsTheFirstByte) {
  COsMonitorOnline online(3);
  const std::string file = online.OnlineFile();
  EXPECT_EQ(file, m_root + "/vudaduzidevaziro/lists/online");
  // The file has to exist first, because the script opens it with 'r+', which does not create it.
  WriteText(file, "x");
  // A classic byte lock of another process.
  const std::string script = "import fcntl,os,sys,time\nf=open(sys.argv[1],'r+')\nfcntl.lockf(f,fcntl.LOCK_EX,1,0)\n"
                             "open(sys.argv[2],'w').close()\ntime.sleep(30)\n";
  // The lock must be held by a separate process: classic record locks belong to the process, so
  // one taken here would never conflict with this process's own test. The script creates the ready
  // file after it has the lock, and its sleep limits how long it lives if the kill is not reached.
  WriteText(m_dir / "hold.py", script);
  const std::string ready = m_dir / "ready";
  const std::string command = "python3 '" + (m_dir / "hold.py") + "' '" + file + "' '" + ready + "' & echo $! > '" +
                              (m_dir / "pid") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Waits at most 500 * 10 ms, about five seconds, for the ready file. Without this the online
  // test could run before the lock is taken.
  for (int i = 0; i < 500 && OsFileExists(ready.c_str()) == 0; ++i) (void)OsSleep(10, __FILE__, __LINE__);
  EXPECT_TRUE(online.IsOnline());
  (void)std::system(("kill $(cat '" + (m_dir / "pid") + "')").c_str());  // the holder is this test's own child
}

TEST_F(ImplTest, OfflineAtOnceWhileTheSetUpWizardRuns) {
  // A program whose image name is the set-up wizard's.
  ASSERT_EQ(std::system(("cp /bin/sleep '" + (m_dir / "set_up_wizard.exe") + "'").c_str()), 0);
  // The shell puts the program in the background and records its process id for the kill at the
  // end. The short sleep that follows gives it time to start under its new image name.
  ASSERT_EQ(std::system(("'" + (m_dir / "set_up_wizard.exe") + "' 30 & echo $! > '" + (m_dir / "pid") + "'").c_str()), 0);
  (void)OsSleep(200, __FILE__, __LINE__);
  COsMonitorOnline online(3);
  EXPECT_FALSE(online.IsOnline());
  // The log line shows that the answer came from finding the running program and not from the
  // missing lock, which would also mean offline.
  EXPECT_EQ(m_log.Count("installer is running..."), 1u);
  (void)std::system(("kill $(cat '" + (m_dir / "pid") + "')").c_str());  // this test's own child
}

}  // namespace

namespace {

TEST(SlotStep, DamagedConfigurations) {
  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  LogCapture log;
  const std::string valid = kConfig;
  // No particular answer is expected for damaged text; the calls just have to stay within the
  // copied bytes. The length passed leaves out the added terminator, as in the valid call below.
  FeedDamagedInput(valid, DamagedInputEnd::kExact, [](char* data, size_t size) {
    std::vector<char> config(data, data + size);
    config.push_back('\0');  // the step's own room after the text
    OsUsbFind entry;
    (void)OsUsbSlotEntryFromConfig(config.data(), size, "Scanner Two", "/dev/usbscan0", "SN", &entry);  // any answer
  });
  std::vector<char> config(valid.begin(), valid.end());
  config.push_back('\0');
  OsUsbFind entry;
  // The undamaged text must still yield the second device, which shows that the loop above started
  // from input the parser really accepts. "3c4d" without a prefix is read as hex here.
  ASSERT_TRUE(OsUsbSlotEntryFromConfig(config.data(), valid.size(), "Scanner Two", "/dev/usbscan0", "SN", &entry));
  EXPECT_STREQ(entry.szModelName, "QX-2");
  EXPECT_EQ(entry.lPid, 0x3c4d);
}

}  // namespace

namespace {

std::atomic<int> g_invoked{0};
// Returns 6 only when the record arrives with the size the test stored in it, so getting 6 back
// proves two things: the record was passed through and the callback's own code was returned.
EOSSTS CountingCallback(void* record) {
  ++g_invoked;
  return static_cast<OsUsbCallbackInfo*>(record)->lSize == 600 ? static_cast<EOSSTS>(6) : OS_STS_FAIL;
}

// A registered callback is called with the record and its code returned; while the
// connection closes nothing is called and the answer is "disconnected".
TEST_F(ImplTest, InvokeCallbackDuringACloseCallsNothing) {
  COsUsbImpl* impl = Make(0, "Scanner One");
  ASSERT_TRUE(impl->Ready());
  ASSERT_EQ(impl->SetCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_TRANSFER, CountingCallback, nullptr),
            OS_STS_SUCCESS);
  OsUsbCallbackInfo record{};
  record.lSize = 600;
  // The counter is global and would keep its value if the test ran again in the same process.
  g_invoked = 0;
  m_log.Clear();
  EXPECT_EQ(impl->InvokeCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_TRANSFER, &record), 6);
  EXPECT_EQ(g_invoked.load(), 1);
  EXPECT_EQ(m_log.Count("usb>>> InvokeCallback begin (6 1)"), 1u);
  EXPECT_EQ(m_log.Count("usb>>> InvokeCallback end   (6 1) returned=6"), 1u);
  // Set by hand to put the connection into its closing state without really closing it, so the
  // callback stays registered and the flag alone must stop the call. It is cleared again before
  // the object is deleted.
  impl->m_vblIsClosing = true;
  m_log.Clear();
  EXPECT_EQ(impl->InvokeCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_TRANSFER, &record), OS_STS_DISCONNECTED);
  EXPECT_EQ(g_invoked.load(), 1) << "not called";
  // Not even the begin line is logged, so the closing check comes before everything else that the
  // call does visibly.
  EXPECT_EQ(m_log.CountContaining("InvokeCallback"), 0u);
  impl->m_vblIsClosing = false;
  delete impl;
}

}  // namespace
