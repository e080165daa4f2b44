// Walks below folders held open: every step is made relative to an open folder with
// links never followed, so a name swapped for a link meanwhile leads nowhere.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "hostlib/port/fdio_linux.h"
#include "hostlib/port/file.h"
#include "hostlib/port/filesystem.h"
#include "hostlib/port/lasterror.h"

struct OsPortFolder {
  int fd = -1;
};

namespace {

constexpr int kDeepestTree = 256;  // deeper trees are refused rather than exhausting descriptors

bool Fail(int err) {
  OsSetLastErrorFromErrno(err);
  return false;
}

bool IsDots(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// Opens name below parent as a folder, never through a link, and checks that it is
// still the entry that was looked at (when one is given). -1 with errno (and the last
// error) set: a link or anything else that is not that folder gives ENOTDIR.
int OpenFolderAt(int parent, const char* name, const struct stat* seen) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int err = fd < 0 ? (errno == ELOOP ? ENOTDIR : errno) : 0;
  struct stat opened;
  if (fd >= 0 &&
      (fstat(fd, &opened) != 0 || (seen && (opened.st_ino != seen->st_ino || opened.st_dev != seen->st_dev)))) {
    err = ENOTDIR;
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    Fail(err);
    errno = err;
  }
  return fd;
}

// The names of an open folder but "." and "..", in the order of their bytes; the
// descriptor stays open.
bool ListNames(int fd, std::vector<std::string>* names) {
  const int own = dup(fd);
  if (own < 0) return Fail(errno);
  DIR* dir = fdopendir(own);
  if (!dir) {
    const int err = errno;
    close(own);
    return Fail(err);
  }
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    if (!IsDots(entry->d_name)) names->emplace_back(entry->d_name);
  }
  const int err = errno;
  closedir(dir);
  if (err != 0) return Fail(err);
  std::sort(names->begin(), names->end(),
            [](const std::string& a, const std::string& b) { return strcmp(a.c_str(), b.c_str()) < 0; });
  return true;
}

// Lets the owner write the open folder, so its entries can go.
bool MakeWritable(int fd, const struct stat& st) {
  if (st.st_mode & S_IWUSR) return true;
  return fchmod(fd, (st.st_mode & 07777) | S_IWUSR) == 0 || Fail(errno);
}

struct DeleteWalk {
  std::string* failed;  // the entry that stopped the walk
  bool* failedFolder;
};

bool Stop(DeleteWalk* walk, const std::string& path, bool folder) {
  const int err = errno;
  *walk->failed = path;
  *walk->failedFolder = folder;
  return Fail(err);
}

bool DeleteEntryAt(DeleteWalk* walk, int parent, const std::string& path, const char* name, int depth);

// Deletes everything in the open folder, in the order of the names; the first failure
// stops the walk.
bool EmptyFolder(DeleteWalk* walk, int fd, const std::string& path, int depth) {
  std::vector<std::string> names;
  if (!ListNames(fd, &names)) return Stop(walk, path, true);
  for (const std::string& name : names) {
    if (!DeleteEntryAt(walk, fd, path + "/" + name, name.c_str(), depth + 1)) return false;
  }
  return true;
}

bool RemoveFolderAt(DeleteWalk* walk, int parent, const std::string& path, const char* name) {
  if (OsPortFileInjected("rmdir")) return Stop(walk, path, true);
  // A folder swapped for a link since it was emptied is not a folder: the call fails.
  if (unlinkat(parent, name, AT_REMOVEDIR) != 0) return Stop(walk, path, true);
  return true;
}

// One entry below parent: a link or a file is removed as it is, a folder emptied first.
// Sockets, pipes and devices are not deleted: they stop the walk.
bool DeleteEntryAt(DeleteWalk* walk, int parent, const std::string& path, const char* name, int depth) {
  struct stat st;
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Stop(walk, path, false);
  if (S_ISLNK(st.st_mode) || S_ISREG(st.st_mode)) {
    if (OsPortFileInjected("unlink")) return Stop(walk, path, false);
    if (unlinkat(parent, name, 0) != 0) return Stop(walk, path, false);
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    errno = EACCES;
    return Stop(walk, path, false);
  }
  if (depth > kDeepestTree) {
    errno = ENAMETOOLONG;
    return Stop(walk, path, true);
  }
  const int fd = OpenFolderAt(parent, name, &st);
  if (fd < 0) return Stop(walk, path, true);
  const bool emptied = (MakeWritable(fd, st) || Stop(walk, path, true)) && EmptyFolder(walk, fd, path, depth);
  close(fd);
  return emptied && RemoveFolderAt(walk, parent, path, name);
}

// Splits path into its folder and its last name ("." for a bare name); false for a
// path without a last name (the root).
bool SplitLast(const char* path, std::string* folder, std::string* name) {
  std::string whole(path);
  while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
  const size_t slash = whole.find_last_of('/');
  *name = slash == std::string::npos ? whole : whole.substr(slash + 1);
  *folder = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
  return !name->empty() && *name != "/" && !IsDots(name->c_str());
}

}  // namespace

bool OsPortDeleteFolder(const char* path, bool descend, std::string* failed, bool* failedFolder) {
  bool folderFailed = false;
  std::string failedPath;
  DeleteWalk walk = {failed ? failed : &failedPath, failedFolder ? failedFolder : &folderFailed};
  *walk.failed = path ? path : "";
  *walk.failedFolder = true;
  std::string folder, name;
  if (!path || !SplitLast(path, &folder, &name)) return Fail(EINVAL);
  const int parent = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return Fail(errno);
  bool done = false;
  struct stat st;
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    done = Stop(&walk, path, true);
  } else if (S_ISLNK(st.st_mode)) {
    // A link to a folder goes as a link; what it points at stays.
    done = (OsPortFileInjected("rmdir") || unlinkat(parent, name.c_str(), 0) != 0) ? Stop(&walk, path, true) : true;
  } else if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    done = Stop(&walk, path, true);
  } else if (!descend) {
    done = RemoveFolderAt(&walk, parent, path, name.c_str());
  } else {
    done = DeleteEntryAt(&walk, parent, path, name.c_str(), 0);
  }
  const int err = errno;
  close(parent);
  errno = err;
  return done;
}

OsPortFolder* OsPortFolderOpen(const char* path) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errno), nullptr;
  OsPortFolder* folder = new OsPortFolder;
  folder->fd = fd;
  return folder;
}

OsPortFolder* OsPortFolderOpenAt(OsPortFolder* parent, const char* name) {
  if (IsDots(name) || strchr(name, '/')) return Fail(EINVAL), nullptr;
  const int fd = OpenFolderAt(parent->fd, name, nullptr);
  if (fd < 0) return nullptr;
  OsPortFolder* folder = new OsPortFolder;
  folder->fd = fd;
  return folder;
}

void OsPortFolderClose(OsPortFolder* folder) {
  if (!folder) return;
  close(folder->fd);
  delete folder;
}

std::string OsPortFolderPath(const OsPortFolder* folder) {
  return "/proc/self/fd/" + std::to_string(folder->fd) + "/.";
}

bool OsPortFolderList(OsPortFolder* folder, std::vector<OsPortEntry>* entries) {
  std::vector<std::string> names;
  if (!ListNames(folder->fd, &names)) return false;
  entries->clear();
  for (const std::string& name : names) {
    struct stat st;
    if (fstatat(folder->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    OsPortEntry entry;
    entry.name = name;
    entry.link = S_ISLNK(st.st_mode);
    entry.type = S_ISDIR(st.st_mode)                          ? OS_PORT_ENTRY_FOLDER
                 : S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) ? OS_PORT_ENTRY_FILE
                                                              : OS_PORT_ENTRY_OTHER;
    entry.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    entry.readOnly = !(st.st_mode & S_IWUSR);
    entry.accessed = OsPortFileTimeFromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    entry.written = OsPortFileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    entries->push_back(entry);
  }
  return true;
}

bool OsPortFolderMakeAt(OsPortFolder* parent, const char* name) {
  if (OsPortFileInjected("mkdir")) return false;
  if (IsDots(name) || strchr(name, '/')) return Fail(EINVAL);
  return mkdirat(parent->fd, name, 0777) == 0 || Fail(errno);
}

bool OsPortCopyFileAt(OsPortFolder* from, const char* name, OsPortFolder* to, const char* target) {
  if (OsPortFileInjected("copy")) return false;
  if (IsDots(name) || strchr(name, '/') || IsDots(target) || strchr(target, '/')) return Fail(EINVAL);
  // A link is never opened; only a regular file is read (a pipe could block forever).
  const int in = openat(from->fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return Fail(errno == ELOOP ? EACCES : errno);
  struct stat st;
  const int statErr = fstat(in, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EACCES;
  if (statErr != 0) {
    close(in);
    return Fail(statErr);
  }
  const int out = openat(to->fd, target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    const int err = errno;
    close(in);
    return Fail(err);
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  bool done = OsPortFdCopy(in, out) && futimens(out, times) == 0;
  int err = errno;
  if (close(out) != 0 && done) done = false, err = errno;
  close(in);
  // A failed copy leaves no partial target behind.
  if (!done) (void)unlinkat(to->fd, target, 0);
  return done || Fail(err);
}
