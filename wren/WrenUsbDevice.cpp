#include "wren/WrenUsbDevice.h"

#include <cerrno>

#include "Shared/common/src/QpMailbox.h"
#include "platform/libhealth/SystemStatus.h"
#include "Shared/signalplan/SharedSignals.h"

namespace {

// The engine's receive mailbox (QpMailbox numbering).
constexpr int kIpcRx = 0;
constexpr uint32_t kStalledDetail = 1;

}  // namespace

// ---- WrenUsbDevice ----

WrenUsbDevice::WrenUsbDevice() : m_log("WrenUsbDevice", DebugLog::LEVEL_NOTICE) {}

WrenUsbDevice::~WrenUsbDevice() = default;

WrenUsbDevice& WrenUsbDevice::getInstance() {
  // Never destroyed, as the gadget.
  static WrenUsbDevice* const instance = new WrenUsbDevice();
  return *instance;
}

bool WrenUsbDevice::init() {
  SystemStatus health;
  (void)health.set(SystemStatus::USB_HOST_CONNECTED, false, true);  // a status folder that fails is no reason to stop
  if (!UsbGadget::getInstance().init()) {
    m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "init() failed");
    return false;
  }
  return true;
}

bool WrenUsbDevice::connect() {
  const int result = UsbGadget::getInstance().start();
  if (result < 0) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "m_gadget.start() failed (%d)", result);
    return false;
  }
  return true;
}

void WrenUsbDevice::disconnect() {}

bool WrenUsbDevice::open(uint32_t lockId, uint16_t connection) {
  (void)lockId;      // nothing opens
  (void)connection;  // nothing opens
  m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "open()");
  return false;  // no configuration: no endpoint table
}

bool WrenUsbDevice::close(uint16_t connection) {
  (void)connection;  // nothing is open
  return true;
}

int WrenUsbDevice::read(ReadPortType port, void* buffer, uint32_t size, uint32_t* length, uint16_t connection) {
  (void)port;        // no endpoint exists
  (void)buffer;      // no endpoint exists
  (void)size;        // no endpoint exists
  (void)connection;  // no endpoint exists
  *length = 0;
  return ENODEV;
}

int WrenUsbDevice::write(ReadPortType port, const void* data, uint32_t size, uint32_t* written, uint16_t connection) {
  (void)port;        // no endpoint exists
  (void)data;        // no endpoint exists
  (void)size;        // no endpoint exists
  (void)connection;  // no endpoint exists
  *written = 0;
  return ENODEV;
}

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
