#pragma once
// libudev's monitor of the "usb" subsystem, shared by the production notifier
// (presence_linux.cpp) and the simulation build's (presence_sim.cpp), which hears the
// simulated devices besides it. No uevent is parsed here.
struct OsPortUdevPresence;

// The monitor, or null (last error set) when udev's announcements cannot be had.
OsPortUdevPresence* OsPortUdevPresenceOpen();
// True when an "add" or "remove" came since the last call; drains what is pending and
// never blocks.
bool OsPortUdevPresenceChanged(OsPortUdevPresence* presence);
void OsPortUdevPresenceClose(OsPortUdevPresence* presence);
// The monitor's descriptor (readable while an announcement is pending), -1 for null.
int OsPortUdevPresenceFd(const OsPortUdevPresence* presence);
