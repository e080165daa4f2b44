#pragma once
// A manual-reset event: signalled from Set until Reset, whoever waits. It is a
// descriptor (eventfd), readable while signalled, so it can join a poll set with
// sockets and pipes.
#include <cstdint>

struct OsPortEvent;

enum : uint32_t {
  OS_PORT_WAIT_SIGNALLED = 0,
  OS_PORT_WAIT_TIMEOUT = 258,
  OS_PORT_WAIT_FAILED = 0xFFFFFFFFu,
};

// Null with the last error when the system refuses.
OsPortEvent* OsPortEventCreate(bool signalled);
void OsPortEventClose(OsPortEvent* event);
// false with the last error.
[[nodiscard]] bool OsPortEventSet(OsPortEvent* event);
[[nodiscard]] bool OsPortEventReset(OsPortEvent* event);
// Waits up to timeoutMs (negative: without limit) until the event is signalled;
// the event stays signalled. OS_PORT_WAIT_* (failed sets the last error).
uint32_t OsPortEventWait(OsPortEvent* event, int32_t timeoutMs);
// The event's descriptor.
int OsPortEventFd(const OsPortEvent* event);
// The same wait on any pollable descriptor (readable = signalled).
uint32_t OsPortWaitFd(int fd, int32_t timeoutMs);
