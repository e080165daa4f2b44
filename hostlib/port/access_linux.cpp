// Permission profiles and the guarded removal of trees in shared folders.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostlib/port/access.h"
#include "hostlib/port/file.h"
#include "hostlib/port/lasterror.h"

namespace {

bool Fail(int err) {
  OsSetLastErrorFromErrno(err);
  return false;
}

bool DeleteBelow(int parent, const char* name, int depth);

// Empties the open folder fd; true when everything went.
bool EmptyFolder(int fd, int depth) {
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  bool all = true;
  for (const std::string& name : names) all = DeleteBelow(dirfd(dir), name.c_str(), depth + 1) && all;
  closedir(dir);
  return all;
}

bool DeleteBelow(int parent, const char* name, int depth) {
  struct stat st;
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(errno);
  if (S_ISLNK(st.st_mode)) {
    // The link itself may go inside a tree; the entry asked for is never a link.
    if (depth == 0) return Fail(EACCES);
    return unlinkat(parent, name, 0) == 0 || Fail(errno);
  }
  if (st.st_uid != geteuid()) return Fail(EACCES);
  if (!S_ISDIR(st.st_mode)) return unlinkat(parent, name, 0) == 0 || Fail(errno);
  if (depth > 64) return Fail(ENAMETOOLONG);
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(errno);
  // The entry must still be the folder that was checked.
  struct stat opened;
  if (fstat(fd, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
    close(fd);
    return Fail(EACCES);
  }
  const bool emptied = EmptyFolder(fd, depth);
  if (!emptied) return false;
  return unlinkat(parent, name, AT_REMOVEDIR) == 0 || Fail(errno);
}

// The mode an entry of mode current gets; with a profile never anything for others.
mode_t NewMode(mode_t current, bool writable, const OsPortAccessProfile* profile) {
  const mode_t writeBits = S_IWUSR | S_IWGRP | S_IWOTH;
  if (!profile) return writable ? (current & 07777) | S_IWUSR : current & 07777 & ~writeBits;
  mode_t mode = S_ISDIR(current) ? profile->folderMode : profile->fileMode;
  if (!S_ISDIR(current) && (current & S_IXUSR)) mode |= (mode & S_IRGRP) ? (S_IXUSR | S_IXGRP) : S_IXUSR;
  mode &= 07770;
  return writable ? mode : mode & ~writeBits;
}

// Changes the mode of the entry open as fd. A descriptor opened with O_PATH cannot
// take fchmod; its /proc link names exactly that entry, whatever happened to its path.
bool ChangeMode(int fd, mode_t mode) {
  if (fchmod(fd, mode) == 0) return true;
  if (errno != EBADF) return false;
  char link[48];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  return chmod(link, mode) == 0;
}

// Gives the entry open as fd (status st) its new mode and, with a profile, its group.
// A group that cannot be set leaves the entry to its owner alone. False (errno) when
// the entry did not get what was asked.
bool ApplyToEntry(int fd, const struct stat& st, bool writable, const OsPortAccessProfile* profile) {
  mode_t mode = NewMode(st.st_mode, writable, profile);
  bool grouped = true;
  int err = 0;
  if (profile && profile->group >= 0 && st.st_gid != static_cast<gid_t>(profile->group)) {
    grouped = fchownat(fd, "", static_cast<uid_t>(-1), static_cast<gid_t>(profile->group), AT_EMPTY_PATH) == 0;
    if (!grouped) {
      err = errno;
      mode &= 0700;
    }
  }
  if (!ChangeMode(fd, mode)) return false;
  errno = err;
  return grouped;
}

// The entry name of folder parent, open without following a link.
int OpenEntry(int parent, const char* name, struct stat* st) {
  const int fd = openat(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Applies the profile to the entry open as fd and, for a folder, below it. The first
// failure's errno lands in *firstError.
void ApplyBelow(int fd, const struct stat& st, const OsPortAccessProfile* profile, int depth, int* firstError) {
  auto failed = [firstError](int err) {
    if (*firstError == 0) *firstError = err ? err : EIO;
  };
  // The folder first, so that its owner may read it afterwards.
  if (!ApplyToEntry(fd, st, true, profile)) failed(errno);
  if (!S_ISDIR(st.st_mode)) return;
  if (depth >= 255) return failed(ENAMETOOLONG);
  const int listing = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return failed(errno);
  DIR* dir = fdopendir(listing);
  if (!dir) {
    failed(errno);
    close(listing);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  for (const std::string& name : names) {
    struct stat child;
    const int childFd = OpenEntry(dirfd(dir), name.c_str(), &child);
    if (childFd < 0) {
      if (errno != ENOENT) failed(errno);  // removed meanwhile: nothing left to change
      continue;
    }
    // A second name of a file may lead anywhere on the file system, so it is not changed.
    const bool takes = S_ISDIR(child.st_mode) || (S_ISREG(child.st_mode) && child.st_nlink == 1);
    if (takes) ApplyBelow(childFd, child, profile, depth + 1, firstError);
    close(childFd);
  }
  closedir(dir);
}

}  // namespace

int64_t OsPortGroupLookup(const char* text) {
  if (!text || !*text) return Fail(ENOENT), -1;
  char* end = nullptr;
  const long number = strtol(text, &end, 10);
  if (*end == '\0' && number >= 0) return number;
  std::vector<char> buffer(16384);
  struct group record;
  struct group* found = nullptr;
  if (getgrnam_r(text, &record, buffer.data(), buffer.size(), &found) != 0 || !found) return Fail(ENOENT), -1;
  return found->gr_gid;
}

bool OsPortApplyProfile(const char* path, const OsPortAccessProfile* profile) {
  return OsPortSetWritable(path, true, profile);
}

bool OsPortApplyProfileFd(int fd, const OsPortAccessProfile* profile) {
  if (OsPortFileInjected("chmod")) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(errno);
  return ApplyToEntry(fd, st, true, profile) || Fail(errno);
}

bool OsPortApplyProfileTree(const char* path, const OsPortAccessProfile* profile) {
  if (OsPortFileInjected("chmod")) return false;
  struct stat st;
  const int fd = OpenEntry(AT_FDCWD, path, &st);
  if (fd < 0) return Fail(errno);
  if (S_ISLNK(st.st_mode)) {
    close(fd);
    return Fail(ELOOP);
  }
  int firstError = 0;
  ApplyBelow(fd, st, profile, 0, &firstError);
  close(fd);
  return firstError == 0 || Fail(firstError);
}

bool OsPortMakeFolder(const char* path, const OsPortAccessProfile* profile, bool* applied) {
  if (applied) *applied = false;
  if (OsPortFileInjected("mkdir")) return false;
  // Owner-only from the start: nobody else can reach it before it has its profile.
  if (mkdir(path, profile ? 0700 : 0777) != 0) return Fail(errno);
  if (!profile) {
    if (applied) *applied = true;
    return true;
  }
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return true;  // replaced meanwhile: what stands there now is not ours to change
  const bool done = OsPortApplyProfileFd(fd, profile);
  if (!done) {
    // Whatever failed, the folder is its owner's alone.
    if (fchmod(fd, 0700) != 0) {
      // It was made 0700 already; nothing else could have widened it.
    }
  }
  close(fd);
  if (applied) *applied = done;
  return true;
}

bool OsPortSetWritable(const char* path, bool writable, const OsPortAccessProfile* profile) {
  if (OsPortFileInjected("chmod")) return false;
  // Opened for its path only: a file nobody may read (mode 0000) still changes its mode,
  // and a device or pipe is never opened.
  struct stat st;
  const int fd = OpenEntry(AT_FDCWD, path, &st);
  if (fd < 0) return Fail(errno);
  bool done = !S_ISLNK(st.st_mode);
  int err = done ? 0 : ELOOP;
  if (done) {
    done = ApplyToEntry(fd, st, writable, profile);
    err = errno;
  }
  close(fd);
  return done || Fail(err);
}

bool OsPortFileIsTrusted(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return Fail(errno);
  if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    return Fail(EACCES);
  }
  return true;
}

bool OsPortDeleteOwnTree(const char* parent, const char* name) {
  if (!name || !*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return Fail(EINVAL);
  const int fd = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errno);
  const bool done = DeleteBelow(fd, name, 0);
  close(fd);
  return done;
}

OsPortOwnedText OsPortReadOwnedText(const char* path, char* text, size_t size, size_t* length) {
  *length = 0;
  if (size != 0) text[0] = 0;
  if (path == nullptr || size == 0) {
    OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    return OS_PORT_OWNED_FAILED;
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return OS_PORT_OWNED_MISSING;
    if (errno == ELOOP) return OS_PORT_OWNED_UNTRUSTED;  // a link in the last place
    (void)OsSetLastErrorFromErrno(errno);
    return OS_PORT_OWNED_FAILED;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    (void)OsSetLastErrorFromErrno(errno);
    close(fd);
    return OS_PORT_OWNED_FAILED;
  }
  if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    return OS_PORT_OWNED_UNTRUSTED;
  }
  size_t got = 0;
  while (got < size - 1) {
    const ssize_t n = read(fd, text + got, size - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      (void)OsSetLastErrorFromErrno(errno);
      close(fd);
      text[0] = 0;
      return OS_PORT_OWNED_FAILED;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  text[got] = 0;
  *length = got;
  return OS_PORT_OWNED_READ;
}
