/*
 * Waits on a mixed set by splitting it: descriptors go into a poll array, handle values are looked
 * up as named objects. Each pass polls without blocking, then tests the items in caller order, so
 * the lowest index wins. Between passes it sleeps in poll, which a descriptor can end early. A
 * process joins such a set through a pidfd, which turns readable when the process exits.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "hostlib/port/lasterror.h"
#include "hostlib/port/namedsync_linux.h"
#include "hostlib/port/waitset.h"

namespace {

constexpr size_t kMaxItems = 64;
constexpr int64_t kSliceMs = 20;

// Monotonic, so setting the system clock neither stretches nor shortens a wait.
int64_t NowMs() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

OsPortWaitResult Failed(int err) {
  OsSetLastErrorFromErrno(err);
  return OS_PORT_WAITANY_FAILED;
}

}  // namespace

OsPortWaitResult OsPortWaitAny(const OsPortWaitItem* items, size_t count, int32_t timeoutMs, size_t* index) {
  if (!items || !index || count == 0 || count > kMaxItems) return Failed(EINVAL);
  // Holding shared pointers keeps the looked-up objects alive for the whole wait.
  std::shared_ptr<OsPortSyncObject> objects[kMaxItems];
  struct pollfd fds[kMaxItems];
  size_t fdCount = 0;
  size_t syncCount = 0;
  for (size_t i = 0; i < count; ++i) {
    if (items[i].kind == OS_PORT_WAITITEM_SYNC) {
      objects[i] = items[i].value > 0 && items[i].value <= UINT32_MAX
                       ? OsPortSyncFind(static_cast<uint32_t>(items[i].value))
                       : nullptr;
      if (!objects[i]) {
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
        return OS_PORT_WAITANY_FAILED;
      }
      ++syncCount;
    } else if (items[i].kind == OS_PORT_WAITITEM_FD && items[i].value >= 0 && items[i].value <= INT32_MAX) {
      // The array is packed, without gaps for named objects; the scan below relies on both having
      // the same order.
      fds[fdCount] = {static_cast<int>(items[i].value), POLLIN, 0};
      ++fdCount;
    } else {
      return Failed(EINVAL);
    }
  }
  if (syncCount == 1 && fdCount == 0) {
    *index = 0;
    while (!objects[*index]) ++*index;
    return OsPortSyncWaitOne(objects[*index].get(), timeoutMs);
  }
  const int64_t end = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
  for (;;) {
    // Descriptors first without waiting, then every item in order: the lowest
    // signalled one wins, and only that one is taken.
    if (fdCount > 0 && poll(fds, fdCount, 0) < 0 && errno != EINTR) return Failed(errno);
    size_t nextFd = 0;
    for (size_t i = 0; i < count; ++i) {
      if (objects[i]) {
        const OsPortWaitResult result = OsPortSyncTry(objects[i].get());
        if (result != OS_PORT_WAITANY_TIMEOUT) {
          *index = i;
          return result;
        }
      } else {
        const struct pollfd& fd = fds[nextFd++];
        if (fd.revents & (POLLIN | POLLHUP | POLLERR)) {
          *index = i;
          return OS_PORT_WAITANY_SIGNALLED;
        }
        // poll succeeds even with a closed descriptor in the set and only marks it here. A
        // signalled item at a lower index has already won by then.
        if (fd.revents & POLLNVAL) return Failed(EBADF);
      }
    }
    const int64_t left = end < 0 ? INT32_MAX : end - NowMs();
    // Checked after the pass, so a timeout of 0 still tests every item once.
    if (left <= 0) return OS_PORT_WAITANY_TIMEOUT;
    // With named objects in the set, look at them again after a slice.
    const int64_t sleep = syncCount > 0 && left > kSliceMs ? kSliceMs : left;
    // With a named object and 50 ms left, the sleeps are about 20, 20 and 10 ms. The next pass
    // polls again, so this result is not needed.
    if (poll(fds, fdCount, static_cast<int>(sleep)) < 0 && errno != EINTR) return Failed(errno);
  }
}

int OsPortProcessWatch(uint64_t pid) {
  if (pid == 0 || pid > static_cast<uint64_t>(INT32_MAX)) {
    OsSetLastErrorFromErrno(ESRCH);
    return -1;
  }
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd >= 0 && fd < 3) {
    // Kept above the standard descriptors, so a handle field holding it is never 0.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = moved;
  } else if (fd >= 0) {
    (void)fcntl(fd, F_SETFD, FD_CLOEXEC);  // pidfds are close-on-exec already
  }
  if (fd < 0) OsSetLastErrorFromErrno(errno);
  return fd;
}

void OsPortProcessWatchClose(int fd) {
  if (fd >= 0) close(fd);
}
