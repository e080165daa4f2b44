#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hostlib/port/env.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/logfile.h"

namespace {

bool Fail() {
  OsSetLastError(OsLastErrorFromErrno(errno));
  return false;
}

// An environment variable that holds an absolute path fitting out.
bool EnvPath(const char* name, char* out, size_t size) {
  const size_t length = OsPortEnvGet(name, out, size);
  return length > 0 && length < size && out[0] == '/';
}

bool HomeFolder(char* out, size_t size) {
  if (EnvPath("HOME", out, size)) return true;
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found || !found->pw_dir) return false;
  return static_cast<size_t>(snprintf(out, size, "%s", found->pw_dir)) < size;
}

}  // namespace

int OsPortLogOpen(const char* path, const OsPortAccessProfile* profile) {
  for (;;) {
    // An existing file keeps its mode: the common case costs one open.
    int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno != ENOENT || !profile) break;
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      // A file whose group could not be set stays its owner's alone, and is still the log.
      if (!OsPortApplyProfileFd(fd, profile)) OsSetLastError(OS_ERROR_SUCCESS);
      return fd;
    }
    if (errno != EEXIST && errno != EINTR) break;  // made meanwhile by another writer: open that one
  }
  Fail();
  return -1;
}

bool OsPortLogAppend(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return Fail();
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool OsPortLogFlush(int fd) { return fdatasync(fd) == 0 || Fail(); }

void OsPortLogClose(int fd) {
  if (fd >= 0) close(fd);
}

bool OsPortLogMakeFolder(const char* path, const OsPortAccessProfile* profile) {
  if (OsPortMakeFolder(path, profile, nullptr) || OsGetLastError() == OS_ERROR_ALREADY_EXISTS) {
    OsSetLastError(OS_ERROR_SUCCESS);
    return true;
  }
  return false;
}

bool OsPortLogStateFolder(char* out, size_t size) {
  if (EnvPath("XDG_STATE_HOME", out, size)) return true;
  char home[512];
  if (!HomeFolder(home, sizeof home)) return false;
  return static_cast<size_t>(snprintf(out, size, "%s/.local/state", home)) < size;
}
