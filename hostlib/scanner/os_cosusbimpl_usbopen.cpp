// COsUsbImpl::OpenAndDeviceLock: opening a scanner over USB. The decisions that need no
// device are os_cosusbopen_usb.cpp's; this file opens what they decide on the host USB
// transport and fills the device record's per-pipe records.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/event.h"
#include "hostlib/port/namedsync.h"
#include "hostlib/port/usbpipe.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/scanner/os_cosusbopen_usb.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhread.h"
#include "hostlib/system/os_costime.h"
#include "hostlib/scanner/os_scannercfg.h"

namespace {

using scanner_cfg::Cfg;

// Opens the named object of a pipe, or makes it with the profile: 0 when neither works.
uint32_t OpenOrCreate(const char* name, bool mutex, const OsSecurityAttributes* attributes) {
  OS_LOG(8, mutex ? "rc>>> opening mutex...<%s>" : "rc>>> opening event...<%s>", name);
  uint32_t handle = OsPortSyncOpen(name, mutex);
  if (handle != 0) return handle;
  OS_LOG(1, mutex ? "rc>>> open failed, creating mutex...<%s>" : "rc>>> open failed, creating event...<%s>", name);
  const OsPortAccessProfile* profile =
      attributes != nullptr && attributes->lpSecurityDescriptor != nullptr ? &attributes->lpSecurityDescriptor->access
                                                                           : nullptr;
  handle = OsPortSyncCreate(name, mutex ? OS_PORT_SYNC_MUTEX : OS_PORT_SYNC_EVENT_MANUAL, profile, nullptr);
  return handle;
}

}  // namespace

// What the steps of one USB open share.
struct OsUsbOpenRun {
  int32_t lockTimeout = 0;
  bool skipLock = false;
  bool lockPipes = false;
  int32_t wire = 0;
  bool exchangeRan = false;
  bool startedMonitor = false;
  EOSSTS failure = OS_STS_FAIL;  // what the failure exit returns
};

EOSSTS COsUsbImpl::OpenAndDeviceLock(OsUsbOpen* a_posusbopen) {
  OsUsbOpenRun run;
  // 1. The checks.
  if (!OpenChecked(a_posusbopen)) return OS_STS_FAIL;
  // 2. The request copy; 3. its table filtered into the connection's.
  if (!OpenTakeRequest(a_posusbopen, run)) return OS_STS_FAIL;
  // 4. The host-side lock first when the scanner's own lock is not taken over USB.
  EOSSTS status = OpenHostSideLock(run);
  if (status != OS_STS_SUCCESS) return status;
  run.wire = m_posusbinfo->osusbfind.eosusbwire;
  // 5. to 11. The device, its checks and its pipes (simulation mode opens none).
  if (!OpenDevice(run)) return OpenFailed(run);
  // 12. The scanner's lock, over the lock pipes when the table has them.
  if (run.lockPipes && !run.skipLock) {
    status = OpenScannerLock(run);
    if (status != OS_STS_SUCCESS) return status;
  }
  // 13. The pnp.list watch, or the presence monitor, once per connection.
  if (!OpenPresenceWatch(run)) return OpenFailed(run);
  // 14. Pipes that no lock exchange reset are reset now.
  if (!run.exchangeRan && run.wire == OS_USBWIRE_USB) (void)UsbResetAll(0);  // always 0
  m_lIsOpen = 1;
  // 15. The transfer sizes.
  (void)SetBufferSizes(run.wire, false);  // the size is read when a transfer needs it
  // 16. The interrupt thread, once per connection. The open does not wait for it to run.
  if (!OpenInterruptThread(run)) return OpenFailed(run);
  // 17.
  m_blDisableOsUsbSetConnection = false;
  return OS_STS_SUCCESS;
}

bool COsUsbImpl::OpenChecked(const OsUsbOpen* a_posusbopen) {
  if (m_posusbinfo == nullptr) {
    OS_LOG(1, "usb>>> must call GetFirst first...");
    return false;
  }
  if (m_lIsOpen != 0 && a_posusbopen != nullptr) {
    OS_LOG(1, "usb>>> device is already open...");
    return false;
  }
  m_blDisableOsUsbSetConnection = true;
  return true;
}

bool COsUsbImpl::OpenTakeRequest(const OsUsbOpen* a_posusbopen, OsUsbOpenRun& run) {
  if (a_posusbopen != nullptr) {
    if (a_posusbopen->pvHandle == nullptr) {
      OS_LOG(1, "usb>>> OsUsbOpen.pvHandle is null...");
      m_blDisableOsUsbSetConnection = false;
      return false;
    }
    const OsUsbOpen request = *a_posusbopen;  // the request may be the connection's own copy
    m_osusbopen = request;
    memset(m_osusbopen.pipe, 0, sizeof m_osusbopen.pipe);
    run.lockTimeout = request.lLockTimeout;
    if (&m_posusbinfo->osusbfind != request.pvHandle) m_posusbinfo->osusbfind = *request.pvHandle;
    const int32_t platform = static_cast<int32_t>(COsCfg::InfoGetLong(OS_CFGINFO_OS_PLATFORM, 0, false));
    m_blLockEndpoint = OsUsbUsbFilterTable(request, COsUsb::ScannerServiceMode(), platform, m_osusbopen.pipe);
  }
  run.skipLock = m_osusbopen.bSkipLock != 0;
  run.lockPipes =
      m_osusbopen.pipe[OS_USBPIPE_LOCKIN].eosusbpipe != 0 || m_osusbopen.pipe[OS_USBPIPE_LOCKOUT].eosusbpipe != 0;
  return true;
}

EOSSTS COsUsbImpl::OpenHostSideLock(const OsUsbOpenRun& run) {
  if (run.lockPipes || run.skipLock) return OS_STS_SUCCESS;
  EOSSTS status = OS_STS_BUSY;
  for (int retries = 5;; --retries) {
    status = DeviceLock(run.lockTimeout, "OpenAndDeviceLock", 0, false, false, nullptr, nullptr, false);
    if (status != OS_STS_BUSY || retries == 0) break;
    OS_LOG(4, "usb>>> unable to acquire device lock...<busy>");
    (void)OsSleep(m_lOpenLockRetryMs, __FILE__, __LINE__);  // the wait's own status says nothing
  }
  if (status != OS_STS_SUCCESS) {
    OS_LOG(4, "usb>>> unable to acquire device lock...<%d>", status);
    m_blDisableOsUsbSetConnection = false;
  }
  return status;
}

bool COsUsbImpl::OpenDevice(const OsUsbOpenRun& run) {
  OsUsbInfo& info = *m_posusbinfo;
  // 5. Simulation mode opens no device.
  if (m_blSimulation) {
    __atomic_store_n(&info.eosusbconnection, OS_USBCONNECTION_CONNECTED, __ATOMIC_RELEASE);
    info.osusbfind.eosusbconnection = OS_USBCONNECTION_CONNECTED;
    return true;
  }
  // 6. The control pipe.
  if (!OpenControlPipe()) return false;
  // 7. A 1394 device has no endpoints to map.
  if (run.wire != OS_USBWIRE_USB) return true;
  // 8. The USB version from the read data alignment; 9. the device descriptor.
  if (!OpenReadVersion() || !OpenCheckDescriptor()) return false;
  // 10. The endpoint list.
  OsPortUsbEndpoint list[kOsPortUsbMaxEndpoints] = {};
  uint32_t kept = 0;
  if (!OpenReadEndpoints(list, &kept)) return false;
  // 11. The pipe mapping, then each pipe opened on its endpoint.
  return OpenMappedPipes(list, kept);
}

bool COsUsbImpl::OpenControlPipe() {
  OsUsbInfo& info = *m_posusbinfo;
  OsUsbPipeRecordsFree(&info);
  const char* file = info.osusbfind.szDevicefilename;
  OsUsbPipeRecord& control = info.apipe[OS_USBPIPE_CONTROL];
  control.overlapped.event = OsPortEventCreate(false);
  if (control.overlapped.event == nullptr) {
    OS_LOG(1, "usb>>> CreateEvent failed...");
    return false;
  }
  OS_LOG(8, "usb>>> CreateFile(%s,RW)", file);
  const OsPortUsbInterfaceChoice choice{m_osusbopen.configuration, m_osusbopen.interface, m_osusbopen.alternate};
  control.posdevice = OsPortUsbDeviceOpen(file, choice);
  if (control.posdevice == nullptr) {
    OS_LOG(1, "usb>>> CreateFile control pipe failed...<%s>", file);
    return false;
  }
  OsUsbPipeWaitSetBuild(&control);
  __atomic_store_n(&info.eosusbconnection, OS_USBCONNECTION_CONNECTED, __ATOMIC_RELEASE);
  info.osusbfind.eosusbconnection = OS_USBCONNECTION_CONNECTED;
  (void)SetTimeout(OS_USBPIPE_CONTROL, 120000);  // the previous value is of no use here
  return true;
}

bool COsUsbImpl::OpenReadVersion() {
  OsPortUsbChannelInfo channel{};
  uint32_t count = 0;
  const EOSSTS status = LocalDeviceIoControl(OS_USBPIPE_CONTROL, OS_IOCTL_GET_CHANNEL_ALIGN_RQST, nullptr, 0, &channel,
                                             sizeof channel, &count, 5000, nullptr, nullptr, 0, true);
  uint32_t alignment = 0;
  if (OsUsbCheckChannelInfo(status, &channel, count, &alignment) != OS_STS_SUCCESS) return false;
  m_posusbinfo->osusbfind.eosusbversion = OsUsbVersionFromAlignment(alignment);
  return true;
}

bool COsUsbImpl::OpenCheckDescriptor() {
  OsPortUsbDescriptorRequest request{1, 0, 0};
  uint8_t descriptor[sizeof(OsPortUsbDeviceDescriptor)] = {};
  uint32_t count = 0;
  const EOSSTS status = LocalDeviceIoControl(OS_USBPIPE_CONTROL, OS_IOCTL_GET_USB_DESCRIPTOR, &request, sizeof request,
                                             descriptor, sizeof descriptor, &count, 5000, nullptr, nullptr, 0, true);
  return OsUsbCheckDeviceDescriptor(status, descriptor, count) == OS_STS_SUCCESS;
}

bool COsUsbImpl::OpenReadEndpoints(OsPortUsbEndpoint* list, uint32_t* kept) {
  OsPortUsbPipeConfig config{};
  uint32_t count = 0;
  const EOSSTS status = LocalDeviceIoControl(OS_USBPIPE_CONTROL, OS_IOCTL_GET_PIPE_CONFIGURATION, nullptr, 0, &config,
                                             sizeof config, &count, 1000, nullptr, nullptr, 0, true);
  if (status != OS_STS_SUCCESS) {
    OS_LOG(1, "usb>>> IOCTL_GET_PIPE_CONFIGURATION failed...%d", status);
    return false;
  }
  *kept = OsUsbEndpointList(&config, count, list);
  for (int32_t p = 0; p < OS_USBOPEN_PIPES; ++p) {
    const OsUsbOpenPipe& entry = m_osusbopen.pipe[p];
    if (entry.eosusbpipe != 0)
      OS_LOG(8, "usb>>> table %d: pipe=%d endpoint=%u flag=0x%x port=%s", p, entry.eosusbpipe, entry.endpoint,
             entry.flag, entry.socketport);
  }
  return true;
}

bool COsUsbImpl::OpenMappedPipes(const OsPortUsbEndpoint* list, uint32_t kept) {
  OsUsbInfo& info = *m_posusbinfo;
  const char* file = info.osusbfind.szDevicefilename;
  int32_t endpoint[OS_USBOPEN_PIPES];
  OsUsbMapPipes(m_osusbopen.pipe, list, kept, endpoint);
  OsUsbPipeRecord& control = info.apipe[OS_USBPIPE_CONTROL];
  if (control.poseventCancel == nullptr) {
    control.poseventCancel = OsPortEventCreate(false);
    if (control.poseventCancel == nullptr) {
      OS_LOG(1, "usb>>> CreateEvent (cancel) pipe %d failed...<%s>", OS_USBPIPE_CONTROL, file);
      return false;
    }
  }
  bool claimed = false;
  for (int32_t p = OS_USBPIPE_BULKIN; p <= OS_USBPIPE_BULKOUTINTERRUPT; ++p) {
    if (endpoint[p] < 0) continue;
    if (!OpenOnePipe(p, endpoint[p], list, &claimed)) return false;
  }
  for (int32_t p = OS_USBPIPE_BULKIN; p <= OS_USBPIPE_BULKOUTINTERRUPT; ++p) OsUsbPipeWaitSetBuild(&info.apipe[p]);
  return true;
}

bool COsUsbImpl::OpenOnePipe(int32_t p, int32_t endpoint, const OsPortUsbEndpoint* list, bool* claimed) {
  OsUsbInfo& info = *m_posusbinfo;
  const char* file = info.osusbfind.szDevicefilename;
  OsUsbPipeRecord& control = info.apipe[OS_USBPIPE_CONTROL];
  OsUsbPipeRecord& record = info.apipe[p];
  char path[600];
  SStrPrintf(path, sizeof path, "%s\\%d", file, endpoint);
  record.overlapped.event = OsPortEventCreate(false);
  if (record.overlapped.event == nullptr) {
    OS_LOG(1, "usb>>> CreateEvent failed...<%s>", path);
    return false;
  }
  const bool write = OsUsbIsWritePipe(p);
  OS_LOG(8, "usb>>> CreateFile(%s,%s) - %d", path, write ? "W" : "R", p);
  // The interface is this process's while its pipes are open (usbfs gives it to one
  // process at a time); a refused claim is a pipe that cannot be opened.
  if (!*claimed && OsPortUsbDeviceClaim(control.posdevice) != OS_PORT_USBERR_SUCCESS) {
    OS_LOG(1, "usb>>> CreateFile pipe %d failed...<%s>", p, file);
    return false;
  }
  *claimed = true;
  record.pospipe = OsPortUsbPipeOpen(control.posdevice, endpoint, write);
  if (record.pospipe == nullptr) {
    OS_LOG(1, "usb>>> CreateFile pipe %d failed...<%s>", p, file);
    return false;
  }
  record.u8Address = list[endpoint].u8Address;
  if (p == OS_USBPIPE_BULKIN || p == OS_USBPIPE_IMAGEFRONT || p == OS_USBPIPE_IMAGEREAR || p == OS_USBPIPE_MGRIN)
    (void)SetTimeout(p, 120000);  // the previous value is of no use here
  if (record.poseventCancel == nullptr) {
    record.poseventCancel = OsPortEventCreate(false);
    if (record.poseventCancel == nullptr) {
      OS_LOG(1, "usb>>> CreateEvent (cancel) pipe %d failed...<%s>", p, file);
      return false;
    }
  }
  const uint32_t flag = m_osusbopen.pipe[p].flag;
  if ((flag & (OS_USBPIPEFLAGS_PAUSE | OS_USBPIPEFLAGS_ALTERNATE)) == 0) return true;
  return OpenPipeNamedObjects(p, flag);
}

bool COsUsbImpl::OpenPipeNamedObjects(int32_t p, uint32_t flag) {
  const OsUsbFind& entry = m_posusbinfo->osusbfind;
  OsUsbPipeRecord& record = m_posusbinfo->apipe[p];
  char name[512];
  char global[520];
  OsUsbNamedObjectName(name, sizeof name, entry.lVid, entry.lPid, entry.szSerialNumber, p, "mutex");
  SStrPrintf(global, sizeof global, "Global\\%s", name);
  record.u32Mutex = OpenOrCreate(global, true, OsCfgSecurityAttributesMutex());
  if (record.u32Mutex == 0) {
    OS_LOG(1, "rc>>> create mutex failed...<%s>", global);
    return false;
  }
  if (flag & OS_USBPIPEFLAGS_PAUSE) {
    OsUsbNamedObjectName(name, sizeof name, entry.lVid, entry.lPid, entry.szSerialNumber, p, "pause_event");
    SStrPrintf(global, sizeof global, "Global\\%s", name);
    record.u32PauseEvent = OpenOrCreate(global, false, OsCfgSecurityAttributesEvent());
    if (record.u32PauseEvent == 0) {
      OS_LOG(1, "rc>>> CreateEvent (pause) pipe %d failed...<%s>", p, global);
      return false;
    }
  }
  if (flag & OS_USBPIPEFLAGS_ALTERNATE) {
    OsUsbNamedObjectName(name, sizeof name, entry.lVid, entry.lPid, entry.szSerialNumber, p, "alternate_event");
    SStrPrintf(global, sizeof global, "Global\\%s", name);
    record.u32AlternateEvent = OpenOrCreate(global, false, OsCfgSecurityAttributesEvent());
    if (record.u32AlternateEvent == 0) {
      OS_LOG(1, "usb>>> CreateEvent (alternate) pipe %d failed...<%s>", p, global);
      return false;
    }
  }
  return true;
}

EOSSTS COsUsbImpl::OpenScannerLock(OsUsbOpenRun& run) {
  const EOSSTS status = DeviceLock(run.lockTimeout, "OpenAndDeviceLock", 0, false, false, nullptr, nullptr, true);
  if (status != OS_STS_SUCCESS) {
    OS_LOG(4, "usb>>> unable to acquire device lock...<%d>", status);
    // A close would return at once on a connection not marked open: the pipes, their
    // events and named objects go now (and the interface claim with them). The refused
    // lock has already given its reference back.
    OsUsbInfo& info = *m_posusbinfo;
    OsUsbPipeRecordsFree(&info);
    info.eosusbconnection = OS_USBCONNECTION_DISCONNECTED;
    info.osusbfind.eosusbconnection = OS_USBCONNECTION_DISCONNECTED;
    m_blDisableOsUsbSetConnection = false;
    return status;
  }
  run.exchangeRan = m_blScannerLocked;
  return OS_STS_SUCCESS;
}

bool COsUsbImpl::OpenPresenceWatch(OsUsbOpenRun& run) {
  if (m_posfilePnpListMonitor != nullptr) return OpenPnpListWatch(run);
  if (m_posthreadMonitor != nullptr) {
    OS_LOG(4, "usb>>> the COsUsb monitor is already running (this is okay)...");
  } else if (strtol(Cfg(OS_CFGTAG_FORCEDISCONNECTPASS), OsCfgEndPtr(), 0) != 0 ||
             strtol(Cfg(OS_CFGTAG_APPLICATIONLUCCA), OsCfgEndPtr(), 0) != 0 ||
             COsCfg::InfoGetLong(OS_CFGINFO_OS_PLATFORM, 0, false) == 3) {
    OS_LOG(1, "usb>>> the COsUsb monitor has been turned off...");
  } else {
    OpenPresenceMonitor(run);
  }
  return true;
}

bool COsUsbImpl::OpenPnpListWatch(OsUsbOpenRun& run) {
  const std::string application = OsUsbApplicationFileName();
  if (application.find("vudaduzidevaziro") != std::string::npos || application.find("rareri") != std::string::npos ||
      m_blPnpListMonitorStarted)
    return true;
  char path[1024];
  SStrCpy(path, sizeof path, Cfg(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED));
  (void)OsFilePathAppend(path, sizeof path, "vudaduzidevaziro");  // a path cut short is not found
  (void)OsFilePathAppend(path, sizeof path, "lists");
  char name[256];
  (void)SStrPrintf(name, sizeof name, "%s.pnp.list", Cfg(OS_CFGTAG_MODELDIRECTORYREAL));  // cut: not found
  const EOSSTS status = m_posfilePnpListMonitor->MonitorFolder("COsUsbImpl::OpenAndDeviceLock(*.pnp.list)", path, name,
                                                               OsUsbMonitorPnpListCallback, m_pospnplistlink);
  if (status != OS_STS_SUCCESS) {
    OS_LOG(1, "usb>>> MonitorStart failed...");
    run.failure = status;
    return false;
  }
  m_blPnpListMonitorStarted = true;
  return true;
}

void COsUsbImpl::OpenPresenceMonitor(OsUsbOpenRun& run) {
  m_posthreadMonitor = OS_NEW(COsThread);
  if (m_posthreadMonitor == nullptr) {
    OS_LOG(1, "usb>>> failed to new usbmonitor...");
    return;
  }
  const bool stillImage = m_osusbopen.bStillImage != 0;
  const EOSSTS status = m_posthreadMonitor->Start(stillImage ? "usbmonitorwia" : "usbmonitor",
                                                  stillImage ? MonitorUsbThreadWia : MonitorUsbThread, this);
  if (status != OS_STS_SUCCESS) {
    // The connection works without presence monitoring: the open goes on.
    OS_LOG(1, "usb>>> failed to start usbmonitor...");
    OS_DELETE(m_posthreadMonitor);
  } else {
    run.startedMonitor = true;
  }
}

bool COsUsbImpl::OpenInterruptThread(OsUsbOpenRun& run) {
  if (m_posthreadInterrupt != nullptr) return true;
  const int32_t pipe = m_osusbopen.pipe[OS_USBPIPE_INTERRUPT].eosusbpipe;
  OS_LOG(1, "event>>> InterruptThread started if: %d == %d Or %d", pipe, OS_USBPIPE_INTERRUPT,
         OS_USBPIPE_BULKINTERRUPT);
  if (pipe != OS_USBPIPE_INTERRUPT && pipe != OS_USBPIPE_BULKINTERRUPT) return true;
  ResetInterruptRequest(OS_USBPIPE_INTERRUPT);
  __atomic_store_n(&m_vblInterruptStarted, false, __ATOMIC_RELEASE);
  m_posthreadInterrupt = OS_NEW(COsThread);
  if (m_posthreadInterrupt == nullptr) {
    OS_LOG(1, "event>>> OsMemNew failed...");  // the connection works without its reader
    return true;
  }
  // Null when there is no memory for it: the thread says so and ends.
  m_interruptinfo.reset(new (std::nothrow) OsUsbInfo(*m_posusbinfo));
  const EOSSTS status = m_posthreadInterrupt->Start("InterruptThread", OsUsbInterruptThreadFriend, &m_interruptrequest);
  if (status != OS_STS_SUCCESS) {
    OS_LOG(1, "event>>> the InterruptThread failed to start...%d", status);
    OS_DELETE(m_posthreadInterrupt);
    m_lIsOpen = 0;
    run.failure = status;
    return false;
  }
  return true;
}

EOSSTS COsUsbImpl::OpenFailed(const OsUsbOpenRun& run) {
  // Everything this open made goes, whatever the open flag says, and this open's
  // reference to the lock with it: the scanner's unlock still goes over the lock pipes,
  // so the lock is given back before the pipes close.
  OsUsbInfo& info = *m_posusbinfo;
  if (run.startedMonitor) {
    (void)m_posthreadMonitor->Stop(false, 70000);  // always 0
    OS_DELETE(m_posthreadMonitor);
  }
  if (!run.skipLock) (void)DeviceUnlock(false, false);  // always 0 without force
  OsUsbPipeRecordsFree(&info);
  info.eosusbconnection = OS_USBCONNECTION_DISCONNECTED;
  info.osusbfind.eosusbconnection = OS_USBCONNECTION_DISCONNECTED;
  m_blDisableOsUsbSetConnection = false;
  return run.failure;
}
