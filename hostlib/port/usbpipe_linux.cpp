// The production USB transport: no back end yet (the libusb-1.0 one comes with the
// pipe-transfer work), so every device open fails with "not supported".
#include "hostlib/port/lasterror.h"
#include "hostlib/port/usbpipe.h"

OsPortUsbDevice* OsPortUsbDeviceOpen(const char*) {
  OsSetLastError(OS_ERROR_NOT_SUPPORTED);
  return nullptr;
}
void OsPortUsbDeviceClose(OsPortUsbDevice*) {}
int OsPortUsbEndpoints(OsPortUsbDevice*, OsPortUsbEndpoint*, int) { return -1; }
bool OsPortUsbSetTimeouts(OsPortUsbDevice*, uint32_t, uint32_t) { return false; }
OsPortUsbPipe* OsPortUsbPipeOpen(OsPortUsbDevice*, int, bool) { return nullptr; }
void OsPortUsbPipeClose(OsPortUsbPipe*) {}
bool OsPortUsbPipeReset(OsPortUsbPipe*) { return false; }
bool OsPortUsbPipeStart(OsPortUsbPipe*, void*, size_t) { return false; }
OsPortEvent* OsPortUsbPipeEvent(OsPortUsbPipe*) { return nullptr; }
EOSPORTUSBRESULT OsPortUsbPipeResult(OsPortUsbPipe*, size_t*) { return OS_PORT_USB_FAILED; }
void OsPortUsbPipeCancel(OsPortUsbPipe*) {}
uint32_t OsPortUsbDeviceStart(OsPortUsbDevice*, uint32_t, const void*, size_t, void*, size_t, OsPortUsbOverlapped*) {
  return OS_PORT_USBERR_INVALID_HANDLE;
}
uint32_t OsPortUsbDeviceResult(OsPortUsbDevice*, OsPortUsbOverlapped*, size_t*) { return OS_PORT_USBERR_INVALID_HANDLE; }
void OsPortUsbDeviceCancelIo(OsPortUsbDevice*) {}
uint32_t OsPortUsbPipeIo(OsPortUsbPipe*, uint32_t, void*, size_t, OsPortUsbOverlapped*) {
  return OS_PORT_USBERR_INVALID_HANDLE;
}
uint32_t OsPortUsbPipeIoResult(OsPortUsbPipe*, OsPortUsbOverlapped*, size_t*) { return OS_PORT_USBERR_INVALID_HANDLE; }
void OsPortUsbPipeCancelIo(OsPortUsbPipe*) {}
uint32_t OsPortUsbDeviceClaim(OsPortUsbDevice*) { return OS_PORT_USBERR_INVALID_HANDLE; }
void OsPortUsbDeviceRelease(OsPortUsbDevice*) {}
