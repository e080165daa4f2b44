// The remote control with the simulated device as a process of its own: an owner
// process waits on its interrupt pipe round after round while this process pauses it,
// opens the device, writes and resumes; and a requester process that ends, closes or is
// killed while the owner is paused lets the owner go on.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostlib/scanner/os_cosusbioctl.h"
#include "tests/hostlib/scanner_usb/device_program.h"
#include "tests/hostlib/scanner_usbio/remote_rig.h"

namespace {

class RemoteProcessTest : public UsbTest {
 protected:
  void SetUp() override {
    UsbTest::SetUp();
    m_root = m_dir / "common";
    ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY, m_root.c_str()), OS_STS_SUCCESS);
    m_locks = m_dir / "locks";
    ASSERT_TRUE(MakeFolder(m_locks));
    ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_COMMONDIRECTORY, m_locks.c_str()), OS_STS_SUCCESS);
    m_folder = Folder("device");
    m_program = std::make_unique<DeviceProgram>(m_folder);
    ASSERT_EQ(m_program->Line(), "ready");
    ASSERT_EQ(m_program->Plug(RigEndpoints()), "ok");
  }
  void TearDown() override {
    if (m_program) {
      EXPECT_EQ(m_program->Command("quit"), "ok");
    }
    m_program.reset();
    UsbTest::TearDown();
  }
  std::unique_ptr<RcHelper> StartOwner(int rounds) {
    auto owner = std::make_unique<RcHelper>(
        "owner-loop",
        std::map<std::string, std::string>{{"FOLDER", m_folder}, {"ROOT", m_root}, {"ROUNDS", std::to_string(rounds)}});
    EXPECT_TRUE(owner->Receive()) << "the owner did not start";
    EXPECT_EQ(m_program->Command("waitpending 2 1 5000"), "ok") << "the owner does not wait";
    return owner;
  }
  // The device answers the owner's wait with one byte; the owner tells its status and
  // the byte it got within ms.
  static bool OwnerGot(RcHelper& owner, int ms, int* status, int* byte) {
    char s = 0, b = 0;
    if (!owner.Receive(&s, ms) || !owner.Receive(&b, ms)) return false;
    *status = static_cast<unsigned char>(s);
    *byte = static_cast<unsigned char>(b);
    return true;
  }
  static std::string Hex(int byte) {
    char text[3];
    snprintf(text, sizeof text, "%02x", byte & 0xFF);
    return text;
  }

  std::string m_root;
  std::string m_locks;
  std::string m_folder;
  std::unique_ptr<DeviceProgram> m_program;
};

// Pause, open, write, resume and close, round after round (every other round closes
// before the resume, which then finds nothing to do): after each the owner's next wait
// gets the device's byte.
TEST_F(RemoteProcessTest, PauseOpenResumeRoundsLeaveTheOwnerWorking) {
  constexpr int kRounds = 20;
  std::unique_ptr<RcHelper> owner = StartOwner(kRounds);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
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
    auto* impl = new COsUsbImpl(nullptr, nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr, nullptr, 0,
                                nullptr, 0, true);
    impl->m_posusbinfo = &info;
    ASSERT_EQ(
        impl->RemoteControl(kRcVid, kRcPid, kRcSerial, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_PAUSE, 0, nullptr),
        OS_STS_SUCCESS);
    ASSERT_EQ(impl->OpenAndDeviceLock(&request), OS_STS_SUCCESS);
    char data[4] = {'r', 'o', 'u', static_cast<char>(round)};
    uint32_t count = 0;
    EXPECT_EQ(impl->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, data, sizeof data, &count, false, 5000), OS_STS_SUCCESS);
    EXPECT_EQ(count, 4u);
    const bool closeFirst = round % 2 == 1;
    if (closeFirst) {
      EXPECT_EQ(impl->Close(0, "test", __LINE__), OS_STS_SUCCESS);
    }
    EXPECT_EQ(
        impl->RemoteControl(kRcVid, kRcPid, kRcSerial, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_RESUME, 0, nullptr),
        OS_STS_SUCCESS);
    if (!closeFirst) {
      EXPECT_EQ(impl->Close(0, "test", __LINE__), OS_STS_SUCCESS);
    }
    impl->m_posusbinfo = nullptr;
    delete impl;
    ASSERT_EQ(m_program->Command("in 2 " + Hex(round)), "ok");
    int status = -1, byte = -1;
    ASSERT_TRUE(OwnerGot(*owner, 10000, &status, &byte)) << "the owner stopped";
    EXPECT_EQ(status, OS_STS_SUCCESS);
    EXPECT_EQ(byte, round);
  }
  EXPECT_EQ(owner->Wait(), 0);
}

// A requester that ends, closes or is killed while the owner is paused: the owner
// resumes within 5 s.
TEST_F(RemoteProcessTest, ARequesterGoneOrClosedWhilePausedLetsTheOwnerResume) {
  struct Row {
    const char* name;
    const char* role;
    bool kill;
  };
  const Row rows[] = {{"it ends without a resume", "requester-exit", false},
                      {"it closes without a resume and lives on", "requester-close", false},
                      {"it is killed", "requester-hold", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<RcHelper> owner = StartOwner(1);
    RcHelper requester(row.role, {{"FOLDER", m_folder}, {"ROOT", m_root}, {"LOCKS", m_locks}});
    char said = 0;
    ASSERT_TRUE(requester.Receive(&said, 20000)) << "the requester did not pause the owner";
    const auto start = std::chrono::steady_clock::now();
    if (row.kill) kill(requester.Pid(), SIGKILL);
    ASSERT_EQ(m_program->Command("in 2 07"), "ok");
    int status = -1, byte = -1;
    const bool resumed = OwnerGot(*owner, 5000, &status, &byte);
    EXPECT_TRUE(resumed) << "the owner stayed paused";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(status, OS_STS_SUCCESS);
    EXPECT_EQ(byte, 7);
    if (std::string(row.role) == "requester-close") requester.Send('x');  // the others have ended
    EXPECT_EQ(requester.Wait(), row.kill ? -1 : 0);
    if (resumed) {
      EXPECT_EQ(owner->Wait(), 0);  // a paused owner is ended with the helper object
    }
  }
}

}  // namespace
