#include "wren/WrenUsbDevice.h"

#include "Mov/gen/SharedSignals.h"
#include "Shared/common/src/QpMailbox.h"
#include "platform/libtracelog/DebugLog.h"

namespace {

// The engine's receive mailbox (QpMailbox numbering).
constexpr int kIpcRx = 0;
constexpr uint32_t kStalledDetail = 1;

}  // namespace

void usbStallReport(void* unused) {
  (void)unused;  // a watchdog callback's user data
  static DebugLog log("WrenUsbDevice", DebugLog::LEVEL_NOTICE);
  QpMailbox mailbox(kIpcRx);
  if (!mailbox.sendEvent(EVENT_USB_WRITE_STALLED, kStalledDetail)) {
    log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Cannot send the USB stall report to %s", mailbox.name());
    return;
  }
  log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "USB write stalled: reported to %s", mailbox.name());
}
