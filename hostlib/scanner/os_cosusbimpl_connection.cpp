// Connection changes: a removal closes the connection in place and gives the lock back,
// an arrival reopens it by wire, and the owner hears of both through its
// connection-change callback. The change is made under the connection's spin lock; the
// callback runs once that lock is let go, so it may call back into its connection.
#include <cstdint>

#include "hostlib/port/clock.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/system/os_cossync.h"

namespace {

void StoreConnection(OsUsbInfo* info, int32_t connection) {
  __atomic_store_n(&info->eosusbconnection, connection, __ATOMIC_RELEASE);
  info->osusbfind.eosusbconnection = connection;
}

}  // namespace

EOSSTS COsUsbImpl::OsUsbSetConnection(int32_t a_eosusbconnection, uint8_t a_bForceClose, uint8_t a_bQuiet,
                                      uint8_t a_bSpinLockHeld) {
  OS_LOG(4, "OsUsbSetConnection: %d %d %d", a_eosusbconnection, a_bForceClose, a_bQuiet);
  if (m_posusbinfo == nullptr) {
    OS_LOG(1, "OsUsbSetConnection: m_posusbinfo is NULL...");
    return OS_STS_FAIL;
  }
  if (__atomic_load_n(&m_vblIsClosing, __ATOMIC_ACQUIRE)) {
    OS_LOG(4, "OsUsbSetConnection: m_vblIsClosing is true, so skip connection changes...");
    return OS_STS_SUCCESS;
  }
  if (m_blDisableOsUsbSetConnection) {
    OS_LOG(4, "OsUsbSetConnection: m_blDisableOsUsbSetConnection is true, so skip connection changes...");
    return OS_STS_SUCCESS;
  }
  // A thread inside a lock exchange or an unlock holds the spin whatever it says.
  const bool spinHeld = a_bSpinLockHeld != 0 || HoldsDeviceSpin();
  ConnectionChange change{};
  EOSSTS status = OS_STS_SUCCESS;
  {
    const ConnectionSpin spin(this, !spinHeld);
    if (a_eosusbconnection == OS_USBCONNECTION_CONNECTED) {
      status = ConnectionAdded(a_bForceClose, &change);
    } else if (a_eosusbconnection == OS_USBCONNECTION_DISCONNECTED) {
      status = ConnectionRemoved(a_bForceClose, a_bQuiet, &change);
    } else {
      OS_LOG(1, "OsUsbSetConnection: unrecognized a_eosusbconnection...%d", a_eosusbconnection);
      status = OS_STS_FAIL;
    }
  }
  if (!spinHeld) {
    if (!change.raise && !change.unlockAfter) return status;
    return FinishConnectionChange(change);
  }
  // The caller holds the lock: the callback waits until it lets go.
  if (change.raise) {
    bool kept = false;
    {
      OsSpinLockGuard guard(&m_lSpinPending);
      if (m_lPendingChanges < kPendingChanges) {
        m_aconnectionchangePending[m_lPendingChanges++] = change;
        kept = true;
      }
    }
    if (!kept) OS_LOG(1, "OsUsbSetConnection: too many connection changes waiting, dropped...%d", change.event);
  } else if (change.unlockAfter) {
    (void)DeviceUnlock(false, true);  // without force it only lowers the count: always 0
  }
  return status;
}

EOSSTS COsUsbImpl::ConnectionAdded(uint8_t forceClose, ConnectionChange* change) {
  const bool registered = m_apfncallback[OS_USBPIPE_LAST][OS_USBCALLBACK_CONNECTIONCHANGED] != nullptr;
  if (__atomic_load_n(&m_posusbinfo->eosusbconnection, __ATOMIC_ACQUIRE) == OS_USBCONNECTION_CONNECTED) {
    // Still connected: the session-end flag is not consulted.
    change->event = 3;
    change->raise = registered;
    return OS_STS_SUCCESS;
  }
  if (!m_blQuietReconnect) OS_LOG(4, "!!! Device has been added...");
  const int32_t wire = m_posusbinfo->osusbfind.eosusbwire;
  EOSSTS status = OS_STS_SUCCESS;
  if (wire == OS_USBWIRE_USB || wire == OS_USBWIRE_1394) {
    status = OpenAndDeviceLock(nullptr);
  } else if (OsUsbWireIsNetwork(wire)) {
    StoreConnection(m_posusbinfo, OS_USBCONNECTION_CONNECTED);
    status = OpenSocketAndDeviceLock(nullptr, forceClose == 0, true);
  } else {
    OS_LOG(1, "OsUsbSetConnection: unrecognized eosusbwire...%d", wire);
    return OS_STS_FAIL;
  }
  if (status != OS_STS_SUCCESS) {
    (void)DeviceUnlock(true, true);  // its failures are logged there; the reopen's status is the answer
    StoreConnection(m_posusbinfo, OS_USBCONNECTION_DISCONNECTED);
    return status;
  }
  if (m_blQuietReconnect) {
    m_blQuietReconnect = false;
  } else if (!m_blSessionEnd.load()) {
    change->event = 1;
    change->raise = registered;
  }
  change->unlockAfter = m_osusbopen.bSkipLock == 0 && !m_blDisconnectWontUnlock.load();
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::ConnectionRemoved(uint8_t forceClose, uint8_t quiet, ConnectionChange* change) {
  const bool connected =
      __atomic_load_n(&m_posusbinfo->eosusbconnection, __ATOMIC_ACQUIRE) == OS_USBCONNECTION_CONNECTED;
  if (!connected && forceClose == 0) return OS_STS_SUCCESS;
  const bool interruptWaits = __atomic_load_n(&m_vblInterruptHoldsPause, __ATOMIC_ACQUIRE);
  if (forceClose != 0) {
    (void)Close(1, "OsUsbSetConnection", __LINE__);  // 4 only beside another close, which ends the same way
    StoreConnection(m_posusbinfo, OS_USBCONNECTION_DISCONNECTED);
    if (m_lTaskId == 0) m_blQuietReconnect = true;
    if (quiet == 0 && !interruptWaits) (void)DeviceUnlock(true, true);  // its failures are logged there
    return OS_STS_SUCCESS;
  }
  OS_LOG(4, "!!! Device has been removed...");
  // The presence monitor reads it without the spin lock.
  __atomic_store_n(&m_llRemovalTime, OsPortRealtimeNs() / 1000000000, __ATOMIC_RELEASE);
  (void)Close(1, "OsUsbSetConnection", __LINE__);  // as above
  StoreConnection(m_posusbinfo, OS_USBCONNECTION_DISCONNECTED);
  if (!interruptWaits) (void)DeviceUnlock(true, true);  // as above
  if (!m_blSessionEnd.load() && m_apfncallback[OS_USBPIPE_LAST][OS_USBCALLBACK_CONNECTIONCHANGED] != nullptr) {
    m_blDeviceIsReady = false;
    change->event = 2;
    change->raise = true;
  }
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::FinishConnectionChange(const ConnectionChange& change) {
  EOSSTS code = OS_STS_SUCCESS;
  // Read once: the owner may register another callback meanwhile.
  OsUsbCallbackFn callback = m_apfncallback[OS_USBPIPE_LAST][OS_USBCALLBACK_CONNECTIONCHANGED];
  if (change.raise && callback != nullptr) {
    OsUsbCallbackInfo info{};
    info.lSize = sizeof(OsUsbCallbackInfo);
    info.eosusbpipe = 0;
    info.eosusbcallback = OS_USBCALLBACK_CONNECTIONCHANGED;
    info.pvContext = static_cast<uint32_t>(
        reinterpret_cast<uintptr_t>(m_apvcallbackarg[OS_USBPIPE_LAST][OS_USBCALLBACK_CONNECTIONCHANGED]));
    info.eosusbconnection = change.event;
    info.ulDevice = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m_posusb));
    code = InvokeCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_CONNECTIONCHANGED, &info);
    if (code != OS_STS_SUCCESS) {
      OS_LOG(1, "!!! OS_USBCALLBACK_CONNECTIONCHANGED callback failed...%d", code);
      if (change.event == 1) {
        // The owner refused the arrival: the connection goes back to disconnected.
        const ConnectionSpin spin(this, !HoldsDeviceSpin());
        if (m_posusbinfo != nullptr && !__atomic_load_n(&m_vblIsClosing, __ATOMIC_ACQUIRE)) {
          (void)Close(1, "OsUsbSetConnection", __LINE__);  // as above
          StoreConnection(m_posusbinfo, OS_USBCONNECTION_DISCONNECTED);
          // The reopen's lock goes back as after a failed reopen: a disconnected device
          // keeps no lock.
          if (m_osusbopen.bSkipLock == 0) (void)DeviceUnlock(true, true);  // its failures are logged there
        }
        return code;
      }
    }
  }
  // The lock reference the reopen took goes back.
  if (change.unlockAfter) (void)DeviceUnlock(false, false);  // without force always 0
  return code;
}

void COsUsbImpl::RaisePendingConnectionChanges() {
  for (;;) {
    ConnectionChange change{};
    {
      OsSpinLockGuard guard(&m_lSpinPending);
      if (m_lPendingChanges == 0) return;
      change = m_aconnectionchangePending[0];
      for (int32_t i = 1; i < m_lPendingChanges; ++i) m_aconnectionchangePending[i - 1] = m_aconnectionchangePending[i];
      --m_lPendingChanges;
    }
    (void)FinishConnectionChange(change);  // the holder that made the change has returned already
  }
}
