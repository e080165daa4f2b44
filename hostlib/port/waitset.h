#pragma once
// One wait on several things at once, waking on the first that is signalled:
// pollable descriptors (the local events of event.h, processes watched through
// OsPortProcessWatch, sockets) and the named objects of namedsync.h. Descriptors are
// polled; named objects are looked at in slices of 20 ms between polls (a lone named
// object is waited on directly). Waiting on a mutex takes it; waiting on an
// auto-reset event resets it; nothing else is consumed.
#include <cstddef>
#include <cstdint>

enum OsPortWaitKind : uint32_t {
  OS_PORT_WAITITEM_FD = 1,    // value: a descriptor, readable = signalled
  OS_PORT_WAITITEM_SYNC = 2,  // value: a handle value of namedsync.h
};

struct OsPortWaitItem {
  OsPortWaitKind kind;
  int64_t value;
};

enum OsPortWaitResult : uint32_t {
  OS_PORT_WAITANY_SIGNALLED = 0,
  OS_PORT_WAITANY_ABANDONED = 1,  // a mutex whose owner died: now the caller's
  OS_PORT_WAITANY_TIMEOUT = 2,
  OS_PORT_WAITANY_FAILED = 3,  // last error set (6 for a handle value that is not open)
};

// Waits up to timeoutMs (negative: without limit) for any item; *index gets the lowest
// signalled one. At most 64 items.
OsPortWaitResult OsPortWaitAny(const OsPortWaitItem* items, size_t count, int32_t timeoutMs, size_t* index);

// A descriptor (3 or more) that becomes readable when process pid ends; -1 with the
// last error when there is no such process.
int OsPortProcessWatch(uint64_t pid);
void OsPortProcessWatchClose(int fd);
