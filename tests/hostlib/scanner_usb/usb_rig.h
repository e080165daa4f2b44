/*
 * Builds an open USB connection by hand, so a test can issue I/O controls without running an open
 * first. UsbRig plugs a simulated device, opens and claims it, fills the pipe records in its own
 * OsUsbInfo and points a COsUsbImpl at them; calls then go through LocalDeviceIoControl, and what
 * reached the device is read back from its log. UsbTest supplies the surroundings: memory manager,
 * configuration, faked system facts and temporary folders. UsbHelperProcess starts a second
 * process for tests that need another host.
 */
#pragma once
// A USB connection on the simulated device: the device serves a temporary folder, the
// connection's records hold the handles a USB open makes (control handle, five
// endpoints, completion and cancel events, wait sets), claimed by this process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/port/event.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/port/usbpipe.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "sim/usbdevice/lib/usbdevice.h"
#include "tests/hostlib/scanner_usb/hub_usb_reply.h"
#include "tests/support/helper_process.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

extern char** environ;

// Endpoint indexes of the rig's device.
enum RigEndpoint : int { kEpBulkIn = 0, kEpBulkOut = 1, kEpInterrupt = 2, kEpLockIn = 3, kEpLockOut = 4 };

struct RigPipe {
  int32_t pipe;
  int index;
  bool write;
};

inline std::vector<OsPortUsbEndpoint> RigEndpoints() {
  // RigEndpoint indexes this list, so the order of the two must agree. Bit 0x80 of an address
  // marks the device-to-host direction: 0x81 is read, 0x02 is written.
  return {{2, 0x81, 0, 512}, {2, 0x02, 0, 512}, {3, 0x83, 16, 8}, {2, 0x85, 0, 64}, {2, 0x06, 0, 64}};
}

// The hub gadget's first configuration: lock 0x81/0x02, data 0x83/0x04, events 0x85/0x06.
inline std::vector<OsPortUsbEndpoint> HubGadgetEndpoints(uint16_t maxPacket = 512) {
  return {{2, 0x81, 0, maxPacket}, {2, 0x02, 0, maxPacket}, {2, 0x83, 0, maxPacket},
          {2, 0x04, 0, maxPacket}, {2, 0x85, 0, maxPacket}, {2, 0x06, 0, maxPacket}};
}

inline std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// One read on the endpoint: the start's answer, and the completion's when pending.
inline uint32_t ReadOnce(OsPortUsbPipe* pipe, std::vector<uint8_t>* bytes, int32_t waitMs) {
  // The overlapped record and the buffer live in this stack frame, so a pending read has to be
  // ended and collected before returning.
  OsPortUsbOverlapped overlapped{};
  overlapped.event = OsPortEventCreate(false);
  uint8_t buffer[64];
  uint32_t error = OsPortUsbPipeIo(pipe, OS_PORT_USBIO_READ, buffer, sizeof buffer, &overlapped);
  if (error == OS_PORT_USBERR_IO_PENDING) {
    // After a timeout the result is still fetched below, so the caller gets the way the transfer
    // ended, not a wait code.
    if (OsPortEventWait(overlapped.event, waitMs) != OS_PORT_WAIT_SIGNALLED) OsPortUsbPipeCancelIo(pipe);
    size_t count = 0;
    error = OsPortUsbPipeIoResult(pipe, &overlapped, &count);
    // On any other outcome the caller's vector keeps its old contents.
    if (error == OS_PORT_USBERR_SUCCESS) bytes->assign(buffer, buffer + count);
  }
  OsPortEventClose(overlapped.event);
  return error;
}

class UsbRig {
 public:
  explicit UsbRig(const std::string& folder, const std::vector<OsPortUsbEndpoint>& endpoints = RigEndpoints())
      : device(folder) {
    device.SetEndpoints(endpoints);
    EXPECT_TRUE(device.Plug());
    OsPortUsbDevice* control = OsPortUsbDeviceOpen(folder.c_str());
    EXPECT_NE(control, nullptr);
    // EXPECT does not leave the constructor, so a failed open still gets here and must not be
    // claimed.
    if (control != nullptr) {
      EXPECT_EQ(OsPortUsbDeviceClaim(control), 0u);
    }
    info.apipe[OS_USBPIPE_CONTROL].posdevice = control;
    const RigPipe pipes[] = {{OS_USBPIPE_BULKIN, kEpBulkIn, false},
                             {OS_USBPIPE_BULKOUT, kEpBulkOut, true},
                             {OS_USBPIPE_INTERRUPT, kEpInterrupt, false},
                             {OS_USBPIPE_LOCKIN, kEpLockIn, false},
                             {OS_USBPIPE_LOCKOUT, kEpLockOut, true}};
    for (const RigPipe& p : pipes) {
      // A shorter list leaves the later records closed: with three endpoints, indexes 3 and 4 are
      // skipped and the rig has no lock pipes.
      if (static_cast<size_t>(p.index) >= endpoints.size()) continue;
      info.apipe[p.pipe].pospipe = OsPortUsbPipeOpen(control, p.index, p.write);
      EXPECT_NE(info.apipe[p.pipe].pospipe, nullptr);
      info.apipe[p.pipe].u8Address = endpoints[static_cast<size_t>(p.index)].u8Address;
    }
    for (int32_t pipe = OS_USBPIPE_BULKIN; pipe <= OS_USBPIPE_BULKOUTINTERRUPT; ++pipe) {
      OsUsbPipeRecord& record = info.apipe[pipe];
      if (!OsUsbPipeIsOpen(&record)) continue;
      record.overlapped.event = OsPortEventCreate(false);
      record.poseventCancel = OsPortEventCreate(false);
      // Takes nothing but the record, so the pipe and both events have to be in it by now.
      OsUsbPipeWaitSetBuild(&record);
    }
    info.osusbfind.eosusbwire = OS_USBWIRE_USB;
    info.osusbfind.eosusbconnection = OS_USBCONNECTION_CONNECTED;
    info.eosusbconnection = OS_USBCONNECTION_CONNECTED;
    impl = new COsUsbImpl(nullptr, nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr, nullptr, 0,
                          nullptr, 0, true);
    // The records stay the rig's own; impl only borrows them.
    impl->m_posusbinfo = &info;
    impl->m_lIsOpen = 1;
    for (const RigPipe& p : pipes) impl->m_osusbopen.pipe[p.pipe].eosusbpipe = p.pipe;
    impl->m_osusbopen.pipe[OS_USBPIPE_CONTROL].eosusbpipe = OS_USBPIPE_CONTROL;
  }
  ~UsbRig() {
    // Handles go first, while the device member still exists. The pointer is then cleared so that
    // deleting impl cannot reach info, which is a member and not a heap object.
    OsUsbPipeRecordsFree(&info);
    impl->m_posusbinfo = nullptr;
    delete impl;
  }
  // A copy would share impl, delete it twice and leave it pointing into the other rig's info.
  UsbRig(const UsbRig&) = delete;
  UsbRig& operator=(const UsbRig&) = delete;

  // One call with the common arguments.
  EOSSTS Call(int32_t pipe, uint32_t ioctl, void* data, uint32_t size, uint32_t* count, int32_t timeout = 5000,
              void* in = nullptr, uint32_t inSize = 0) {
    // The input block goes before data here, the reverse of this helper's parameter order.
    return impl->LocalDeviceIoControl(pipe, ioctl, in, inSize, data, size, count, timeout, nullptr, nullptr, 0, true);
  }
  bool Lost() const { return info.eosusbconnection == OS_USBCONNECTION_DISCONNECTED; }
  // The log lines of the device that start with prefix.
  size_t DeviceLines(const std::string& prefix) {
    size_t n = 0;
    // Adds 1 for a match; a line shorter than prefix does not match.
    for (const std::string& line : device.Log()) n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
  }

  usbdevice::SimUsbDevice device;
  OsUsbInfo info{};
  COsUsbImpl* impl = nullptr;
};

// The process-wide services a connection needs, as the scanner tests set them up.
class UsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept by value, so a test may change the fake facts freely and TearDown puts them back.
    m_savedFacts = OsPortFakeSystemFacts();
    // Installed before the configuration is built and removed only after it is deleted.
    OsCfgInfoSetProviders(OsPortSystemFactsFake, OsPortMemoryFactsFake);
    m_cfg = new COsCfg("usbtest", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
  }
  void TearDown() override {
    delete m_cfg;
    OsPortFakeSystemFacts() = m_savedFacts;
    OsCfgInfoSetProviders(nullptr, nullptr);
  }
  std::string Folder(const std::string& name) {
    const std::string folder = m_dir / name;
    // Asking for the same name twice in one test fails, since mkdir refuses an existing folder.
    EXPECT_TRUE(MakeFolder(folder));
    return folder;
  }
  static bool MakeFolder(const std::string& folder) { return mkdir(folder.c_str(), 0700) == 0; }

 public:
  ~UsbTest() override { delete m_mem; }

 protected:

  // Initialised ahead of the other members and deleted in the destructor, after TearDown, so it
  // outlives m_cfg.
  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LayoutEnvironment m_layout;
  LogCapture m_log;
  TempDir m_dir;
  OsPortSystemFacts m_savedFacts;
  COsCfg* m_cfg = nullptr;
};

// A second host process running UsbHelper.DISABLED_Role with the role and argument in
// NVQ_USBTEST_ROLE and NVQ_USBTEST_ARG.
class UsbHelperProcess : public HelperProcess {
 public:
  UsbHelperProcess(const std::string& role, const std::string& argument)
      : HelperProcess(std::vector<std::string>{"NVQ_USBTEST_ROLE=" + role, "NVQ_USBTEST_ARG=" + argument},
                      "UsbHelper.DISABLED_Role") {}
};
