#pragma once
// The host's USB transport for the lock, data and event pipes: a device opened by its
// locator (the device entry's file name), its endpoint list, and endpoints opened for
// reading or writing. Each pipe runs one asynchronous transfer at a time, which always
// completes through the pipe's event (a pollable OsPortEvent), never at the start.
//
// Transfer rules the callers rely on:
// - A write whose length is a multiple of the endpoint's maximum packet size is followed
//   by a zero-length packet, so the device side sees where the transfer ends.
// - Reads are made in whole transfers into the layer's own buffer; a read smaller than
//   what arrived takes the first bytes and leaves the rest for the next read. A
//   zero-length packet only ends a transfer and is never handed to a reader as data.
//
// The simulation build's back end (usbpipe_sim.cpp) stands the device in with a folder;
// production has no back end yet (every open fails), and a libusb-1.0 one comes with
// the pipe-transfer work.
#include <cstddef>
#include <cstdint>

struct OsPortEvent;
struct OsPortUsbDevice;
struct OsPortUsbPipe;

constexpr int kOsPortUsbMaxEndpoints = 8;

enum EOSPORTUSBPIPETYPE : uint32_t {
  OS_PORT_USBPIPE_CONTROL = 0,
  OS_PORT_USBPIPE_ISOCHRONOUS = 1,
  OS_PORT_USBPIPE_BULK = 2,
  OS_PORT_USBPIPE_INTERRUPT = 3,
};

struct OsPortUsbEndpoint {
  uint32_t u32PipeType;   // EOSPORTUSBPIPETYPE
  uint8_t u8Address;      // bit 7 set for IN; the low 4 bits the endpoint number
  uint8_t u8Interval;     // polling interval
  uint16_t u16MaxPacket;  // maximum packet size
};

// How a transfer ended.
enum EOSPORTUSBRESULT : int32_t {
  OS_PORT_USB_PENDING = 0,
  OS_PORT_USB_DONE = 1,       // count bytes moved
  OS_PORT_USB_TIMEOUT = 2,    // the pipe's time-out ran out
  OS_PORT_USB_CANCELLED = 3,  // OsPortUsbPipeCancel
  OS_PORT_USB_GONE = 4,       // the device went away
  OS_PORT_USB_FAILED = 5,
};

OsPortUsbDevice* OsPortUsbDeviceOpen(const char* locator);
void OsPortUsbDeviceClose(OsPortUsbDevice* device);
// The endpoint list: at most max entries into list; -1 on failure.
int OsPortUsbEndpoints(OsPortUsbDevice* device, OsPortUsbEndpoint* list, int max);
// Read and write time-outs of the device's pipes in seconds (0: none).
bool OsPortUsbSetTimeouts(OsPortUsbDevice* device, uint32_t readSeconds, uint32_t writeSeconds);

// Endpoint index in the list; write selects the direction. Null on failure.
OsPortUsbPipe* OsPortUsbPipeOpen(OsPortUsbDevice* device, int index, bool write);
// Cancels a transfer that runs and waits for it to end.
void OsPortUsbPipeClose(OsPortUsbPipe* pipe);
bool OsPortUsbPipeReset(OsPortUsbPipe* pipe);
// Starts a transfer of up to size bytes (a read) or of size bytes (a write); false when
// one runs or the pipe is gone. buffer stays the caller's until the transfer ended.
bool OsPortUsbPipeStart(OsPortUsbPipe* pipe, void* buffer, size_t size);
// Set when the started transfer has ended; reset by OsPortUsbPipeResult.
OsPortEvent* OsPortUsbPipeEvent(OsPortUsbPipe* pipe);
// The transfer's end without waiting (OS_PORT_USB_PENDING while it runs).
EOSPORTUSBRESULT OsPortUsbPipeResult(OsPortUsbPipe* pipe, size_t* count);
void OsPortUsbPipeCancel(OsPortUsbPipe* pipe);
