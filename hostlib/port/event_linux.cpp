/*
 * Builds a manual-reset event on an eventfd counter: nonzero means signalled. Set adds one, Reset
 * reads the counter back to zero, and waiting only polls, so it consumes nothing and every waiter
 * sees the same state. OsPortWaitFd does the waiting for events and for other descriptors alike.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "hostlib/port/clock.h"
#include "hostlib/port/event.h"
#include "hostlib/port/lasterror.h"

struct OsPortEvent {
  int fd;
};

OsPortEvent* OsPortEventCreate(bool signalled) {
  const int fd = eventfd(signalled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    OsSetLastErrorFromErrno(errno);
    return nullptr;
  }
  OsPortEvent* event = new (std::nothrow) OsPortEvent{fd};
  if (!event) {
    // No event owns the descriptor yet, so it is closed here or it would leak.
    close(fd);
    OsSetLastError(OS_ERROR_NOT_ENOUGH_MEMORY);
  }
  return event;
}

void OsPortEventClose(OsPortEvent* event) {
  if (!event) return;
  close(event->fd);
  delete event;
}

bool OsPortEventSet(OsPortEvent* event) {
  const uint64_t one = 1;
  // A full counter (EAGAIN) is already signalled.
  if (write(event->fd, &one, sizeof one) == sizeof one || errno == EAGAIN) return true;
  OsSetLastErrorFromErrno(errno);
  return false;
}

// One read clears the whole counter, so a single Reset undoes several Sets.
bool OsPortEventReset(OsPortEvent* event) {
  uint64_t count;
  // The descriptor does not block: an unsignalled event reads EAGAIN.
  if (read(event->fd, &count, sizeof count) == sizeof count || errno == EAGAIN) return true;
  OsSetLastErrorFromErrno(errno);
  return false;
}

uint32_t OsPortEventWait(OsPortEvent* event, int32_t timeoutMs) { return OsPortWaitFd(event->fd, timeoutMs); }

int OsPortEventFd(const OsPortEvent* event) { return event->fd; }

uint32_t OsPortWaitFd(int fd, int32_t timeoutMs) {
  const uint64_t deadline = OsPortMonotonicNs() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs) * 1000000u;
  int wait = timeoutMs < 0 ? -1 : timeoutMs;
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, wait);
    if (ready > 0) {
      // Data wins over a hang-up reported with it; an error or hang-up alone fails the wait.
      if (entry.revents & POLLIN) return OS_PORT_WAIT_SIGNALLED;
      OsSetLastError(OS_ERROR_INVALID_HANDLE);
      return OS_PORT_WAIT_FAILED;
    }
    if (ready == 0) return OS_PORT_WAIT_TIMEOUT;
    if (errno != EINTR) {
      OsSetLastErrorFromErrno(errno);
      return OS_PORT_WAIT_FAILED;
    }
    if (timeoutMs >= 0) {
      const uint64_t now = OsPortMonotonicNs();
      // After a signal only the time left is waited, rounded up so as not to end early: 1.2 ms
      // left gives 2. The comparison keeps the unsigned subtraction from wrapping.
      wait = now >= deadline ? 0 : static_cast<int>((deadline - now + 999999) / 1000000);
    }
  }
}
