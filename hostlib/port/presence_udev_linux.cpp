// USB arrivals and removals through libudev's monitor: it receives the uevents the udev
// daemon (or a test bed standing in for it) sends, filtered to the "usb" subsystem by
// the kernel-side filter libudev installs. No uevent is parsed here.
#include "hostlib/port/presence_udev.h"

#include <libudev.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "hostlib/port/lasterror.h"

struct OsPortUdevPresence {
  struct udev* udev = nullptr;
  struct udev_monitor* monitor = nullptr;
  int fd = -1;
};

void OsPortUdevPresenceClose(OsPortUdevPresence* presence) {
  if (presence == nullptr) return;
  if (presence->monitor != nullptr) udev_monitor_unref(presence->monitor);
  if (presence->udev != nullptr) udev_unref(presence->udev);
  delete presence;
}

OsPortUdevPresence* OsPortUdevPresenceOpen() {
  auto* presence = new (std::nothrow) OsPortUdevPresence;
  if (presence == nullptr) {
    OsSetLastError(8);  // not enough memory
    return nullptr;
  }
  presence->udev = udev_new();
  if (presence->udev != nullptr) presence->monitor = udev_monitor_new_from_netlink(presence->udev, "udev");
  // libudev answers negative errno values.
  int failed = presence->monitor == nullptr ? -ENOMEM : 0;
  if (failed == 0) failed = udev_monitor_filter_add_match_subsystem_devtype(presence->monitor, "usb", nullptr);
  if (failed == 0) failed = udev_monitor_enable_receiving(presence->monitor);
  if (failed == 0) {
    presence->fd = udev_monitor_get_fd(presence->monitor);
    if (presence->fd < 0) failed = presence->fd;
  }
  if (failed != 0) {
    (void)OsSetLastErrorFromErrno(-failed);  // the caller reads the last error
    OsPortUdevPresenceClose(presence);
    return nullptr;
  }
  return presence;
}

bool OsPortUdevPresenceChanged(OsPortUdevPresence* presence) {
  if (presence == nullptr) return false;
  bool changed = false;
  for (;;) {
    struct pollfd ready {};
    ready.fd = presence->fd;
    ready.events = POLLIN;
    const int n = poll(&ready, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (ready.revents & POLLIN) == 0) return changed;
    struct udev_device* device = udev_monitor_receive_device(presence->monitor);
    // A message the monitor drops (from an unexpected sender, say) reads as null.
    if (device == nullptr) return changed;
    const char* action = udev_device_get_action(device);
    if (action != nullptr && (strcmp(action, "add") == 0 || strcmp(action, "remove") == 0)) changed = true;
    udev_device_unref(device);
  }
}

int OsPortUdevPresenceFd(const OsPortUdevPresence* presence) { return presence != nullptr ? presence->fd : -1; }
