// Whole-file replacement: a new file beside the old one, renamed over it, or a rewrite
// in place where a new file would lose the old one's links or owner.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/port/access.h"
#include "hostlib/port/file.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/replace.h"

namespace {

bool Fail(int err) {
  OsSetLastErrorFromErrno(err);
  return false;
}

// The folder part of path with its final '/', or "" for a bare name.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Follows the links of path's last component to the entry that holds the data (or the
// name a dangling link points at).
bool FinalTarget(const char* path, std::string* out) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(errno);
      *out = current;
      return true;
    }
    if (!S_ISLNK(st.st_mode)) {
      *out = current;
      return true;
    }
    char target[PATH_MAX];
    const ssize_t n = readlink(current.c_str(), target, sizeof target - 1);
    if (n <= 0) return Fail(n < 0 ? errno : ENOENT);
    target[n] = '\0';
    current = target[0] == '/' ? std::string(target) : FolderOf(current) + target;
  }
  return Fail(ELOOP);
}

// The mode open() gives a new file: 0666 less the process's umask, read without
// changing it (umask() itself would race with other threads).
mode_t NewFileMode() {
  mode_t mask = 022;
  if (FILE* status = fopen("/proc/self/status", "re")) {
    char line[128];
    unsigned value = 0;
    while (fgets(line, sizeof line, status)) {
      if (sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value) & 0777;
        break;
      }
    }
    fclose(status);
  }
  return 0666 & ~mask;
}

bool WriteAll(int fd, const OsPortBytes* pieces, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const char* at = static_cast<const char*>(pieces[i].data);
    uint64_t left = pieces[i].size;
    while (left > 0) {
      if (OsPortFileInjected("write")) return false;
      const size_t chunk = left > (1u << 30) ? (1u << 30) : static_cast<size_t>(left);
      const ssize_t n = write(fd, at, chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(n < 0 ? errno : ENOSPC);
      at += n;
      left -= static_cast<uint64_t>(n);
    }
  }
  return true;
}

bool WrittenTime(int fd, uint64_t* written) {
  if (!written) return true;
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(errno);
  *written = OsPortFileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return true;
}

// Flushes the folder that holds path, so a rename in it survives a power loss. A file
// system that cannot flush folders (EINVAL) keeps what it keeps.
bool FlushFolderOf(const std::string& path) {
  const std::string folder = FolderOf(path);
  const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errno);
  const bool flushed = fsync(fd) == 0 || errno == EINVAL;
  const int err = errno;
  close(fd);
  return flushed || Fail(err);
}

// Rewrites the existing file target where it is.
bool ReplaceInPlace(const std::string& target, const OsPortBytes* pieces, size_t count, uint64_t total,
                    uint64_t* written) {
  const int fd = open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(errno);
  struct stat st;
  bool done = fstat(fd, &st) == 0 || Fail(errno);
  if (done && !S_ISREG(st.st_mode)) done = Fail(EACCES);
  // A full disk is found before the first old byte is overwritten.
  if (done && total > static_cast<uint64_t>(st.st_size) &&
      fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(total)) != 0) {
    done = errno == EOPNOTSUPP || errno == ENOSYS || Fail(errno);
  }
  if (done) done = WriteAll(fd, pieces, count);
  if (done) done = ftruncate(fd, static_cast<off_t>(total)) == 0 || Fail(errno);
  if (done) done = fsync(fd) == 0 || Fail(errno);
  if (done) done = WrittenTime(fd, written);
  close(fd);
  return done;
}

// Makes the new file in target's folder, readable by the owner only: its descriptor,
// or -1 with errno set.
int CreateBeside(const std::string& target, std::string* name) {
  if (OsPortFileInjected("tempname")) return -1;
  std::string base = target.substr(FolderOf(target).size());
  if (base.size() > 100) base.resize(100);
  *name = FolderOf(target) + "." + base + ".XXXXXX";
  return mkostemp(&(*name)[0], O_CLOEXEC);
}

// Gives the new file source the name target unless something has that name: false
// (errno EEXIST) then. A file system without no-replace renames takes a second name.
bool RenameNew(const std::string& source, const std::string& target) {
  if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;
  if (link(source.c_str(), target.c_str()) != 0) return false;
  (void)unlink(source.c_str());  // the file has its name; a second one left behind only takes room
  return true;
}

// Gives the new file fd (named temporary, beside target) its mode and the pieces, flushes
// it and renames it to target (over what is there, or only where nothing is when
// replace is false), then flushes the folder. fd is closed; a failure up to the rename
// removes the new file.
bool FinishBeside(int fd, const std::string& temporary, const std::string& target, mode_t mode,
                  const OsPortBytes* pieces, size_t count, uint64_t* written, bool replace = true) {
  bool done = fchmod(fd, mode) == 0 || Fail(errno);
  if (done) done = WriteAll(fd, pieces, count);
  if (done) done = fsync(fd) == 0 || Fail(errno);
  if (done && OsPortFileInjected("move")) done = false;
  const bool renamed =
      done && ((replace ? rename(temporary.c_str(), target.c_str()) == 0 : RenameNew(temporary, target)) ||
               Fail(errno));
  if (renamed) done = WrittenTime(fd, written);
  close(fd);
  if (!renamed) {
    unlink(temporary.c_str());
    return false;
  }
  if (!done) return false;
  return FlushFolderOf(target);
}

// The pieces' total size; false (last error set) for a bad argument or a sum too large.
bool Total(const char* path, const OsPortBytes* pieces, size_t count, uint64_t* total) {
  if (!path || !*path || (count && !pieces)) return Fail(EINVAL);
  *total = 0;
  for (size_t i = 0; i < count; ++i) {
    if ((!pieces[i].data && pieces[i].size) || pieces[i].size > UINT64_MAX - *total) return Fail(EINVAL);
    *total += pieces[i].size;
  }
  if (*total > static_cast<uint64_t>(INT64_MAX)) return Fail(EFBIG);
  return true;
}

}  // namespace

bool OsPortReplaceContents(const char* path, const OsPortBytes* pieces, size_t count, uint64_t* written) {
  uint64_t total = 0;
  if (!Total(path, pieces, count, &total)) return false;
  std::string target;
  if (!FinalTarget(path, &target)) return false;
  struct stat old;
  const bool exists = stat(target.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return Fail(errno);
  if (exists && !S_ISREG(old.st_mode)) return Fail(EACCES);
  if (exists && old.st_nlink > 1) return ReplaceInPlace(target, pieces, count, total, written);

  std::string temporary;
  const int fd = CreateBeside(target, &temporary);
  if (fd < 0) {
    const int err = errno;
    if (exists && (err == EACCES || err == EPERM || err == EROFS)) {
      return ReplaceInPlace(target, pieces, count, total, written);
    }
    return Fail(err);
  }
  // Owner, group and mode are the old file's before any byte is written.
  if (exists) {
    struct stat mine;
    const bool same = fstat(fd, &mine) == 0 && mine.st_uid == old.st_uid && mine.st_gid == old.st_gid;
    if (!same && fchown(fd, old.st_uid, old.st_gid) != 0) {
      close(fd);
      unlink(temporary.c_str());
      return ReplaceInPlace(target, pieces, count, total, written);
    }
  }
  return FinishBeside(fd, temporary, target, exists ? old.st_mode & 07777 : NewFileMode(), pieces, count, written);
}

bool OsPortReplaceEntry(const char* path, const OsPortBytes* pieces, size_t count, uint64_t* written) {
  uint64_t total = 0;
  if (!Total(path, pieces, count, &total)) return false;
  const std::string target = path;
  // The name itself, never what a link there points at.
  struct stat old;
  const bool exists = lstat(path, &old) == 0;
  if (!exists && errno != ENOENT) return Fail(errno);
  if (exists && S_ISDIR(old.st_mode)) return Fail(EACCES);
  const bool regular = exists && S_ISREG(old.st_mode);
  std::string temporary;
  const int fd = CreateBeside(target, &temporary);
  if (fd < 0) return Fail(errno);
  if (regular) {
    // Owner and group as before where they can be given; a writer that may not give them
    // still replaces the name it may replace, as its own file.
    struct stat mine;
    const bool same = fstat(fd, &mine) == 0 && mine.st_uid == old.st_uid && mine.st_gid == old.st_gid;
    if (!same) (void)!fchown(fd, old.st_uid, old.st_gid);
  }
  return FinishBeside(fd, temporary, target, regular ? old.st_mode & 0777 : NewFileMode(), pieces, count, written);
}

bool OsPortReplaceFile(const char* source, const char* target) {
  if (!source || !target) return Fail(EINVAL);
  if (OsPortFileInjected("move")) return false;
  if (rename(source, target) != 0) return Fail(errno);
  return FlushFolderOf(target);
}

bool OsPortCreateContents(const char* path, const OsPortBytes* pieces, size_t count,
                          const OsPortAccessProfile* profile) {
  uint64_t total = 0;
  if (!Total(path, pieces, count, &total)) return false;
  const std::string target = path;
  std::string temporary;
  const int fd = CreateBeside(target, &temporary);  // a new name of its own: nothing planted is opened
  if (fd < 0) return Fail(errno);
  // Where the profile does not take, the file stays readable by its owner alone.
  if (profile) (void)OsPortApplyProfileFd(fd, profile);
  struct stat mine;
  const mode_t mode = fstat(fd, &mine) == 0 ? mine.st_mode & 07777 : 0600;
  return FinishBeside(fd, temporary, target, mode, pieces, count, nullptr, false);
}
