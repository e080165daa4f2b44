// Closing a connection, partially (pipes and sockets; a reopen stays possible) or fully
// (threads, lock and device record too).
#include <cstring>

#include "hostlib/core/os_coslog.h"
#include "hostlib/core/os_cosmem.h"
#include "hostlib/core/os_handle.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/system/os_cossocket.h"
#include "hostlib/system/os_cossync.h"
#include "hostlib/system/os_costhread.h"

namespace {

// The longest a close waits for each of the connection's threads.
constexpr int32_t kThreadStopMs = 70000;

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
  if (m_lIsOpen == 0) {
    OS_LOG(1, "usb>>> closing osusb (pod.m_lIsOpen is 0)...");
    return OS_STS_SUCCESS;
  }

  if (!keep) {
    m_lIsOpen = 0;
    __atomic_store_n(&m_vblIsClosing, true, __ATOMIC_RELEASE);
    OS_LOG(4, "usb>>> closing osusb (DeviceUnlock)...");
    // The caller's thread holds no spin lock here: the unlock takes it, so it cannot
    // interleave with a lock or a connection change on another thread.
    (void)DeviceUnlock(true, false);  // its failures are logged there; the close goes on
  } else if (!m_vblInterruptHoldsPause && m_posusbinfo->eosusbconnection != OS_USBCONNECTION_CONNECTED) {
    // A partial close comes from a connection change, which may hold the spin lock.
    (void)DeviceUnlock(true, true);  // as above
  }

  if (!keep) {
    // The per-pipe cancel events come with the USB transport's pipe records; on the
    // network a pending transfer ends through its socket below.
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
      (void)m_posthreadMonitor->Stop(false, kThreadStopMs);  // always 0
      OS_DELETE(m_posthreadMonitor);
      OS_LOG(1, "usb>>> closing osusb: stop completed...");
    }
    // The owner mutexes come with the remote control; none is open on the network.
    for (intptr_t& mutex : m_ahPipeMutex) mutex = 0;
  }

  for (int32_t pipe = 1; pipe < OS_USBPIPE_LAST; ++pipe) {
    intptr_t& handle = m_posusbinfo->ahPipe[pipe];
    if (handle != 0 && handle != -1) {
      // Pipe handles belong to the USB transport; the network has none.
      OS_LOG(1, "usb>>> closing osusb: cancelio on pipe %d...", pipe);
      OS_LOG(1, "usb>>> closing osusb: close pipe %d...", pipe);
      handle = -1;
    }
    COsSocket*& socket = m_posusbinfo->apossocket[pipe];
    if (socket != nullptr) {
      OS_LOG(1, "usb>>> closing osusb: close socket %d...", pipe);
      socket->Cancel();
      OS_DELETE(socket);
    }
  }
  memset(m_ablPartialBlock, 0, sizeof m_ablPartialBlock);
  memset(m_ablockheaderPartial, 0, sizeof m_ablockheaderPartial);

  m_posusbinfo->eosusbconnection = OS_USBCONNECTION_DISCONNECTED;
  m_lMonitorCommand = OS_USBCONNECTION_DISCONNECTED;
  m_blDeviceIsReady = false;
  if (keep) return OS_STS_SUCCESS;

  m_posusbinfo->eosusbconnection = OS_USBCONNECTION_UNDEFINED;
  if (m_osusbopen.bOwned == 0) {
    m_osusbopen = OsUsbOpen{};
  } else if (m_posusbprobe == nullptr) {
    // A record this connection was given to own.
    OsMemFree(m_posusbinfo, __FILE__, __LINE__, 0, true);
  }
  // With a probe the probe owns the record: it is only dropped.
  m_posusbinfo = nullptr;
  OS_LOG(1, "usb>>> closing osusb: we are completely closed...");
  return OS_STS_SUCCESS;
}
