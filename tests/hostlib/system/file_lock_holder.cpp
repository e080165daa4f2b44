/*
 * Forks a child that locks the file, and ties it to the parent with two pipes. The child reports L
 * or F in one byte, and the constructor waits for it, so the outcome is known when it returns. The
 * child then blocks on the release pipe until the destructor closes the other end and reaps it.
 */
#include "tests/hostlib/system/file_lock_holder.h"

#include <sys/wait.h>
#include <unistd.h>

#include "hostlib/system/os_cosfile.h"

namespace {

[[noreturn]] void HoldInChild(const std::string& path, int ready, int release) {
  COsFile file;
  char c = file.Open(path.c_str(), OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE) == 0 &&
                   file.Lock(0, 1, 0, nullptr, false) == 0
               ? 'L'
               : 'F';
  // The parent closing its end of the release pipe ends the wait.
  if (write(ready, &c, 1) != 1 || read(release, &c, 1) < 0) _exit(2);
  _exit(0);
}

}  // namespace

FileLockHolder::FileLockHolder(const std::string& path) {
  int ready[2], release[2];
  if (pipe(ready) != 0) return;
  if (pipe(release) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  m_pid = fork();
  if (m_pid == 0) {
    close(ready[0]);
    // If the child kept this copy, its own read could never see the end of data.
    close(release[1]);
    HoldInChild(path, ready[1], release[0]);
  }
  // Lets the read below end if the child dies without reporting.
  close(ready[1]);
  close(release[0]);
  m_release = release[1];
  char c = 0;
  m_locked = m_pid > 0 && read(ready[0], &c, 1) == 1 && c == 'L';
  close(ready[0]);
}

FileLockHolder::~FileLockHolder() {
  close(m_release);
  if (m_pid > 0) waitpid(m_pid, nullptr, 0);
}
