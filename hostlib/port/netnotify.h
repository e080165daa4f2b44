#pragma once
// Notices of adapter changes: a routing netlink socket subscribed to links and to IPv4
// and IPv6 addresses, its messages read by libmnl on a thread of the layer's own. Each
// message becomes one of three notices for the caller's callback, which runs on that
// thread: something new (an address added, a link that came up), something removed (an
// address or a link gone, a link that went down), and the initial notice the layer
// gives once right after it started. Other link messages (a changed parameter) are
// ignored.
#include <cstddef>
#include <cstdint>

enum OsPortNetNotice : uint32_t {
  OS_PORT_NETNOTICE_NONE = 0,
  OS_PORT_NETNOTICE_NEW = 1,
  OS_PORT_NETNOTICE_REMOVED = 2,
  OS_PORT_NETNOTICE_INITIAL = 3,
};

// notice: an OsPortNetNotice.
typedef void (*OsPortNetNotifyFn)(void* context, uint32_t notice);

struct OsPortNetNotify;

// Starts the thread; null with the last error when the socket or the thread cannot be had.
OsPortNetNotify* OsPortNetNotifyStart(OsPortNetNotifyFn callback, void* context);
// Ends the thread (the callback is not running and never runs again when it returns).
void OsPortNetNotifyStop(OsPortNetNotify* notify);

// The notices of a buffer of routing netlink messages as received, in order; at most
// capacity are stored, and the count of all is returned. Malformed messages end the walk.
size_t OsPortNetNotifyParse(const void* buffer, size_t length, OsPortNetNotice* notices, size_t capacity);
