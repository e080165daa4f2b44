// The USB open on the simulated device: the device checks, the pipes opened by
// endpoint with their events and named objects, the host-side lock, the resets, data
// through the opened pipes, and a failure at each step that leaves nothing open.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/namedsync.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbioctl.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhread.h"
#include "hostlib/system/os_costime.h"
#include "tests/hostlib/scanner_usb/device_program.h"
#include "tests/hostlib/scanner_usb/usb_rig.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_text.h"

namespace {

OsUsbOpenPipe Pipe(int32_t pipe, uint8_t endpoint, uint32_t flag = 0) {
  OsUsbOpenPipe p{};
  p.eosusbpipe = pipe;
  p.endpoint = endpoint;
  p.flag = flag;
  return p;
}

class UsbOpenTest : public UsbTest {
 protected:
  void SetUp() override {
    UsbTest::SetUp();
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_dir / "root");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_dir / "root");
    Set(OS_CFGTAG_COMMONDIRECTORY, m_dir / "common");
    Set(OS_CFGTAG_LOGDIRECTORY, m_dir / "log");
    ASSERT_TRUE(MakeFolder(m_dir / "common"));
    ASSERT_TRUE(MakeFolder(m_dir / "log"));
    m_folder = Folder("device");
    m_entry.eosusbwire = OS_USBWIRE_USB;
    m_entry.lVid = 0x1A2B;
    m_entry.lPid = 0x3C4D;
    SStrCpy(m_entry.szSerialNumber, sizeof m_entry.szSerialNumber, "A1");
    SStrCpy(m_entry.szDevicefilename, sizeof m_entry.szDevicefilename, m_folder.c_str());
    m_info.osusbfind = m_entry;
    Make(false);
    m_request.pvHandle = &m_entry;
    m_request.lLockTimeout = 0;
    m_request.osusbfind = m_entry;
    // The gadget's data and event pipes, no lock pipes: the host-side lock alone.
    const OsUsbOpenPipe pipes[] = {Pipe(OS_USBPIPE_CONTROL, 0), Pipe(OS_USBPIPE_BULKIN, 3), Pipe(OS_USBPIPE_BULKOUT, 4),
                                   Pipe(OS_USBPIPE_BULKINTERRUPT, 5, OS_USBPIPEFLAGS_BULKINTERRUPT | OS_USBPIPEFLAGS_PAUSE),
                                   Pipe(OS_USBPIPE_BULKOUTINTERRUPT, 6)};
    for (size_t i = 0; i < sizeof pipes / sizeof pipes[0]; ++i) m_request.pipe[i] = pipes[i];
  }
  void TearDown() override {
    Drop();
    UsbTest::TearDown();
  }
  // Ends the case's connection: a full close first stops its threads (the presence
  // monitor and the interrupt thread read the record the case handed in), then what the
  // case left in the record and the lock go, and the connection with them.
  void Drop() {
    if (m_impl == nullptr) return;
    (void)m_impl->Close(0, "fixture", __LINE__);  // 0 also when the case closed it already
    m_impl->m_posusbinfo = &m_info;
    OsUsbPipeRecordsFree(&m_info);
    (void)m_impl->DeviceUnlock(true, false);  // whatever the case left
    m_impl->m_posusbinfo = nullptr;
    delete m_impl;
    m_impl = nullptr;
  }
  // The connection, owned by the test's facade so its interrupt thread can reach it;
  // monitor mode 4 with a pnp.list watcher, or 0.
  void Make(bool watcher) {
    Drop();
    m_impl = new COsUsbImpl(&m_owner, nullptr, nullptr, nullptr, "", false, watcher ? 4 : 0, nullptr, nullptr, nullptr,
                            nullptr, 0, nullptr, 0, watcher);
    ASSERT_TRUE(m_impl->Ready());
    m_owner.SetImpl(m_impl);
    m_impl->m_posusbinfo = &m_info;
    m_impl->m_lOpenLockRetryMs = 50;
  }
  void Set(uint32_t tag, const std::string& value) {
    m_texts.push_back(value);
    ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, tag, m_texts.back().c_str()), OS_STS_SUCCESS);
  }
  // Nothing of the connection is left open.
  void ExpectNothingOpen() {
    for (int32_t p = 0; p <= OS_USBPIPE_LAST; ++p) {
      SCOPED_TRACE(p);
      const OsUsbPipeRecord& r = m_info.apipe[p];
      EXPECT_FALSE(OsUsbPipeIsOpen(&r));
      EXPECT_EQ(r.overlapped.event, nullptr);
      EXPECT_EQ(r.poseventCancel, nullptr);
      EXPECT_EQ(r.u32PauseEvent, 0u);
      EXPECT_EQ(r.u32AlternateEvent, 0u);
      EXPECT_EQ(r.u32Mutex, 0u);
    }
  }

  std::string m_folder;
  std::list<std::string> m_texts;  // the store keeps pointers to these: they never move
  OsUsbFind m_entry{};
  OsUsbInfo m_info{};
  OsUsbOpen m_request{};
  COsUsb m_owner;
  COsUsbImpl* m_impl = nullptr;
};

TEST_F(UsbOpenTest, OpensThePipesByEndpointAndMovesData) {
  usbdevice::SimUsbDevice device(m_folder);
  device.SetEndpoints(HubGadgetEndpoints());
  device.SetChannelInfo({0, 512, 512});
  ASSERT_TRUE(device.Plug());
  ASSERT_EQ(m_impl->OpenAndDeviceLock(&m_request), OS_STS_SUCCESS);
  EXPECT_EQ(m_impl->m_lIsOpen, 1);
  EXPECT_EQ(m_info.osusbfind.eosusbversion, 0x200);
  EXPECT_EQ(m_impl->m_lDeviceLockRef, 1) << "the host-side lock, there being no lock pipes";
  EXPECT_FALSE(m_impl->m_blLockEndpoint);
  EXPECT_EQ(m_info.apipe[OS_USBPIPE_BULKIN].u8Address, 0x83);
  EXPECT_EQ(m_info.apipe[OS_USBPIPE_BULKOUT].u8Address, 0x04);
  EXPECT_EQ(m_info.apipe[OS_USBPIPE_INTERRUPT].u8Address, 0x85) << "the bulk interrupt on the bulk endpoint 5";
  EXPECT_NE(m_impl->m_osusbopen.pipe[OS_USBPIPE_INTERRUPT].flag & OS_USBPIPEFLAGS_BULKINTERRUPT, 0u);
  EXPECT_EQ(m_impl->m_osusbopen.pipe[OS_USBPIPE_BULKINTERRUPT].eosusbpipe, 0);
  EXPECT_EQ(m_info.apipe[OS_USBPIPE_BULKOUTINTERRUPT].u8Address, 0x06);
  EXPECT_FALSE(OsUsbPipeIsOpen(&m_info.apipe[OS_USBPIPE_LOCKIN]));
  // The pausable pipe has its named objects and waits on them after its own events.
  const OsUsbPipeRecord& interrupt = m_info.apipe[OS_USBPIPE_INTERRUPT];
  EXPECT_NE(interrupt.u32Mutex, 0u);
  EXPECT_NE(interrupt.u32PauseEvent, 0u);
  EXPECT_EQ(interrupt.u32AlternateEvent, 0u);
  EXPECT_EQ(interrupt.u32WaitCount, 3u);
  EXPECT_EQ(m_info.apipe[OS_USBPIPE_BULKIN].u32WaitCount, 2u);
  EXPECT_EQ(m_impl->m_alTimeout[OS_USBPIPE_BULKIN], 120000);
  EXPECT_EQ(m_impl->m_alTimeout[OS_USBPIPE_CONTROL], 120000);
  // Every opened pipe was reset, through the control handle, after the open.
  EXPECT_TRUE(device.WaitLog("claim ", 1000));
  size_t resets = 0;
  for (const std::string& line : device.Log()) resets += line.compare(0, 6, "reset ") == 0;
  EXPECT_EQ(resets, 4u);
  EXPECT_EQ(m_log.Count("usb>>> CreateFile(" + m_folder + "\\2,R) - 1"), 1u);

  // 1 MiB out on 0x04 and back on 0x83.
  std::vector<uint8_t> data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  uint32_t count = 0;
  ASSERT_EQ(m_impl->LocalDeviceIoControl(OS_USBPIPE_BULKOUT, 0, nullptr, 0, data.data(),
                                         static_cast<uint32_t>(data.size()), &count, 10000, nullptr, nullptr, 0, true),
            OS_STS_SUCCESS);
  EXPECT_EQ(count, data.size());
  std::vector<uint8_t> sent;
  for (const std::vector<uint8_t>& piece : device.Out(3)) sent.insert(sent.end(), piece.begin(), piece.end());
  EXPECT_TRUE(sent == data);
  device.QueueIn(2, data);
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(m_impl->LocalDeviceIoControl(OS_USBPIPE_BULKIN, 0, nullptr, 0, back.data(),
                                         static_cast<uint32_t>(back.size()), &count, 10000, nullptr, nullptr, 0, true),
            OS_STS_SUCCESS);
  EXPECT_EQ(count, data.size());
  EXPECT_TRUE(back == data);
}

// Bytes as the device program's "in" command takes them.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// The resets the device saw, in order, as their endpoint addresses.
std::vector<int> Resets(usbdevice::SimUsbDevice& device) {
  std::vector<int> addresses;
  for (const std::string& line : device.Log()) {
    const size_t at = line.find("address=");
    if (line.compare(0, 6, "reset ") == 0 && at != std::string::npos)
      addresses.push_back(static_cast<int>(strtol(line.c_str() + at + 8, nullptr, 0)));
  }
  return addresses;
}

// The gadget's lock pipes in the table: the device is opened first, then the scanner's
// lock is taken over 0x02/0x81 with the lock pipes reset before and the data pipes after;
// data moves; the close sends the unlock over the lock pipes and releases everything.
TEST_F(UsbOpenTest, TakesTheScannerLockOverTheLockPipes) {
  usbdevice::SimUsbDevice device(m_folder);
  device.SetEndpoints(HubGadgetEndpoints());
  device.SetChannelInfo({0, 512, 512});
  ASSERT_TRUE(device.Plug());
  m_request.pipe[5] = Pipe(OS_USBPIPE_LOCKIN, 1);
  m_request.pipe[6] = Pipe(OS_USBPIPE_LOCKOUT, 2);
  // The lock responder: the replies wait on the lock-in endpoint, the first held until
  // the test has looked at the resets.
  device.QueueIn(0, HubReply("success", 77));
  device.QueueIn(0, HubReply("success", 0));
  device.Hold(0, true);
  // Through the connection's own entry, which hands a USB entry to the USB open.
  auto opening = std::async(std::launch::async, [&] { return m_impl->Open(&m_request, true); });
  ASSERT_TRUE(device.WaitPending(0, 1, 10000));
  EXPECT_EQ(Resets(device), (std::vector<int>{0x81, 0x02})) << "only the lock pipes before the exchange";
  const std::vector<std::vector<uint8_t>> task = device.Out(1);
  ASSERT_EQ(task.size(), 1u);
  const std::string request = Text(task[0]);
  EXPECT_EQ(request.compare(0, 6, "<task "), 0) << "no block header: " << request;
  EXPECT_NE(request.find("<resourcelock>"), std::string::npos);
  EXPECT_TRUE(device.Complete(0));
  device.Hold(0, false);
  ASSERT_EQ(opening.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(opening.get(), OS_STS_SUCCESS);
  EXPECT_TRUE(m_impl->m_blLockEndpoint);
  EXPECT_TRUE(m_impl->m_blScannerLocked);
  EXPECT_EQ(m_impl->m_lLockId, 77);
  EXPECT_EQ(m_impl->m_lDeviceLockRef, 1);
  EXPECT_EQ(m_impl->m_lIsOpen, 1);
  EXPECT_EQ(m_info.osusbfind.eosusbversion, 0x200);
  EXPECT_EQ(m_impl->m_lLastUsbReset, 2) << "no reset of every pipe after an exchange";
  // Data pipes after the exchange: bulk in and out, the bulk interrupt and its out pipe.
  EXPECT_EQ(Resets(device), (std::vector<int>{0x81, 0x02, 0x83, 0x04, 0x85, 0x06}));

  std::vector<uint8_t> data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + (i >> 10));
  uint32_t count = 0;
  ASSERT_EQ(m_impl->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, data.data(), static_cast<uint32_t>(data.size()), &count,
                          false, 10000),
            OS_STS_SUCCESS);
  EXPECT_EQ(count, data.size());
  std::vector<uint8_t> sent;
  for (const std::vector<uint8_t>& piece : device.Out(3)) sent.insert(sent.end(), piece.begin(), piece.end());
  EXPECT_TRUE(sent == data);
  device.QueueIn(2, sent);
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(m_impl->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, back.data(), static_cast<uint32_t>(back.size()), &count,
                          false, 10000),
            OS_STS_SUCCESS);
  EXPECT_EQ(count, data.size());
  EXPECT_TRUE(back == data);

  const uint32_t mutex = m_info.apipe[OS_USBPIPE_INTERRUPT].u32Mutex;
  ASSERT_TRUE(OsPortSyncIsOpen(mutex));
  ASSERT_EQ(m_impl->Close(0, "test", __LINE__), OS_STS_SUCCESS);
  const std::vector<std::vector<uint8_t>> tasks = device.Out(1);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(Text(tasks[1]).compare(0, 6, "<task "), 0);
  EXPECT_NE(Text(tasks[1]).find("<resourceunlock>"), std::string::npos) << Text(tasks[1]);
  EXPECT_NE(Text(tasks[1]).find("<lockid>77</lockid>"), std::string::npos) << Text(tasks[1]);
  EXPECT_EQ(m_log.Count("usb>>> COsUsbImpl::DeviceUnlock: failed to unlock the scanner...0"), 0u);
  EXPECT_FALSE(m_impl->m_blScannerLocked);
  EXPECT_EQ(m_impl->m_lDeviceLockRef, 0);
  ExpectNothingOpen();
  EXPECT_FALSE(OsPortSyncIsOpen(mutex));
  EXPECT_TRUE(device.WaitLog("release ", 2000)) << "the interface given back";
  m_impl->m_posusbinfo = &m_info;  // for the fixture's clean-up
}

// A lock the scanner refuses fails the open with the lock's status and leaves nothing
// open: a close would return at once on a connection not marked open.
TEST_F(UsbOpenTest, ARefusedScannerLockLeavesNothingOpen) {
  usbdevice::SimUsbDevice device(m_folder);
  device.SetEndpoints(HubGadgetEndpoints());
  ASSERT_TRUE(device.Plug());
  m_request.pipe[5] = Pipe(OS_USBPIPE_LOCKIN, 1);
  m_request.pipe[6] = Pipe(OS_USBPIPE_LOCKOUT, 2);
  device.QueueIn(0, HubReply("notowner", 0));
  EXPECT_EQ(m_impl->OpenAndDeviceLock(&m_request), OS_STS_NOTOWNER);
  EXPECT_EQ(m_log.Count("usb>>> unable to acquire device lock...<" + std::to_string(OS_STS_NOTOWNER) + ">"), 1u);
  EXPECT_EQ(m_impl->m_lIsOpen, 0);
  EXPECT_EQ(m_impl->m_lDeviceLockRef, 0);
  EXPECT_FALSE(m_impl->m_blDisableOsUsbSetConnection);
  ExpectNothingOpen();
  EXPECT_TRUE(device.WaitLog("release ", 2000)) << "the interface given back";
}

// The open starts the presence monitor ("usbmonitorwia" for the still-image driver) and
// the interrupt thread without waiting for it; a partial close keeps both, a full close
// stops both.
TEST_F(UsbOpenTest, TheOpenStartsBothThreadsAndAFullCloseStopsThem) {
  const struct {
    bool stillImage;
    std::string starting;
    std::string stopping;
  } cases[] = {
      {false, "usb>>> MonitorUsbThread starting...", "usb>>> MonitorUsbThread being asked to stop..."},
      {true, "usb>>> MonitorUsbThreadWia starting...", "usb>>> MonitorUsbThreadWia being asked to stop..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.starting);
    m_log.Clear();
    Make(false);
    usbdevice::SimUsbDevice device(m_folder);
    device.SetEndpoints(HubGadgetEndpoints());
    ASSERT_TRUE(device.Plug());
    OsUsbOpen request = m_request;
    request.bStillImage = c.stillImage ? 1 : 0;
    ASSERT_EQ(m_impl->OpenAndDeviceLock(&request), OS_STS_SUCCESS);
    EXPECT_EQ(m_log.Count("event>>> InterruptThread started if: 6 == 6 Or 7"), 1u);
    COsThread* interrupt = m_impl->m_posthreadInterrupt;
    COsThread* monitor = m_impl->m_posthreadMonitor;
    ASSERT_NE(interrupt, nullptr);
    ASSERT_NE(monitor, nullptr);
    EXPECT_TRUE(WaitFor([&] { return m_log.Count(c.starting) == 1; }, 5000));
    EXPECT_TRUE(
        WaitFor([&] { return m_log.Count("event>>> OsUsbInterruptThreadFriend running on USB...") == 1; }, 5000));

    ASSERT_EQ(m_impl->Close(1, "test", __LINE__), OS_STS_SUCCESS);
    EXPECT_EQ(m_impl->m_posthreadInterrupt, interrupt);
    EXPECT_EQ(m_impl->m_posthreadMonitor, monitor);
    EXPECT_EQ(interrupt->GetState(), 1);
    EXPECT_EQ(monitor->GetState(), 1);
    EXPECT_EQ(m_log.Count(c.stopping), 0u);

    ASSERT_EQ(m_impl->Close(0, "test", __LINE__), OS_STS_SUCCESS);
    EXPECT_EQ(m_impl->m_posthreadInterrupt, nullptr);
    EXPECT_EQ(m_impl->m_posthreadMonitor, nullptr);
    EXPECT_EQ(m_log.Count("usb>>> closing osusb: stop the interrupt thread..."), 1u);
    EXPECT_EQ(m_log.Count("usb>>> InterruptThread exiting..."), 1u);
    EXPECT_EQ(m_log.Count("usb>>> closing osusb: stop the monitor..."), 1u);
    EXPECT_EQ(m_log.Count(c.stopping), 1u);
    ExpectNothingOpen();
    m_impl->m_posusbinfo = &m_info;  // for the next case and the fixture's clean-up
  }
}

// Where the presence monitor is not made: turned off by a setting, or a pnp.list watch
// instead (a watch that cannot start fails the open and leaves nothing open).
TEST_F(UsbOpenTest, ThePnpListWatchOrNoMonitor) {
  usbdevice::SimUsbDevice device(m_folder);
  device.SetEndpoints(HubGadgetEndpoints());
  ASSERT_TRUE(device.Plug());

  Set(OS_CFGTAG_FORCEDISCONNECTPASS, "1");
  ASSERT_EQ(m_impl->OpenAndDeviceLock(&m_request), OS_STS_SUCCESS);
  EXPECT_EQ(m_log.Count("usb>>> the COsUsb monitor has been turned off..."), 1u);
  EXPECT_EQ(m_impl->m_posthreadMonitor, nullptr);
  ASSERT_EQ(m_impl->Close(0, "test", __LINE__), OS_STS_SUCCESS);
  m_impl->m_posusbinfo = &m_info;
  Set(OS_CFGTAG_FORCEDISCONNECTPASS, "0");

  // Without the lists folder the watch cannot start (the monitor's online detector made
  // it: it goes again). The scanner's lock, taken over the lock pipes, is given back over
  // them before they close.
  Make(true);
  ASSERT_EQ(OsFileDelete((m_dir / "root/vudaduzidevaziro/lists").c_str(), OS_FILETYPE_DIRECTORY, true, false),
            OS_STS_SUCCESS);
  m_log.Clear();
  OsUsbOpen locked = m_request;
  locked.pipe[5] = Pipe(OS_USBPIPE_LOCKIN, 1);
  locked.pipe[6] = Pipe(OS_USBPIPE_LOCKOUT, 2);
  device.QueueIn(0, HubReply("success", 31));
  device.QueueIn(0, HubReply("success", 0));
  EXPECT_EQ(m_impl->OpenAndDeviceLock(&locked), static_cast<EOSSTS>(257));
  EXPECT_EQ(m_log.Count("usb>>> MonitorStart failed..."), 1u);
  EXPECT_EQ(m_impl->m_lIsOpen, 0);
  EXPECT_EQ(m_impl->m_lDeviceLockRef, 0);
  EXPECT_FALSE(m_impl->m_blScannerLocked);
  EXPECT_EQ(m_impl->m_posthreadMonitor, nullptr);
  const std::vector<std::vector<uint8_t>> tasks = device.Out(1);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_NE(Text(tasks[1]).find("<lockid>31</lockid>"), std::string::npos) << "the unlock";
  ExpectNothingOpen();
  EXPECT_TRUE(device.WaitLog("release ", 2000)) << "the interface given back";

  // With the folder the watch starts (its first call at once) and no monitor thread is made.
  (void)MakeFolder(m_dir / "root");  // the named objects may have made it
  (void)MakeFolder(m_dir / "root/vudaduzidevaziro");
  ASSERT_TRUE(MakeFolder(m_dir / "root/vudaduzidevaziro/lists"));
  m_log.Clear();
  ASSERT_EQ(m_impl->OpenAndDeviceLock(&m_request), OS_STS_SUCCESS);
  EXPECT_TRUE(m_impl->m_blPnpListMonitorStarted);
  EXPECT_EQ(m_impl->m_posthreadMonitor, nullptr);
  EXPECT_TRUE(
      WaitFor([&] { return m_log.CountContaining("usbpnp>>> MonitorPnpList: pnp.list changed...") >= 1; }, 5000));
  ASSERT_EQ(m_impl->Close(0, "test", __LINE__), OS_STS_SUCCESS);
  m_impl->m_posusbinfo = &m_info;
}

TEST_F(UsbOpenTest, AnAlignmentOf64IsUsb11) {
  usbdevice::SimUsbDevice device(m_folder);
  device.SetEndpoints(HubGadgetEndpoints(64));
  device.SetChannelInfo({0, 64, 64});
  ASSERT_TRUE(device.Plug());
  ASSERT_EQ(m_impl->OpenAndDeviceLock(&m_request), OS_STS_SUCCESS);
  EXPECT_EQ(m_info.osusbfind.eosusbversion, 0x101);
  EXPECT_EQ(m_log.Count("Invalid uReadDataAlignment, assuming 64 (USB 1.1)...64"), 1u);
}

// A failure at each step of the device part releases every handle, event and named
// object this open made and gives back its reference to the host-side lock.
TEST_F(UsbOpenTest, AFailureLeavesNothingOpen) {
  enum Step { kNoDevice, kNoSuchInterface, kChannel, kDescriptor, kClaimedElsewhere };
  const struct {
    Step step;
    std::string line;
  } cases[] = {
      {kNoDevice, "usb>>> CreateFile control pipe failed...<" + m_folder + ">"},
      // The request's interface reaches the transport: the simulated device has only 0.
      {kNoSuchInterface, "usb>>> CreateFile control pipe failed...<" + m_folder + ">"},
      {kChannel, "usb>>> IOCTL_GET_CHANNEL_ALIGN_RQST failed...1 12=0"},
      {kDescriptor, "usb>>> IOCTL_GET_USB_DESCRIPTOR failed...0 4=18=9"},
      {kClaimedElsewhere, "usb>>> CreateFile pipe 1 failed...<" + m_folder + ">"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    m_log.Clear();
    usbdevice::SimUsbDevice device(m_folder);
    device.SetEndpoints(HubGadgetEndpoints());
    OsPortUsbDeviceDescriptor descriptor{};
    descriptor.bLength = c.step == kDescriptor ? 9 : 18;
    descriptor.bDescriptorType = 1;
    device.SetDescriptor(descriptor);
    if (c.step != kNoDevice) {
      ASSERT_TRUE(device.Plug());
    }
    if (c.step == kChannel) {
      // The control pipe's time-out is set first (a failure there is only logged).
      device.Inject(usbdevice::kControl, OS_PORT_USBERR_NOT_SUPPORTED, false);
      device.Inject(usbdevice::kControl, OS_PORT_USBERR_NOT_SUPPORTED, false);
    }
    // Another process (started afresh, not forked from this threaded one) holds the
    // interface until told to let go.
    std::unique_ptr<UsbHelperProcess> holder;
    if (c.step == kClaimedElsewhere) {
      holder = std::make_unique<UsbHelperProcess>("hold-claim", m_folder);
      char held = 0;
      ASSERT_TRUE(holder->Receive(&held, 20000));
      ASSERT_EQ(held, 'y');
    }
    OsUsbOpen request = m_request;
    request.interface = c.step == kNoSuchInterface ? 1 : 0;
    EXPECT_EQ(m_impl->OpenAndDeviceLock(&request), OS_STS_FAIL);
    EXPECT_EQ(m_log.Count(c.line), 1u);
    EXPECT_EQ(m_impl->m_lIsOpen, 0);
    EXPECT_EQ(m_impl->m_lDeviceLockRef, 0) << "the open's lock reference given back";
    EXPECT_FALSE(m_impl->m_blDisableOsUsbSetConnection);
    ExpectNothingOpen();
    if (holder != nullptr) {
      holder->Send('g');
      EXPECT_EQ(holder->End(std::chrono::milliseconds(10000)), 0);
    }
  }
}

// A busy host-side lock is tried six times in all, a wait apart, and the open then
// returns busy with nothing opened.
TEST_F(UsbOpenTest, ABusyHostLockIsTriedSixTimes) {
  usbdevice::SimUsbDevice device(m_folder);
  device.SetEndpoints(HubGadgetEndpoints());
  ASSERT_TRUE(device.Plug());
  m_impl->m_lOpenLockRetryMs = 200;
  WriteText(m_dir / "hold.py",
            "import fcntl,os,sys,time\nf=open(sys.argv[1],'a+')\nfcntl.lockf(f,fcntl.LOCK_EX,1,0)\n"
            "open(sys.argv[2],'w').close()\nwhile not os.path.exists(sys.argv[3]): time.sleep(0.02)\n");
  const std::string command = "python3 '" + (m_dir / "hold.py") + "' '" + (m_dir / "common/usb1a2b3c4dA1.lock") +
                              "' '" + (m_dir / "held") + "' '" + (m_dir / "letgo") + "' &";
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (int i = 0; i < 1000 && OsFileExists((m_dir / "held").c_str()) == 0; ++i) (void)OsSleep(10, __FILE__, __LINE__);
  ASSERT_EQ(OsFileExists((m_dir / "held").c_str()), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(m_impl->OpenAndDeviceLock(&m_request), OS_STS_BUSY);
  const auto took = std::chrono::steady_clock::now() - start;
  WriteText(m_dir / "letgo", "");
  EXPECT_EQ(m_log.Count("usb>>> unable to acquire device lock...<busy>"), 5u);
  EXPECT_EQ(m_log.Count("usb>>> unable to acquire device lock...<4>"), 1u);
  EXPECT_EQ(m_log.Count("usb>>> COsUsbImpl::DeviceLock: device lock failed...4"), 6u) << "six tries";
  EXPECT_GE(took, std::chrono::milliseconds(5 * 200));
  EXPECT_EQ(m_impl->m_lIsOpen, 0);
  EXPECT_FALSE(m_impl->m_blDisableOsUsbSetConnection);
  ExpectNothingOpen();
  EXPECT_FALSE(device.WaitLog("claim ", 100)) << "the device is not opened before the lock";
}

// A full close ends a pending transfer with 8 and closes every handle, event and named
// object; a partial close keeps the events and named objects for a reopen.
TEST_F(UsbOpenTest, CloseEndsTransfersAndReleasesTheRecords) {
  usbdevice::SimUsbDevice device(m_folder);
  device.SetEndpoints(HubGadgetEndpoints());
  ASSERT_TRUE(device.Plug());
  ASSERT_EQ(m_impl->OpenAndDeviceLock(&m_request), OS_STS_SUCCESS);
  const uint32_t mutex = m_info.apipe[OS_USBPIPE_INTERRUPT].u32Mutex;
  const uint32_t pause = m_info.apipe[OS_USBPIPE_INTERRUPT].u32PauseEvent;
  ASSERT_TRUE(OsPortSyncIsOpen(mutex));

  // Partial: handles and completion events go, cancel events and named objects stay.
  ASSERT_EQ(m_impl->Close(1, "test", __LINE__), OS_STS_SUCCESS);
  EXPECT_EQ(m_info.eosusbconnection, OS_USBCONNECTION_DISCONNECTED);
  for (int32_t p = OS_USBPIPE_BULKIN; p <= OS_USBPIPE_BULKOUTINTERRUPT; ++p) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(OsUsbPipeIsOpen(&m_info.apipe[p]));
    EXPECT_EQ(m_info.apipe[p].overlapped.event, nullptr);
  }
  EXPECT_NE(m_info.apipe[OS_USBPIPE_BULKIN].poseventCancel, nullptr);
  EXPECT_TRUE(OsPortSyncIsOpen(mutex));
  EXPECT_TRUE(OsPortSyncIsOpen(pause));
  EXPECT_EQ(m_impl->m_lIsOpen, 1) << "reopenable in place";

  // Full: nothing is left.
  ASSERT_EQ(m_impl->Close(0, "test", __LINE__), OS_STS_SUCCESS);
  ExpectNothingOpen();
  EXPECT_FALSE(OsPortSyncIsOpen(mutex));
  EXPECT_FALSE(OsPortSyncIsOpen(pause));
  EXPECT_EQ(m_impl->m_posusbinfo, nullptr);
  EXPECT_EQ(m_log.Count("usb>>> closing osusb: we are completely closed..."), 1u);
  m_impl->m_posusbinfo = &m_info;  // for the fixture's clean-up
}

TEST_F(UsbOpenTest, AFullCloseEndsAPendingTransferWithCancelled) {
  usbdevice::SimUsbDevice device(m_folder);
  device.SetEndpoints(HubGadgetEndpoints());
  ASSERT_TRUE(device.Plug());
  ASSERT_EQ(m_impl->OpenAndDeviceLock(&m_request), OS_STS_SUCCESS);
  device.Hold(2, true);
  std::vector<uint8_t> buffer(512);
  auto reading = std::async(std::launch::async, [&] {
    uint32_t count = 0;
    return m_impl->LocalDeviceIoControl(OS_USBPIPE_BULKIN, 0, nullptr, 0, buffer.data(),
                                        static_cast<uint32_t>(buffer.size()), &count, 60000, nullptr, nullptr, 0, true);
  });
  ASSERT_TRUE(device.WaitPending(2, 1, 5000));
  ASSERT_EQ(m_impl->Close(0, "test", __LINE__), OS_STS_SUCCESS);
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reading.get(), OS_STS_CANCELLED);
  ExpectNothingOpen();
  EXPECT_EQ(m_impl->m_lTransfersInFlight, 0);
  m_impl->m_posusbinfo = &m_info;  // for the fixture's clean-up
}

// The endless interrupt wait's clock: parks the thread that asks it while g_park is set,
// as a busy machine may hold a transfer's thread between two of its waits.
std::atomic<bool> g_park{false};
std::atomic<bool> g_parked{false};
thread_local bool t_parkable = false;
int64_t ParkingClockMs() {
  while (t_parkable && g_park.load()) {
    g_parked = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  g_parked = false;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A transfer's loss closes the pipes in place while another transfer's thread is held
// between two of its waits on them (the endless interrupt wait between two slices): the
// close waits for that transfer, which then ends as lost without touching what the close
// took down.
TEST_F(UsbOpenTest, ALossWaitsForTheOtherTransfersOnThePipes) {
  usbdevice::SimUsbDevice device(m_folder);
  device.SetEndpoints(HubGadgetEndpoints());
  ASSERT_TRUE(device.Plug());
  ASSERT_EQ(m_impl->OpenAndDeviceLock(&m_request), OS_STS_SUCCESS);
  m_impl->m_lStandbySliceMs = 20;
  m_impl->m_pfnStandbyClockMs = ParkingClockMs;
  std::vector<uint8_t> event(64);
  std::vector<uint8_t> buffer(512);
  auto call = [this](int32_t pipe, std::vector<uint8_t>* into) {
    return std::async(std::launch::async, [this, pipe, into] {
      t_parkable = pipe == OS_USBPIPE_INTERRUPT;
      uint32_t n = 0;
      return m_impl->LocalDeviceIoControl(pipe, 0, nullptr, 0, into->data(), static_cast<uint32_t>(into->size()), &n,
                                          OS_USB_INFINITE, nullptr, nullptr, 0, true);
    });
  };
  std::future<EOSSTS> waiting;
  std::future<EOSSTS> reading;
  // Let go before the calls are waited for, on every way out.
  struct Unpark {
    ~Unpark() { g_park = false; }
  } unpark;
  waiting = call(OS_USBPIPE_INTERRUPT, &event);
  ASSERT_TRUE(device.WaitPending(4, 1, 10000));
  g_park = true;
  ASSERT_TRUE(WaitFor([] { return g_parked.load(); }, 10000));
  reading = call(OS_USBPIPE_BULKIN, &buffer);
  ASSERT_TRUE(device.WaitPending(2, 1, 10000));
  device.Unplug();
  // The read's loss closes the pipes: the interrupt pipe's close comes only once the held
  // transfer has left it, which it cannot before it is let go.
  ASSERT_TRUE(
      WaitFor([&] { return m_log.CountContaining("usb>>> closing osusb...1 <OsUsbSetConnection@") == 1; }, 10000));
  const bool closedUnderIt = WaitFor([&] { return m_log.Count("usb>>> closing osusb: close pipe 6...") == 1; }, 300);
  g_park = false;
  EXPECT_FALSE(closedUnderIt) << "the interrupt pipe closed while its transfer was inside it";
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(reading.get(), OS_STS_DISCONNECTED);
  EXPECT_EQ(waiting.get(), OS_STS_DISCONNECTED);
  EXPECT_EQ(m_log.Count("!!! Device has been removed..."), 1u);
  EXPECT_EQ(m_impl->m_lPipeUsers, 0);
  m_impl->m_pfnStandbyClockMs = nullptr;
}

// The device goes (unplugged, then its process killed) while a read and a write wait on
// the data pipes of a connection that was opened, locked over the lock pipes and moved
// 1 MiB each way: both calls end as disconnected at once (within a second on a quiet
// machine; the bound leaves room for a loaded one, far below the calls' own minute), the
// loss is reported once, and the connection closes and goes without touching what the
// loss tore down.
TEST_F(UsbOpenTest, TheDeviceGoingWhileAReadAndAWriteWait) {
  DeviceProgram program(m_folder);
  ASSERT_EQ(program.Line(), "ready");
  ASSERT_EQ(program.Plug(HubGadgetEndpoints()), "ok");
  ASSERT_EQ(program.Command("in 0 " + Hex(HubReply("success", 77))), "ok");
  m_request.pipe[5] = Pipe(OS_USBPIPE_LOCKIN, 1);
  m_request.pipe[6] = Pipe(OS_USBPIPE_LOCKOUT, 2);
  ASSERT_EQ(m_impl->Open(&m_request, true), OS_STS_SUCCESS);
  ASSERT_TRUE(m_impl->m_blScannerLocked);

  std::vector<uint8_t> data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 29 + (i >> 11));
  uint32_t count = 0;
  ASSERT_EQ(m_impl->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, data.data(), static_cast<uint32_t>(data.size()), &count,
                          false, 10000),
            OS_STS_SUCCESS);
  EXPECT_EQ(count, data.size());
  ASSERT_EQ(program.Command("in 2 " + Hex(data)), "ok");
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(m_impl->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, back.data(), static_cast<uint32_t>(back.size()), &count,
                          false, 10000),
            OS_STS_SUCCESS);
  EXPECT_EQ(count, data.size());
  EXPECT_TRUE(back == data);

  // A read with nothing to read and a write the device holds.
  ASSERT_EQ(program.Command("hold 3 1"), "ok");
  auto transfer = [&](int32_t code, std::vector<uint8_t>* buffer) {
    return std::async(std::launch::async, [this, code, buffer] {
      uint32_t n = 0;
      return m_impl->Ioctl(code, nullptr, 0, buffer->data(), static_cast<uint32_t>(buffer->size()), &n, false, 60000);
    });
  };
  std::vector<uint8_t> readBuffer(data.size());
  auto reading = transfer(OS_USBIOCTL_BULKIN, &readBuffer);
  auto writing = transfer(OS_USBIOCTL_BULKOUT, &data);
  ASSERT_EQ(program.Command("waitpending 2 1 10000"), "ok");
  ASSERT_EQ(program.Command("waitpending 3 1 10000"), "ok");
  ASSERT_EQ(program.Command("unplug"), "ok");
  program.Kill();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(writing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(reading.get(), OS_STS_DISCONNECTED);
  EXPECT_EQ(writing.get(), OS_STS_DISCONNECTED);
  EXPECT_EQ(m_info.eosusbconnection, OS_USBCONNECTION_DISCONNECTED);
  EXPECT_EQ(m_log.Count("!!! Device has been removed..."), 1u);

  ASSERT_EQ(m_impl->Close(0, "test", __LINE__), OS_STS_SUCCESS);
  ExpectNothingOpen();
  EXPECT_EQ(m_impl->m_lTransfersInFlight, 0);
  m_impl->m_posusbinfo = &m_info;  // for the fixture's clean-up
}

}  // namespace
