// The USB device tree through libudev: one enumeration of the "usb" subsystem gives the
// devices (device type "usb_device") and their interfaces ("usb_interface", each tied to
// its device through libudev's parent lookup). No sysfs file is read here directly; the
// only look at sysfs of our own is whether its "bus/usb" folder exists at all.
#include "hostlib/port/usbdevices.h"

#include <fcntl.h>
#include <libudev.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hostlib/port/env.h"
#include "hostlib/port/lasterror.h"

#ifndef NVQ_SIMULATION
#define NVQ_SIMULATION 0
#endif

namespace {

constexpr char kNodeFolder[] = "/dev/bus/usb";

// The attribute's text into field, or empty when it is missing or does not fit.
void Attribute(struct udev_device* device, const char* name, char* field, size_t size) {
  field[0] = '\0';
  const char* value = udev_device_get_sysattr_value(device, name);
  if (value == nullptr) return;
  const size_t length = strlen(value);
  if (length >= size) return;
  memcpy(field, value, length + 1);
}

void Fill(struct udev_device* device, OsPortUsbDeviceAttrs* out) {
  memset(out, 0, sizeof *out);
  const char* name = udev_device_get_sysname(device);
  if (name != nullptr && strlen(name) < sizeof out->szSysName) strcpy(out->szSysName, name);
  Attribute(device, "busnum", out->szBusnum, sizeof out->szBusnum);
  Attribute(device, "devnum", out->szDevnum, sizeof out->szDevnum);
  Attribute(device, "speed", out->szSpeed, sizeof out->szSpeed);
  Attribute(device, "idVendor", out->szIdVendor, sizeof out->szIdVendor);
  Attribute(device, "idProduct", out->szIdProduct, sizeof out->szIdProduct);
  Attribute(device, "bcdDevice", out->szBcdDevice, sizeof out->szBcdDevice);
  Attribute(device, "serial", out->szSerial, sizeof out->szSerial);
}

bool IsType(struct udev_device* device, const char* type) {
  const char* devtype = udev_device_get_devtype(device);
  return devtype != nullptr && strcmp(devtype, type) == 0;
}

// The syspath of the device an interface belongs to (empty when it has none).
std::string OwnerOf(struct udev_device* interface) {
  // The parent is owned by the child: no reference of its own to drop.
  struct udev_device* parent = udev_device_get_parent_with_subsystem_devtype(interface, "usb", "usb_device");
  const char* path = parent != nullptr ? udev_device_get_syspath(parent) : nullptr;
  return path != nullptr ? path : "";
}

struct InterfaceClass {
  std::string owner;  // the syspath of its device
  char value[8];
};

// The class of every interface of the enumeration, with the device it belongs to.
std::vector<InterfaceClass> Interfaces(struct udev* udev, struct udev_list_entry* first) {
  std::vector<InterfaceClass> interfaces;
  struct udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, first) {
    struct udev_device* interface = udev_device_new_from_syspath(udev, udev_list_entry_get_name(entry));
    if (interface == nullptr) continue;  // gone since the scan
    if (IsType(interface, "usb_interface")) {
      InterfaceClass found;
      found.owner = OwnerOf(interface);
      Attribute(interface, "bInterfaceClass", found.value, sizeof found.value);
      if (!found.owner.empty()) interfaces.push_back(found);
    }
    udev_device_unref(interface);
  }
  return interfaces;
}

void AddInterfaces(const std::vector<InterfaceClass>& interfaces, const char* owner, OsPortUsbDeviceAttrs* out) {
  for (const InterfaceClass& interface : interfaces) {
    if (owner == nullptr || interface.owner != owner) continue;
    if (out->ulInterfaces < OS_PORT_USBINTERFACES)
      memcpy(out->aszInterfaceClass[out->ulInterfaces], interface.value, sizeof interface.value);
    ++out->ulInterfaces;
  }
}

// The enumeration of the "usb" subsystem; null with the last error.
struct udev_enumerate* Enumerate(struct udev* udev) {
  struct udev_enumerate* enumerate = udev_enumerate_new(udev);
  if (enumerate == nullptr) {
    (void)OsSetLastErrorFromErrno(ENOMEM);
    return nullptr;
  }
  int failed = udev_enumerate_add_match_subsystem(enumerate, "usb");
  if (failed == 0) failed = udev_enumerate_scan_devices(enumerate);
  if (failed < 0) {
    (void)OsSetLastErrorFromErrno(-failed);  // libudev answers negative errno values
    udev_enumerate_unref(enumerate);
    return nullptr;
  }
  return enumerate;
}

}  // namespace

OsPortUsbListResult OsPortUsbDevicesList(OsPortUsbDeviceAttrs* out, size_t max, size_t* count) {
  if (count != nullptr) *count = 0;
  if (access("/sys/bus/usb", F_OK) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      OsSetLastError(2);
      return OS_PORT_USBLIST_NOTREE;
    }
    (void)OsSetLastErrorFromErrno(errno);
    return OS_PORT_USBLIST_FAILED;
  }
  struct udev* udev = udev_new();
  if (udev == nullptr) {
    (void)OsSetLastErrorFromErrno(ENOMEM);
    return OS_PORT_USBLIST_FAILED;
  }
  struct udev_enumerate* enumerate = Enumerate(udev);
  if (enumerate == nullptr) {
    udev_unref(udev);
    return OS_PORT_USBLIST_FAILED;
  }
  struct udev_list_entry* first = udev_enumerate_get_list_entry(enumerate);
  const std::vector<InterfaceClass> interfaces = Interfaces(udev, first);
  struct udev_list_entry* entry = nullptr;
  size_t found = 0;
  udev_list_entry_foreach(entry, first) {
    const char* path = udev_list_entry_get_name(entry);
    struct udev_device* device = udev_device_new_from_syspath(udev, path);
    if (device == nullptr) continue;  // gone since the scan
    if (IsType(device, "usb_device")) {
      if (out != nullptr && found < max) {
        Fill(device, &out[found]);
        AddInterfaces(interfaces, udev_device_get_syspath(device), &out[found]);
      }
      ++found;
    }
    udev_device_unref(device);
  }
  udev_enumerate_unref(enumerate);
  udev_unref(udev);
  if (count != nullptr) *count = found;
  return OS_PORT_USBLIST_DONE;
}

bool OsPortUsbDeviceRead(const char* sysName, OsPortUsbDeviceAttrs* out) {
  if (sysName == nullptr || out == nullptr || sysName[0] == '\0' || strchr(sysName, '/') != nullptr) {
    OsSetLastError(87);
    return false;
  }
  struct udev* udev = udev_new();
  if (udev == nullptr) {
    (void)OsSetLastErrorFromErrno(ENOMEM);
    return false;
  }
  struct udev_device* device = udev_device_new_from_subsystem_sysname(udev, "usb", sysName);
  bool read = false;
  if (device == nullptr || !IsType(device, "usb_device")) {
    OsSetLastError(2);
  } else {
    Fill(device, out);
    struct udev_enumerate* enumerate = Enumerate(udev);
    if (enumerate != nullptr) {
      AddInterfaces(Interfaces(udev, udev_enumerate_get_list_entry(enumerate)), udev_device_get_syspath(device), out);
      udev_enumerate_unref(enumerate);
      read = true;
    }
  }
  if (device != nullptr) udev_device_unref(device);
  udev_unref(udev);
  return read;
}

bool OsPortUsbDeviceNodeName(uint32_t bus, uint32_t device, char* out, size_t size) {
  if (out == nullptr || size == 0) return false;
  const int n = snprintf(out, size, "%s/%03u/%03u", kNodeFolder, bus, device);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    out[0] = '\0';
    return false;
  }
  return true;
}

bool OsPortUsbDeviceNodeOpenable(uint32_t bus, uint32_t device) {
  std::string folder = kNodeFolder;
  if (NVQ_SIMULATION) {
    std::string redirected;
    if (OsPortEnvGetString("NVQ_USBDEVDIR", &redirected) && !redirected.empty()) folder = redirected;
  }
  char path[4096];
  const int n = snprintf(path, sizeof path, "%s/%03u/%03u", folder.c_str(), bus, device);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    OsSetLastError(206);
    return false;
  }
  const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    (void)OsSetLastErrorFromErrno(errno);
    return false;
  }
  (void)close(fd);  // only the open was the test
  return true;
}
