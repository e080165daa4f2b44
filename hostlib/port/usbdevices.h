#pragma once
// The USB devices the system knows, as libudev enumerates them (subsystem "usb", device
// type "usb_device"): the attributes the scanner service's USB watcher needs, as texts
// the way sysfs shows them, and the open test of a device's node. The port reads and
// copies; portable code above it decides what the texts mean.
#include <cstddef>
#include <cstdint>

constexpr size_t OS_PORT_USBINTERFACES = 32;

// One device. Every text is the attribute's value as libudev reads it (line end cut);
// empty when the attribute is missing or too long for its field.
struct OsPortUsbDeviceAttrs {
  char szSysName[64];  // the sysfs device name ("1-1.4")
  char szBusnum[16];
  char szDevnum[16];
  char szSpeed[16];
  char szIdVendor[16];
  char szIdProduct[16];
  char szBcdDevice[16];
  char szSerial[256];
  // The "bInterfaceClass" of each of the device's interfaces; ulInterfaces counts them
  // all, the table keeps the first OS_PORT_USBINTERFACES.
  uint32_t ulInterfaces;
  char aszInterfaceClass[OS_PORT_USBINTERFACES][8];
};

enum OsPortUsbListResult : uint32_t {
  OS_PORT_USBLIST_DONE = 0,
  OS_PORT_USBLIST_NOTREE = 1,  // the system has no USB device tree (no "bus/usb" in sysfs)
  OS_PORT_USBLIST_FAILED = 2,  // libudev refused; the last error tells why
};

// Every USB device in libudev's order: the first max into out (may be null with max 0),
// *count how many there are.
OsPortUsbListResult OsPortUsbDevicesList(OsPortUsbDeviceAttrs* out, size_t max, size_t* count);
// One device again by its sysfs name; false with last error 2 when it is gone.
bool OsPortUsbDeviceRead(const char* sysName, OsPortUsbDeviceAttrs* out);

// The device node of bus and device number: "/dev/bus/usb/BBB/DDD" (decimal, three
// digits), written into out; false when it does not fit.
bool OsPortUsbDeviceNodeName(uint32_t bus, uint32_t device, char* out, size_t size);
// Opens that node for reading and writing and closes it again: true, or false with the
// last error (5 access denied, 2 gone). The simulation build opens it below
// NVQ_USBDEVDIR instead of "/dev/bus/usb" when that is set.
bool OsPortUsbDeviceNodeOpenable(uint32_t bus, uint32_t device);
