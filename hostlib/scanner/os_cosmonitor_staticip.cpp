// The static-IP monitor: scanners configured by address, found by their lock port. The
// thread reports what it finds through CallbackDns, as the DNS-SD monitor does, so the
// cache, the PnP files and the client documents follow the same way.
#include <cstdint>
#include <cstdlib>

#include "hostlib/base/os_clock.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/base/os_logline.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosmonitor.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_scannercfg.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhread.h"

namespace {

using scanner_cfg::CfgNumber;

// The first wait lets the other watchers fill the cache before any probe.
constexpr int32_t kFirstWaitMs = 10000;
// An entry that went in or out of the cache is not probed again for this long.
constexpr int64_t kSettleSeconds = 60;

// A copy for the callback, with its serial copied again.
OsUsbFind Report(const OsUsbFind& entry, uint32_t state) {
  OsUsbFind copy = entry;
  copy.ulPnpState = state;
  SStrNcpy(copy.szSerialNumber, sizeof copy.szSerialNumber, entry.szSerialNumber, sizeof copy.szSerialNumber - 1);
  return copy;
}

int32_t Port(const char* text) { return static_cast<int32_t>(strtol(text, nullptr, 10)); }

}  // namespace

uint32_t COsMonitor::StaticipProc(COsThread* thread) {
  COsMonitor* monitor = static_cast<COsMonitor*>(thread->GetArg());
  if (monitor != nullptr) monitor->Staticip(thread);
  thread->Exit();
  return 0;
}

void COsMonitor::Staticip(COsThread* thread) {
  OS_LOG(4, "staticip>>> started...");
  m_lStaticipStarted.store(1);

  // A stop request sets the event, which ends every wait here early.
  // Woken or timed out, the run state decides; a wait that fails would not wait again.
  if (thread->EventWait(kFirstWaitMs, __FILE__, __LINE__) == OS_STS_FAIL || thread->GetRunState() != 1) {
    OS_LOG(1, "staticip>>> early shutdown...");
    return;
  }

  const int32_t pauseMs = CfgNumber(OS_CFGTAG_FORCENETSTATICIPPROBE, 30000);
  const int32_t retries = CfgNumber(OS_CFGTAG_FORCENETSTATICIPRETRIES, 3);
  const int32_t retryMs = CfgNumber(OS_CFGTAG_FORCENETSTATICIPRETRYTIMEOUT, 1000);

  COsLnk* filter = m_posdevicelistfilter != nullptr ? m_posdevicelistfilter->Lnk() : nullptr;
  if (pauseMs == 0) {
    OS_LOG(4, "staticip>>> disabled...");
    if (filter == nullptr) return;
    for (void* item = filter->LockFirst("COsMonitor::Staticip", __FILE__, __LINE__, true); item != nullptr;
         item = filter->Next(item)) {
      OsUsbFind* entry = static_cast<OsUsbFind*>(item);
      if (entry->eosusbwire == OS_USBWIRE_STATICIP) entry->bStaticipOnline = 1;
    }
    filter->Unlock();
    return;
  }
  OS_LOG(4, "staticip>>> enabled...");

  // The probe list: the filter list as it is now; later filter changes do not reach it.
  COsDeviceList* probes = OS_NEW(COsDeviceList);
  bool copied = probes != nullptr && probes->Lnk() != nullptr;
  if (copied && filter != nullptr) {
    for (void* item = filter->LockFirst("COsMonitor::Staticip", __FILE__, __LINE__, true); item != nullptr && copied;
         item = filter->Next(item)) {
      copied = probes->Lnk()->Add(item, nullptr, false);
    }
    filter->Unlock();
  }
  if (!copied) {
    // Nothing to probe from: the thread ends here rather than probe a part of the list.
    OS_LOG(1, "OsMemNew failed...");
    OS_DELETE(probes);
    return;
  }

  (void)thread->EventWait(0, __FILE__, __LINE__);  // clears a wake-up left from the start
  COsLnk* cache = m_posdevicelistcache != nullptr ? m_posdevicelistcache->Lnk() : nullptr;
  COsLnk* list = probes->Lnk();
  while (thread->GetRunState() == 1) {
    // Take-over: a scanner seen another way leads the cache (static-IP devices are kept
    // last), so the static-IP ones step back, one per pass.
    bool takeOver = false;
    bool removed = false;
    OsUsbFind copy{};
    if (cache != nullptr) {
      void* first = cache->LockFirst("COsMonitor::Staticip", __FILE__, __LINE__, true);
      if (first != nullptr && static_cast<OsUsbFind*>(first)->eosusbwire != OS_USBWIRE_STATICIP) {
        takeOver = true;
        for (void* item = cache->Next(first); item != nullptr; item = cache->Next(item)) {
          OsUsbFind* entry = static_cast<OsUsbFind*>(item);
          if (entry->eosusbwire != OS_USBWIRE_STATICIP || entry->bStaticipOnline != 1) continue;
          OS_LOG(4, "staticip>>> remove device...<%s>", entry->szIpdns);
          entry->bStaticipOnline = 0;
          copy = Report(*entry, OS_USBPNP_REMOVED);
          removed = true;
          break;
        }
      }
      cache->Unlock();
    }
    if (takeOver) {
      if (removed) CallbackDns(&copy);
      for (void* item = list->LockFirst("COsMonitor::Staticip", __FILE__, __LINE__, true); item != nullptr;
           item = list->Next(item)) {
        OsUsbFind* entry = static_cast<OsUsbFind*>(item);
        if (entry->eosusbwire == OS_USBWIRE_STATICIP) entry->bStaticipOnline = 0;
      }
      list->Unlock();
    } else {
      for (void* item = list->LockFirst("COsMonitor::Staticip", __FILE__, __LINE__, true); item != nullptr;
           item = list->Next(item)) {
        // A stop ends the pass between probes: each may take the tries' whole time.
        if (thread->GetRunState() != 1) break;
        OsUsbFind* entry = static_cast<OsUsbFind*>(item);
        if (entry->eosusbwire != OS_USBWIRE_STATICIP) continue;
        if (entry->bStaticipOnline == 0 && entry->llStaticipTime != 0 &&
            OsTimeNow() < entry->llStaticipTime + kSettleSeconds)
          continue;
        const bool reachable = COsUsb::Ping(entry->szIpdns, Port(entry->szLockPortOut), Port(entry->szLockPortIn),
                                            retries, retryMs);
        if (reachable && entry->bStaticipOnline == 0) {
          OS_LOG(4, "staticip>>> add device...<%s>", entry->szIpdns);
          entry->bStaticipOnline = 1;
          const OsUsbFind added = Report(*entry, OS_USBPNP_ADDED);
          CallbackDns(&added);
        } else if (!reachable && entry->bStaticipOnline == 1) {
          OS_LOG(4, "staticip>>> remove device...<%s>", entry->szIpdns);
          entry->bStaticipOnline = 0;
          const OsUsbFind gone = Report(*entry, OS_USBPNP_REMOVED);
          CallbackDns(&gone);
        }
      }
      list->Unlock();
    }
    // Woken or timed out, the loop checks the run state; a failed wait would spin.
    if (thread->EventWait(pauseMs, __FILE__, __LINE__) == OS_STS_FAIL) break;
  }
  OS_LOG(4, "staticip>>> exiting thread...");
  OS_DELETE(probes);
}
