/*
 * Moves whole buffers between raw descriptors and places one-byte locks on files. OsPortFdCopy
 * writes each block it reads through OsPortFdWriteAll, and OsPortFdJoinHolders builds on
 * OsPortFdLockByte to tell whether a file still has holders. Failures leave the reason in errno.
 */
#include "hostlib/port/fdio_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

bool OsPortFdWriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t done = write(fd, data, n);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return false;
    if (done == 0) return errno = ENOSPC, false;
    data += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

bool OsPortFdCopy(int from, int to) {
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t n = read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!OsPortFdWriteAll(to, buffer.data(), static_cast<size_t>(n))) return false;
  }
}

bool OsPortFdLockByte(int fd, short type, off_t start, bool wait) {
  // Zeroing matters: open-file-description locks require l_pid to be 0.
  struct flock region {};
  region.l_type = type;
  region.l_whence = SEEK_SET;
  region.l_start = start;
  region.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &region) == 0) return true;
    if (errno != EINTR) return false;
  }
}

OsPortPresence OsPortFdJoinHolders(int fd, off_t presenceByte, const std::function<void()>& removeName) {
  // Getting the exclusive lock proves there is no other holder. It is not released here, so
  // joiners wait in the shared lock below while removeName runs.
  if (OsPortFdLockByte(fd, F_WRLCK, presenceByte, false)) {
    removeName();
    return OsPortPresence::kGone;
  }
  if (errno != EAGAIN && errno != EACCES) return OsPortPresence::kFailed;
  // A releaser holds the byte alone only while it removes the name: the wait is short.
  if (!OsPortFdLockByte(fd, F_RDLCK, presenceByte, true)) return OsPortPresence::kFailed;
  struct stat st {};
  // The name may have been removed during the wait, so the link count is read only once the shared
  // lock is held.
  if (fstat(fd, &st) != 0) return OsPortPresence::kFailed;
  return st.st_nlink == 0 ? OsPortPresence::kGone : OsPortPresence::kHeld;
}
