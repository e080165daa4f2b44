// Local arbitration: the reference count, the device lock file against other processes
// and other connections, the timed wait, a lock file that cannot be had, the debug
// indicator and the file names.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costime.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

namespace {

// Runs the device lock of COsUsbImpl against real lock files in a temporary folder, with rivals
// that are either a second connection in this process or a Python process. SetUp points the
// settings at that folder and fills m_info, which each connection from Make shares, so a changed
// serial, wire or connection state reaches them all. Tests then call Lock with 0 to try once, a
// positive number of milliseconds to wait that long, or -1 to wait until the holder lets go.
// Results are read from the status, the count in IsDeviceLocked, the files on disk and the
// captured log.
class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_layout.Set("NVQ_DEBUGUSB", nullptr);
    m_settings = std::make_unique<TestSettings>("locktest");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_dir / "root");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_dir / "root");
    Set(OS_CFGTAG_COMMONDIRECTORY, m_dir / "common");
    Set(OS_CFGTAG_LOGDIRECTORY, m_dir / "log");
    (void)OsFileCreateDirectory((m_dir / "log").c_str(), nullptr);  // made fresh with the folder
    m_info.osusbfind.eosusbwire = OS_USBWIRE_USB;
    // The ids in lower-case hex and the serial form the lock file's name: 0x1A2B, 0x3C4D and "A1"
    // give usb1a2b3c4dA1.lock.
    m_info.osusbfind.lVid = 0x1A2B;
    m_info.osusbfind.lPid = 0x3C4D;
    SStrCpy(m_info.osusbfind.szSerialNumber, sizeof m_info.osusbfind.szSerialNumber, "A1");
    // A timed wait gives up with a failure once this state is left, so each test has to start out
    // connected.
    m_info.eosusbconnection = OS_USBCONNECTION_CONNECTED;
  }
  void TearDown() override {
    // Released here because the destructor's body deletes m_mem before the remaining members are
    // destroyed.
    m_settings.reset();
  }
  void Set(uint32_t tag, const std::string& value) { m_settings->Set(tag, value); }
  // The caller deletes the connection. m_info belongs to the fixture and outlives it.
  COsUsbImpl* Make() {
    COsUsbImpl* impl = new COsUsbImpl(nullptr, nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr,
                                      nullptr, 0, nullptr, 0, true);
    impl->m_posusbinfo = &m_info;
    return impl;
  }
  EOSSTS Lock(COsUsbImpl* impl, int32_t timeout) {
    return impl->DeviceLock(timeout, "Lock", 0, false, false, nullptr, nullptr, false);
  }
  // Holds only for the ids and serial from SetUp; a test that changes the serial must spell out
  // its own path.
  std::string LockFile() const { return m_dir / "common/usb1a2b3c4dA1.lock"; }
  // A second process holding byte 0 with a classic lock until told to let go.
  void HoldInPython(const std::string& file) {
    // The script creates "held" only after it has the lock, then looks for "letgo" every 20 ms;
    // its exit frees the lock. Mode a+ creates a missing file but not a missing folder.
    WriteText(m_dir / "hold.py",
              "import fcntl,os,sys,time\nf=open(sys.argv[1],'a+')\nfcntl.lockf(f,fcntl.LOCK_EX,1,0)\n"
              "open(sys.argv[2],'w').close()\nwhile not os.path.exists(sys.argv[3]): time.sleep(0.02)\n");
    // The trailing & makes system return at once, so its 0 says nothing about the lock. Only the
    // "held" file does, and the loop below waits about 10 s for it (1000 times 10 ms).
    const std::string command = "python3 '" + (m_dir / "hold.py") + "' '" + file + "' '" + (m_dir / "held") + "' '" +
                                (m_dir / "letgo") + "' &";
    ASSERT_EQ(std::system(command.c_str()), 0);
    for (int i = 0; i < 1000 && OsFileExists((m_dir / "held").c_str()) == 0; ++i) (void)OsSleep(10, __FILE__, __LINE__);
    ASSERT_EQ(OsFileExists((m_dir / "held").c_str()), 1);
  }
  void LetGo() { WriteText(m_dir / "letgo", ""); }

  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LayoutEnvironment m_layout;
  LogCapture m_log;
  TempDir m_dir;
  std::unique_ptr<TestSettings> m_settings;
  OsUsbInfo m_info{};

 public:
  ~LockTest() override {
    LetGo();
    delete m_mem;
  }
};

TEST_F(LockTest, NestedLocksCountWithoutTouchingTheFile) {
  COsUsbImpl* impl = Make();
  ASSERT_EQ(Lock(impl, 0), OS_STS_SUCCESS);
  EXPECT_EQ(impl->IsDeviceLocked(), 1);
  EXPECT_EQ(OsFileExists(LockFile().c_str()), 1);
  // Cleared after the first lock, so the zero count below covers the nested lock alone.
  m_log.Clear();
  ASSERT_EQ(Lock(impl, 0), OS_STS_SUCCESS);
  EXPECT_EQ(impl->IsDeviceLocked(), 2);
  EXPECT_EQ(m_log.CountContaining("filelock"), 0u);
  EXPECT_EQ(impl->DeviceUnlock(false, false), OS_STS_SUCCESS);
  EXPECT_EQ(impl->IsDeviceLocked(), 1);
  EXPECT_EQ(impl->DeviceUnlock(false, false), OS_STS_SUCCESS);
  EXPECT_EQ(impl->IsDeviceLocked(), 0);
  EXPECT_EQ(impl->DeviceUnlock(false, false), OS_STS_SUCCESS);  // nothing held: nothing changes
  EXPECT_EQ(impl->IsDeviceLocked(), 0);
  delete impl;
}

TEST_F(LockTest, AnotherProcessHoldsTheFile) {
  (void)OsFileCreateDirectory((m_dir / "common").c_str(), nullptr);  // the holder opens the file first
  HoldInPython(LockFile());
  COsUsbImpl* impl = Make();
  EXPECT_EQ(Lock(impl, 0), OS_STS_BUSY);
  EXPECT_EQ(impl->IsDeviceLocked(), 0);
  // The release must come from a second thread, since this one is blocked inside Lock while Python
  // still holds byte 0.
  std::thread letGo([this] {
    (void)OsSleep(300, __FILE__, __LINE__);
    LetGo();
  });
  EXPECT_EQ(Lock(impl, -1), OS_STS_SUCCESS);
  letGo.join();
  EXPECT_EQ(impl->IsDeviceLocked(), 1);
  delete impl;
}

// Classic fcntl locks belong to the process and do not conflict within it, yet two connections
// here must still shut each other out.
TEST_F(LockTest, TwoConnectionsOfOneProcessConflict) {
  COsUsbImpl* first = Make();
  COsUsbImpl* second = Make();
  ASSERT_EQ(Lock(first, 0), OS_STS_SUCCESS);
  EXPECT_EQ(Lock(second, 0), OS_STS_BUSY);
  EXPECT_EQ(Lock(second, 200), OS_STS_BUSY);
  ASSERT_EQ(first->DeviceUnlock(true, false), OS_STS_SUCCESS);
  EXPECT_EQ(Lock(second, 0), OS_STS_SUCCESS);
  delete first;
  delete second;
}

TEST_F(LockTest, LeavingTheConnectedStateEndsTheTimedWait) {
  COsUsbImpl* holder = Make();
  ASSERT_EQ(Lock(holder, 0), OS_STS_SUCCESS);
  COsUsbImpl* waiter = Make();
  std::thread unplug([this] {
    (void)OsSleep(300, __FILE__, __LINE__);
    m_info.eosusbconnection = OS_USBCONNECTION_DISCONNECTED;
  });
  // The failure status tells this end apart from a time-out, which would be busy, as in the 200 ms
  // wait of the test above.
  EXPECT_EQ(Lock(waiter, 20000), OS_STS_FAIL);
  unplug.join();
  delete waiter;
  delete holder;
}

TEST_F(LockTest, ALockFileThatCannotBeOpenedDisablesLocking) {
  // The common folder is a file: nothing can be made in it.
  WriteText(m_dir / "common", "not a folder");
  COsUsbImpl* impl = Make();
  EXPECT_EQ(Lock(impl, 0), OS_STS_FAIL);
  EXPECT_EQ(m_log.CountContaining("device lock deviceLock failed to open Lock file..."), 1u);
  // The first failure switched locking off for this connection, so this call succeeds without any
  // lock file behind it.
  EXPECT_EQ(Lock(impl, 0), OS_STS_SUCCESS);
  EXPECT_EQ(m_log.Count("usb>>> COsUsbImpl::DeviceLock: device lock has been disabled..."), 1u);
  delete impl;
}

TEST_F(LockTest, TheDebugIndicatorExistsExactlyWhileLocked) {
  m_layout.Set("NVQ_DEBUGUSB", "1");
  COsUsbImpl* impl = Make();
  const std::string indicator = m_dir / "log/usb1a2b3c4dA1.lock";
  EXPECT_EQ(OsFileExists(indicator.c_str()), 0);
  ASSERT_EQ(Lock(impl, 0), OS_STS_SUCCESS);
  EXPECT_EQ(OsFileExists(indicator.c_str()), 1);
  ASSERT_EQ(Lock(impl, 0), OS_STS_SUCCESS);
  ASSERT_EQ(impl->DeviceUnlock(false, false), OS_STS_SUCCESS);
  // The count went 1, 2, 1, so the indicator must still be there; it goes only with the step to 0.
  EXPECT_EQ(OsFileExists(indicator.c_str()), 1);
  ASSERT_EQ(impl->DeviceUnlock(false, false), OS_STS_SUCCESS);
  EXPECT_EQ(OsFileExists(indicator.c_str()), 0);
  delete impl;
}

TEST_F(LockTest, FileNamesStayInTheirFolder) {
  struct Row {
    const char* serial;
    const char* name;
  };
  // Slashes and backslashes become %2f and %5c. A dot is escaped only at the front: "../x" gives
  // "%2e.%2fx", while "SN-1_2.3" stays as it is.
  const Row rows[] = {{"A1", "usb1a2b3c4dA1.lock"},
                      {"../x", "usb1a2b3c4d%2e.%2fx.lock"},
                      {"a/b\\c", "usb1a2b3c4da%2fb%5cc.lock"},
                      {"SN-1_2.3", "usb1a2b3c4dSN-1_2.3.lock"}};
  for (const Row& row : rows) {
    char name[256];
    OsUsbDeviceLockName(name, sizeof name, 0x1A2B, 0x3C4D, row.serial);
    EXPECT_STREQ(name, row.name) << row.serial;
  }
  SStrCpy(m_info.osusbfind.szSerialNumber, sizeof m_info.osusbfind.szSerialNumber, "../x");
  COsUsbImpl* impl = Make();
  ASSERT_EQ(Lock(impl, 0), OS_STS_SUCCESS);
  EXPECT_EQ(OsFileExists((m_dir / "common/usb1a2b3c4d%2e.%2fx.lock").c_str()), 1);
  EXPECT_EQ(OsFileExists((m_dir / "x.lock").c_str()), 0);
  delete impl;
}

TEST_F(LockTest, AnIntervalThatIsNoNumberDoesNotHang) {
  Set(OS_CFGTAG_FORCEDEVICELOCKINTERVAL, "abc");
  COsUsbImpl* holder = Make();
  ASSERT_EQ(Lock(holder, 0), OS_STS_SUCCESS);
  COsUsbImpl* waiter = Make();
  // "abc" is read as 0. A wait that only counted down by this interval would never finish, so the
  // 300 ms must still run out and give busy.
  EXPECT_EQ(waiter->m_lDeviceLockInterval, 0);
  EXPECT_EQ(Lock(waiter, 300), OS_STS_BUSY);
  delete waiter;
  delete holder;
}

TEST_F(LockTest, ANetworkScannerWithALockPipeNeedsTheExchange) {
  m_info.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
  COsUsbImpl* impl = Make();
  // Without a lock-in pipe the local lock is the whole result.
  ASSERT_EQ(Lock(impl, 0), OS_STS_SUCCESS);
  ASSERT_EQ(impl->DeviceUnlock(true, false), OS_STS_SUCCESS);
  // Marking the pipe as present makes Lock go on to the exchange with the scanner, which cannot
  // succeed here. The local lock already taken must then be given back.
  impl->m_osusbopen.pipe[OS_USBPIPE_LOCKIN].eosusbpipe = OS_USBPIPE_LOCKIN;
  EXPECT_NE(Lock(impl, 0), OS_STS_SUCCESS);
  EXPECT_EQ(impl->IsDeviceLocked(), 0);
  // Nothing is left held.
  COsUsbImpl* other = Make();
  // The count of 0 above belongs to the first connection alone; a second one getting the lock
  // without waiting shows that the file was released too.
  EXPECT_EQ(Lock(other, 0), OS_STS_SUCCESS);
  delete other;
  delete impl;
}

}  // namespace

namespace {

TEST_F(LockTest, ThePingLockIsSharedWithOtherProcesses) {
  Set(OS_CFGTAG_FORCENETPINGLOCKTIMEOUT, "20");  // ten times: 200 ms
  COsUsbImpl* impl = Make();
  ASSERT_EQ(impl->PingLock(), OS_STS_SUCCESS);
  const std::string file = m_dir / "root/vudaduzidevaziro/ping/lock";
  EXPECT_EQ(OsFileExists(file.c_str()), 1);
  // Must come before the Python holder starts, which would otherwise block on the lock and not
  // create "held".
  impl->PingUnlock();
  HoldInPython(file);
  EXPECT_EQ(impl->PingLock(), OS_STS_BUSY);
  EXPECT_EQ(m_log.CountContaining("usb>>> COsUsbImpl::DeviceLock: ping failed, we're changing this to a busy..."), 1u);
  LetGo();
  // Python notices "letgo" up to 20 ms late and still has to exit, so the lock is retried. The
  // loop stops at the first success, with the lock held for the unlock below.
  for (int i = 0; i < 100 && impl->PingLock() != OS_STS_SUCCESS; ++i) (void)OsSleep(20, __FILE__, __LINE__);
  impl->PingUnlock();
  delete impl;
}

}  // namespace
