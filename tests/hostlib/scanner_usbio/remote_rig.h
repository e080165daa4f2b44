#pragma once
// What the remote-control tests share: a host process's USB connection to the simulated
// device (claimed or not, the interrupt pipe with the named objects its flags ask for),
// and a second host process, which is this test program again running only the role
// case RemoteHelper.DISABLED_Role (started afresh, so it inherits no thread of the test).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/event.h"
#include "hostlib/port/namedsync.h"
#include "hostlib/port/usbpipe.h"
#include "hostlib/port/waitset.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "tests/hostlib/scanner_usb/usb_rig.h"

extern char** environ;

constexpr int32_t kRcVid = 0x1a2b;
constexpr int32_t kRcPid = 0x3c4d;
constexpr const char* kRcSerial = "SER1";

inline std::string RcObjectName(const char* suffix) {
  char name[400];
  OsUsbNamedObjectName(name, sizeof name, kRcVid, kRcPid, kRcSerial, OS_USBPIPE_INTERRUPT, suffix);
  return std::string("Global\\") + name;
}

inline OsPortWaitResult RcWaitOn(uint32_t handle, int32_t timeoutMs) {
  const OsPortWaitItem item{OS_PORT_WAITITEM_SYNC, handle};
  size_t index = 0;
  return OsPortWaitAny(&item, 1, timeoutMs, &index);
}

// Whether a thread other than the caller's can take the pipe's owner mutex at once (the
// mutex belongs to a thread, so this tells whether anyone holds it).
inline bool RcMutexFree() {
  bool free = false;
  std::thread other([&free] {
    const uint32_t mutex = OsPortSyncOpen(RcObjectName("mutex").c_str(), true);
    if (mutex == 0) return;
    const OsPortWaitResult result = RcWaitOn(mutex, 0);
    free = result == OS_PORT_WAITANY_SIGNALLED || result == OS_PORT_WAITANY_ABANDONED;
    if (free) (void)OsPortSyncRelease(mutex);  // taken just now by this thread
    OsPortSyncClose(mutex);
  });
  other.join();
  return free;
}

class RcConnection {
 public:
  RcConnection(const std::string& folder, bool claim, uint32_t flags) {
    OsPortUsbDevice* control = OsPortUsbDeviceOpen(folder.c_str());
    info.apipe[OS_USBPIPE_CONTROL].posdevice = control;
    if (control != nullptr && claim) claimed = OsPortUsbDeviceClaim(control) == 0;
    OsUsbPipeRecord& record = info.apipe[OS_USBPIPE_INTERRUPT];
    if (control != nullptr) record.pospipe = OsPortUsbPipeOpen(control, kEpInterrupt, false);
    record.u8Address = 0x83;
    record.overlapped.event = OsPortEventCreate(false);
    record.poseventCancel = OsPortEventCreate(false);
    OsUsbPipeWaitSetBuild(&record);
    info.osusbfind.eosusbwire = OS_USBWIRE_USB;
    info.osusbfind.eosusbconnection = OS_USBCONNECTION_CONNECTED;
    info.osusbfind.lVid = kRcVid;
    info.osusbfind.lPid = kRcPid;
    SStrCpy(info.osusbfind.szSerialNumber, sizeof info.osusbfind.szSerialNumber, kRcSerial);
    info.eosusbconnection = OS_USBCONNECTION_CONNECTED;
    impl = new COsUsbImpl(nullptr, nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr, nullptr, 0,
                          nullptr, 0, true);
    impl->m_posusbinfo = &info;
    impl->m_lIsOpen = 1;
    impl->m_osusbopen.pipe[0].eosusbpipe = OS_USBPIPE_INTERRUPT;
    impl->m_osusbopen.pipe[0].flag = flags;
    objects = impl->OpenPipeRemoteObjects(OS_USBPIPE_INTERRUPT, flags);
  }
  ~RcConnection() {
    impl->ClosePipeMutexes();
    OsUsbPipeRecordsFree(&info);
    impl->m_posusbinfo = nullptr;
    delete impl;
  }
  RcConnection(const RcConnection&) = delete;
  RcConnection& operator=(const RcConnection&) = delete;

  // The wait for a device event on the interrupt pipe, as the interrupt reader makes it.
  EOSSTS WaitEvent(void* data, uint32_t size, uint32_t* count, OsUsbCallbackInfo* record, int32_t timeout = 20000) {
    return impl->LocalDeviceIoControl(OS_USBPIPE_INTERRUPT, OS_IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, data, size,
                                      count, timeout, record, nullptr, 0, true);
  }
  EOSSTS Request(int32_t op, const void* data = nullptr, uint32_t size = 0) {
    return impl->RemoteControl(kRcVid, kRcPid, kRcSerial, OS_USBPIPE_INTERRUPT, op, size, data);
  }

  OsUsbInfo info{};
  COsUsbImpl* impl = nullptr;
  bool claimed = false;
  EOSSTS objects = OS_STS_FAIL;
};

// A second host process in a role; its settings go in NVQ_RCTEST_* variables. It reads
// single bytes from descriptor 3 and writes them to descriptor 4.
class RcHelper : public HelperProcess {
 public:
  RcHelper(const std::string& role, const std::map<std::string, std::string>& settings)
      : HelperProcess(Environment(role, settings), "RemoteHelper.DISABLED_Role") {}

 private:
  static std::vector<std::string> Environment(const std::string& role,
                                              const std::map<std::string, std::string>& settings) {
    std::vector<std::string> env{"NVQ_RCTEST_ROLE=" + role};
    for (const auto& s : settings) env.push_back("NVQ_RCTEST_" + s.first + "=" + s.second);
    return env;
  }
};
