// Whole-file and folder operations.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hostlib/port/clock.h"
#include "hostlib/port/fdio_linux.h"
#include "hostlib/port/file.h"
#include "hostlib/port/filesystem.h"
#include "hostlib/port/lasterror.h"

namespace {

// Copies, moves and deletes files and folders by path, and turns a failed system call's errno into
// the thread's last error. Most operations first ask OsPortFileInjected under their own name and
// fail at once when it answers true. A move is a rename where possible and otherwise goes through
// the plain copy, followed by removal of the source. Where cleanup follows a failure, errno is
// saved first, because close and unlink may overwrite it.
bool Fail(int err) {
  OsSetLastErrorFromErrno(err);
  return false;
}

// Copies into a new target; a failed copy leaves no partial target behind.
bool CopyOpenFile(int from, const struct stat& st, const char* target) {
  // O_EXCL refuses an existing target in the same step that creates a new one, so the cleanup
  // below runs only after this call has made the file.
  const int to = open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (to < 0) return Fail(errno);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  // The times are set after the data, since writing would change the modification time again.
  if (!OsPortFdCopy(from, to) || futimens(to, times) != 0) {
    const int err = errno;
    close(to);
    unlink(target);
    return Fail(err);
  }
  return close(to) == 0 || Fail(errno);
}

}  // namespace

bool OsPortCopyFile(const char* source, const char* target) {
  if (OsPortFileInjected("copy")) return false;
  struct stat st;
  if (stat(source, &st) != 0) return Fail(errno);
  if (!S_ISREG(st.st_mode)) return Fail(EACCES);  // folders and "other" entries are never opened
  // O_NONBLOCK keeps the open from waiting should the name have become a pipe since the stat.
  const int from = open(source, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (from < 0) return Fail(errno);
  const bool done = CopyOpenFile(from, st, target);
  close(from);
  return done;
}

bool OsPortMoveFile(const char* source, const char* target) {
  if (OsPortFileInjected("move")) return false;
  // The kernel checks for the target and renames in one step, so a target appearing at the same
  // moment is not overwritten.
  if (renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE) == 0) return true;
  if (errno == EINVAL) {  // a file system without no-replace renames
    struct stat st;
    // lstat lets a link that points nowhere count as an existing target too.
    if (lstat(target, &st) == 0) return Fail(EEXIST);
    return rename(source, target) == 0 || Fail(errno);
  }
  if (errno != EXDEV) return Fail(errno);
  struct stat st;
  if (lstat(source, &st) != 0) return Fail(errno);
  if (!S_ISREG(st.st_mode)) return Fail(EXDEV);  // only files move across file systems
  if (!OsPortCopyFile(source, target)) return false;
  // The source goes only once the copy is complete; if it cannot be removed, the copy is taken
  // back so that the file does not stay in both places.
  if (unlink(source) == 0) return true;
  const int err = errno;
  unlink(target);
  return Fail(err);
}

bool OsPortDeleteFile(const char* path) {
  if (OsPortFileInjected("unlink")) return false;
  return unlink(path) == 0 || Fail(errno);
}

bool OsPortRemoveDirectory(const char* path) {
  if (OsPortFileInjected("rmdir")) return false;
  // rmdir refuses a link, so the link is unlinked and the folder it points at stays.
  if (OsPortIsLink(path)) return unlink(path) == 0 || Fail(errno);
  return rmdir(path) == 0 || Fail(errno);
}

bool OsPortSetNormal(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return Fail(errno);
  if (S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR)) return true;
  // The mask drops the file type bits and keeps the permissions: 0444 becomes 0644.
  return chmod(path, (st.st_mode & 07777) | S_IWUSR) == 0 || Fail(errno);
}

bool OsPortCreateDirectory(const char* path) {
  if (OsPortFileInjected("mkdir")) return false;
  // The process's umask takes bits away from 0777: with 022 the folder gets 0755.
  return mkdir(path, 0777) == 0 || Fail(errno);
}

bool OsPortGetCurrentDirectory(std::string* out) {
  std::vector<char> buffer(4096);
  while (!getcwd(buffer.data(), buffer.size())) {
    // ERANGE means the buffer was too small, so it doubles from 4096 to 8192 and on; another error
    // ends the call.
    if (errno != ERANGE) return Fail(errno);
    buffer.resize(buffer.size() * 2);
  }
  *out = buffer.data();
  return true;
}

bool OsPortSetCurrentDirectory(const char* path) {
  if (OsPortFileInjected("chdir")) return false;
  return chdir(path) == 0 || Fail(errno);
}

bool OsPortTempFileName(const char* folder, const char* prefix, std::string* out) {
  if (OsPortFileInjected("tempname")) return false;
  // Numbers are tried from a clock-derived start, as many as four hex digits hold.
  const unsigned start = static_cast<unsigned>(OsPortMonotonicNs() / 1000000) & 0xFFFF;
  const std::string stem = std::string(folder) + "/" + std::string(prefix).substr(0, 3);
  for (unsigned i = 0; i < 0x10000; ++i) {
    // The number wraps within 16 bits and zero is replaced by 1: from FFFE the tries are FFFE,
    // FFFF, 1, 1, 2.
    const unsigned unique = ((start + i) & 0xFFFF) ? (start + i) & 0xFFFF : 1;
    char tail[16];
    snprintf(tail, sizeof tail, "%X.TMP", unique);
    const std::string name = stem + tail;
    // Temporary folders are often shared: the new file is its owner's alone.
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      *out = name;
      return true;
    }
    // Only a taken name is worth another number; an error such as a missing folder would come back
    // each time.
    if (errno != EEXIST) return Fail(errno);
  }
  return Fail(EEXIST);
}
