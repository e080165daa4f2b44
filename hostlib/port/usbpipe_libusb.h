#pragma once
// The host USB transport over libusb-1.0: the production back end of usbpipe.h
// (usbpipe_linux.cpp forwards every call to the functions here). It is built in every
// configuration so that its own logic is tested in the simulation build too, where the
// transport's calls reach the simulated device instead: tests put a stand-in behind
// the libusb calls (OsLibusbUseCalls) or run the real library under a mock device tree.
//
// Rules it adds to the transport's:
// - The locator is "/dev/bus/usb/BBB/DDD" (bus and device number) or
//   "vvvv:pppp:serial" (hexadecimal vendor and product ids; an empty serial takes the
//   first device with those ids).
// - One process-wide libusb context with one event thread, made with the first device
//   and ended with the last handle.
// - One device handle per process and device: every open of the same device in this
//   process shares it and its interface claim, which usbfs gives one process at a time.
// - Read transfers are made in whole packets: a size that is not a multiple of the
//   endpoint's maximum packet size reads into the layer's buffer, and what arrived
//   beyond the caller's size is kept for the next read. A zero-length packet only ends a
//   transfer and is never handed over. A write of whole packets is followed by a
//   zero-length one.
#include <libusb.h>

#include <cstddef>
#include <cstdint>

#include "hostlib/port/usbpipe.h"

struct OsLibusbDevice;
struct OsLibusbPipe;

// The libusb calls the back end makes. The process uses libusb itself unless a test
// installed a stand-in; the stand-in's devices are opaque pointers the back end never
// looks into.
struct OsLibusbCalls {
  int (*init)(libusb_context** context);
  void (*exit)(libusb_context* context);
  ssize_t (*get_device_list)(libusb_context* context, libusb_device*** list);
  void (*free_device_list)(libusb_device** list, int unref);
  uint8_t (*get_bus_number)(libusb_device* device);
  uint8_t (*get_device_address)(libusb_device* device);
  int (*get_device_descriptor)(libusb_device* device, libusb_device_descriptor* descriptor);
  int (*get_config_descriptor_by_value)(libusb_device* device, uint8_t value, libusb_config_descriptor** config);
  void (*free_config_descriptor)(libusb_config_descriptor* config);
  int (*open)(libusb_device* device, libusb_device_handle** handle);
  void (*close)(libusb_device_handle* handle);
  int (*get_string_descriptor_ascii)(libusb_device_handle* handle, uint8_t index, unsigned char* data, int length);
  int (*get_configuration)(libusb_device_handle* handle, int* value);
  int (*set_configuration)(libusb_device_handle* handle, int value);
  int (*claim_interface)(libusb_device_handle* handle, int number);
  int (*release_interface)(libusb_device_handle* handle, int number);
  int (*set_interface_alt_setting)(libusb_device_handle* handle, int number, int alternate);
  int (*clear_halt)(libusb_device_handle* handle, unsigned char endpoint);
  libusb_transfer* (*alloc_transfer)(int isoPackets);
  void (*free_transfer)(libusb_transfer* transfer);
  int (*submit_transfer)(libusb_transfer* transfer);
  int (*cancel_transfer)(libusb_transfer* transfer);
  int (*handle_events_timeout_completed)(libusb_context* context, timeval* tv, int* completed);
  void (*interrupt_event_handler)(libusb_context* context);
};

// libusb itself.
const OsLibusbCalls& OsLibusbSystemCalls();
// Installs a stand-in (null: libusb itself again). Only while no device or pipe is open.
void OsLibusbUseCalls(const OsLibusbCalls* calls);

struct OsLibusbLocator {
  bool blByPath;  // "/dev/bus/usb/BBB/DDD"
  uint8_t u8Bus;
  uint8_t u8Address;
  uint16_t u16Vendor;
  uint16_t u16Product;
  char szSerial[128];  // empty: any
};
// false for any other text.
bool OsLibusbParseLocator(const char* text, OsLibusbLocator* locator);

// The endpoint list of one alternate setting: at most max entries into list. Returns
// the number of endpoints the setting has, which may be more than were copied.
int OsLibusbEndpointsOf(const libusb_interface_descriptor& setting, OsPortUsbEndpoint* list, int max);

// A libusb error as the transport reports it; claim says the error came from claiming
// the interface, where "busy" means another process holds it.
uint32_t OsLibusbErrorOf(int libusbError, bool claim);
// How a transfer ended, as the transport reports it.
uint32_t OsLibusbTransferErrorOf(int transferStatus);
// The stream level's result for a transport error.
EOSPORTUSBRESULT OsLibusbStreamResultOf(uint32_t error);

// Which configuration, interface and alternate setting an open takes (configuration 0:
// the one the device has).
struct OsLibusbOpenRequest {
  uint8_t u8Configuration;
  uint8_t u8Interface;
  uint8_t u8Alternate;
};

// Null with the thread's last error (a transport error) on failure.
OsLibusbDevice* OsLibusbDeviceOpen(const char* locator, const OsLibusbOpenRequest& request);
void OsLibusbDeviceClose(OsLibusbDevice* device);
int OsLibusbEndpoints(OsLibusbDevice* device, OsPortUsbEndpoint* list, int max);
bool OsLibusbSetTimeouts(OsLibusbDevice* device, uint32_t readSeconds, uint32_t writeSeconds, uint32_t eventSeconds);
uint32_t OsLibusbDeviceClaim(OsLibusbDevice* device);
void OsLibusbDeviceRelease(OsLibusbDevice* device);
// The device's control handle (OS_PORT_USBOP_*).
uint32_t OsLibusbDeviceStart(OsLibusbDevice* device, uint32_t op, const void* in, size_t inSize, void* out,
                             size_t outSize, OsPortUsbOverlapped* overlapped);
uint32_t OsLibusbDeviceResult(OsLibusbDevice* device, OsPortUsbOverlapped* overlapped, size_t* count);
void OsLibusbDeviceCancelIo(OsLibusbDevice* device, OsPortUsbOverlapped* overlapped = nullptr);

OsLibusbPipe* OsLibusbPipeOpen(OsLibusbDevice* device, int index, bool write);
void OsLibusbPipeClose(OsLibusbPipe* pipe);
bool OsLibusbPipeReset(OsLibusbPipe* pipe);
// Stream level.
bool OsLibusbPipeStart(OsLibusbPipe* pipe, void* buffer, size_t size);
OsPortEvent* OsLibusbPipeEvent(OsLibusbPipe* pipe);
EOSPORTUSBRESULT OsLibusbPipeResult(OsLibusbPipe* pipe, size_t* count);
void OsLibusbPipeCancel(OsLibusbPipe* pipe);
// Driver level (OS_PORT_USBIO_*).
uint32_t OsLibusbPipeIo(OsLibusbPipe* pipe, uint32_t op, void* buffer, size_t size, OsPortUsbOverlapped* overlapped);
uint32_t OsLibusbPipeIoResult(OsLibusbPipe* pipe, OsPortUsbOverlapped* overlapped, size_t* count);
void OsLibusbPipeCancelIo(OsLibusbPipe* pipe);
