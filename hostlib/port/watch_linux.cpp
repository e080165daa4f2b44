/*
 * Watches one folder through an inotify descriptor that the watch object owns from open to close.
 * A wait polls it together with the stop event and, on a change, empties the queue and reports
 * only that something happened, so the caller must look at the folder itself.
 */
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "hostlib/port/event.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/watch.h"

struct OsPortWatch {
  int fd;
};

namespace {
constexpr uint64_t kFileTimeOf1970 = 116444736000000000ull;
// The two SELF events also wake the waiter when the folder itself is deleted or moved.
constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                             IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
}  // namespace

OsPortWatch* OsPortWatchOpen(const char* folder) {
  // Non-blocking, because the drain loop in OsPortWatchWait reads until the queue is empty and
  // would otherwise hang there.
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    OsSetLastErrorFromErrno(errno);
    return nullptr;
  }
  if (inotify_add_watch(fd, folder, kEvents | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
    OsSetLastErrorFromErrno(errno);
    close(fd);
    return nullptr;
  }
  auto* watch = new (std::nothrow) OsPortWatch{fd};
  if (!watch) {
    close(fd);
    OsSetLastError(OS_ERROR_NOT_ENOUGH_MEMORY);
  }
  return watch;
}

void OsPortWatchClose(OsPortWatch* watch) {
  if (!watch) return;
  (void)close(watch->fd);  // nothing to do about a failed close
  delete watch;
}

int OsPortWatchWait(OsPortWatch* watch, OsPortEvent* stop) {
  pollfd set[2] = {{OsPortEventFd(stop), POLLIN, 0}, {watch->fd, POLLIN, 0}};
  int ready;
  while ((ready = poll(set, 2, -1)) < 0 && errno == EINTR) {
  }
  if (ready < 0) {
    OsSetLastErrorFromErrno(errno);
    return -1;
  }
  // Stop is tested first, so it wins when both are ready, and the notifications stay queued.
  if (set[0].revents) return 1;
  // Drain every pending notification: one wake stands for all of them.
  alignas(inotify_event) char buffer[4096];
  ssize_t n;
  while ((n = read(watch->fd, buffer, sizeof buffer)) > 0) {
  }
  // EAGAIN is the normal end of the drain.
  if (n < 0 && errno != EAGAIN && errno != EINTR) {
    OsSetLastErrorFromErrno(errno);
    return -1;
  }
  return 0;
}

// A modification time 1.5 s after 1970 gives 15000000 units plus the 1970 offset.
bool OsPortWatchFileTime(const char* path, uint64_t* fileTime) {
  struct stat st {};
  if (stat(path, &st) != 0) {
    OsSetLastErrorFromErrno(errno);
    return false;
  }
  *fileTime = static_cast<uint64_t>(st.st_mtim.tv_sec) * 10000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100 +
              kFileTimeOf1970;
  return true;
}
