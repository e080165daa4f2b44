// Closing a connection, partially (pipes and sockets; a reopen stays possible) or fully
// (threads, lock and device record too).
#include <cstring>

#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/event.h"
#include "hostlib/port/namedsync.h"
#include "hostlib/port/thread.h"
#include "hostlib/port/usbpipe.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/system/os_cossocket.h"
#include "hostlib/system/os_cossync.h"
#include "hostlib/system/os_costhread.h"
#include "hostlib/system/os_costime.h"

namespace {

// The longest a close waits for each of the connection's threads.
constexpr int32_t kThreadStopMs = 70000;
// While the pipes' users leave, their operations are cancelled again this often, and a
// line says how many are left this often.
constexpr int32_t kCancelRoundMs = 20;
constexpr int64_t kWaitLineMs = 10000;

// Clears the close-in-progress mark on every way out.
class CloseMark {
 public:
  CloseMark(volatile uint32_t* spin, bool* busy) : m_spin(spin), m_busy(busy) {}
  ~CloseMark() {
    OsSpinLockGuard guard(m_spin);
    *m_busy = false;
  }
  CloseMark(const CloseMark&) = delete;
  CloseMark& operator=(const CloseMark&) = delete;

 private:
  volatile uint32_t* m_spin;
  bool* m_busy;
};

}  // namespace

void COsUsbImpl::PipesCloseBegin() {
  __atomic_store_n(&m_uPipesCloser, OsPortThreadId(), __ATOMIC_RELEASE);
  __atomic_store_n(&m_vblPipesClosing, true, __ATOMIC_SEQ_CST);
  const int32_t own = PipeUsesOnThisThread();
  int64_t waited = 0;
  while (__atomic_load_n(&m_lPipeUsers, __ATOMIC_SEQ_CST) > own) {
    // What runs on the records ends (a transfer that started just before the mark is
    // cancelled by the next round); the users then leave them.
    for (OsUsbPipeRecord& record : m_posusbinfo->apipe) {
      if (record.pospipe != nullptr) OsPortUsbPipeCancelIo(record.pospipe);
      if (record.posdevice != nullptr) OsPortUsbDeviceCancelIo(record.posdevice);
    }
    for (int i = 0; i < kCancelRoundMs && __atomic_load_n(&m_lPipeUsers, __ATOMIC_SEQ_CST) > own; ++i)
      (void)OsSleep(1, __FILE__, __LINE__);  // the wait's own status says nothing
    waited += kCancelRoundMs;
    if (waited % kWaitLineMs == 0)
      OS_LOG(1, "usb>>> closing osusb: waiting for the pipes' users...%d",
             __atomic_load_n(&m_lPipeUsers, __ATOMIC_SEQ_CST));
  }
}

void COsUsbImpl::PipesCloseEnd() {
  __atomic_store_n(&m_vblPipesClosing, false, __ATOMIC_SEQ_CST);
  __atomic_store_n(&m_uPipesCloser, uint64_t{0}, __ATOMIC_RELEASE);
}

bool COsUsbImpl::OpenLeftovers() const {
  if (__atomic_load_n(&m_lDeviceLockRef, __ATOMIC_ACQUIRE) > 0 || m_blScannerLocked || m_posthreadInterrupt != nullptr) return true;
  for (COsSocket* socket : m_posusbinfo->apossocket)
    if (socket != nullptr) return true;
  return false;
}

EOSSTS COsUsbImpl::Close(uint8_t a_bKeep, const char* a_szCaller, int32_t a_lLine) {
  const bool keep = a_bKeep != 0;
  OS_LOG(4, "usb>>> closing osusb...%d <%s@%d>", static_cast<int>(a_bKeep), a_szCaller != nullptr ? a_szCaller : "",
         a_lLine);
  if (m_blSkipClose) {
    OS_LOG(1, "usb>>> closing osusb (skip requested)...");
    return OS_STS_SUCCESS;
  }
  {
    OsSpinLockGuard guard(&m_lSpinClose);
    if (m_blCloseBusy) {
      OS_LOG(1, "usb>>> closing osusb (busy)...");
      return OS_STS_BUSY;
    }
    m_blCloseBusy = true;
  }
  const CloseMark mark(&m_lSpinClose, &m_blCloseBusy);
  if (m_posusbinfo == nullptr) {
    OS_LOG(1, "usb>>> closing osusb (pod.m_posusbinfo is null)...");
    return OS_STS_SUCCESS;
  }
  // An open that failed after the lock keeps it and its sockets for this close.
  if (__atomic_load_n(&m_lIsOpen, __ATOMIC_ACQUIRE) == 0 && (keep || !OpenLeftovers())) {
    OS_LOG(1, "usb>>> closing osusb (pod.m_lIsOpen is 0)...");
    return OS_STS_SUCCESS;
  }

  if (!keep) {
    // Requests starting on other threads read it.
    __atomic_store_n(&m_lIsOpen, 0, __ATOMIC_SEQ_CST);
    // The closing mark; a pnp.list watch's callback running on another thread ends
    // first (it reads the record this close drops), and one that comes later sees the mark.
    CloseAfterPnpListCall();
    // The network transfers end before the unlock frees their sockets.
    EndNetTransfers(kThreadStopMs);
    OS_LOG(4, "usb>>> closing osusb (DeviceUnlock)...");
    // The caller's thread holds no spin lock here: the unlock takes it, so it cannot
    // interleave with a lock or a connection change on another thread.
    (void)DeviceUnlock(true, false);  // its failures are logged there; the close goes on
  } else if (!m_vblInterruptHoldsPause && m_posusbinfo->eosusbconnection != OS_USBCONNECTION_CONNECTED) {
    // A partial close comes from a connection change, which may hold the spin lock.
    (void)DeviceUnlock(true, true);  // as above
  }

  if (!keep) {
    // Every pending USB transfer ends with 8 (on the network a pending transfer ends
    // through its socket below).
    for (int32_t pipe = 1; pipe < OS_USBPIPE_LAST; ++pipe) {
      OsPortEvent* cancel = m_posusbinfo->apipe[pipe].poseventCancel;
      if (cancel != nullptr) (void)OsPortEventSet(cancel);  // an eventfd write cannot fail
    }
    if (m_posthreadInterrupt != nullptr) {
      OS_LOG(1, "usb>>> closing osusb: stop the interrupt thread...");
      COsSocket* interrupt = m_posusbinfo->apossocket[OS_USBPIPE_INTERRUPT];
      if (interrupt != nullptr) interrupt->Cancel();
      (void)m_posthreadInterrupt->Stop(false, kThreadStopMs);  // always 0
      OS_DELETE(m_posthreadInterrupt);
    }
    if (m_posthreadMonitor != nullptr) {
      OS_LOG(1, "usb>>> closing osusb: stop the monitor...");
      {
        // No connection change is left half done.
        OsSpinLockGuard guard(&m_lSpinDeviceLock);
      }
      // A callback the monitor raised may be closing on the monitor's own thread: that
      // thread is not stopped under its feet (it would end inside this close); it sees
      // the closing flag when the callback returns and ends without its object.
      (void)m_posthreadMonitor->Stop(true, kThreadStopMs);  // always 0
      OS_DELETE(m_posthreadMonitor);
      OS_LOG(1, "usb>>> closing osusb: stop completed...");
    }
    // The transfers the cancel events end leave the records they use before these close;
    // a transfer of this thread (its callback closes) ends only after this close.
    const int32_t own = TransfersOnThisThread();
    for (int32_t waited = 0; __atomic_load_n(&m_lTransfersInFlight, __ATOMIC_ACQUIRE) > own && waited < kThreadStopMs;
         ++waited)
      (void)OsSleep(1, __FILE__, __LINE__);  // the wait's own status says nothing
    // The owner-mutex handles this process opened for its pauses.
    ClosePipeMutexes();
  }

  // Nothing new starts on the records, and what runs on them ends; they close once the
  // transfers of other threads (a loss reported by one ends them all) have left them.
  for (int32_t pipe = 1; pipe < OS_USBPIPE_LAST; ++pipe) {
    OsUsbPipeRecord& record = m_posusbinfo->apipe[pipe];
    if (m_blSimulation && pipe == OS_USBPIPE_INTERRUPT && m_osusbopen.pipe[OS_USBPIPE_INTERRUPT].eosusbpipe != 0 &&
        m_apfnsimulation[OS_USBPIPE_INTERRUPT] != nullptr) {
      // The simulation's signal to end.
      (void)m_apfnsimulation[OS_USBPIPE_INTERRUPT](m_apvcallbackarg[OS_USBPIPE_INTERRUPT][OS_USBCALLBACK_SIMULATION],
                                                   12, true, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                                   nullptr);  // its answer ends nothing more
    }
    if (OsUsbPipeIsOpen(&record)) {
      OS_LOG(1, "usb>>> closing osusb: cancelio on pipe %d...", pipe);
      // The cancel returns once the transfer has ended, so no buffer is still in use.
      if (record.pospipe != nullptr) OsPortUsbPipeCancelIo(record.pospipe);
      if (record.posdevice != nullptr) OsPortUsbDeviceCancelIo(record.posdevice);
      if (pipe == OS_USBPIPE_INTERRUPT && record.overlapped.event != nullptr)
        (void)OsPortEventSet(record.overlapped.event);  // an eventfd write cannot fail
    }
  }
  PipesCloseBegin();
  for (int32_t pipe = 1; pipe < OS_USBPIPE_LAST; ++pipe) {
    OsUsbPipeRecord& record = m_posusbinfo->apipe[pipe];
    if (OsUsbPipeIsOpen(&record)) {
      OS_LOG(1, "usb>>> closing osusb: close pipe %d...", pipe);
      OsPortUsbPipeClose(record.pospipe);
      record.pospipe = nullptr;
    }
    // Handles the driver reported invalid, and the control handle, which the endpoint
    // handles no longer need.
    OsPortUsbPipeClose(record.pospipeRetired);
    record.pospipeRetired = nullptr;
    OsPortEventClose(record.overlapped.event);
    record.overlapped.event = nullptr;
    if (!keep) {
      OsPortEventClose(record.poseventCancel);
      record.poseventCancel = nullptr;
      if (record.u32PauseEvent != 0) OsPortSyncClose(record.u32PauseEvent);
      if (record.u32AlternateEvent != 0) OsPortSyncClose(record.u32AlternateEvent);
      if (record.u32Mutex != 0) OsPortSyncClose(record.u32Mutex);
      record.u32PauseEvent = record.u32AlternateEvent = record.u32Mutex = 0;
    }
    OsUsbPipeWaitSetBuild(&record);
    intptr_t& handle = m_posusbinfo->ahPipe[pipe];
    if (handle != 0 && handle != -1) {
      // Pipe handles belong to the USB transport; the network has none.
      OS_LOG(1, "usb>>> closing osusb: cancelio on pipe %d...", pipe);
      OS_LOG(1, "usb>>> closing osusb: close pipe %d...", pipe);
      handle = -1;
    }
    if (PipeSocket(pipe) != nullptr) {
      OS_LOG(1, "usb>>> closing osusb: close socket %d...", pipe);
      DropSocket(pipe, kDropCancel);
    }
  }
  for (OsUsbPipeRecord& record : m_posusbinfo->apipe) {
    OsPortUsbDeviceClose(record.posdevice);
    OsPortUsbDeviceClose(record.posdeviceRetired);
    record.posdevice = record.posdeviceRetired = nullptr;
  }
  memset(m_ablPartialBlock, 0, sizeof m_ablPartialBlock);
  memset(m_ablockheaderPartial, 0, sizeof m_ablockheaderPartial);

  __atomic_store_n(&m_posusbinfo->eosusbconnection, OS_USBCONNECTION_DISCONNECTED, __ATOMIC_RELEASE);
  m_lMonitorCommand = OS_USBCONNECTION_DISCONNECTED;
  m_blDeviceIsReady = false;
  if (keep) {
    PipesCloseEnd();
    return OS_STS_SUCCESS;
  }

  __atomic_store_n(&m_posusbinfo->eosusbconnection, OS_USBCONNECTION_UNDEFINED, __ATOMIC_RELEASE);
  if (m_osusbopen.bOwned == 0) {
    m_osusbopen = OsUsbOpen{};
  } else if (m_posusbprobe == nullptr && m_posusbinfo != m_posusbinfoOwn) {
    // A record this connection was given to own (its own record lives until the teardown).
    OsMemFree(m_posusbinfo, __FILE__, __LINE__, 0, true);
  }
  // With a probe the probe owns the record: it is only dropped.
  m_posusbinfo = nullptr;
  PipesCloseEnd();
  OS_LOG(1, "usb>>> closing osusb: we are completely closed...");
  return OS_STS_SUCCESS;
}
