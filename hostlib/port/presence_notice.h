#pragma once
// The notices through which the simulation build's USB devices (the simulated device, the
// virtual cable's host face) announce their arrivals and removals to the presence
// notifiers of the host library: one datagram shaped as a kernel uevent, a header
// "ACTION@DEVPATH" and "KEY=VALUE" fields, each ended by a zero byte:
//
//   remove@/tmp/x/device \0 ACTION=remove \0 DEVPATH=/tmp/x/device \0 SUBSYSTEM=usb \0
//   DEVTYPE=usb_device \0
//
// The reader is compiled in every build (a fuzz target reads any bytes with it); the
// announcer and the notifier that receives them are the simulation build's
// (presence_sim.cpp).
#include <cstddef>

// Whether a notice of size bytes announces a USB device's arrival or removal: a field
// SUBSYSTEM=usb and a field ACTION=add or ACTION=remove, a later field of the same key
// replacing an earlier one. Reads only the size bytes given; a last field without its
// zero byte counts as ended there. Fields with a key longer than 64 bytes or a value
// longer than 4,096 bytes are not read.
bool OsPortPresenceNoticeIsChange(const char* bytes, size_t size);

// Writes the notice of action ("add" or "remove") for the device at devpath into out:
// its length, or 0 when it does not fit size or an argument is missing or empty.
size_t OsPortPresenceNoticeMake(char* out, size_t size, const char* action, const char* devpath);
