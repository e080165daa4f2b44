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
//
// Two levels of transfer share the device and pipe objects:
// - the stream level (OsPortUsbPipeStart/Result/Event): the pipe's own event, results as
//   EOSPORTUSBRESULT; used by the web-API channel;
// - the still-image driver level (OsPortUsbDeviceStart, OsPortUsbPipeIo and their
//   results): overlapped operations that signal the caller's event (OsPortUsbOverlapped)
//   and report the driver's errors (EOSPORTUSBERROR); used by the scanner connection's
//   transfer routine. A start either fails at once with an error, or reports
//   OS_PORT_USBERR_IO_PENDING (or 0 when it completed at once, the event then set too);
//   the result is fetched without waiting once the event is set.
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

// The configuration, interface and alternate setting a device is opened on. All 0: the
// device's current configuration, interface 0 in its setting 0.
struct OsPortUsbInterfaceChoice {
  uint8_t u8Configuration;
  uint8_t u8Interface;
  uint8_t u8Alternate;
};

OsPortUsbDevice* OsPortUsbDeviceOpen(const char* locator,
                                     const OsPortUsbInterfaceChoice& choice = OsPortUsbInterfaceChoice{});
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

// ---------------------------------------------------------------------------------------
// The still-image driver level.

// The errors a device operation reports, in the driver's (Windows) numbering, so the
// callers' tables of driver errors read as the driver's.
enum EOSPORTUSBERROR : uint32_t {
  OS_PORT_USBERR_SUCCESS = 0,
  OS_PORT_USBERR_ACCESS_DENIED = 5,
  OS_PORT_USBERR_INVALID_HANDLE = 6,
  OS_PORT_USBERR_NOT_READY = 21,
  OS_PORT_USBERR_GEN_FAILURE = 31,
  OS_PORT_USBERR_NOT_SUPPORTED = 50,
  OS_PORT_USBERR_INVALID_PARAMETER = 87,
  OS_PORT_USBERR_SEM_TIMEOUT = 121,
  OS_PORT_USBERR_OPERATION_ABORTED = 995,  // cancelled
  OS_PORT_USBERR_IO_INCOMPLETE = 996,      // the result of an operation that still runs
  OS_PORT_USBERR_IO_PENDING = 997,         // started; ends through the overlapped event
  OS_PORT_USBERR_NO_SYSTEM_RESOURCES = 1450,
  OS_PORT_USBERR_NOT_CONNECTED = 1167,  // the device went away (unplugged)
};
// The error's name ("ERROR_NOT_READY", ...), or "ERROR_<number>" for another value.
const char* OsPortUsbErrorName(uint32_t error);

// The overlapped record of one operation: the caller's manual-reset event, which the
// transport sets when the operation ends, and what the result fetch last reported. The
// transport writes the record only in the start and in the result fetch, never from
// another thread. No file position exists here: the offsets stay 0.
struct OsPortUsbOverlapped {
  uint64_t u64Internal;      // error of the last fetched result (IO_PENDING after a start)
  uint64_t u64InternalHigh;  // byte count of the last fetched result
  uint32_t u32Offset;
  uint32_t u32OffsetHigh;
  OsPortEvent* event;  // required; stays the caller's
};

// Channel information (IOCTL_GET_CHANNEL_ALIGN_RQST).
struct OsPortUsbChannelInfo {
  uint32_t u32EventChannelSize;
  uint32_t u32ReadDataAlignment;
  uint32_t u32WriteDataAlignment;
};
static_assert(sizeof(OsPortUsbChannelInfo) == 12, "the channel information is 12 bytes");

// The standard USB device descriptor.
struct OsPortUsbDeviceDescriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t bcdUSB;
  uint8_t bDeviceClass;
  uint8_t bDeviceSubClass;
  uint8_t bDeviceProtocol;
  uint8_t bMaxPacketSize0;
  uint16_t idVendor;
  uint16_t idProduct;
  uint16_t bcdDevice;
  uint8_t iManufacturer;
  uint8_t iProduct;
  uint8_t iSerialNumber;
  uint8_t bNumConfigurations;
};
static_assert(sizeof(OsPortUsbDeviceDescriptor) == 18, "the device descriptor is 18 bytes");

// Which descriptor to read (IOCTL_GET_USB_DESCRIPTOR's 4-byte input).
struct OsPortUsbDescriptorRequest {
  uint8_t u8Type;  // 1 device
  uint8_t u8Index;
  uint16_t u16Language;
};
static_assert(sizeof(OsPortUsbDescriptorRequest) == 4, "the descriptor request is 4 bytes");

// The driver's endpoint list (IOCTL_GET_PIPE_CONFIGURATION): a count and at most eight
// entries, 68 bytes.
struct OsPortUsbPipeConfig {
  uint32_t u32Count;
  OsPortUsbEndpoint aEndpoint[kOsPortUsbMaxEndpoints];
};
static_assert(sizeof(OsPortUsbEndpoint) == 8, "an endpoint entry is 8 bytes");
static_assert(sizeof(OsPortUsbPipeConfig) == 68, "the endpoint list is 68 bytes");

// The driver's control request block (IOCTL_SEND_USB_REQUEST): the USB setup packet's
// fields as the driver takes them. It holds a pointer, so its size is this build's.
struct OsPortUsbRequestBlock {
  uint32_t u32Offset;  // wValue
  uint32_t u32Length;  // wLength: bytes of pbData moved
  uint8_t* pbData;
  uint32_t u32Index;  // wIndex
  uint8_t u8Request;
  uint8_t u8RequestType;  // bits 5 and 6 of bmRequestType: 0 standard, 1 class, 2 vendor
  uint8_t u8DirectionIn;  // bit 7 of bmRequestType
};

// IOCTL_RESET_PIPE as this transport takes it: the driver's pipe type (1 read, 2 write)
// and the endpoint of the pipe meant, because a host USB stack resets an endpoint, not
// "the device's default read pipe".
struct OsPortUsbResetRequest {
  uint32_t u32PipeType;
  uint8_t u8Address;  // endpoint address; bit 7 set for IN
};

// IOCTL_SET_TIMEOUT's input: seconds, 0 none.
struct OsPortUsbTimeouts {
  uint32_t u32Read;
  uint32_t u32Write;
  uint32_t u32Event;
};
static_assert(sizeof(OsPortUsbTimeouts) == 12, "the time-outs are 12 bytes");

// The operations of the device's control handle.
enum EOSPORTUSBDEVICEOP : uint32_t {
  // out: OsPortUsbChannelInfo.
  OS_PORT_USBOP_CHANNELINFO = 1,
  // in: OsPortUsbDescriptorRequest; out: the descriptor's bytes (18 for the device's).
  OS_PORT_USBOP_DESCRIPTOR = 2,
  // out: a 32-bit count of the device's endpoints, then as many 8-byte entries as fit;
  // the count may exceed the entries given (the caller decides what it keeps).
  OS_PORT_USBOP_PIPECONFIG = 3,
  // in: OsPortUsbRequestBlock; the block's data is read (direction in) or sent. The
  // count is the bytes moved.
  OS_PORT_USBOP_REQUEST = 4,
  // in: OsPortUsbResetRequest.
  OS_PORT_USBOP_RESETPIPE = 5,
  // in: OsPortUsbTimeouts; they apply to the device's pipes.
  OS_PORT_USBOP_TIMEOUTS = 6,
  // The scanner-class request of 1394 devices: in and out are the device's own; only
  // the simulated device answers it.
  OS_PORT_USBOP_CLASSREQUEST = 7,
};

// The operations of an endpoint's handle.
enum EOSPORTUSBPIPEOP : uint32_t {
  OS_PORT_USBIO_READ = 1,       // up to size bytes into buffer
  OS_PORT_USBIO_WRITE = 2,      // size bytes of buffer
  OS_PORT_USBIO_WAITEVENT = 3,  // one device event of the interrupt endpoint into buffer
};

// Starts one operation on the device's control handle. Several may run at once (from
// several threads: a reset or a time-out while a request waits), each known by its own
// overlapped record; the device answers them in turn. The in, out and overlapped
// records stay the caller's until the operation has ended. Returns
// OS_PORT_USBERR_IO_PENDING, 0 (ended at once, event set) or the error.
uint32_t OsPortUsbDeviceStart(OsPortUsbDevice* device, uint32_t op, const void* in, size_t inSize, void* out,
                              size_t outSize, OsPortUsbOverlapped* overlapped);
// The end of the operation started with this record, without waiting:
// OS_PORT_USBERR_IO_INCOMPLETE while it runs, else its error (0 success) with *count the
// bytes moved. Fills the overlapped record.
uint32_t OsPortUsbDeviceResult(OsPortUsbDevice* device, OsPortUsbOverlapped* overlapped, size_t* count);
// Cancels the operation started with this record (null: every running one; it ends with
// OS_PORT_USBERR_OPERATION_ABORTED unless it ended first) and waits until it has ended,
// so its buffers are free when this returns.
void OsPortUsbDeviceCancelIo(OsPortUsbDevice* device, OsPortUsbOverlapped* overlapped = nullptr);

// The same three for an endpoint's handle.
uint32_t OsPortUsbPipeIo(OsPortUsbPipe* pipe, uint32_t op, void* buffer, size_t size,
                         OsPortUsbOverlapped* overlapped);
uint32_t OsPortUsbPipeIoResult(OsPortUsbPipe* pipe, OsPortUsbOverlapped* overlapped, size_t* count);
void OsPortUsbPipeCancelIo(OsPortUsbPipe* pipe);

// The interface claim: a device's interface is held by one process at a time, as the
// host USB stack allows. 0, or OS_PORT_USBERR_ACCESS_DENIED while another process holds
// it. The claim ends with OsPortUsbDeviceRelease or when the device handle is closed;
// endpoint transfers without it are refused with OS_PORT_USBERR_ACCESS_DENIED (the
// control handle's operations need no claim).
uint32_t OsPortUsbDeviceClaim(OsPortUsbDevice* device);
void OsPortUsbDeviceRelease(OsPortUsbDevice* device);
