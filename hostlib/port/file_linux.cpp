#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "hostlib/port/access.h"
#include "hostlib/port/clock.h"
#include "hostlib/port/file.h"
#include "hostlib/port/file_share.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/path.h"

struct OsPortFile {
  int fd = -1;
  int shareFd = -1;         // the open that carries the sharing marks (fd itself when readable)
  uint32_t access = 0;      // what the caller asked for; enforced here
  bool writableFd = false;  // exclusive region locks need a writable open
  bool temporary = false;
  std::string path;  // absolute, for the temporary file's removal
};

namespace {

bool Fail(int err) {
  OsSetLastErrorFromErrno(err);
  return false;
}

// The system's open flags are tried widest first: a read-write open lets region locks
// be exclusive whatever the caller's access, which is enforced by this layer instead.
// A narrower open is taken only when it still gives every access asked for.
int OpenWidest(const char* path, int create, uint32_t access, bool* writable) {
  const int common = O_CLOEXEC | O_NONBLOCK | create;
  int fd = open(path, O_RDWR | common, 0666);
  *writable = fd >= 0;
  if (fd >= 0 || (errno != EACCES && errno != EPERM && errno != EROFS && errno != ETXTBSY)) return fd;
  if (access == (OS_PORT_ACCESS_READ | OS_PORT_ACCESS_WRITE)) return -1;  // errno is the read-write open's
  const int narrow = access == OS_PORT_ACCESS_WRITE ? O_WRONLY : O_RDONLY;
  fd = open(path, narrow | common, 0666);
  *writable = fd >= 0 && narrow == O_WRONLY;
  if (fd < 0 && access == 0 && !(create & O_CREAT) && errno == EACCES)
    fd = open(path, O_PATH | O_CLOEXEC | (create & O_NOFOLLOW));
  return fd;
}

// A readable open of the same file as fd for the sharing marks: fd itself, or the file
// opened again through fd (never through its name, which may name another file by now).
int ShareDescriptor(int fd) {
  if ((fcntl(fd, F_GETFL) & O_ACCMODE) != O_WRONLY) return fd;
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return open(self, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

int CreateFlags(OsPortDisposition disposition) {
  return disposition == OS_PORT_OPEN_EXISTING || disposition == OS_PORT_OPEN_DIRECTORY ? 0 : O_CREAT;
}

OsPortFile* OpenDirectory(const char* path, int extra) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra);
  if (fd < 0) return Fail(errno == ELOOP && extra ? EACCES : errno), nullptr;
  OsPortFile* file = new OsPortFile;
  file->fd = fd;
  return file;
}

// Opens the file, joins the sharing rules and only then truncates, so a refused open
// never harms another holder's data. An open that truncates counts as writing for the
// sharing rules whatever access it asked for; it needs write permission.
OsPortFile* OpenFile(const char* path, OsPortDisposition disposition, uint32_t access, uint32_t share, int extra) {
  const bool truncates = disposition == OS_PORT_CREATE_ALWAYS || disposition == OS_PORT_CREATE_TEMPORARY;
  bool writable = false;
  const int fd = OpenWidest(path, CreateFlags(disposition) | extra, access, &writable);
  if (fd < 0)
    return Fail(errno == EISDIR || errno == ELOOP ? EACCES : errno), nullptr;  // a folder is not a file to open
  struct stat st;
  int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) || (truncates && !writable) ? EACCES : 0;
  const int flags = fcntl(fd, F_GETFL);
  // A query-only (path) open has no blocking mode to clear.
  if (err == 0 && !(flags & O_PATH) && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) err = errno;
  if (err != 0) {
    close(fd);
    return Fail(err), nullptr;
  }
  OsPortFile* file = new OsPortFile;
  file->fd = fd;
  file->access = access;
  file->writableFd = writable;
  file->temporary = disposition == OS_PORT_CREATE_TEMPORARY;
  const bool deletes = file->temporary;
  const uint32_t held = truncates ? access | OS_PORT_ACCESS_WRITE : access;
  if (held != 0 || deletes) {
    // An open that cannot carry the marks is refused: it would escape the rules.
    file->shareFd = ShareDescriptor(fd);
    if (file->shareFd < 0) {
      const int err = errno;
      OsPortFileClose(file);
      return Fail(err), nullptr;
    }
    if (!OsPortShareJoin(file->shareFd, held, share, deletes)) {
      OsPortFileClose(file);
      OsSetLastError(OS_ERROR_SHARING_VIOLATION);
      return nullptr;
    }
  }
  if (truncates && st.st_size != 0 && ftruncate(fd, 0) != 0) {
    const int err = errno;
    OsPortFileClose(file);
    return Fail(err), nullptr;
  }
  if (file->temporary) {
    char full[4096];
    const size_t n = OsPortFullPathName(path, full, sizeof full);
    file->path = n > 0 && n < sizeof full ? full : path;
  }
  return file;
}

// The temporary file's name goes only when it still names this file.
void RemoveTemporary(const OsPortFile* file) {
  struct stat mine, named;
  if (fstat(file->fd, &mine) != 0 || lstat(file->path.c_str(), &named) != 0) return;
  if (mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) unlink(file->path.c_str());
}

bool Denied() {
  OsSetLastError(OS_ERROR_ACCESS_DENIED);
  return false;
}

}  // namespace

OsPortFile* OsPortFileOpen(const char* path, OsPortDisposition disposition, uint32_t access, uint32_t share) {
  if (OsPortFileInjected("open")) return nullptr;
  if (!path || !*path) return Fail(ENOENT), nullptr;
  if (disposition == OS_PORT_OPEN_DIRECTORY) return OpenDirectory(path, 0);
  return OpenFile(path, disposition, access, share, 0);
}

OsPortFile* OsPortFileOpenNoFollow(const char* path, OsPortDisposition disposition, uint32_t access, uint32_t share) {
  if (OsPortFileInjected("open")) return nullptr;
  if (!path || !*path) return Fail(ENOENT), nullptr;
  if (disposition == OS_PORT_OPEN_DIRECTORY) {
    return OpenDirectory(path, O_NOFOLLOW);
  }
  return OpenFile(path, disposition, access, share, O_NOFOLLOW);
}

bool OsPortFileApplyProfile(OsPortFile* file, const OsPortAccessProfile* profile) {
  if (!file || !profile) return Fail(EINVAL);
  return OsPortApplyProfileFd(file->fd, profile);
}

void OsPortFileClose(OsPortFile* file) {
  if (!file) return;
  if (file->temporary) RemoveTemporary(file);
  if (file->shareFd >= 0 && file->shareFd != file->fd) close(file->shareFd);
  if (file->fd >= 0) close(file->fd);
  delete file;
}

bool OsPortFileRead(OsPortFile* file, void* buffer, uint32_t count, uint32_t* done) {
  *done = 0;
  if (!(file->access & OS_PORT_ACCESS_READ)) return Denied();
  if (OsPortFileInjected("read")) return false;
  while (*done < count) {
    const ssize_t n = read(file->fd, static_cast<char*>(buffer) + *done, count - *done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errno);
    if (n == 0) break;
    *done += static_cast<uint32_t>(n);
  }
  return true;
}

bool OsPortFileWrite(OsPortFile* file, const void* buffer, uint32_t count, uint32_t* done) {
  *done = 0;
  if (!(file->access & OS_PORT_ACCESS_WRITE)) return Denied();
  if (OsPortFileInjected("write")) return false;
  while (*done < count) {
    const ssize_t n = write(file->fd, static_cast<const char*>(buffer) + *done, count - *done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(n < 0 ? errno : ENOSPC);
    *done += static_cast<uint32_t>(n);
  }
  return true;
}

bool OsPortFileSeek(OsPortFile* file, int64_t distance, OsPortOrigin origin, uint64_t* position) {
  static_assert(OS_PORT_SEEK_BEGIN == SEEK_SET && OS_PORT_SEEK_CURRENT == SEEK_CUR && OS_PORT_SEEK_END == SEEK_END,
                "origins are the system's");
  const off_t at = lseek(file->fd, static_cast<off_t>(distance), static_cast<int>(origin));
  if (at < 0) return Fail(errno);
  if (position) *position = static_cast<uint64_t>(at);
  return true;
}

bool OsPortFileSize(OsPortFile* file, uint64_t* size) {
  struct stat st;
  if (fstat(file->fd, &st) != 0) return Fail(errno);
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool OsPortFileOwner(OsPortFile* file, uint32_t* owner, uint32_t* mode, bool* regular) {
  struct stat st;
  if (fstat(file->fd, &st) != 0) return Fail(errno);
  *owner = static_cast<uint32_t>(st.st_uid);
  *mode = static_cast<uint32_t>(st.st_mode & 07777);
  *regular = S_ISREG(st.st_mode);
  return true;
}

bool OsPortFileTruncateHere(OsPortFile* file) {
  if (!(file->access & OS_PORT_ACCESS_WRITE)) return Denied();
  if (OsPortFileInjected("truncate")) return false;
  const off_t at = lseek(file->fd, 0, SEEK_CUR);
  if (at < 0 || ftruncate(file->fd, at) != 0) return Fail(errno);
  return true;
}

bool OsPortFileFlush(OsPortFile* file) {
  if (OsPortFileInjected("flush")) return false;
  return fsync(file->fd) == 0 || Fail(errno);
}

uint64_t OsPortFileTimeFromUnix(int64_t seconds, int64_t nanoseconds) {
  return static_cast<uint64_t>((seconds + kOsFileTimeUnixEpochSeconds) * 10000000 + nanoseconds / 100);
}

void OsPortFileTimeToUnix(uint64_t fileTime, int64_t* seconds, int64_t* nanoseconds) {
  *seconds = static_cast<int64_t>(fileTime / 10000000) - kOsFileTimeUnixEpochSeconds;
  *nanoseconds = static_cast<int64_t>(fileTime % 10000000) * 100;
}

bool OsPortFileGetTimes(OsPortFile* file, uint64_t* accessed, uint64_t* written) {
  struct stat st;
  if (fstat(file->fd, &st) != 0) return Fail(errno);
  if (accessed) *accessed = OsPortFileTimeFromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  if (written) *written = OsPortFileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return true;
}

bool OsPortFileSetTimes(OsPortFile* file, const uint64_t* accessed, const uint64_t* written) {
  timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  const uint64_t* given[2] = {accessed, written};
  for (int i = 0; i < 2; ++i) {
    if (!given[i]) continue;
    int64_t s = 0, ns = 0;
    OsPortFileTimeToUnix(*given[i], &s, &ns);
    times[i].tv_sec = static_cast<time_t>(s);
    times[i].tv_nsec = static_cast<long>(ns);
  }
  return futimens(file->fd, times) == 0 || Fail(errno);
}

namespace {

bool SetRegionLock(OsPortFile* file, short type, uint64_t offset, uint64_t size) {
  struct flock region {};
  region.l_type = type;
  region.l_whence = SEEK_SET;
  region.l_start = static_cast<off_t>(offset);
  region.l_len = static_cast<off_t>(size);
  if (fcntl(file->fd, F_OFD_SETLK, &region) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) {
    OsSetLastError(OS_ERROR_LOCK_VIOLATION);
    return false;
  }
  return Fail(errno);
}

}  // namespace

bool OsPortFileLock(OsPortFile* file, uint64_t offset, uint64_t size) {
  // The system gives exclusive region locks only to opens that may write.
  if (!file->writableFd) return Denied();
  return SetRegionLock(file, F_WRLCK, offset, size);
}

bool OsPortFileLockForReading(OsPortFile* file, uint64_t offset, uint64_t size) {
  return SetRegionLock(file, file->writableFd ? F_WRLCK : F_RDLCK, offset, size);
}

bool OsPortFileUnlock(OsPortFile* file, uint64_t offset, uint64_t size) {
  struct flock region {};
  region.l_type = F_UNLCK;
  region.l_whence = SEEK_SET;
  region.l_start = static_cast<off_t>(offset);
  region.l_len = static_cast<off_t>(size);
  return fcntl(file->fd, F_OFD_SETLK, &region) == 0 || Fail(errno);
}
