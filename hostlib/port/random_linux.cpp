/*
 * Fills the buffer by calling getrandom until no byte is left to fetch, since one call may deliver
 * fewer than asked.
 */
#include "hostlib/port/random.h"

#include <sys/random.h>

#include <cerrno>

#include "hostlib/port/lasterror.h"

bool OsPortRandomBytes(void* buffer, size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      OsSetLastErrorFromErrno(errno);
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
