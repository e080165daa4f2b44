// The production presence notifier: libudev's monitor of the "usb" subsystem
// (presence_udev_linux.cpp), behind the test seam's operations.
#include "hostlib/port/presence.h"

#include <atomic>
#include <new>

#include "hostlib/port/presence_udev.h"

// The opaque handle callers hold; it owns its udev monitor, which CloseSystem closes with it.
struct OsPortPresence {
  OsPortUdevPresence* udev = nullptr;
};

namespace {

std::atomic<const OsPortPresenceOps*> g_ops{nullptr};

void CloseSystem(OsPortPresence* presence) {
  if (presence == nullptr) return;
  OsPortUdevPresenceClose(presence->udev);
  delete presence;
}

OsPortPresence* OpenSystem() {
  OsPortUdevPresence* udev = OsPortUdevPresenceOpen();
  if (udev == nullptr) return nullptr;  // its last error stays for the caller
  auto* presence = new (std::nothrow) OsPortPresence;
  if (presence == nullptr) {
    // No handle exists to own the monitor, so it is closed here or it would leak.
    OsPortUdevPresenceClose(udev);
    return nullptr;
  }
  presence->udev = udev;
  return presence;
}

}  // namespace

OsPortPresence* OsPortPresenceOpen() {
  const OsPortPresenceOps* ops = g_ops.load();
  // A table may leave an operation null; that one then falls back to the system's.
  return ops != nullptr && ops->open != nullptr ? ops->open() : OpenSystem();
}

bool OsPortPresenceChanged(OsPortPresence* presence) {
  const OsPortPresenceOps* ops = g_ops.load();
  if (ops != nullptr && ops->changed != nullptr) return ops->changed(presence);
  return presence != nullptr && OsPortUdevPresenceChanged(presence->udev);
}

void OsPortPresenceClose(OsPortPresence* presence) {
  const OsPortPresenceOps* ops = g_ops.load();
  // The table installed now decides, not the one at the open: a notifier must be closed under the
  // operations that opened it, or CloseSystem would delete an object it never made.
  if (ops != nullptr && ops->close != nullptr) {
    ops->close(presence);
  } else {
    CloseSystem(presence);
  }
}

int OsPortPresenceFd(OsPortPresence* presence) {
  const OsPortPresenceOps* ops = g_ops.load();
  // An installed table gives -1 even without its own open, since a replaced notifier may hold no
  // udev monitor.
  if (ops != nullptr || presence == nullptr) return -1;
  return OsPortUdevPresenceFd(presence->udev);
}

void OsPortPresenceSetOps(const OsPortPresenceOps* ops) { g_ops.store(ops); }
