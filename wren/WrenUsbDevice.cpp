#include "wren/WrenUsbDevice.h"

#include <cerrno>

#include "Shared/common/src/QpMailbox.h"
#include "Shared/signalplan/SharedSignals.h"

namespace {

// The engine's receive mailbox (QpMailbox numbering).
constexpr int kIpcRx = 0;
constexpr uint32_t kStalledDetail = 1;

}  // namespace

// ---- UsbGadget ----

UsbGadget::UsbGadget() : m_log("UsbGadget", DebugLog::LEVEL_NOTICE) {}

UsbGadget::~UsbGadget() = default;

UsbGadget& UsbGadget::getInstance() {
  // Never destroyed: TubeMaster's thread may still use it while the process exits.
  static UsbGadget* const instance = new UsbGadget();
  return *instance;
}

bool UsbGadget::init() {
  m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "UsbGadget: no USB device controller");
  return false;
}

bool UsbGadget::open() {
  m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "UsbGadget: cannot open the function file system");
  return false;
}

void UsbGadget::close() {}

bool UsbGadget::bindController() {
  m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "UsbGadget: no USB device controller to bind");
  return false;
}

bool UsbGadget::unbindController() {
  m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "UsbGadget: no USB device controller to unbind");
  return false;
}

// ---- WrenUsbDevice ----

WrenUsbDevice::WrenUsbDevice() : m_log("WrenUsbDevice", DebugLog::LEVEL_NOTICE) {}

WrenUsbDevice::~WrenUsbDevice() = default;

WrenUsbDevice& WrenUsbDevice::getInstance() {
  // Never destroyed, as the gadget.
  static WrenUsbDevice* const instance = new WrenUsbDevice();
  return *instance;
}

bool WrenUsbDevice::init() { return UsbGadget::getInstance().init(); }

bool WrenUsbDevice::connect() {
  m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "WrenUsbDevice: no gadget to connect");
  return false;
}

void WrenUsbDevice::disconnect() {}

bool WrenUsbDevice::open(uint32_t lockId, uint16_t connection) {
  (void)lockId;      // nothing opens
  (void)connection;  // nothing opens
  return UsbGadget::getInstance().open();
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
