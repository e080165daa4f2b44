#pragma once
// Arrivals and removals of USB devices, as the system announces them: the presence
// monitor of an open connection checks its device only after such a change (and a few
// passes after it) instead of every second. Production reads the udev monitor of the
// "usb" subsystem; the simulation build hears the simulated devices besides it (their
// notices in the folder NVQ_USBPRESENCEDIR names, presence_notice.h); tests replace the
// three operations.
struct OsPortPresence;

// A notifier, or null when the system's announcements cannot be had (the caller then
// checks its device every pass).
OsPortPresence* OsPortPresenceOpen();
// True when at least one USB device arrived or went since the last call; the pending
// announcements are consumed. Never blocks.
bool OsPortPresenceChanged(OsPortPresence* presence);
void OsPortPresenceClose(OsPortPresence* presence);
// A descriptor that becomes readable when an announcement is pending, for a wait that
// also watches other things; -1 for none (null, or the test seam's notifier), and the
// caller then asks OsPortPresenceChanged at its own pace.
int OsPortPresenceFd(OsPortPresence* presence);

// Simulation build only: what a simulated device (or the virtual cable's host face) does
// as it is plugged in ("add") or unplugged ("remove"): its notice goes to every notifier
// listening in NVQ_USBPRESENCEDIR (unset: nobody hears it). Never fails the caller.
void OsPortPresenceAnnounce(const char* action, const char* devpath);

// Test seam: the operations that stand for the three above (null: the system's again).
struct OsPortPresenceOps {
  OsPortPresence* (*open)();
  bool (*changed)(OsPortPresence* presence);
  void (*close)(OsPortPresence* presence);
};
void OsPortPresenceSetOps(const OsPortPresenceOps* ops);
