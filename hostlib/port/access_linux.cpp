// Permission profiles and the guarded removal of trees in shared folders.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

bool OsPortSetWritable(const char* path, bool writable, const OsPortAccessProfile* profile) {
  if (OsPortFileInjected("chmod")) return false;
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(errno);
  struct stat st;
  bool done = fstat(fd, &st) == 0;
  if (done && profile && profile->group >= 0 && st.st_gid != static_cast<gid_t>(profile->group)) {
    done = fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(profile->group)) == 0;
  }
  if (done) done = fchmod(fd, NewMode(st.st_mode, writable, profile)) == 0;
  const int err = errno;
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
