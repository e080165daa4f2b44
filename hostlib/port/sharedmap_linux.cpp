#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "hostlib/port/fdio_linux.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/sharedmap.h"

namespace {

// The name every section of this layer carries; a reader checks it before mapping.
constexpr char kSectionName[] = "nvq-osmem";
constexpr int kSectionSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
// Byte 1 of a marked file: every holder keeps it shared, the last one gets it alone.
constexpr off_t kPresenceByte = 1;

bool Fail(int err) {
  OsSetLastErrorFromErrno(err);
  return false;
}

int FailFd(int err) {
  OsSetLastErrorFromErrno(err);
  return -1;
}

// Moves a descriptor to 3 or more, so that a handle field holding it is never 0.
int AboveStandard(int fd) {
  if (fd < 0 || fd >= 3) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  close(fd);
  if (moved < 0) errno = err;
  return moved;
}

bool RangeLock(int fd, short type, off_t start, bool wait) { return OsPortFdLockByte(fd, type, start, wait); }

bool IsMarked(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & S_ISVTX) != 0; }

// True when path still names the file open as fd (never following a link).
bool NamesFile(const char* path, int fd) {
  struct stat byName {
  }, byFd{};
  return lstat(path, &byName) == 0 && fstat(fd, &byFd) == 0 && byName.st_dev == byFd.st_dev &&
         byName.st_ino == byFd.st_ino;
}

// The caller holds byte 1 alone: nobody else holds the file, so its name goes.
void RemoveIfOurs(const char* path, int fd) {
  if (NamesFile(path, fd)) (void)unlink(path);  // already gone or replaced: nothing of ours to remove
}

// Joins the holders of a marked file: the shared lock on byte 1. A file whose
// holders all died is removed here (kGone), as is one whose last holder removed it
// meanwhile.
OsPortPresence JoinHolders(const char* path, int fd) {
  return OsPortFdJoinHolders(fd, kPresenceByte, [path, fd] { RemoveIfOurs(path, fd); });
}

// Marks a file this process just created as temporary. The presence lock comes first,
// so that nobody ever sees the mark on a file without a holder.
bool MarkTemporary(int fd) {
  if (!RangeLock(fd, F_RDLCK, kPresenceByte, false)) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return fchmod(fd, (st.st_mode & 07777) | S_ISVTX) == 0;
}

}  // namespace

int OsPortMapFileOpen(const char* path, OsPortMapDisposition disposition, bool readOnly,
                      const OsPortAccessProfile* profile, bool* existed) {
  if (existed) *existed = false;
  if (!path || !*path || disposition < OS_PORT_MAP_CREATE_ALWAYS || disposition > OS_PORT_MAP_OPEN_ALWAYS) {
    return FailFd(EINVAL);
  }
  const bool creates = disposition != OS_PORT_MAP_OPEN_EXISTING;
  const int access = readOnly && !creates ? O_RDONLY : O_RDWR;
  // A stale marked file found on the way is removed; a few rounds settle any race.
  for (int round = 0; round < 8; ++round) {
    bool made = false;
    int fd = open(path, access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT && creates) {
      fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
      if (fd < 0 && errno == EEXIST) continue;
      made = fd >= 0;
    }
    fd = AboveStandard(fd);
    if (fd < 0) return FailFd(errno);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      const int err = S_ISREG(st.st_mode) ? errno : EACCES;
      close(fd);
      return FailFd(err);
    }
    if (!made && IsMarked(st)) {
      const OsPortPresence joined = JoinHolders(path, fd);
      if (joined != OsPortPresence::kHeld) {
        const int err = errno;
        close(fd);
        if (joined == OsPortPresence::kFailed) return FailFd(err);
        if (creates) continue;
        return FailFd(ENOENT);
      }
    }
    bool ok = true;
    if (made && profile) ok = OsPortApplyProfileFd(fd, profile);
    if (ok && !made && (disposition == OS_PORT_MAP_CREATE_ALWAYS || disposition == OS_PORT_MAP_CREATE_TEMPORARY)) {
      ok = ftruncate(fd, 0) == 0;
    }
    if (ok && disposition == OS_PORT_MAP_CREATE_TEMPORARY && !IsMarked(st)) ok = MarkTemporary(fd);
    if (!ok) {
      const int err = errno;
      if (made) (void)unlink(path);  // our own half-made file: nobody else holds it yet
      close(fd);
      return FailFd(err);
    }
    if (existed) *existed = !made;
    return fd;
  }
  return FailFd(EAGAIN);
}

bool OsPortMapFilePresent(const char* path) {
  // Read-write: joining the holders tests the presence byte with a write lock.
  const int fd = OsPortMapFileOpen(path, OS_PORT_MAP_OPEN_EXISTING, false, nullptr, nullptr);
  if (fd >= 0) {
    OsPortMapFileClose(fd, path);  // other holders keep it; one that left meanwhile made it stale anyway
    return true;
  }
  // Gone (never there, or stale and removed just now), or there but not ours to open.
  struct stat st {};
  return path && *path && lstat(path, &st) == 0;
}

void OsPortMapFileClose(int fd, const char* path) {
  if (fd < 0) return;
  struct stat st {};
  if (path && fstat(fd, &st) == 0 && IsMarked(st) && st.st_nlink > 0 && RangeLock(fd, F_WRLCK, kPresenceByte, false)) {
    RemoveIfOurs(path, fd);
  }
  close(fd);
}

int64_t OsPortMapFileSize(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return FailFd(errno);
  return st.st_size;
}

bool OsPortMapFileSetSize(int fd, uint64_t size) {
  if (size > static_cast<uint64_t>(INT64_MAX)) return Fail(EINVAL);
  return ftruncate(fd, static_cast<off_t>(size)) == 0 || Fail(errno);
}

bool OsPortMapFileFlush(int fd) { return fsync(fd) == 0 || Fail(errno); }

bool OsPortMapFileLock(int fd) {
  if (RangeLock(fd, F_WRLCK, 0, false)) return true;
  if (errno == EAGAIN || errno == EACCES) {
    OsSetLastError(OS_ERROR_LOCK_VIOLATION);
    return false;
  }
  return Fail(errno);
}

bool OsPortMapFileUnlock(int fd) { return RangeLock(fd, F_UNLCK, 0, false) || Fail(errno); }

void* OsPortMapView(int fd, uint64_t offset, size_t length, bool readOnly, bool copyOnWrite) {
  if (length == 0 || offset > static_cast<uint64_t>(INT64_MAX) || offset % OsPortMapPageSize() != 0) {
    Fail(EINVAL);
    return nullptr;
  }
  const int protection = readOnly ? PROT_READ : PROT_READ | PROT_WRITE;
  void* base =
      mmap(nullptr, length, protection, copyOnWrite ? MAP_PRIVATE : MAP_SHARED, fd, static_cast<off_t>(offset));
  if (base == MAP_FAILED) {
    Fail(errno);
    return nullptr;
  }
  return base;
}

bool OsPortUnmapView(void* base, size_t length) { return munmap(base, length) == 0 || Fail(errno); }

bool OsPortFlushView(void* base, size_t length) { return msync(base, length, MS_SYNC) == 0 || Fail(errno); }

uint32_t OsPortMapPageSize() {
  const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<uint32_t>(size) : 4096;
}

int OsPortSectionCreate(uint64_t size) {
  if (size == 0 || size > static_cast<uint64_t>(INT64_MAX)) return FailFd(EINVAL);
  const int fd = AboveStandard(memfd_create(kSectionName, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd < 0) return FailFd(errno);
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 || fcntl(fd, F_ADD_SEALS, kSectionSeals) != 0) {
    const int err = errno;
    close(fd);
    return FailFd(err);
  }
  return fd;
}

void OsPortSectionClose(int fd) {
  if (fd >= 0) close(fd);
}

namespace {

// The descriptor is a section of this layer: a memory file of our name, sealed as
// this layer seals, of at least size bytes.
bool IsOurSection(int fd, uint64_t size) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < size) return false;
  if (fcntl(fd, F_GET_SEALS) != kSectionSeals) return false;
  char self[64];
  char target[PATH_MAX];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(self, target, sizeof target - 1);
  if (n < 0) return false;
  target[n] = '\0';
  char expected[64];
  snprintf(expected, sizeof expected, "/memfd:%s ", kSectionName);
  return strncmp(target, expected, strlen(expected)) == 0;
}

}  // namespace

int OsPortSectionOpen(uint64_t pid, uint64_t handle, uint64_t size, bool readOnly, OsPortSectionRefusal* why) {
  OsPortSectionRefusal refusal = OS_PORT_SECTION_PROCESS;
  int fd = -1;
  int err = ESRCH;
  if (pid != 0 && pid <= static_cast<uint64_t>(INT_MAX)) {
    char folder[64];
    snprintf(folder, sizeof folder, "/proc/%llu", static_cast<unsigned long long>(pid));
    // The process folder stays that process's even if the id is reused meanwhile.
    const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (dir < 0) {
      err = errno;
    } else if (fstat(dir, &st) != 0 || (st.st_uid != geteuid() && st.st_uid != 0)) {
      err = EACCES;
    } else {
      refusal = OS_PORT_SECTION_DESCRIPTOR;
      err = EBADF;
      if (handle >= 3 && handle <= static_cast<uint64_t>(INT_MAX)) {
        char entry[64];
        snprintf(entry, sizeof entry, "fd/%llu", static_cast<unsigned long long>(handle));
        fd = AboveStandard(openat(dir, entry, (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
        err = errno;
        if (fd >= 0 && !IsOurSection(fd, size)) {
          close(fd);
          fd = -1;
          err = EACCES;
        }
      }
    }
    if (dir >= 0) close(dir);
  }
  if (why) *why = fd >= 0 ? OS_PORT_SECTION_OK : refusal;
  return fd >= 0 ? fd : FailFd(err);
}
