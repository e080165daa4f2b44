// The role case the remote-control tests start as a second host process (RcHelper in
// remote_rig.h); it runs only when started so, with its role in NVQ_RCTEST_ROLE.
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "tests/hostlib/scanner_usbio/remote_rig.h"
#include "tests/support/log_capture.h"

namespace {

void Tell(char c) { ASSERT_EQ(write(4, &c, 1), 1); }
bool Hear() {
  char c;
  return read(3, &c, 1) == 1;
}
std::string Setting(const char* name) {
  const char* value = getenv((std::string("NVQ_RCTEST_") + name).c_str());
  return value != nullptr ? value : "";
}

// The owner: claims the device, opens the pipe's objects, says 'r' and waits on its
// interrupt pipe; its result, data, callback record and log lines go to the report.
// With CANCEL a second thread sets the pipe's cancel event when it hears a byte.
void Owner(LogCapture& log) {
  RcConnection owner(Setting("FOLDER"), true, OS_USBPIPEFLAGS_PAUSE | OS_USBPIPEFLAGS_ALTERNATE);
  ASSERT_TRUE(owner.claimed);
  ASSERT_EQ(owner.objects, OS_STS_SUCCESS);
  std::thread canceller;
  if (Setting("CANCEL") == "1") {
    OsPortEvent* cancel = owner.info.apipe[OS_USBPIPE_INTERRUPT].poseventCancel;
    canceller = std::thread([cancel] {
      if (Hear()) (void)OsPortEventSet(cancel);  // a local event cannot fail once made
    });
  }
  Tell('r');
  const uint32_t size = static_cast<uint32_t>(std::stoul(Setting("BUFFER")));
  std::vector<char> buffer(size, '\0');
  uint32_t count = 0;
  OsUsbCallbackInfo record{};
  const EOSSTS status = owner.WaitEvent(buffer.data(), size, &count, &record);
  if (canceller.joinable()) canceller.join();
  std::ofstream out(Setting("REPORT"));
  out << static_cast<int>(status) << '\n' << count << '\n';
  out << std::string(buffer.data(), count < size ? count : size) << '\n';
  out << record.lVid << '\n' << record.lPid << '\n' << record.szSerialNumber << '\n';
  for (const LoggedLine& line : log.Lines())
    if (line.text.compare(0, 5, "rc>>>") == 0 || line.text.compare(0, 5, "usb>>") == 0) out << line.text << '\n';
}

// The owner of the rounds: waits on its interrupt pipe ROUNDS times and tells the
// status and the first byte of each wait.
void OwnerLoop() {
  RcConnection owner(Setting("FOLDER"), true, OS_USBPIPEFLAGS_PAUSE | OS_USBPIPEFLAGS_ALTERNATE);
  ASSERT_TRUE(owner.claimed);
  ASSERT_EQ(owner.objects, OS_STS_SUCCESS);
  Tell('r');
  const int rounds = std::stoi(Setting("ROUNDS"));
  for (int round = 0; round < rounds; ++round) {
    uint8_t buffer[8] = {};
    uint32_t count = 0;
    const EOSSTS status = owner.WaitEvent(buffer, sizeof buffer, &count, nullptr, 30000);
    Tell(static_cast<char>(status));
    Tell(static_cast<char>(count != 0 ? buffer[0] : 0xEE));
  }
}

// A requester that opens the device through the USB open: its request.
struct RequesterOpen {
  OsUsbInfo info{};
  OsUsbFind entry{};
  OsUsbOpen request{};
  explicit RequesterOpen(const std::string& folder) {
    info.osusbfind.eosusbwire = OS_USBWIRE_USB;
    info.osusbfind.lVid = kRcVid;
    info.osusbfind.lPid = kRcPid;
    SStrCpy(info.osusbfind.szSerialNumber, sizeof info.osusbfind.szSerialNumber, kRcSerial);
    SStrCpy(info.osusbfind.szDevicefilename, sizeof info.osusbfind.szDevicefilename, folder.c_str());
    entry = info.osusbfind;
    request.pvHandle = &entry;
    request.osusbfind = entry;
    request.pipe[0].eosusbpipe = OS_USBPIPE_BULKIN;
    request.pipe[0].endpoint = 1;
    request.pipe[1].eosusbpipe = OS_USBPIPE_BULKOUT;
    request.pipe[1].endpoint = 2;
  }
};

TEST(RemoteHelper, DISABLED_Role) {
  const std::string role = Setting("ROLE");
  ASSERT_FALSE(role.empty());
  if (!Setting("UID").empty()) {
    const gid_t gid = static_cast<gid_t>(std::stoul(Setting("GID")));
    const uid_t uid = static_cast<uid_t>(std::stoul(Setting("UID")));
    ASSERT_EQ(setgroups(1, &gid), 0);
    ASSERT_EQ(setresgid(gid, gid, gid), 0);
    ASSERT_EQ(setresuid(uid, uid, uid), 0);
  }
  COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LogCapture log(kLogEverything | 0x4u);
  OsCfgInfoSetProviders(OsPortSystemFactsFake, OsPortMemoryFactsFake);
  COsCfg* cfg = new COsCfg("rchelper", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
  const std::string root = Setting("ROOT");  // the store keeps the text it is given
  ASSERT_EQ(cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY, root.c_str()), OS_STS_SUCCESS);
  if (getenv("NVQ_SHAREDGROUP") != nullptr) OsCfgSecurityAttributesBuild("rchelper");
  if (role == "owner") {
    Owner(log);
  } else if (role == "owner-loop") {
    OwnerLoop();
  } else if (role == "requester-exit") {
    // Pauses the owner and ends without a resume: its connection goes with the process.
    RcConnection requester(Setting("FOLDER"), false, 0);
    ASSERT_EQ(requester.Request(OS_USBREMOTECONTROL_PAUSE), OS_STS_SUCCESS);
    Tell('p');
  } else if (role == "requester-close") {
    // Pauses the owner, opens the device and closes it without a resume; lives on until
    // told to end.
    const std::string locks = Setting("LOCKS");
    ASSERT_EQ(cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_COMMONDIRECTORY, locks.c_str()), OS_STS_SUCCESS);
    RequesterOpen open(Setting("FOLDER"));
    auto* impl = new COsUsbImpl(nullptr, nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr, nullptr, 0,
                                nullptr, 0, true);
    impl->m_posusbinfo = &open.info;
    ASSERT_EQ(impl->RemoteControl(kRcVid, kRcPid, kRcSerial, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_PAUSE, 0,
                                  nullptr),
              OS_STS_SUCCESS);
    ASSERT_EQ(impl->OpenAndDeviceLock(&open.request), OS_STS_SUCCESS);
    ASSERT_EQ(impl->Close(0, "requester", __LINE__), OS_STS_SUCCESS);
    Tell('p');
    (void)Hear();
    impl->m_posusbinfo = nullptr;
    delete impl;
  } else if (role == "requester-hold") {
    // Pauses the owner and holds the pause until it is killed.
    RcConnection requester(Setting("FOLDER"), false, 0);
    ASSERT_EQ(requester.Request(OS_USBREMOTECONTROL_PAUSE), OS_STS_SUCCESS);
    Tell('p');
    (void)Hear();
  } else if (role == "requester-cycle") {
    // Pause, resume and (when told) alternate data, each answered by the owner.
    RcConnection requester(Setting("FOLDER"), false, 0);
    EXPECT_EQ(requester.Request(OS_USBREMOTECONTROL_PAUSE), OS_STS_SUCCESS);
    EXPECT_TRUE(requester.impl->m_blPauseClaim);
    EXPECT_EQ(requester.Request(OS_USBREMOTECONTROL_RESUME), OS_STS_SUCCESS);
    // The owner takes the mutex back only when it looks: the data waits for the word.
    Tell('r');
    ASSERT_TRUE(Hear());
    EXPECT_EQ(requester.Request(OS_USBREMOTECONTROL_ALTERNATE, "xyz", 3), OS_STS_SUCCESS);
  } else if (role == "pnplist-reader") {
    // Answers each byte with '1' when pnp.list (read afresh) lists SERIAL, else '0'.
    const std::string serial = Setting("SERIAL");
    Tell('r');
    while (Hear()) {
      COsUsbPnpList* list = OsUsbMakePnpList(nullptr, nullptr, nullptr);
      char serials[4096] = {};
      bool listed = false;
      if (list != nullptr && list->GetSerialNumbers(serials, sizeof serials - 1) == OS_STS_SUCCESS) {
        for (const char* p = serials; *p != '\0'; p += strlen(p) + 1) listed = listed || serial == p;
      }
      const bool made = list != nullptr;
      delete list;
      Tell(!made ? 'x' : listed ? '1' : '0');
    }
  } else {
    ADD_FAILURE() << "unknown role " << role;
  }
  delete cfg;
  OsCfgInfoSetProviders(nullptr, nullptr);
  delete memory;
}

}  // namespace
