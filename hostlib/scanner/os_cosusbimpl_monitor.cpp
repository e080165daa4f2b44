// The presence monitor of an open USB connection: the "usbmonitor" thread and its
// still-image variant "usbmonitorwia". Every change of presence goes through
// OsUsbSetConnection; the monitor only decides when one happened. A callback it raises
// may close the connection: after each the monitor looks at the closing flag before it
// touches its thread again.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/clock.h"
#include "hostlib/port/presence.h"
#include "hostlib/port/usbpipe.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhread.h"
#include "hostlib/scanner/os_scannercfg.h"

namespace {

constexpr int32_t kPassMs = 1000;
// A removal keeps the device from being reopened this long (seconds).
constexpr int64_t kHoldOffSeconds = 5;
// The still-image variant reports pnp.list changes only after this long (seconds).
constexpr uint64_t kWiaQuietSeconds = 30;
constexpr size_t kPnpListBuffer = 65536;
constexpr size_t kDeviceXml = 4096;

using scanner_cfg::Cfg;

using scanner_cfg::CfgNumber;

const char* OnOff(int32_t connection) { return connection == OS_USBCONNECTION_CONNECTED ? "online" : "offline"; }

// What one monitor thread keeps across its passes.
struct MonitorRun {
  COsThread* thread = nullptr;
  COsUsbImpl* impl = nullptr;
  char* buffer = nullptr;             // the pnp.list poll's text
  char* deviceXml = nullptr;          // the still-image variant's <device> element
  COsUsbPnpList* pnplist = nullptr;   // the client's pnp.list
  OsPortPresence* presence = nullptr;  // system announcements of USB changes
  char suspend[OS_FILE_PATH_SIZE] = {};
  int32_t reopenWaitMs = kPassMs;
  int32_t lastConnection = 0;
};

bool Closing(const COsUsbImpl* impl) { return __atomic_load_n(&impl->m_vblIsClosing, __ATOMIC_ACQUIRE); }

int32_t Connection(const COsUsbImpl* impl) {
  return __atomic_load_n(&impl->m_posusbinfo->eosusbconnection, __ATOMIC_ACQUIRE);
}

uint64_t BootNs(const COsUsbImpl* impl) {
  return impl->m_pfnBootClockNs != nullptr ? impl->m_pfnBootClockNs() : OsPortBootTimeNs();
}

// Nanoseconds from then to now; 0 when now lies before then.
uint64_t Elapsed(uint64_t now, uint64_t then) { return now >= then ? now - then : 0; }

// The loop's wait: false when the thread is to leave (asked to stop, or the connection
// closes), checked again after the wait.
bool PassWait(MonitorRun& run) {
  if (run.thread->GetRunState() == 1 && !Closing(run.impl)) {
    const EOSSTS woke = run.thread->EventWait(kPassMs, __FILE__, __LINE__);
    if (woke != OS_STS_SUCCESS && woke != OS_STS_TIMEOUT) return false;  // no event to wait on
  }
  return run.thread->GetRunState() == 1 && !Closing(run.impl);
}

// A wait of ms on the thread's event: true when woken or stopping (the pass ends), false
// after the time-out.
bool WokenWithin(MonitorRun& run, int32_t ms) {
  if (ms <= 0) return run.thread->GetRunState() != 1 || Closing(run.impl);
  const EOSSTS woke = run.thread->EventWait(ms, __FILE__, __LINE__);
  return woke != OS_STS_TIMEOUT || run.thread->GetRunState() != 1 || Closing(run.impl);
}

// The client's pnp.list object and the poll buffer, for an "adf" device with a client
// name; false when one of them cannot be made (the thread then ends).
bool MakePnpList(MonitorRun& run, const char* allocFailed) {
  run.buffer = static_cast<char*>(OsMemAlloc(kPnpListBuffer, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
  if (run.buffer == nullptr) {
    OS_LOG(1, "%s", allocFailed);
    return false;
  }
  run.pnplist = OsUsbMakePnpList(run.impl->m_posusb, nullptr, run.impl->m_szClientName);
  if (run.pnplist == nullptr) {
    OS_LOG(1, "OsMemNew failed...");
    return false;
  }
  return true;
}

bool WantsPnpList(const COsUsbImpl* impl) {
  return strcmp(impl->m_posusbinfo->osusbfind.szDeviceType, "adf") == 0 && impl->m_szClientName[0] != '\0';
}

// Reads pnp.list; a change goes to the owner's pnp.list callback, with the text readable
// through the facade only while that callback runs.
void PollPnpList(MonitorRun& run, bool quiet) {
  COsUsbImpl* impl = run.impl;
  run.buffer[0] = '\0';
  const EOSSTS polled = run.pnplist->Poll(run.buffer, kPnpListBuffer - 1, false, quiet);
  run.buffer[kPnpListBuffer - 1] = '\0';
  if (polled != OS_STS_SUCCESS || run.buffer[0] == '\0') return;  // a failed poll is logged there; tried next pass
  if (impl->m_apfncallback[OS_USBPIPE_LAST][OS_USBCALLBACK_PNPLISTCHANGED] == nullptr) return;
  OS_LOG(4, "usb>>> calling pnp.list's devicechange callback...");
  OsUsbCallbackInfo info{};
  info.lSize = sizeof(OsUsbCallbackInfo);
  info.eosusbpipe = OS_USBPIPE_LAST;
  info.eosusbcallback = OS_USBCALLBACK_PNPLISTCHANGED;
  info.pvContext = static_cast<uint32_t>(
      reinterpret_cast<uintptr_t>(impl->m_apvcallbackarg[OS_USBPIPE_LAST][OS_USBCALLBACK_PNPLISTCHANGED]));
  info.ulDevice = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(impl->m_posusb));
  __atomic_store_n(&impl->m_pszDeviceChange, run.buffer, __ATOMIC_RELEASE);
  // The owner's answer changes nothing here: the next change comes with the next poll.
  (void)impl->InvokeCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_PNPLISTCHANGED, &info);
  __atomic_store_n(&impl->m_pszDeviceChange, static_cast<char*>(nullptr), __ATOMIC_RELEASE);
}

// After the reopen wait ran out: asks the probe; when it finds the device, the reopen
// and the reopen's lock given back. True when the probe found it.
bool ProbeAndReopen(MonitorRun& run) {
  COsUsbImpl* impl = run.impl;
  run.reopenWaitMs = 0;
  if (impl->m_posusbprobe == nullptr || !impl->m_posusbprobe->Online(nullptr, nullptr)) return false;
  OS_LOG(4, "usb>>> Online reports true...");
  run.reopenWaitMs = kPassMs;
  // A failed reopen is logged there and leaves the device disconnected: asked again later.
  (void)impl->OsUsbSetConnection(OS_USBCONNECTION_CONNECTED, 0, 0, 0);
  if (Closing(impl)) return true;
  (void)impl->DeviceUnlock(false, false);  // without force always 0
  return true;
}

// Frees what the thread made; never touches the thread object (a callback may have
// closed the connection and deleted it).
void EndRun(MonitorRun& run, const char* stopping) {
  OS_LOG(4, "%s", stopping);
  OS_DELETE(run.pnplist);
  if (run.buffer != nullptr) OsMemFree(run.buffer, __FILE__, __LINE__, 0, true);
  if (run.deviceXml != nullptr) OsMemFree(run.deviceXml, __FILE__, __LINE__, 0, true);
  if (run.presence != nullptr) OsPortPresenceClose(run.presence);
  run = MonitorRun{};
}

// One pass of a connected device: false when the pass ended with a change.
bool ConnectedPass(MonitorRun& run, bool checkDue, int32_t extraChecks, int32_t timeoutS, uint64_t* lastPassNs) {
  COsUsbImpl* impl = run.impl;
  if (OsFileExists(run.suspend) != 0) {
    OS_LOG(4, "suspend file: detected, going off-line...");
    (void)impl->OsUsbSetConnection(OS_USBCONNECTION_DISCONNECTED, 0, 0, 0);  // logged there
    return false;
  }
  const uint64_t now = BootNs(impl);
  // Either direction counts: a clock that went back is no less a sign of a stand-by.
  const uint64_t gap = now >= *lastPassNs ? now - *lastPassNs : *lastPassNs - now;
  const int64_t gapSeconds = static_cast<int64_t>(gap / 1000000000u);
  if (timeoutS != 0 && gapSeconds >= timeoutS) {
    OS_LOG(4, "usb>>> exceeded timeout (%d >= %d), going off-line...", static_cast<int>(gapSeconds), timeoutS);
    (void)impl->OsUsbSetConnection(OS_USBCONNECTION_DISCONNECTED, 0, 0, 0);  // as above
    return false;
  }
  *lastPassNs = now;
  if (checkDue || extraChecks > 0) {
    const char* file = impl->m_posusbinfo->osusbfind.szDevicefilename;
    OsPortUsbDevice* device = OsPortUsbDeviceOpen(file);
    if (device == nullptr) {
      OS_LOG(4, "usb>>> we've lost our USBSCAN file...<%s>", file);
      (void)impl->OsUsbSetConnection(OS_USBCONNECTION_DISCONNECTED, 0, 0, 0);  // as above
      return false;
    }
    OsPortUsbDeviceClose(device);
  }
  if (run.pnplist != nullptr) PollPnpList(run, false);
  return true;
}

// One pass of a device that is gone: the suspend file and the hold-off keep it gone,
// else the probe is asked once the reopen wait ran out.
void DisconnectedPass(MonitorRun& run, uint64_t* lastPassNs) {
  COsUsbImpl* impl = run.impl;
  if (OsFileExists(run.suspend) != 0) {
    OS_LOG(4, "suspend file: waiting for it to be removed...");
    return;
  }
  const int64_t removal = __atomic_load_n(&impl->m_llRemovalTime, __ATOMIC_ACQUIRE);
  if (removal != 0) {
    const int64_t now = OsPortRealtimeNs() / 1000000000;
    const int64_t since = now - removal;
    // A calendar clock set back counts as the hold-off having passed: a gap that never
    // ends would keep the device away for good.
    if (since >= 0 && since < kHoldOffSeconds) {
      OS_LOG(4, "suspend file: waiting for delay to expire...");
      return;
    }
    // A removal recorded meanwhile stays.
    int64_t expected = removal;
    (void)__atomic_compare_exchange_n(&impl->m_llRemovalTime, &expected, int64_t{0}, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE);
  }
  if (WokenWithin(run, run.reopenWaitMs)) return;
  if (ProbeAndReopen(run)) {
    if (Closing(impl)) return;
    if (Connection(impl) != OS_USBCONNECTION_CONNECTED) {
      OS_LOG(4, "usb>>> even though online said true, we couldn't open the file...");
      if (WokenWithin(run, kPassMs)) return;
    }
  }
  *lastPassNs = BootNs(impl);
}

}  // namespace

uint32_t MonitorUsbThread(COsThread* a_posthread) {
  MonitorRun run;
  run.thread = a_posthread;
  run.impl = static_cast<COsUsbImpl*>(a_posthread->GetArg());
  OS_LOG(4, "usb>>> MonitorUsbThread starting...");
  COsUsbImpl* impl = run.impl;
  if (impl == nullptr || impl->m_posusbinfo == nullptr) {
    EndRun(run, "usb>>> MonitorUsbThread being asked to stop...");
    return 0;
  }
  // 1. to 4.
  uint64_t lastPassNs = BootNs(impl);
  const int32_t timeoutS = CfgNumber(OS_CFGTAG_FORCEUSBMONITORTIMEOUT, 10);
  if (WantsPnpList(impl) && !MakePnpList(run, "OsMemAlloc failed...")) {
    EndRun(run, "usb>>> MonitorUsbThread being asked to stop...");
    return 0;
  }
  SStrCpy(run.suspend, sizeof run.suspend, Cfg(OS_CFGTAG_DEVICEDIRECTORYSHARED));
  (void)OsFilePathAppend(run.suspend, sizeof run.suspend, "suspend");  // a path cut short is never found
  OS_LOG(4, "suspend file: Monitoring for <%s>...", run.suspend);
  run.presence = OsPortPresenceOpen();
  OS_LOG(4, "usb>>> notification system...%p", static_cast<void*>(run.presence));
  run.lastConnection = Connection(impl);
  int32_t extraChecks = 0;
  // 5.
  while (PassWait(run)) {
    bool checkDue = true;
    if (run.presence != nullptr) {
      if (OsPortPresenceChanged(run.presence)) {
        extraChecks = CfgNumber(OS_CFGTAG_FORCEREGISTRYNOTIFICATIONRETRY, 10);
      } else {
        checkDue = false;
        if (extraChecks > 0) --extraChecks;
      }
    }
    const int32_t connection = Connection(impl);
    if (connection != run.lastConnection) {
      OS_LOG(4, "usb>>> connection is now %s", OnOff(connection));
      run.lastConnection = connection;
    }
    if (connection == OS_USBCONNECTION_CONNECTED) {
      (void)ConnectedPass(run, checkDue, extraChecks, timeoutS, &lastPassNs);
    } else {
      DisconnectedPass(run, &lastPassNs);
    }
    // A callback may have closed the connection, and its thread object with it.
    if (Closing(impl)) break;
  }
  // 6.
  EndRun(run, "usb>>> MonitorUsbThread being asked to stop...");
  return 0;
}

uint32_t MonitorUsbThreadWia(COsThread* a_posthread) {
  MonitorRun run;
  run.thread = a_posthread;
  run.impl = static_cast<COsUsbImpl*>(a_posthread->GetArg());
  OS_LOG(4, "usb>>> MonitorUsbThreadWia starting...");
  COsUsbImpl* impl = run.impl;
  if (impl == nullptr || impl->m_posusbinfo == nullptr) {
    EndRun(run, "usb>>> MonitorUsbThreadWia being asked to stop...");
    return 0;
  }
  // 1. and 2.
  const uint64_t startNs = BootNs(impl);
  if (WantsPnpList(impl)) {
    run.deviceXml = static_cast<char*>(OsMemAlloc(kDeviceXml, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
    if (run.deviceXml == nullptr) {
      OS_LOG(1, "usb>>> OsMemAlloc failed...");
      EndRun(run, "usb>>> MonitorUsbThreadWia being asked to stop...");
      return 0;
    }
    OsUsbFind& entry = impl->m_posusbinfo->osusbfind;
    entry.bComplete = 1;
    if (entry.szDeviceType[0] == '\0') SStrCpy(entry.szDeviceType, sizeof entry.szDeviceType, "adf");
    // The element carries the open request's resource names.
    const OsUsbFind& request = impl->m_osusbopen.osusbfind;
    OsUsbFind written = entry;
    SStrCpy(written.szResourceModelName, sizeof written.szResourceModelName, request.szResourceModelName);
    SStrCpy(written.szResourceDeviceType, sizeof written.szResourceDeviceType, request.szResourceDeviceType);
    SStrCpy(written.szResourceDevicefilename, sizeof written.szResourceDevicefilename,
            request.szResourceDevicefilename);
    (void)OsUsbCreateDeviceXml(run.deviceXml, kDeviceXml, &written, nullptr, nullptr, nullptr, nullptr, nullptr,
                               request.szResourceModelName, request.szResourceDeviceType,
                               request.szResourceDevicefilename);  // always true
    if (!MakePnpList(run, "OsMemAlloc failed...")) {
      EndRun(run, "usb>>> MonitorUsbThreadWia being asked to stop...");
      return 0;
    }
  }
  run.lastConnection = Connection(impl);
  int32_t lastRequested = impl->m_lMonitorCommand.load();
  bool added = false;
  // 3.
  while (PassWait(run)) {
    const int32_t connection = Connection(impl);
    if (connection != run.lastConnection) {
      OS_LOG(4, "usb>>> connection is now %s", OnOff(connection));
      run.lastConnection = connection;
    }
    const int32_t requested = impl->m_lMonitorCommand.load();
    if (requested != lastRequested) {
      OS_LOG(4, "usb>>> wia monitor is now requesting %s", OnOff(requested));
      lastRequested = requested;
    }
    if (connection == OS_USBCONNECTION_CONNECTED) {
      if (!added && run.pnplist != nullptr && run.deviceXml != nullptr) {
        OS_LOG(4, "usb>>> add ourselves to the pnp.list...");
        added = run.pnplist->AddEntry(run.deviceXml, nullptr, false) == OS_STS_SUCCESS;  // a failure is tried again
      }
      if (requested == OS_USBCONNECTION_DISCONNECTED) {
        OS_LOG(4, "usb>>> we've been asked to go off-line...");
        (void)impl->OsUsbSetConnection(OS_USBCONNECTION_DISCONNECTED, 0, 0, 0);  // logged there
      } else if (run.pnplist != nullptr && Elapsed(BootNs(impl), startNs) >= kWiaQuietSeconds * 1000000000u) {
        PollPnpList(run, true);
      }
    } else {
      if (added) {
        OS_LOG(4, "usb>>> remove ourselves from the pnp.list...");
        run.pnplist->FreeSlots();
        added = false;
      }
      if (requested == OS_USBCONNECTION_CONNECTED && !WokenWithin(run, run.reopenWaitMs))
        (void)ProbeAndReopen(run);  // whether it found the device shows in the next pass
    }
    if (Closing(impl)) break;
  }
  // 4. The device's slots go with the pnp.list object.
  EndRun(run, "usb>>> MonitorUsbThreadWia being asked to stop...");
  return 0;
}
