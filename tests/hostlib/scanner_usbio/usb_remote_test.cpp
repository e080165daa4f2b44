// The remote control between real processes that share one simulated USB device: an
// owner process waits on its interrupt pipe (flagged for pausing and alternate data)
// inside the transfer routine; a requester pauses it, resumes it, dies while holding the
// pause, or hands it data. The device records who holds the interface claim.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/scanner/os_cosusbioctl.h"
#include "hostlib/system/os_cosfile.h"
#include "tests/hostlib/scanner_usbio/remote_rig.h"
#include "tests/support/test_text.h"

namespace {

// What the owner process reports.
struct OwnerReport {
  int status = -1;
  uint32_t count = 0;
  std::string data;
  int32_t vid = 0;
  int32_t pid = 0;
  std::string serial;
  std::vector<std::string> lines;
};

class RemoteUsbTest : public UsbTest {
 protected:
  void SetUp() override {
    UsbTest::SetUp();
    m_root = m_dir / "common";
    ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY, m_root.c_str()), OS_STS_SUCCESS);
    m_folder = Folder("device");
    m_device = std::make_unique<usbdevice::SimUsbDevice>(m_folder);
    m_device->SetEndpoints(RigEndpoints());
    ASSERT_TRUE(m_device->Plug());
    // The owner's event wait stays pending until the test completes it.
    m_device->Hold(kEpInterrupt, true);
  }
  void TearDown() override {
    m_device.reset();
    UsbTest::TearDown();
  }
  std::string Report() const { return m_dir / "owner.txt"; }
  std::unique_ptr<RcHelper> StartOwner(uint32_t buffer, bool cancel = false) {
    auto owner =
        std::make_unique<RcHelper>("owner", std::map<std::string, std::string>{{"FOLDER", m_folder},
                                                                               {"REPORT", Report()},
                                                                               {"ROOT", m_root},
                                                                               {"BUFFER", std::to_string(buffer)},
                                                                               {"CANCEL", cancel ? "1" : "0"}});
    EXPECT_TRUE(owner->Receive()) << "the owner did not start";
    EXPECT_TRUE(m_device->WaitPending(kEpInterrupt, 1, 5000)) << "the owner does not wait";
    return owner;
  }
  OwnerReport ReadReport() {
    OwnerReport r;
    std::ifstream in(Report());
    std::string line;
    if (std::getline(in, line)) r.status = std::stoi(line);
    if (std::getline(in, line)) r.count = static_cast<uint32_t>(std::stoul(line));
    std::getline(in, r.data);
    if (std::getline(in, line)) r.vid = std::stoi(line);
    if (std::getline(in, line)) r.pid = std::stoi(line);
    std::getline(in, r.serial);
    while (std::getline(in, line)) r.lines.push_back(line);
    return r;
  }
  static size_t Count(const OwnerReport& r, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& line : r.lines) n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  bool DeviceSaw(const std::string& prefix) { return m_device->WaitLog(prefix, 5000); }
  // Completes the owner's restarted wait with bytes.
  void Answer(const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(m_device->WaitPending(kEpInterrupt, 1, 5000)) << "the owner did not wait again";
    m_device->QueueIn(kEpInterrupt, bytes);
    ASSERT_TRUE(m_device->Complete(kEpInterrupt));
  }

  std::string m_root;
  std::string m_folder;
  std::unique_ptr<usbdevice::SimUsbDevice> m_device;
};

TEST_F(RemoteUsbTest, PauseMovesTheClaimAndResumeRestartsTheOwner) {
  std::unique_ptr<RcHelper> owner = StartOwner(8);
  const std::string ownerPid = std::to_string(owner->Pid());
  const std::string selfPid = std::to_string(getpid());
  {
    RcConnection requester(m_folder, false, 0);
    ASSERT_EQ(requester.objects, OS_STS_SUCCESS);
    EXPECT_FALSE(requester.claimed) << "the owner holds the interface";
    m_device->ClearLog();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(requester.Request(OS_USBREMOTECONTROL_PAUSE), OS_STS_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "acknowledged, not timed out";
    EXPECT_EQ(m_log.Count("rc>>> Remote Pause success..."), 1u);
    // The owner's transfer was cancelled in the device, and the claim moved here.
    EXPECT_TRUE(DeviceSaw("cancel " + std::to_string(kEpInterrupt)));
    EXPECT_TRUE(DeviceSaw("release " + ownerPid));
    EXPECT_TRUE(DeviceSaw("claim " + selfPid));
    EXPECT_EQ(m_device->Pending(kEpInterrupt), 0u);
    // The acknowledgement left the pause event reset; the requester holds the mutex.
    const uint32_t pause = OsPortSyncOpen(RcObjectName("pause_event").c_str(), false);
    ASSERT_NE(pause, 0u);
    EXPECT_EQ(RcWaitOn(pause, 0), OS_PORT_WAITANY_TIMEOUT);
    OsPortSyncClose(pause);
    EXPECT_FALSE(RcMutexFree());
    // The interrupt endpoint serves this process now.
    uint8_t mine[8];
    uint32_t count = 0;
    m_device->QueueIn(kEpInterrupt, {9, 9});
    std::thread complete([&] {
      if (m_device->WaitPending(kEpInterrupt, 1, 5000)) (void)m_device->Complete(kEpInterrupt);  // shown by the count
    });
    EXPECT_EQ(requester.WaitEvent(mine, sizeof mine, &count, nullptr, 5000), OS_STS_SUCCESS);
    complete.join();
    EXPECT_EQ(count, 2u);

    m_device->ClearLog();
    ASSERT_EQ(requester.Request(OS_USBREMOTECONTROL_RESUME), OS_STS_SUCCESS);
    EXPECT_TRUE(DeviceSaw("release " + selfPid));
    EXPECT_TRUE(DeviceSaw("claim " + ownerPid));
    // The owner holds the mutex from its wake-up until it has the claim back.
    EXPECT_TRUE(WaitFor([] { return RcMutexFree(); }));
  }
  Answer({1, 2, 3, 4});
  ASSERT_EQ(owner->Wait(), 0);
  const OwnerReport report = ReadReport();
  EXPECT_EQ(report.status, OS_STS_SUCCESS);
  EXPECT_EQ(report.count, 4u);
  EXPECT_EQ(report.data, std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(Count(report, "rc>>> Pause received...pipe:OS_USBPIPE_INTERRUPT"), 1u);
  EXPECT_EQ(Count(report, "rc>>> remote died during pause, auto-resuming..."), 1u);
}

TEST_F(RemoteUsbTest, ARequesterKilledWhilePausedLetsTheOwnerResume) {
  std::unique_ptr<RcHelper> owner = StartOwner(8);
  RcHelper requester("requester-hold", {{"FOLDER", m_folder}, {"ROOT", m_root}});
  ASSERT_TRUE(requester.Receive());
  EXPECT_TRUE(DeviceSaw("claim " + std::to_string(requester.Pid())));
  EXPECT_FALSE(RcMutexFree());
  m_device->ClearLog();
  kill(requester.Pid(), SIGKILL);
  EXPECT_EQ(requester.Wait(), -1);
  // The owner takes the abandoned mutex, the claim and its wait back.
  EXPECT_TRUE(DeviceSaw("claim " + std::to_string(owner->Pid())));
  // ... and lets the mutex go again (while it runs, the object exists).
  bool free = false;
  for (int i = 0; i < 250 && !free; ++i) {
    free = RcMutexFree();
    if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(free);
  Answer({7});
  ASSERT_EQ(owner->Wait(), 0);
  const OwnerReport report = ReadReport();
  EXPECT_EQ(report.status, OS_STS_SUCCESS);
  EXPECT_EQ(report.count, 1u);
  EXPECT_EQ(Count(report, "rc>>> remote died during pause, auto-resuming..."), 1u);
}

TEST_F(RemoteUsbTest, ACancelDuringAPauseEndsTheOwnersWaitWithCancelled) {
  std::unique_ptr<RcHelper> owner = StartOwner(8, true);
  RcConnection requester(m_folder, false, 0);
  ASSERT_EQ(requester.Request(OS_USBREMOTECONTROL_PAUSE), OS_STS_SUCCESS);
  owner->Send('c');
  ASSERT_EQ(owner->Wait(), 0);
  const OwnerReport report = ReadReport();
  EXPECT_EQ(report.status, OS_STS_CANCELLED);
  EXPECT_EQ(Count(report, "rc>>> canceled during pause..."), 1u);
  EXPECT_EQ(requester.Request(OS_USBREMOTECONTROL_RESUME), OS_STS_SUCCESS);
}

TEST_F(RemoteUsbTest, AloneWithTheDeviceThePauseHoldsAtOnce) {
  RcConnection requester(m_folder, false, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(requester.Request(OS_USBREMOTECONTROL_PAUSE), OS_STS_SUCCESS);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(m_log.Count("rc>>> Remote Pause success (WIA service not running)..."), 1u);
  EXPECT_TRUE(DeviceSaw("claim " + std::to_string(getpid())));
  EXPECT_FALSE(RcMutexFree());
  EXPECT_EQ(requester.Request(OS_USBREMOTECONTROL_PAUSE), OS_STS_LOCKED);
  EXPECT_EQ(requester.Request(OS_USBREMOTECONTROL_RESUME), OS_STS_SUCCESS);
  EXPECT_TRUE(RcMutexFree());
}

TEST_F(RemoteUsbTest, AlternateDataReachesTheOwnersTransfer) {
  struct Row {
    const char* name;
    std::string data;
    uint32_t buffer;
    uint32_t count;
    bool lost;
  };
  const Row rows[] = {{"smaller than the buffer", "abcd", 8, 4, false},
                      {"larger than the buffer", "abcdefghijklmnopqrst", 8, 8, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<RcHelper> owner = StartOwner(row.buffer);
    RcConnection sender(m_folder, false, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sender.Request(OS_USBREMOTECONTROL_ALTERNATE, row.data.data(), static_cast<uint32_t>(row.data.size())),
              OS_STS_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "taken, not timed out";
    ASSERT_EQ(owner->Wait(), 0);
    const OwnerReport report = ReadReport();
    EXPECT_EQ(report.status, OS_STS_SUCCESS);
    EXPECT_EQ(report.count, row.count);
    EXPECT_EQ(report.data, row.data.substr(0, row.count));
    EXPECT_EQ(report.vid, kRcVid);
    EXPECT_EQ(report.pid, kRcPid);
    EXPECT_EQ(report.serial, kRcSerial);
    EXPECT_EQ(Count(report, "rc>>> Alternate complete...pipe:OS_USBPIPE_INTERRUPT"), 1u);
    EXPECT_EQ(Count(report, "usb>>> we're losing data...sorry...20 8 pipe:OS_USBPIPE_INTERRUPT"), row.lost ? 1u : 0u);
    EXPECT_TRUE(RcMutexFree());
  }
}

// A block written by hand whose data size runs past its mapping: the owner copies what
// the mapping holds and not a byte beyond it.
TEST_F(RemoteUsbTest, AnAlternateBlockAnnouncingMoreThanItHoldsIsClamped) {
  std::unique_ptr<RcHelper> owner = StartOwner(256 * 1024);
  (void)OsFileCreateDirectory(m_root.c_str(), nullptr);  // 261 when present; the block shows a failure
  char path[1024];
  ASSERT_TRUE(OsUsbAlternatePath(path, sizeof path, kRcVid, kRcPid, kRcSerial, OS_USBPIPE_INTERRUPT));
  uint64_t mapped = 0;
  auto* block = static_cast<OsUsbAlternate*>(OsMemSharedAlloc(path, 200, OS_SHAREDALLOC_CREATETEMP, &mapped));
  ASSERT_NE(block, nullptr);
  ASSERT_GE(mapped, 200u);
  block->lVid = kRcVid;
  block->lPid = kRcPid;
  SStrCpy(block->szSerialNumber, sizeof block->szSerialNumber, "other");
  block->sizetData = 0xFFFFFFF0u;
  memset(reinterpret_cast<char*>(block) + OS_USBALTERNATE_HEAD, 'd', mapped - OS_USBALTERNATE_HEAD);
  const uint32_t event = OsPortSyncOpen(RcObjectName("alternate_event").c_str(), false);
  ASSERT_NE(event, 0u);
  ASSERT_TRUE(OsPortSyncSet(event));
  ASSERT_EQ(owner->Wait(), 0);
  EXPECT_EQ(RcWaitOn(event, 0), OS_PORT_WAITANY_TIMEOUT) << "the owner took the data";
  OsPortSyncClose(event);
  // The owner maps the whole file, a unit of 64 KiB, of which this process wrote the
  // part it mapped; the rest reads as zeros.
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0);
  const size_t held = static_cast<size_t>(st.st_size) - OS_USBALTERNATE_HEAD;
  OsMemFree(block, __FILE__, __LINE__, 0, true);
  const OwnerReport report = ReadReport();
  EXPECT_EQ(report.status, OS_STS_SUCCESS);
  EXPECT_EQ(report.count, held);
  std::string expected(held, '\0');
  memset(&expected[0], 'd', mapped - OS_USBALTERNATE_HEAD);
  EXPECT_TRUE(report.data == expected) << "the data is not the block's";
  EXPECT_EQ(report.serial, "other");
  EXPECT_EQ(Count(report, "usb>>> alternate data past its block..."), 1u);
}

// The owner and the requester run as two different users of the configured group.
TEST_F(RemoteUsbTest, ProcessesOfTwoUsersOfTheGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
  struct group* users = getgrnam("users");
  ASSERT_NE(users, nullptr);
  const gid_t gid = users->gr_gid;
  m_layout.Set("NVQ_SHAREDGROUP", "users");
  // Both users reach the test's folders and the device's sockets through the group.
  // (the layout's folders too: each helper's store makes its own folders there).
  for (const std::string& path : {m_dir / "", m_layout.Dir() / ""}) {
    ASSERT_EQ(
        std::system(("chown -R 0:" + std::to_string(gid) + " '" + path + "' && chmod -R g+rwX '" + path + "'").c_str()),
        0)
        << path;
  }
  // The common folder is the group's, as an installation leaves it (each process's
  // identifier step makes its own folders below it with the creator's defaults).
  ASSERT_EQ(mkdir(m_root.c_str(), 02770), 0);
  ASSERT_EQ(chown(m_root.c_str(), 0, gid), 0);
  ASSERT_EQ(chmod(m_root.c_str(), 02770), 0);
  for (const char* name : {"", "/control", "/ep0", "/ep1", "/ep2", "/ep3", "/ep4", "/endpoints"}) {
    const std::string path = m_folder + name;
    ASSERT_EQ(chown(path.c_str(), 0, gid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), name[0] == '\0' ? 0770 : 0660), 0) << path;
  }
  auto owner = std::make_unique<RcHelper>("owner", std::map<std::string, std::string>{{"FOLDER", m_folder},
                                                                                      {"REPORT", Report()},
                                                                                      {"ROOT", m_root},
                                                                                      {"BUFFER", "8"},
                                                                                      {"UID", "65533"},
                                                                                      {"GID", std::to_string(gid)}});
  ASSERT_TRUE(owner->Receive());
  ASSERT_TRUE(m_device->WaitPending(kEpInterrupt, 1, 5000));
  RcHelper requester("requester-cycle",
                     {{"FOLDER", m_folder}, {"ROOT", m_root}, {"UID", "65534"}, {"GID", std::to_string(gid)}});
  // Paused and resumed: the owner waits again before the data comes.
  ASSERT_TRUE(requester.Receive());
  EXPECT_TRUE(m_device->WaitLog("claim " + std::to_string(owner->Pid()), 5000));
  ASSERT_TRUE(m_device->WaitPending(kEpInterrupt, 1, 5000));
  requester.Send('a');
  EXPECT_EQ(requester.Wait(), 0);
  ASSERT_EQ(owner->Wait(), 0);
  const OwnerReport report = ReadReport();
  EXPECT_EQ(report.status, OS_STS_SUCCESS);
  EXPECT_EQ(report.data, "xyz");
  EXPECT_EQ(Count(report, "rc>>> remote died during pause, auto-resuming..."), 1u);
  EXPECT_EQ(Count(report, "rc>>> Alternate complete...pipe:OS_USBPIPE_INTERRUPT"), 1u);
  // The objects they shared are the group's, never everyone's.
  struct stat st;
  ASSERT_EQ(stat(m_layout.NamedObjects().c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ(st.st_mode & 07, 0u);
}

// The USB open of this process on a device whose interface another process holds: the
// pipe open fails with 1, unless this process first paused the holder through the remote
// control, which makes the holder give the claim up for the open to take.
TEST_F(RemoteUsbTest, TheOpenTakesTheClaimOnlyFromAPausedHolder) {
  std::unique_ptr<RcHelper> owner = StartOwner(8);
  const std::string lockFolder = m_dir / "locks";
  ASSERT_TRUE(MakeFolder(lockFolder));
  ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_COMMONDIRECTORY, lockFolder.c_str()), OS_STS_SUCCESS);
  OsUsbInfo info{};
  info.osusbfind.eosusbwire = OS_USBWIRE_USB;
  info.osusbfind.lVid = kRcVid;
  info.osusbfind.lPid = kRcPid;
  SStrCpy(info.osusbfind.szSerialNumber, sizeof info.osusbfind.szSerialNumber, kRcSerial);
  SStrCpy(info.osusbfind.szDevicefilename, sizeof info.osusbfind.szDevicefilename, m_folder.c_str());
  OsUsbFind entry = info.osusbfind;
  OsUsbOpen request{};
  request.pvHandle = &entry;
  request.osusbfind = entry;
  request.pipe[0].eosusbpipe = OS_USBPIPE_BULKIN;
  request.pipe[0].endpoint = 1;
  request.pipe[1].eosusbpipe = OS_USBPIPE_BULKOUT;
  request.pipe[1].endpoint = 2;
  COsUsbImpl* impl = new COsUsbImpl(nullptr, nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr,
                                    nullptr, 0, nullptr, 0, true);
  impl->m_posusbinfo = &info;

  EXPECT_EQ(impl->OpenAndDeviceLock(&request), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("usb>>> CreateFile pipe 1 failed...<" + m_folder + ">"), 1u);
  EXPECT_TRUE(DeviceSaw("claim refused " + std::to_string(getpid())));
  EXPECT_EQ(impl->m_lIsOpen, 0);

  m_device->ClearLog();
  ASSERT_EQ(impl->RemoteControl(kRcVid, kRcPid, kRcSerial, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_PAUSE, 0, nullptr),
            OS_STS_SUCCESS);
  EXPECT_TRUE(DeviceSaw("release " + std::to_string(owner->Pid())));
  ASSERT_EQ(impl->OpenAndDeviceLock(&request), OS_STS_SUCCESS);
  EXPECT_TRUE(DeviceSaw("claim " + std::to_string(getpid())));
  uint32_t count = 0;
  char data[4] = {'d', 'a', 't', 'a'};
  EXPECT_EQ(impl->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, data, sizeof data, &count, false, 5000), OS_STS_SUCCESS);
  EXPECT_EQ(count, 4u);
  ASSERT_EQ(impl->Close(0, "test", __LINE__), OS_STS_SUCCESS);
  EXPECT_TRUE(DeviceSaw("release " + std::to_string(getpid())));
  impl->m_posusbinfo = nullptr;
  delete impl;
}

}  // namespace
