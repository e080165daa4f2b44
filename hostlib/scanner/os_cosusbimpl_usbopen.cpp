// COsUsbImpl::OpenAndDeviceLock: opening a scanner over USB. The decisions that need no
// device are os_cosusbopen_usb.cpp's; this file opens what they decide on the host USB
// transport and fills the device record's per-pipe records.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/core/os_coscfg.h"
#include "hostlib/core/os_coscfgsecurity.h"
#include "hostlib/core/os_coslog.h"
#include "hostlib/core/os_cosstring.h"
#include "hostlib/core/os_handle.h"
#include "hostlib/port/event.h"
#include "hostlib/port/namedsync.h"
#include "hostlib/port/usbpipe.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/scanner/os_cosusbopen_usb.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhread.h"
#include "hostlib/system/os_costime.h"

namespace {

const char* Cfg(uint32_t tag) {
  const char* value = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, tag) : nullptr;
  return value != nullptr ? value : "";
}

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

EOSSTS COsUsbImpl::OpenAndDeviceLock(OsUsbOpen* a_posusbopen) {
  // 1. The checks.
  if (m_posusbinfo == nullptr) {
    OS_LOG(1, "usb>>> must call GetFirst first...");
    return OS_STS_FAIL;
  }
  if (m_lIsOpen != 0 && a_posusbopen != nullptr) {
    OS_LOG(1, "usb>>> device is already open...");
    return OS_STS_FAIL;
  }
  m_blDisableOsUsbSetConnection = true;

  // 2. The request copy; 3. its table filtered into the connection's.
  int32_t lockTimeout = 0;
  if (a_posusbopen != nullptr) {
    if (a_posusbopen->pvHandle == nullptr) {
      OS_LOG(1, "usb>>> OsUsbOpen.pvHandle is null...");
      m_blDisableOsUsbSetConnection = false;
      return OS_STS_FAIL;
    }
    const OsUsbOpen request = *a_posusbopen;  // the request may be the connection's own copy
    m_osusbopen = request;
    memset(m_osusbopen.pipe, 0, sizeof m_osusbopen.pipe);
    lockTimeout = request.lLockTimeout;
    if (&m_posusbinfo->osusbfind != request.pvHandle) m_posusbinfo->osusbfind = *request.pvHandle;
    const int32_t platform = static_cast<int32_t>(COsCfg::InfoGetLong(OS_CFGINFO_OS_PLATFORM, 0, false));
    m_blLockEndpoint = OsUsbUsbFilterTable(request, COsUsb::ScannerServiceMode(), platform, m_osusbopen.pipe);
  }
  const bool skipLock = m_osusbopen.bSkipLock != 0;
  const bool lockPipes = m_osusbopen.pipe[OS_USBPIPE_LOCKIN].eosusbpipe != 0 ||
                         m_osusbopen.pipe[OS_USBPIPE_LOCKOUT].eosusbpipe != 0;

  // 4. The host-side lock first when the scanner's own lock is not taken over USB.
  if (!lockPipes && !skipLock) {
    EOSSTS status = OS_STS_BUSY;
    for (int retries = 5;; --retries) {
      status = DeviceLock(lockTimeout, "OpenAndDeviceLock", 0, false, false, nullptr, nullptr, false);
      if (status != OS_STS_BUSY || retries == 0) break;
      OS_LOG(4, "usb>>> unable to acquire device lock...<busy>");
      (void)OsSleep(m_lOpenLockRetryMs, __FILE__, __LINE__);  // the wait's own status says nothing
    }
    if (status != OS_STS_SUCCESS) {
      OS_LOG(4, "usb>>> unable to acquire device lock...<%d>", status);
      m_blDisableOsUsbSetConnection = false;
      return status;
    }
  }

  OsUsbInfo& info = *m_posusbinfo;
  const int32_t wire = info.osusbfind.eosusbwire;
  bool exchangeRan = false;
  bool startedMonitor = false;
  EOSSTS failure = OS_STS_FAIL;

  // 5. Simulation mode opens no device.
  if (m_blSimulation) {
    info.eosusbconnection = OS_USBCONNECTION_CONNECTED;
    info.osusbfind.eosusbconnection = OS_USBCONNECTION_CONNECTED;
  } else {
    // 6. The control pipe.
    OsUsbPipeRecordsFree(&info);
    const char* file = info.osusbfind.szDevicefilename;
    OsUsbPipeRecord& control = info.apipe[OS_USBPIPE_CONTROL];
    control.overlapped.event = OsPortEventCreate(false);
    if (control.overlapped.event == nullptr) {
      OS_LOG(1, "usb>>> CreateEvent failed...");
      goto fail;
    }
    OS_LOG(8, "usb>>> CreateFile(%s,RW)", file);
    const OsPortUsbInterfaceChoice choice{m_osusbopen.configuration, m_osusbopen.interface, m_osusbopen.alternate};
    control.posdevice = OsPortUsbDeviceOpen(file, choice);
    if (control.posdevice == nullptr) {
      OS_LOG(1, "usb>>> CreateFile control pipe failed...<%s>", file);
      goto fail;
    }
    OsUsbPipeWaitSetBuild(&control);
    info.eosusbconnection = OS_USBCONNECTION_CONNECTED;
    info.osusbfind.eosusbconnection = OS_USBCONNECTION_CONNECTED;
    (void)SetTimeout(OS_USBPIPE_CONTROL, 120000);  // the previous value is of no use here

    // 7. A 1394 device has no endpoints to map.
    if (wire == OS_USBWIRE_USB) {
      // 8. The USB version from the read data alignment.
      OsPortUsbChannelInfo channel{};
      uint32_t count = 0;
      EOSSTS status = LocalDeviceIoControl(OS_USBPIPE_CONTROL, OS_IOCTL_GET_CHANNEL_ALIGN_RQST, nullptr, 0, &channel,
                                           sizeof channel, &count, 5000, nullptr, nullptr, 0, true);
      uint32_t alignment = 0;
      if (OsUsbCheckChannelInfo(status, &channel, count, &alignment) != OS_STS_SUCCESS) goto fail;
      info.osusbfind.eosusbversion = OsUsbVersionFromAlignment(alignment);

      // 9. The device descriptor.
      OsPortUsbDescriptorRequest request{1, 0, 0};
      uint8_t descriptor[sizeof(OsPortUsbDeviceDescriptor)] = {};
      count = 0;
      status = LocalDeviceIoControl(OS_USBPIPE_CONTROL, OS_IOCTL_GET_USB_DESCRIPTOR, &request, sizeof request,
                                    descriptor, sizeof descriptor, &count, 5000, nullptr, nullptr, 0, true);
      if (OsUsbCheckDeviceDescriptor(status, descriptor, count) != OS_STS_SUCCESS) goto fail;

      // 10. The endpoint list.
      OsPortUsbPipeConfig config{};
      count = 0;
      status = LocalDeviceIoControl(OS_USBPIPE_CONTROL, OS_IOCTL_GET_PIPE_CONFIGURATION, nullptr, 0, &config,
                                    sizeof config, &count, 1000, nullptr, nullptr, 0, true);
      if (status != OS_STS_SUCCESS) {
        OS_LOG(1, "usb>>> IOCTL_GET_PIPE_CONFIGURATION failed...%d", status);
        goto fail;
      }
      OsPortUsbEndpoint list[kOsPortUsbMaxEndpoints] = {};
      const uint32_t kept = OsUsbEndpointList(&config, count, list);
      for (int32_t p = 0; p < OS_USBOPEN_PIPES; ++p) {
        const OsUsbOpenPipe& entry = m_osusbopen.pipe[p];
        if (entry.eosusbpipe != 0)
          OS_LOG(8, "usb>>> table %d: pipe=%d endpoint=%u flag=0x%x port=%s", p, entry.eosusbpipe, entry.endpoint,
                 entry.flag, entry.socketport);
      }

      // 11. The pipe mapping, then each pipe opened on its endpoint.
      int32_t endpoint[OS_USBOPEN_PIPES];
      OsUsbMapPipes(m_osusbopen.pipe, list, kept, endpoint);
      if (control.poseventCancel == nullptr) {
        control.poseventCancel = OsPortEventCreate(false);
        if (control.poseventCancel == nullptr) {
          OS_LOG(1, "usb>>> CreateEvent (cancel) pipe %d failed...<%s>", OS_USBPIPE_CONTROL, file);
          goto fail;
        }
      }
      bool claimed = false;
      for (int32_t p = OS_USBPIPE_BULKIN; p <= OS_USBPIPE_BULKOUTINTERRUPT; ++p) {
        if (endpoint[p] < 0) continue;
        OsUsbPipeRecord& record = info.apipe[p];
        char path[600];
        SStrPrintf(path, sizeof path, "%s\\%d", file, endpoint[p]);
        record.overlapped.event = OsPortEventCreate(false);
        if (record.overlapped.event == nullptr) {
          OS_LOG(1, "usb>>> CreateEvent failed...<%s>", path);
          goto fail;
        }
        const bool write = OsUsbIsWritePipe(p);
        OS_LOG(8, "usb>>> CreateFile(%s,%s) - %d", path, write ? "W" : "R", p);
        // The interface is this process's while its pipes are open (usbfs gives it to one
        // process at a time); a refused claim is a pipe that cannot be opened.
        if (!claimed && OsPortUsbDeviceClaim(control.posdevice) != OS_PORT_USBERR_SUCCESS) {
          OS_LOG(1, "usb>>> CreateFile pipe %d failed...<%s>", p, file);
          goto fail;
        }
        claimed = true;
        record.pospipe = OsPortUsbPipeOpen(control.posdevice, endpoint[p], write);
        if (record.pospipe == nullptr) {
          OS_LOG(1, "usb>>> CreateFile pipe %d failed...<%s>", p, file);
          goto fail;
        }
        record.u8Address = list[endpoint[p]].u8Address;
        if (p == OS_USBPIPE_BULKIN || p == OS_USBPIPE_IMAGEFRONT || p == OS_USBPIPE_IMAGEREAR || p == OS_USBPIPE_MGRIN)
          (void)SetTimeout(p, 120000);  // the previous value is of no use here
        if (record.poseventCancel == nullptr) {
          record.poseventCancel = OsPortEventCreate(false);
          if (record.poseventCancel == nullptr) {
            OS_LOG(1, "usb>>> CreateEvent (cancel) pipe %d failed...<%s>", p, file);
            goto fail;
          }
        }
        const uint32_t flag = m_osusbopen.pipe[p].flag;
        if (flag & (OS_USBPIPEFLAGS_PAUSE | OS_USBPIPEFLAGS_ALTERNATE)) {
          const OsUsbFind& entry = info.osusbfind;
          char name[512];
          char global[520];
          OsUsbNamedObjectName(name, sizeof name, entry.lVid, entry.lPid, entry.szSerialNumber, p, "mutex");
          SStrPrintf(global, sizeof global, "Global\\%s", name);
          record.u32Mutex = OpenOrCreate(global, true, OsCfgSecurityAttributesMutex());
          if (record.u32Mutex == 0) {
            OS_LOG(1, "rc>>> create mutex failed...<%s>", global);
            goto fail;
          }
          if (flag & OS_USBPIPEFLAGS_PAUSE) {
            OsUsbNamedObjectName(name, sizeof name, entry.lVid, entry.lPid, entry.szSerialNumber, p, "pause_event");
            SStrPrintf(global, sizeof global, "Global\\%s", name);
            record.u32PauseEvent = OpenOrCreate(global, false, OsCfgSecurityAttributesEvent());
            if (record.u32PauseEvent == 0) {
              OS_LOG(1, "rc>>> CreateEvent (pause) pipe %d failed...<%s>", p, global);
              goto fail;
            }
          }
          if (flag & OS_USBPIPEFLAGS_ALTERNATE) {
            OsUsbNamedObjectName(name, sizeof name, entry.lVid, entry.lPid, entry.szSerialNumber, p,
                                 "alternate_event");
            SStrPrintf(global, sizeof global, "Global\\%s", name);
            record.u32AlternateEvent = OpenOrCreate(global, false, OsCfgSecurityAttributesEvent());
            if (record.u32AlternateEvent == 0) {
              OS_LOG(1, "usb>>> CreateEvent (alternate) pipe %d failed...<%s>", p, global);
              goto fail;
            }
          }
        }
      }
      for (int32_t p = OS_USBPIPE_BULKIN; p <= OS_USBPIPE_BULKOUTINTERRUPT; ++p) OsUsbPipeWaitSetBuild(&info.apipe[p]);
    }
  }

  // 12. The scanner's lock, over the lock pipes when the table has them.
  if (lockPipes && !skipLock) {
    const EOSSTS status = DeviceLock(lockTimeout, "OpenAndDeviceLock", 0, false, false, nullptr, nullptr, true);
    if (status != OS_STS_SUCCESS) {
      OS_LOG(4, "usb>>> unable to acquire device lock...<%d>", status);
      // A close would return at once on a connection not marked open: the pipes, their
      // events and named objects go now (and the interface claim with them). The refused
      // lock has already given its reference back.
      OsUsbPipeRecordsFree(&info);
      info.eosusbconnection = OS_USBCONNECTION_DISCONNECTED;
      info.osusbfind.eosusbconnection = OS_USBCONNECTION_DISCONNECTED;
      m_blDisableOsUsbSetConnection = false;
      return status;
    }
    exchangeRan = m_blScannerLocked;
  }

  // 13. The pnp.list watch, or the presence monitor, once per connection.
  if (m_posfilePnpListMonitor != nullptr) {
    const std::string application = OsUsbApplicationFileName();
    if (application.find("vudaduzidevaziro") == std::string::npos && application.find("rareri") == std::string::npos &&
        !m_blPnpListMonitorStarted) {
      char path[1024];
      SStrCpy(path, sizeof path, Cfg(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED));
      (void)OsFilePathAppend(path, sizeof path, "vudaduzidevaziro");  // a path cut short is not found
      (void)OsFilePathAppend(path, sizeof path, "lists");
      char name[256];
      (void)SStrPrintf(name, sizeof name, "%s.pnp.list", Cfg(OS_CFGTAG_MODELDIRECTORYREAL));  // cut: not found
      const EOSSTS status = m_posfilePnpListMonitor->MonitorFolder("COsUsbImpl::OpenAndDeviceLock(*.pnp.list)", path,
                                                                   name, OsUsbMonitorPnpListCallback, this);
      if (status != OS_STS_SUCCESS) {
        OS_LOG(1, "usb>>> MonitorStart failed...");
        failure = status;
        goto fail;
      }
      m_blPnpListMonitorStarted = true;
    }
  } else if (m_posthreadMonitor != nullptr) {
    OS_LOG(4, "usb>>> the COsUsb monitor is already running (this is okay)...");
  } else if (strtol(Cfg(OS_CFGTAG_FORCEDISCONNECTPASS), OsCfgEndPtr(), 0) != 0 ||
             strtol(Cfg(OS_CFGTAG_APPLICATIONLUCCA), OsCfgEndPtr(), 0) != 0 ||
             COsCfg::InfoGetLong(OS_CFGINFO_OS_PLATFORM, 0, false) == 3) {
    OS_LOG(1, "usb>>> the COsUsb monitor has been turned off...");
  } else {
    m_posthreadMonitor = OS_NEW(COsThread);
    if (m_posthreadMonitor == nullptr) {
      OS_LOG(1, "usb>>> failed to new usbmonitor...");
    } else {
      const bool stillImage = m_osusbopen.bStillImage != 0;
      const EOSSTS status = m_posthreadMonitor->Start(stillImage ? "usbmonitorwia" : "usbmonitor",
                                                      stillImage ? MonitorUsbThreadWia : MonitorUsbThread, this);
      if (status != OS_STS_SUCCESS) {
        // The connection works without presence monitoring: the open goes on.
        OS_LOG(1, "usb>>> failed to start usbmonitor...");
        OS_DELETE(m_posthreadMonitor);
      } else {
        startedMonitor = true;
      }
    }
  }

  // 14. Pipes that no lock exchange reset are reset now.
  if (!exchangeRan && wire == OS_USBWIRE_USB) (void)UsbResetAll(0);  // always 0
  m_lIsOpen = 1;
  // 15. The transfer sizes.
  (void)SetBufferSizes(wire, false);  // the size is read when a transfer needs it

  // 16. The interrupt thread, once per connection. The open does not wait for it to run.
  if (m_posthreadInterrupt == nullptr) {
    const int32_t pipe = m_osusbopen.pipe[OS_USBPIPE_INTERRUPT].eosusbpipe;
    OS_LOG(1, "event>>> InterruptThread started if: %d == %d Or %d", pipe, OS_USBPIPE_INTERRUPT,
           OS_USBPIPE_BULKINTERRUPT);
    if (pipe == OS_USBPIPE_INTERRUPT || pipe == OS_USBPIPE_BULKINTERRUPT) {
      ResetInterruptRequest(OS_USBPIPE_INTERRUPT);
      __atomic_store_n(&m_vblInterruptStarted, false, __ATOMIC_RELEASE);
      m_posthreadInterrupt = OS_NEW(COsThread);
      if (m_posthreadInterrupt == nullptr) {
        OS_LOG(1, "event>>> OsMemNew failed...");  // the connection works without its reader
      } else {
        const EOSSTS status =
            m_posthreadInterrupt->Start("InterruptThread", OsUsbInterruptThreadFriend, &m_interruptrequest);
        if (status != OS_STS_SUCCESS) {
          OS_LOG(1, "event>>> the InterruptThread failed to start...%d", status);
          OS_DELETE(m_posthreadInterrupt);
          m_lIsOpen = 0;
          failure = status;
          goto fail;
        }
      }
    }
  }
  // 17.
  m_blDisableOsUsbSetConnection = false;
  return OS_STS_SUCCESS;

fail:
  // Everything this open made goes, whatever the open flag says, and this open's
  // reference to the lock with it: the scanner's unlock still goes over the lock pipes,
  // so the lock is given back before the pipes close.
  if (startedMonitor) {
    (void)m_posthreadMonitor->Stop(false, 70000);  // always 0
    OS_DELETE(m_posthreadMonitor);
  }
  if (!skipLock) (void)DeviceUnlock(false, false);  // always 0 without force
  OsUsbPipeRecordsFree(&info);
  info.eosusbconnection = OS_USBCONNECTION_DISCONNECTED;
  info.osusbfind.eosusbconnection = OS_USBCONNECTION_DISCONNECTED;
  m_blDisableOsUsbSetConnection = false;
  return failure;
}
