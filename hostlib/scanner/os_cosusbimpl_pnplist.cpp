// Changes of the device list an open connection watches: the pnp.list watch's callback,
// the handler that follows the device (connected, gone, back, on another wire) and the
// rebuild of the connection on the new wire.
#include <cstring>
#include <new>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/thread.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/scanner/os_cosusbopen.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cossync.h"
#include "hostlib/system/os_costime.h"

namespace {

// The relock after the device came back: at most 30 s.
constexpr int32_t kRelockTimeoutMs = 30000;
// The old connection's close while a close of its own threads may still run.
constexpr int32_t kCloseTries = 100;
constexpr int32_t kCloseRetryMs = 10;
// A close waiting for the list watch's callback says so this often (milliseconds).
constexpr int64_t kCallLineMs = 10000;
// What the new connection's construction reads to make its probe for the client's own
// list file, as the old one was made.
constexpr char kNewPnpListMarker[] = "<usenewpnplist>true</usenewpnplist>";

int32_t ConnectionOf(const COsUsbImpl* impl) {
  return __atomic_load_n(&impl->m_posusbinfo->eosusbconnection, __ATOMIC_ACQUIRE);
}

// Takes the lock again for the application once the device is listed again. Its
// exchange marks a network connection connected as it reconnects the lock and data
// connections; the arrival is not the relock's to report (the change that follows it
// reopens what is missing and reports event 1), so a device reported gone stays so here.
EOSSTS Relock(COsUsbImpl* impl) {
  const bool gone = ConnectionOf(impl) != OS_USBCONNECTION_CONNECTED;
  // A failed relock is reported by the lock's own lines only.
  const EOSSTS status = impl->DeviceLock(kRelockTimeoutMs, "MonitorPnpList", 0, false, false, nullptr, nullptr, false);
  if (gone && impl->m_posusbinfo != nullptr) {
    const COsUsbImpl::ConnectionSpin spin(impl, !impl->HoldsDeviceSpin());
    __atomic_store_n(&impl->m_posusbinfo->eosusbconnection, OS_USBCONNECTION_DISCONNECTED, __ATOMIC_RELEASE);
    impl->m_posusbinfo->osusbfind.eosusbconnection = OS_USBCONNECTION_DISCONNECTED;
  }
  return status;
}

// The connection-change record of state (1 there, 2 gone) to the owner's global
// connection callback.
void ReportConnection(COsUsbImpl* impl, int32_t state) {
  OsUsbCallbackInfo info{};
  info.lSize = sizeof(OsUsbCallbackInfo);
  info.eosusbpipe = 0;
  info.eosusbcallback = OS_USBCALLBACK_CONNECTIONCHANGED;
  info.pvContext = static_cast<uint32_t>(
      reinterpret_cast<uintptr_t>(impl->m_apvcallbackarg[OS_USBPIPE_LAST][OS_USBCALLBACK_CONNECTIONCHANGED]));
  info.eosusbconnection = state;
  info.ulDevice = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(impl->m_posusb));
  // Without a registered callback there is nobody to tell (1).
  (void)impl->InvokeCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_CONNECTIONCHANGED, &info);
}

// The three setup texts, copied; null texts stay null.
struct SetupCopies {
  char* deviceList = nullptr;
  char* openXml = nullptr;
  char* osusbopenXml = nullptr;
  ~SetupCopies() {
    for (char* text : {deviceList, openXml, osusbopenXml})
      if (text != nullptr) OsMemFree(text, __FILE__, __LINE__, 0, true);
  }
};

bool CopyText(const char* from, char** to) {
  if (from == nullptr) return true;
  *to = SStrDup(from, __FILE__, __LINE__);
  return *to != nullptr;
}

}  // namespace

EOSSTS OsUsbMonitorPnpListCallback(COsFile* a_posfile) {
  if (a_posfile == nullptr) return OS_STS_SUCCESS;
  EOSSTS stopping = OS_STS_SUCCESS;
  void* argument = nullptr;
  (void)a_posfile->MonitorGetInfo(nullptr, nullptr, 0, &stopping, nullptr, &argument);  // always 0 for an object
  if (stopping != OS_STS_SUCCESS || argument == nullptr) return OS_STS_SUCCESS;
  COsUsbImpl* impl = static_cast<COsUsbImpl::PnpListLink*>(argument)->impl.load(std::memory_order_acquire);
  // After a rebuild the handler's object is gone: nothing of it is read here afterwards.
  return impl != nullptr ? impl->MonitorPnpList(a_posfile) : OS_STS_SUCCESS;
}

bool COsUsbImpl::PnpListCallBegin() {
  OsSpinLockGuard guard(&m_lSpinPnpListCall);
  if (Closing()) return false;
  ++m_lPnpListCalls;
  m_uPnpListCallThread = OsPortThreadId();
  return true;
}

void COsUsbImpl::PnpListCallEnd() {
  OsSpinLockGuard guard(&m_lSpinPnpListCall);
  if (--m_lPnpListCalls == 0) m_uPnpListCallThread = 0;
}

void COsUsbImpl::CloseAfterPnpListCall() {
  {
    // Marked under the callback's spin: a callback counted after this finds it.
    OsSpinLockGuard guard(&m_lSpinPnpListCall);
    __atomic_store_n(&m_vblIsClosing, true, __ATOMIC_RELEASE);
  }
  // A rebuild the callback has begun waits for the facade's calls, this close's among
  // them: told of the close, it gives up.
  if (m_posusb != nullptr) m_posusb->RebuildWake();
  const uint64_t self = OsPortThreadId();
  for (int64_t waited = 0;; ++waited) {
    {
      OsSpinLockGuard guard(&m_lSpinPnpListCall);
      if (m_lPnpListCalls == 0 || m_uPnpListCallThread == self) return;
    }
    if (waited != 0 && waited % kCallLineMs == 0) OS_LOG(1, "usbpnp>>> closing: the pnp.list callback still runs...");
    (void)OsSleep(1, __FILE__, __LINE__);  // the wait's own status says nothing
  }
}

EOSSTS COsUsbImpl::MonitorPnpList(COsFile* a_posfile) {
  char path[512] = "";
  bool initial = false;
  if (a_posfile != nullptr)
    (void)a_posfile->MonitorGetInfo(&initial, path, sizeof path, nullptr, nullptr, nullptr);  // always 0
  OS_LOG(4, "usbpnp>>> MonitorPnpList: pnp.list changed...<%s>", path);
  // The watch's first call comes from its start inside the open, which has just chosen
  // the device: nothing has changed yet, and a rebuild there would undo the open.
  if (initial) return OS_STS_SUCCESS;
  if (!PnpListCallBegin()) {
    OS_LOG(4, "usbpnp>>> MonitorPnpList: the connection is closed...");
    return OS_STS_SUCCESS;
  }
  const bool rebuilt = MonitorPnpListChange(a_posfile);
  PnpListCallEnd();
  if (rebuilt) {
    // This object is the old connection now: nobody else reaches it any more.
    COsUsbImpl* self = this;
    OS_DELETE(self);
  }
  return OS_STS_SUCCESS;
}

bool COsUsbImpl::MonitorPnpListChange(COsFile* a_posfile) {
  if (m_posusbinfo == nullptr) {
    OS_LOG(1, "usbpnp>>> MonitorPnpList: no device...");
    return false;
  }
  // 1. Still listed, and how.
  OsUsbFind listed{};
  bool present = false;
  if (m_posusbprobe == nullptr) {
    OS_LOG(1, "usbpnp>>> Not initialized...");
  } else {
    present = m_posusbprobe->Online(&listed, a_posfile);
  }
  // A close that came meanwhile waits for this call: nothing of the connection changes.
  if (Closing()) {
    OS_LOG(4, "usbpnp>>> MonitorPnpList: the connection closes, the change is left...");
    return false;
  }
  OsUsbFind& device = m_posusbinfo->osusbfind;
  // 2. The names of the same device on the same wire.
  if (listed.eosusbwire == device.eosusbwire) {
    if (listed.szDevicefilename[0] != '\0')
      SStrNcpy(device.szDevicefilename, sizeof device.szDevicefilename, listed.szDevicefilename,
               sizeof device.szDevicefilename - 1);
    if (listed.szMdnsName[0] != '\0')
      SStrNcpy(device.szMdnsName, sizeof device.szMdnsName, listed.szMdnsName, sizeof device.szMdnsName - 1);
  }
  bool heldBefore = false;
  if (present) {
    if (listed.eosusbwire != 0 && listed.eosusbwire != device.eosusbwire) {
      // 3a. Another wire: the lock is taken again on the new connection when this one
      // held it (or gave it back when the device went away).
      // The rebuild takes it before the facade answers again (an application's first
      // write would otherwise meet the lock's echo test on the data connection).
      m_blRelockInRebuild = m_blRelock || IsDeviceLocked() != 0;
      const EOSSTS reopened = ReopenOnNewWire(&listed);
      m_blRelockInRebuild = false;
      if (reopened != OS_STS_SUCCESS) return false;
      m_blRelock = false;
      return true;
    }
    // 3b. The same wire. A relock the scanner refuses (another host took it meanwhile)
    // leaves the device reported gone and the flag set: the next change tries again.
    if (m_blRelock) {
      if (Relock(this) != OS_STS_SUCCESS) return false;
      m_blRelock = false;
    }
    heldBefore = IsDeviceLocked() != 0;
    // This thread holds no spin lock: the change takes it (claiming it held would make
    // the change unguarded and leave its report to the next holder of the lock). A
    // device reported gone is reopened with the lock, and reported back only then.
    if (OsUsbSetConnection(OS_USBCONNECTION_CONNECTED, 0, 0, 0) == OS_STS_SUCCESS) return false;
  } else {
    // 4. Gone.
    heldBefore = IsDeviceLocked() != 0;
    // On the network the scanner's lock goes back to the hub while the lock connection
    // still stands: the removal's partial close drops it, and an unlock after that
    // reaches nobody, leaving this host the hub's owner. (A USB removal keeps its order;
    // the PC's lock file alone goes back with the removal.)
    if (heldBefore && m_blScannerLocked && HasLockChannel() && OsUsbWireIsNetwork(device.eosusbwire) &&
        ConnectionOf(this) == OS_USBCONNECTION_CONNECTED &&
        !__atomic_load_n(&m_vblInterruptHoldsPause, __ATOMIC_ACQUIRE)) {
      m_blRelock = true;
      (void)DeviceUnlock(true, false);  // its failures are logged there
    }
    (void)OsUsbSetConnection(OS_USBCONNECTION_DISCONNECTED, 0, 0, 0);  // its failures are logged there
  }
  // A close made by the report's callback ends the handler: the connection is gone.
  if (Closing()) return false;
  // 5. The report's removal gives a connected device's lock back itself: the flag
  // remembers a lock held when the change came, and a lock still held goes back.
  if (heldBefore) m_blRelock = true;
  if (IsDeviceLocked() != 0) {
    m_blRelock = true;
    (void)DeviceUnlock(true, false);  // its failures are logged there
  }
  return false;
}

EOSSTS COsUsbImpl::ReopenOnNewWire(const OsUsbFind* a_posusbfind) {
  m_posusbimplSuccessor = nullptr;
  if (a_posusbfind == nullptr || m_posusbinfo == nullptr) {
    OS_LOG(1, "usbpnp>>> ReopenOnNewWire: argument is null...");
    return OS_STS_FAIL;
  }
  const OsUsbFind listed = *a_posusbfind;
  OS_LOG(4, "usbpnp>>> ReopenOnNewWire: wire %d -> %d", m_posusbinfo->osusbfind.eosusbwire, listed.eosusbwire);
  // 1. Its callback may close the connection: then nothing is rebuilt.
  if (__atomic_load_n(&m_posusbinfo->eosusbconnection, __ATOMIC_ACQUIRE) == OS_USBCONNECTION_CONNECTED)
    ReportConnection(this, OS_USBCONNECTION_DISCONNECTED);
  if (Closing()) {
    OS_LOG(4, "usbpnp>>> ReopenOnNewWire: the connection closes...");
    return OS_STS_FAIL;
  }
  // 2. Before anything changes.
  SetupCopies copies;
  if (!CopyText(m_szDeviceListXml, &copies.deviceList) || !CopyText(m_szOpenXml, &copies.openXml) ||
      !CopyText(m_szOsUsbOpenXml, &copies.osusbopenXml)) {
    OS_LOG(1, "OsStrDup failed...");
    return OS_STS_FAIL;
  }
  if (m_posusb == nullptr || !m_posusb->RebuildBegin(this)) {
    OS_LOG(1, "usbpnp>>> ReopenOnNewWire: the connection cannot be swapped now...");
    return OS_STS_FAIL;
  }
  // 3 and 4. Every facade call answers busy now. Transfers that wait on the old
  // connection end (cancelled, the lock kept for the full close), then its calls have left
  // it and it closes, giving the lock back.
  (void)OsUsbSetConnection(OS_USBCONNECTION_DISCONNECTED, 1, 1, 0);  // a forced removal answers 0
  // A close of the application's that came first waits for this callback: the rebuild
  // gives way to it (that close is one of the calls the drain waits for).
  m_posusb->RebuildDrain(this);
  bool givenWay = Closing();
  for (int32_t tries = 1; !givenWay && Close(0, "COsUsbImpl::ReopenOnNewWire", __LINE__) != OS_STS_SUCCESS; ++tries) {
    // Busy: a partial close of another thread ends soon; another full close is the
    // application's, which this rebuild gives way to.
    givenWay = Closing();
    if (tries == kCloseTries) {
      OS_LOG(1, "Unable to fully close COsUsbImpl, exiting anyways...");
      break;
    }
    if (!givenWay) (void)OsSleep(kCloseRetryMs, __FILE__, __LINE__);  // the wait's own status says nothing
  }
  if (givenWay) {
    OS_LOG(4, "usbpnp>>> ReopenOnNewWire: the connection closes...");
    m_posusb->RebuildEnd(nullptr);
    return OS_STS_FAIL;
  }
  (void)DeviceUnlock(true, false);  // the close gave it back already: 0

  COsUsbImpl* built = nullptr;
  try {
    built = OS_NEW(COsUsbImpl, m_posusb, nullptr, nullptr, nullptr, "", m_blSkipClose, 0,
                   m_blUseNewPnpList ? kNewPnpListMarker : nullptr, m_szClientName, nullptr, nullptr, 0, nullptr, 0,
                   false);
  } catch (...) {
    built = nullptr;  // as a failed one
  }
  if (built != nullptr && !built->Ready()) OS_DELETE(built);
  if (built == nullptr) {
    OS_LOG(1, "OsMemNew failed...");
    m_posusb->RebuildEnd(nullptr);
    return OS_STS_FAIL;
  }
  // What moves over: the watch (its thread runs this code), the monitor, the user texts,
  // the owner's flags and the test seams. No call is inside this object any more.
  built->m_posfilePnpListMonitor = m_posfilePnpListMonitor;
  built->m_pospnplistlink = m_pospnplistlink;
  built->m_blPnpListMonitorStarted = m_posfilePnpListMonitor != nullptr;
  m_posfilePnpListMonitor = nullptr;
  m_pospnplistlink = nullptr;
  m_blPnpListMonitorStarted = false;
  built->m_posmonitor = m_posmonitor;
  m_posmonitor = nullptr;
  memcpy(built->m_szLoggedIn, m_szLoggedIn, sizeof m_szLoggedIn);
  memcpy(built->m_szSessionId, m_szSessionId, sizeof m_szSessionId);
  memcpy(built->m_szUserName, m_szUserName, sizeof m_szUserName);
  built->m_blSessionEnd = m_blSessionEnd.load();
  built->m_blDisconnectWontUnlock = m_blDisconnectWontUnlock.load();
  built->m_lNotReadyRetryMs = m_lNotReadyRetryMs;
  built->m_lStandbySliceMs = m_lStandbySliceMs;
  built->m_lOpenLockRetryMs = m_lOpenLockRetryMs;
  built->m_pfnStandbyClockMs = m_pfnStandbyClockMs;
  built->m_pfnBootClockNs = m_pfnBootClockNs;
  // The open's threads find the new connection through the facade.
  m_posusb->RebuildPending(built);

  // 5. Init, the selection, the request.
  const int32_t wires = m_lWires != 0 ? m_lWires : listed.eosusbwire;
  EOSSTS status = built->Init(wires, copies.deviceList, copies.openXml, m_posfileLibrary);
  if (status != OS_STS_SUCCESS) OS_LOG(1, "usbpnp>>> ReopenOnNewWire: Init failed...%d", status);
  OsUsbFind selected{};
  status = built->FindFirst(&selected, "models");
  if (status != OS_STS_SUCCESS) OS_LOG(4, "usbpnp>>> ReopenOnNewWire: FindFirst...%d", status);
  // The device is the entry as now listed, whatever the selection found first.
  if (built->m_posusbinfo == nullptr) built->m_posusbinfo = built->OwnRecord();
  OsUsbOpen request = m_osusbopen;
  if (built->m_posusbinfo != nullptr) {
    built->m_posusbinfo->osusbfind = listed;
    built->m_posusbinfo->osusbfind.posusbinfo = built->m_posusbinfo;
    // The pipe table as the open text gave it (the stored one is filtered by wire).
    OsUsbOpen loaded{};
    if (copies.osusbopenXml != nullptr) {
      status = built->LoadOsUsbOpen(copies.osusbopenXml, &loaded);
      if (status != OS_STS_SUCCESS) OS_LOG(1, "usbpnp>>> ReopenOnNewWire: LoadOsUsbOpen failed...%d", status);
    }
    memcpy(request.pipe, loaded.pipe, sizeof request.pipe);
    request.osusbfind = listed;
    request.pvHandle = &built->m_posusbinfo->osusbfind;
    // 6. The result is only logged: the reports follow either way.
    status = built->Open(&request, true);
    OS_LOG(4, "usbpnp>>> ReopenOnNewWire: Open...%d", status);
  } else {
    OS_LOG(1, "usb>>> OsMemAlloc failed...");
  }
  // 7.
  memcpy(built->m_apfncallback, m_apfncallback, sizeof m_apfncallback);
  memcpy(built->m_apvcallbackarg, m_apvcallbackarg, sizeof m_apvcallbackarg);
  memcpy(built->m_apfnsimulation, m_apfnsimulation, sizeof m_apfnsimulation);
  ReportConnection(built, OS_USBCONNECTION_CONNECTED);
  // 8. The caller takes the lock again when this connection held it.
  (void)built->DeviceUnlock(true, false);  // its failures are logged there
  if (m_blRelockInRebuild) (void)Relock(built);
  if (built->m_pospnplistlink != nullptr) built->m_pospnplistlink->impl.store(built, std::memory_order_release);
  m_posusb->RebuildEnd(built);
  m_posusbimplSuccessor = built;
  return OS_STS_SUCCESS;
}
