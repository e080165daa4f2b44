#include "hostlib/port/fdio_linux.h"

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
