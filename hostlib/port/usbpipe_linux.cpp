// The production USB transport: the libusb-1.0 back end (usbpipe_libusb.cpp). The
// transport's handle types are the back end's, seen through opaque pointers.
#include "hostlib/port/usbpipe.h"
#include "hostlib/port/usbpipe_libusb.h"

namespace {

// Forwards each call of the port's USB interface to its libusb counterpart, converting handles on
// the way in and out. An open casts the back end's pointer to the port's type; later calls cast it
// back through D for a device or P for a pipe. Nothing here dereferences a handle, checks an
// argument or keeps state, so a null handle or a bad index reaches the back end as given, and its
// result returns unchanged.
OsLibusbDevice* D(OsPortUsbDevice* device) { return reinterpret_cast<OsLibusbDevice*>(device); }
OsLibusbPipe* P(OsPortUsbPipe* pipe) { return reinterpret_cast<OsLibusbPipe*>(pipe); }

}  // namespace

OsPortUsbDevice* OsPortUsbDeviceOpen(const char* locator, const OsPortUsbInterfaceChoice& choice) {
  // Filled by position (configuration, interface, alternate), so this order must follow that of
  // OsLibusbOpenRequest. The request is a local that ends with this call.
  const OsLibusbOpenRequest request{choice.u8Configuration, choice.u8Interface, choice.u8Alternate};
  // A null from the back end stays null through the cast, so callers can test the port handle
  // directly.
  return reinterpret_cast<OsPortUsbDevice*>(OsLibusbDeviceOpen(locator, request));
}
void OsPortUsbDeviceClose(OsPortUsbDevice* device) { OsLibusbDeviceClose(D(device)); }
int OsPortUsbEndpoints(OsPortUsbDevice* device, OsPortUsbEndpoint* list, int max) {
  return OsLibusbEndpoints(D(device), list, max);
}
bool OsPortUsbSetTimeouts(OsPortUsbDevice* device, uint32_t readSeconds, uint32_t writeSeconds) {
  // The port passes only a read and a write time-out, in seconds; the back end's fourth argument
  // has no counterpart in this interface and is fixed at 0.
  return OsLibusbSetTimeouts(D(device), readSeconds, writeSeconds, 0);
}
OsPortUsbPipe* OsPortUsbPipeOpen(OsPortUsbDevice* device, int index, bool write) {
  return reinterpret_cast<OsPortUsbPipe*>(OsLibusbPipeOpen(D(device), index, write));
}
void OsPortUsbPipeClose(OsPortUsbPipe* pipe) { OsLibusbPipeClose(P(pipe)); }
bool OsPortUsbPipeReset(OsPortUsbPipe* pipe) { return OsLibusbPipeReset(P(pipe)); }
bool OsPortUsbPipeStart(OsPortUsbPipe* pipe, void* buffer, size_t size) {
  return OsLibusbPipeStart(P(pipe), buffer, size);
}
OsPortEvent* OsPortUsbPipeEvent(OsPortUsbPipe* pipe) { return OsLibusbPipeEvent(P(pipe)); }
EOSPORTUSBRESULT OsPortUsbPipeResult(OsPortUsbPipe* pipe, size_t* count) { return OsLibusbPipeResult(P(pipe), count); }
void OsPortUsbPipeCancel(OsPortUsbPipe* pipe) { OsLibusbPipeCancel(P(pipe)); }

uint32_t OsPortUsbDeviceStart(OsPortUsbDevice* device, uint32_t op, const void* in, size_t inSize, void* out,
                              size_t outSize, OsPortUsbOverlapped* overlapped) {
  return OsLibusbDeviceStart(D(device), op, in, inSize, out, outSize, overlapped);
}
uint32_t OsPortUsbDeviceResult(OsPortUsbDevice* device, OsPortUsbOverlapped* overlapped, size_t* count) {
  return OsLibusbDeviceResult(D(device), overlapped, count);
}
void OsPortUsbDeviceCancelIo(OsPortUsbDevice* device, OsPortUsbOverlapped* overlapped) {
  OsLibusbDeviceCancelIo(D(device), overlapped);
}
uint32_t OsPortUsbPipeIo(OsPortUsbPipe* pipe, uint32_t op, void* buffer, size_t size, OsPortUsbOverlapped* overlapped) {
  return OsLibusbPipeIo(P(pipe), op, buffer, size, overlapped);
}
uint32_t OsPortUsbPipeIoResult(OsPortUsbPipe* pipe, OsPortUsbOverlapped* overlapped, size_t* count) {
  return OsLibusbPipeIoResult(P(pipe), overlapped, count);
}
void OsPortUsbPipeCancelIo(OsPortUsbPipe* pipe) { OsLibusbPipeCancelIo(P(pipe)); }
uint32_t OsPortUsbDeviceClaim(OsPortUsbDevice* device) { return OsLibusbDeviceClaim(D(device)); }
void OsPortUsbDeviceRelease(OsPortUsbDevice* device) { OsLibusbDeviceRelease(D(device)); }
