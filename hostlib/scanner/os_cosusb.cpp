// The public facade of scanner access: construction and destruction of its connection,
// the retried close, and the forwarders to the connection, its monitor, its probe and its
// pnp.list slot object.
#include "hostlib/scanner/os_cosusb.h"

#include <new>

#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/system/os_costhread.h"
#include "hostlib/system/os_costime.h"

namespace {

// Puts a counted gate in front of one scanner connection. Most forwarders open a Call, which
// answers busy during a rebuild and otherwise counts itself and holds the connection until the
// method returns. RebuildBegin shuts the gate, RebuildDrain lets the running calls leave, and
// RebuildEnd puts the new connection in and opens the gate again. The destructor waits for a
// rebuild, closes the connection, waits for the count to reach zero and frees it. The snapshot
// walkers work on the caller's own list and pass no gate.
constexpr int32_t kCloseTries = 100;
// With the limit of 100 tries a close that keeps failing sleeps 99 times, about one second plus
// the time of the closes themselves, because the last try returns before its wait.
constexpr int32_t kCloseRetryMs = 10;

}  // namespace

// One counted call: busy during a rebuild (the row's busy form at once), then without a
// connection the row's line and its value. `impl` is the connection the call works on.
#define USB_CALL(busy, fallback, line)   \
  const Call call_(this);                \
  if (call_.Busy()) return busy;         \
  COsUsbImpl* const impl = call_.Impl(); \
  if (impl == nullptr) {                 \
    OS_LOG(1, line);                     \
    return fallback;                     \
  }
// The macro declares call_ and impl in the method's own scope, so the count lasts until the method
// returns. It must therefore stand once, as a plain statement, before the first use of impl.
#define USB_IMPL_CHECK(busy, fallback) USB_CALL(busy, fallback, "m_posusbimpl is null...")
// Differs from the one above in its log line only.
#define USB_IMPL_CHECK_USB(busy, fallback) USB_CALL(busy, fallback, "usb>>> m_posusbimpl is null...")

COsUsb::Call::Call(COsUsb* usb) : m_posusb(usb) {
  const std::lock_guard<std::mutex> guard(usb->m_mtxCalls);
  // A busy call takes neither a connection nor a count, so it never holds up the drain of the
  // rebuild that turned it away.
  if (usb->m_blRebuilding) {
    m_blBusy = true;
    return;
  }
  // Relaxed is enough here: the pointer is read under the mutex that RebuildEnd holds when it
  // swaps it. Reading and counting in one hold leaves no gap in which a rebuild could begin
  // between them.
  m_posusbimpl = usb->m_posusbimpl.load(std::memory_order_relaxed);
  if (m_posusbimpl != nullptr) ++usb->m_lCalls;
}

COsUsb::Call::~Call() {
  // Mirrors the constructor, which counts only when it found a connection; dropping a count that
  // was never taken would let a waiter go too early.
  if (m_posusbimpl == nullptr) return;
  const std::lock_guard<std::mutex> guard(m_posusb->m_mtxCalls);
  // Only the last call out can make the count zero, so earlier ones wake nobody. The waiters are
  // RebuildDrain and the destructor.
  if (--m_posusb->m_lCalls == 0) m_posusb->m_cvCalls.notify_all();
}

COsUsb::COsUsb(COsResource* a_posresource, const char* a_szDevicefilename, const char* a_szDeviceFriendlyName,
               const char* a_szSerialNumber, bool a_blSkipClose, int32_t a_lMonitorMode, const char* a_szDeviceListXml,
               const char* a_szClientName, void* a_pvCallback, void* a_pvCallbackArg, int32_t a_lValue,
               char* a_szFilter, int32_t a_lFilterValue) {
  COsUsbImpl* impl = nullptr;
  try {
    impl = OS_NEW(COsUsbImpl, this, a_posresource, a_szDevicefilename, a_szDeviceFriendlyName, a_szSerialNumber,
                  a_blSkipClose, a_lMonitorMode, a_szDeviceListXml, a_szClientName, a_pvCallback, a_pvCallbackArg,
                  a_lValue, a_szFilter, a_lFilterValue, true);
  } catch (...) {
    // A creation that throws leaves the facade without a connection, as a failed one.
    impl = nullptr;
  }
  // A connection that was made but did not become ready is treated like one that could not be
  // made. OS_DELETE clears the pointer, so the next test catches both cases.
  if (impl != nullptr && !impl->Ready()) OS_DELETE(impl);
  if (impl == nullptr) {
    OS_LOG(1, "OsMemNew failed...");
    return;
  }
  // Set before the pointer is published, so a thread that loads the connection with acquire also
  // sees its way back to this facade.
  impl->m_posusb = this;
  m_posusbimpl.store(impl, std::memory_order_release);
}

COsUsb::COsUsb() = default;

// Must not run from inside one of this object's own counted calls: that call's count could not
// drop and the wait below would not end.
COsUsb::~COsUsb() {
  OS_LOG(4, "In ~COsUsb...");
  COsUsbImpl* impl = nullptr;
  {
    // A rebuild that runs ends first: it swaps the connection this destructor frees.
    std::unique_lock<std::mutex> lock(m_mtxCalls);
    // Makes RebuildBegin refuse from now on. It is set in the same hold of the mutex as the wait,
    // so no new rebuild can slip in after the wait has seen none running.
    m_blDestroying = true;
    m_cvCalls.wait(lock, [this] { return !m_blRebuilding; });
    impl = m_posusbimpl.load(std::memory_order_relaxed);
  }
  // A borrowed connection belongs to whoever passed it to SetImpl, so it is neither closed nor
  // freed here.
  if (impl == nullptr || m_blBorrowed) return;
  // A close another thread runs is waited for: the connection is freed only after it.
  (void)CloseTries(impl, 0, __FILE__, __LINE__, 0);  // without a limit it ends with 0
  {
    // That close's call may still be leaving (its count dropped, its wake-up not yet
    // given): the mutex and the condition go with this object only after it.
    std::unique_lock<std::mutex> lock(m_mtxCalls);
    m_cvCalls.wait(lock, [this] { return m_lCalls == 0; });
  }
  // Cleared before the delete, so the facade does not point at a freed connection.
  m_posusbimpl.store(nullptr, std::memory_order_release);
  OS_DELETE(impl);
}

void COsUsb::SetImpl(COsUsbImpl* impl) {
  COsUsbImpl* old = m_posusbimpl.load(std::memory_order_relaxed);
  // Only a connection the facade made itself is closed and freed; a borrowed one is simply let go.
  if (old != nullptr && !m_blBorrowed) {
    (void)CloseTries(old, 0, __FILE__, __LINE__, 0);  // without a limit it ends with 0
    OS_DELETE(old);
  }
  const std::lock_guard<std::mutex> guard(m_mtxCalls);
  m_posusbimpl.store(impl, std::memory_order_release);
  // A connection put in here stays the caller's: the destructor will not free it and RebuildBegin
  // will not replace it. Passing null leaves the facade empty and ends the borrowing.
  m_blBorrowed = impl != nullptr;
}

COsUsbImpl* COsUsb::ImplOfInterrupt(const OsUsbInterrupt* request) {
  const std::lock_guard<std::mutex> guard(m_mtxCalls);
  // During a rebuild an interrupt may already arrive for the new connection, which m_posusbimpl
  // does not show yet. The request is embedded in its connection, so comparing addresses tells
  // whose it is; any other request is put down to the current connection, which may be null.
  if (m_posusbimplPending != nullptr && request == &m_posusbimplPending->m_interruptrequest)
    return m_posusbimplPending;
  return m_posusbimpl.load(std::memory_order_relaxed);
}

bool COsUsb::StillImageOrPaused() {
  const Call call(this);
  // Opened by hand and not through the macro, so a missing connection writes no error line. False
  // therefore also covers a rebuild and a facade without a connection.
  if (call.Busy() || call.Impl() == nullptr) return false;
  const COsUsbImpl* impl = call.Impl();
  return impl->m_osusbopen.bStillImage != 0 || impl->m_vblInterruptHoldsPause;
}

bool COsUsb::RebuildBegin(COsUsbImpl* old) {
  const std::lock_guard<std::mutex> guard(m_mtxCalls);
  // The caller must name the connection that is installed at this moment, so a request based on
  // one already replaced is refused. So are a borrowed connection, a second rebuild while one
  // runs, and a facade being destroyed.
  if (old == nullptr || old != m_posusbimpl.load(std::memory_order_relaxed) || m_blBorrowed || m_blRebuilding ||
      m_blDestroying)
    return false;
  // From here new calls answer busy. Each true must be followed by RebuildEnd, also when the
  // building failed, or the calls stay busy and the destructor waits for ever.
  m_blRebuilding = true;
  return true;
}

void COsUsb::RebuildDrain(const COsUsbImpl* old) {
  std::unique_lock<std::mutex> lock(m_mtxCalls);
  // Ends at a count of zero or as soon as old is closing, so a return does not prove that no call
  // is left. No count changes when old starts to close, which is why that case needs RebuildWake
  // to have the condition tested again.
  m_cvCalls.wait(lock, [this, old] { return m_lCalls == 0 || old->Closing(); });
}

void COsUsb::RebuildWake() {
  // Under the mutex: a drain that has just found old not closing is waiting by then.
  const std::lock_guard<std::mutex> guard(m_mtxCalls);
  m_cvCalls.notify_all();
}

void COsUsb::RebuildPending(COsUsbImpl* built) {
  const std::lock_guard<std::mutex> guard(m_mtxCalls);
  // Lets ImplOfInterrupt find the new connection before it is installed. RebuildEnd clears it
  // again.
  m_posusbimplPending = built;
}

void COsUsb::RebuildEnd(COsUsbImpl* built) {
  const std::lock_guard<std::mutex> guard(m_mtxCalls);
  // Null means the building failed: the old connection stays installed and calls reach it again.
  // With a new one, the old is only replaced here, not freed.
  if (built != nullptr) {
    built->m_posusb = this;
    m_posusbimpl.store(built, std::memory_order_release);
  }
  m_posusbimplPending = nullptr;
  // Cleared in the same hold of the mutex as the swap, so the first call let in again already gets
  // the final connection. The wake-up releases a destructor waiting for the rebuild to end.
  m_blRebuilding = false;
  m_cvCalls.notify_all();
}

bool COsUsb::Rebuilding() {
  const std::lock_guard<std::mutex> guard(m_mtxCalls);
  return m_blRebuilding;
}

bool COsUsb::CloseTries(COsUsbImpl* impl, uint8_t a_bFlag, const char* a_szFile, int32_t a_lLine,
                        int32_t a_lMaxTries) {
  for (int32_t tries = 1;; ++tries) {
    // Nothing of the connection is read after its close answered 0: the destructor may
    // free it at once.
    if (impl->Close(a_bFlag, a_szFile, a_lLine) == OS_STS_SUCCESS) return true;
    // Tested for equality, so an unlimited run logs this once at try 100 and goes on, while a
    // limit of 100 logs it and then gives up on the next line. A lower limit gives up without it.
    if (tries == kCloseTries) OS_LOG(1, "Unable to fully close COsUsbImpl, exiting anyways...");
    // A limit of 0 means none: the loop then ends only by a successful close.
    if (a_lMaxTries != 0 && tries >= a_lMaxTries) return false;
    (void)OsSleep(kCloseRetryMs, __FILE__, __LINE__);  // the wait's own status says nothing
  }
}

void COsUsb::Close(uint8_t a_bFlag, const char* a_szFile, int32_t a_lLine) {
  // The count keeps a rebuild's drain and the destructor aware of this close while it retries.
  // During a rebuild nothing is closed and the caller is not told.
  const Call call(this);
  if (call.Busy() || call.Impl() == nullptr) return;
  (void)CloseTries(call.Impl(), a_bFlag, a_szFile, a_lLine, kCloseTries);  // giving up is logged there
}

EOSSTS COsUsb::Init(int32_t a_lWires, const char* a_szDeviceListXml, const char* a_szOpenXml,
                    COsFile* a_posfileLibrary) {
  USB_IMPL_CHECK(OS_STS_BUSY, OS_STS_FAIL);
  return impl->Init(a_lWires, a_szDeviceListXml, a_szOpenXml, a_posfileLibrary);
}

EOSSTS COsUsb::FindFirst(OsUsbFind* a_posusbfind, const char* a_szGroup) {
  USB_IMPL_CHECK(OS_STS_BUSY, OS_STS_FAIL);
  return impl->FindFirst(a_posusbfind, a_szGroup);
}

EOSSTS COsUsb::FindNext(OsUsbFind* a_posusbfind, const char* a_szGroup) {
  USB_IMPL_CHECK(OS_STS_BUSY, OS_STS_FAIL);
  return impl->FindNext(a_posusbfind, a_szGroup);
}

namespace {

// One step of a probe table's walk copied into the record.
EOSSTS EntryInto(COsUsbImpl* impl, OsUsbFind* record, OsUsbProbeEntry* (COsUsbProbe::*step)()) {
  // Shared by the four table walkers below, which differ only in the probe method they pass as
  // step, so the checks and the end code are the same for each.
  if (record == nullptr) {
    OS_LOG(1, "a_posusbfind is null...");
    return OS_STS_FAIL;
  }
  COsUsbProbe* probe = impl->m_posusbprobe;
  if (probe == nullptr) {
    // A holder of a monitor only has no tables.
    OS_LOG(1, "usbpnp>>> Not initialized...");
    return OS_STS_FAIL;
  }
  const OsUsbProbeEntry* entry = (probe->*step)();
  // The end of the table has its own status, so a caller's loop can tell it from a failure. The
  // record is left untouched.
  if (entry == nullptr) return OS_STS_NOMORE;
  return impl->FillFind(record, entry);
}

}  // namespace

EOSSTS COsUsb::GetFirstRegistered(OsUsbFind* a_posusbfind) {
  USB_IMPL_CHECK(OS_STS_BUSY, OS_STS_FAIL);
  return EntryInto(impl, a_posusbfind, &COsUsbProbe::GetFirstRegistered);
}

EOSSTS COsUsb::GetNextRegistered(OsUsbFind* a_posusbfind) {
  USB_IMPL_CHECK(OS_STS_BUSY, OS_STS_FAIL);
  return EntryInto(impl, a_posusbfind, &COsUsbProbe::GetNextRegistered);
}

EOSSTS COsUsb::GetFirstProbed(OsUsbFind* a_posusbfind) {
  USB_IMPL_CHECK(OS_STS_BUSY, OS_STS_FAIL);
  return EntryInto(impl, a_posusbfind, &COsUsbProbe::GetFirstProbed);
}

EOSSTS COsUsb::GetNextProbed(OsUsbFind* a_posusbfind) {
  USB_IMPL_CHECK(OS_STS_BUSY, OS_STS_FAIL);
  return EntryInto(impl, a_posusbfind, &COsUsbProbe::GetNextProbed);
}

const char* COsUsb::GetWireName(const OsUsbFind* a_posusbfind) {
  // Both early answers are printable text and not null, so a caller can put them straight into a
  // message.
  USB_IMPL_CHECK("???", "???");
  return impl->GetWireName(a_posusbfind);
}

EOSSTS COsUsb::Ioctl(int32_t a_eosusbioctl, void* a_pvCommand, uint32_t a_u32CommandSize, void* a_pvData,
                     uint32_t a_u32DataSize, uint32_t* a_pu32Count, int32_t a_lTimeout) {
  USB_IMPL_CHECK(OS_STS_BUSY, OS_STS_FAIL);
  // The wire is read from this record further down, so the test has to come first.
  if (impl->m_posusbinfo == nullptr) {
    OS_LOG(1, "usb>>> must call init first...");
    return OS_STS_FAIL;
  }
  // Being initialised is not enough: without an open device the command has nowhere to go.
  if (impl->m_lIsOpen == 0) {
    OS_LOG(1, "m_posusbimpl is null...");
    return OS_STS_FAIL;
  }
  const int32_t wire = impl->m_posusbinfo->osusbfind.eosusbwire;
  const uint64_t maximum = impl->SetBufferSizes(wire, true);
  // A transfer that is too large is refused whole, not split; one of exactly the maximum passes.
  // Both sides are compared as 64 bits, so neither is cut short.
  if (static_cast<uint64_t>(a_u32DataSize) > maximum) {
    OS_LOG(1, "usb>>> ioctl data size exceeds max chunk size...%ld > %ld", static_cast<long>(a_u32DataSize),
           static_cast<long>(maximum));
    return OS_STS_FAIL;
  }
  // The wire picks the transport: code 1 (USB) and 1394 go to the device call, while 2, 4 and 16
  // (Ethernet, Wi-Fi, static IP) go to the socket call with the same arguments.
  switch (wire) {
    case OS_USBWIRE_USB:
    case OS_USBWIRE_1394:
      return impl->Ioctl(a_eosusbioctl, a_pvCommand, a_u32CommandSize, a_pvData, a_u32DataSize, a_pu32Count, false,
                         a_lTimeout);
    case OS_USBWIRE_ETHER:
    case OS_USBWIRE_WIFI:
    case OS_USBWIRE_STATICIP:
      return impl->IoctlSocket(a_eosusbioctl, a_pvCommand, a_u32CommandSize, a_pvData, a_u32DataSize, a_pu32Count,
                               false, a_lTimeout);
    default: OS_LOG(1, "unrecognized eosusbwire...%d", wire); return OS_STS_FAIL;
  }
}

int32_t COsUsb::SetTimeout(int32_t a_eosusbpipe, int32_t a_lMilliseconds) {
  // A refused call gives 0 and no status, so a caller cannot tell a rebuild from a missing
  // connection here.
  USB_IMPL_CHECK(0, 0);
  return impl->SetTimeout(a_eosusbpipe, a_lMilliseconds);
}

EOSSTS COsUsb::SetCallback(int32_t a_eosusbpipe, int32_t a_eosusbcallback, EOSSTS (*a_pfncallback)(void*),
                           void* a_pvcallbackarg) {
  USB_IMPL_CHECK(OS_STS_BUSY, OS_STS_FAIL);
  return impl->SetCallback(a_eosusbpipe, a_eosusbcallback, a_pfncallback, a_pvcallbackarg);
}

EOSSTS COsUsb::Open(OsUsbOpen* a_posusbopen, bool a_blLock) {
  USB_IMPL_CHECK(OS_STS_BUSY, OS_STS_FAIL);
  return impl->Open(a_posusbopen, a_blLock);
}

EOSSTS COsUsb::LoadOsUsbOpen(const char* a_szXml, OsUsbOpen* a_posusbopen) {
  USB_IMPL_CHECK_USB(OS_STS_BUSY, OS_STS_FAIL);
  return impl->LoadOsUsbOpen(a_szXml, a_posusbopen);
}

EOSSTS COsUsb::Lock(int32_t a_lTimeout) {
  USB_IMPL_CHECK(OS_STS_BUSY, OS_STS_FAIL);
  return impl->DeviceLock(a_lTimeout, "Lock", 0, false, false, nullptr, nullptr, false);
}

EOSSTS COsUsb::Unlock() {
  USB_IMPL_CHECK_USB(OS_STS_BUSY, OS_STS_FAIL);
  return impl->DeviceUnlock(false, false);
}

int32_t COsUsb::IsDeviceLocked() {
  // 0 also stands for a rebuild and for a missing connection, so on its own it does not prove that
  // the device is unlocked.
  USB_IMPL_CHECK(0, 0);
  return impl->IsDeviceLocked();
}

EOSSTS COsUsb::IsResourceAvailable(const char* a_szResource) {
  // Without a connection this answers busy, where most forwarders answer failure, so the resource
  // is never reported as available by default.
  USB_IMPL_CHECK_USB(OS_STS_BUSY, OS_STS_BUSY);
  return impl->PnpIsResourceAvailable(a_szResource);
}

EOSSTS COsUsb::GetSerialNumbers(char* a_szBuffer, size_t a_sizeBuffer) {
  USB_IMPL_CHECK(OS_STS_BUSY, OS_STS_FAIL);
  return impl->PnpGetSerialNumbers(a_szBuffer, a_sizeBuffer);
}

EOSSTS COsUsb::PnpAdd(const char* a_szDeviceXml) {
  // Busy in both cases here as well, so a caller cannot tell a missing connection from a rebuild
  // by the status.
  USB_IMPL_CHECK_USB(OS_STS_BUSY, OS_STS_BUSY);
  return impl->PnpAdd(a_szDeviceXml);
}

void COsUsb::PnpRemove() {
  // The empty arguments turn the macro's returns into plain ones, which is how the void methods
  // use it.
  USB_IMPL_CHECK_USB(, );
  impl->PnpRemove();
}

// The pointer is handed out without a copy and the count ends on return, so the text should be
// used only while the pnp.list callback runs. Null during a rebuild and the empty text without a
// connection are different answers.
const char* COsUsb::GetDeviceChange() {
  // Busy: no change is being reported.
  USB_IMPL_CHECK(nullptr, "");
  // Set by the presence monitor's thread only while its pnp.list callback runs.
  return __atomic_load_n(&impl->m_pszDeviceChange, __ATOMIC_ACQUIRE);
}

EOSSTS COsUsb::MonitorStart(int32_t a_lMonitorMode) {
  USB_IMPL_CHECK(OS_STS_BUSY, OS_STS_FAIL);
  return impl->MonitorStart(a_lMonitorMode);
}

void COsUsb::MonitorStop() {
  USB_IMPL_CHECK(, );
  impl->MonitorStop();
}

void COsUsb::MonitorUserChanged(const char* a_szLoggedIn, const char* a_szSessionId, const char* a_szUserName) {
  USB_IMPL_CHECK(, );
  impl->MonitorUserChanged(a_szLoggedIn, a_szSessionId, a_szUserName);
}

COsDeviceList* COsUsb::MonitorGetSnapshot(bool a_blFromServiceFiles, bool a_blFromCache, int32_t a_eosusbwire) {
  // Null may mean a rebuild or a missing connection, so callers need to test the result before
  // they walk it.
  USB_IMPL_CHECK(nullptr, nullptr);
  return impl->MonitorGetSnapshot(a_blFromServiceFiles, a_blFromCache, a_eosusbwire);
}

void COsUsb::SnapshotFree(COsDeviceList** a_ppsnapshot) {
  // The snapshot is the caller's, not the connection's: it is freed during a rebuild too.
  if (m_posusbimpl.load(std::memory_order_acquire) == nullptr) {
    OS_LOG(1, "m_posusbimpl is null...");
    return;
  }
  // Nothing to free is an ordinary case here and returns quietly; OsUsbSnapshotDelete would log it
  // as an error.
  if (a_ppsnapshot == nullptr || *a_ppsnapshot == nullptr) return;
  OsUsbSnapshotDelete(a_ppsnapshot);
}

const char* COsUsb::FilterRead() {
  USB_IMPL_CHECK(nullptr, nullptr);
  return impl->FilterRead();
}

EOSSTS COsUsb::FilterSet(const char* a_szDeviceList, const char* a_szAddresses, const char* a_szWriteOnly,
                         char** a_pszResult, const char* a_szImage, const char* a_szDisplay) {
  USB_IMPL_CHECK(OS_STS_BUSY, OS_STS_FAIL);
  return impl->FilterSet(a_szDeviceList, a_szAddresses, a_szWriteOnly, a_pszResult, a_szImage, a_szDisplay);
}

char* COsUsb::NicsGet() {
  USB_IMPL_CHECK(nullptr, nullptr);
  return impl->NicsGet();
}

bool COsUsb::NicsRevert(const char* a_szRequestFile, void* a_pvValue) {
  USB_IMPL_CHECK(false, false);
  return impl->NicsRevert(a_szRequestFile, a_pvValue);
}

bool COsUsb::NicsScanSsid(const char* a_szRequestFile, void* a_pvValue1, void* a_pvValue2) {
  USB_IMPL_CHECK(false, false);
  return impl->NicsScanSsid(a_szRequestFile, a_pvValue1, a_pvValue2);
}

bool COsUsb::NicsSet(void* a_pvValue1, void* a_pvValue2) {
  USB_IMPL_CHECK(false, false);
  return impl->NicsSet(a_pvValue1, a_pvValue2);
}

EOSSTS COsUsb::SetDeviceIsReady() {
  // Logged before the gate, so the line also appears when the call is then turned down. The line
  // is no proof that the flag was set.
  OS_LOG(4, "usb>>> DeviceIsReady is being set to 1...");
  USB_IMPL_CHECK(OS_STS_BUSY, OS_STS_FAIL);
  impl->m_blDeviceIsReady = true;
  return OS_STS_SUCCESS;
}

EOSSTS COsUsb::SetConnection(int32_t a_eosusbconnection) {
  OS_LOG(4, "usb>>> set device connection...%d", a_eosusbconnection);
  USB_IMPL_CHECK_USB(OS_STS_BUSY, OS_STS_FAIL);
  // Only these two values may reach the monitor command; anything else is refused before it is
  // stored.
  if (a_eosusbconnection != OS_USBCONNECTION_CONNECTED && a_eosusbconnection != OS_USBCONNECTION_DISCONNECTED) {
    OS_LOG(1, "usb>>> unrecognized a_eosusbconnection...%d", a_eosusbconnection);
    return OS_STS_FAIL;
  }
  // Stored before the event is set, so the monitor thread finds the new command when it wakes.
  // Without a monitor thread the value just stays stored and the call still succeeds.
  impl->m_lMonitorCommand = a_eosusbconnection;
  COsThread* monitor = impl->m_posthreadMonitor;
  if (monitor != nullptr) (void)monitor->EventSet(1);  // 0 only for a thread without its event: nothing to wake
  return OS_STS_SUCCESS;
}

void COsUsb::SetDisconnectWontUnlock(bool a_blDisconnectWontUnlock) {
  OS_LOG(4, "usb>>> set disconnectwontunlock...%d", a_blDisconnectWontUnlock ? 1 : 0);
  USB_IMPL_CHECK_USB(, );
  impl->m_blDisconnectWontUnlock = a_blDisconnectWontUnlock;
}

void COsUsb::SetSessionEnd() {
  OS_LOG(4, "usb>>> set sessionend flag...");
  // Opened by hand, so a session end that meets no connection is passed over without an error
  // line. During a rebuild the flag is not set either.
  const Call call(this);
  if (call.Busy() || call.Impl() == nullptr) return;
  call.Impl()->m_blSessionEnd = true;
}

OsUsbFind* COsUsb::SnapshotLockFirst(const char* a_szOwner, const char* a_szFile, int32_t a_lLine,
                                     COsDeviceList* a_possnapshot) {
  // No Call is opened: the walk touches only the caller's snapshot, so it also works during a
  // rebuild or without a connection.
  if (a_possnapshot == nullptr) {
    OS_LOG(1, "m_posusbimpl is null...");
    return nullptr;
  }
  return OsUsbSnapshotLockFirst(a_szOwner, a_szFile, a_lLine, a_possnapshot);
}

OsUsbFind* COsUsb::SnapshotNext(COsDeviceList* a_possnapshot, OsUsbFind* a_posusbfind) {
  if (a_possnapshot == nullptr) {
    OS_LOG(1, "m_posusbimpl is null...");
    return nullptr;
  }
  return OsUsbSnapshotNext(a_possnapshot, a_posusbfind);
}

void COsUsb::SnapshotUnlock(COsDeviceList* a_possnapshot) {
  if (a_possnapshot == nullptr) {
    OS_LOG(1, "m_posusbimpl is null...");
    return;
  }
  OsUsbSnapshotUnlock(a_possnapshot);
}

OsUsbFind* OsUsbSnapshotLockFirst(const char* a_szLabel, const char* a_szFile, int32_t a_lLine,
                                  COsDeviceList* a_possnapshot) {
  if (a_possnapshot == nullptr) {
    OS_LOG(1, "argument is null...");
    return nullptr;
  }
  COsLnk* list = a_possnapshot->Lnk();
  // A snapshot without a list counts as empty and writes no log line. Nothing was locked then, and
  // OsUsbSnapshotUnlock makes the same test, so the pair still matches.
  if (list == nullptr) return nullptr;
  // The list stays locked from here until OsUsbSnapshotUnlock, also when an empty list gives null,
  // so each walk has to end with the unlock.
  return static_cast<OsUsbFind*>(list->LockFirst(a_szLabel, a_szFile, a_lLine, true));
}

OsUsbFind* OsUsbSnapshotNext(COsDeviceList* a_possnapshot, OsUsbFind* a_posusbfind) {
  // The current item is needed to find the next one, so a loop must stop at the first null and not
  // pass it back in.
  if (a_possnapshot == nullptr || a_posusbfind == nullptr) {
    OS_LOG(1, "argument is null...");
    return nullptr;
  }
  COsLnk* list = a_possnapshot->Lnk();
  if (list == nullptr) return nullptr;
  return static_cast<OsUsbFind*>(list->Next(a_posusbfind));
}

void OsUsbSnapshotUnlock(COsDeviceList* a_possnapshot) {
  if (a_possnapshot == nullptr) {
    OS_LOG(1, "argument is null...");
    return;
  }
  COsLnk* list = a_possnapshot->Lnk();
  if (list != nullptr) list->Unlock();
}

void OsUsbSnapshotDelete(COsDeviceList** a_ppsnapshot) {
  // Takes the address of the caller's pointer, so that a second delete through the same pointer
  // finds null and ends here with a log line.
  if (a_ppsnapshot == nullptr || *a_ppsnapshot == nullptr) {
    OS_LOG(1, "argument is null...");
    return;
  }
  // OS_DELETE writes "mem>>> addr:%p delete-object" and clears the reference.
  OS_DELETE(*a_ppsnapshot);
}
