#include <fcntl.h>

#include "hostlib/port/file.h"
#include "hostlib/port/file_share.h"

namespace {

// Region locks use 32-bit offsets, so marks up here never meet them.
constexpr off_t kMarkBase = 0x7FFFFFFF00000000;
enum Mark : off_t { kHoldsRead, kHoldsWrite, kHoldsDelete, kRefusesRead, kRefusesWrite, kMarkCount };

bool Place(int fd, off_t mark, short type) {
  struct flock region {};
  region.l_type = type;
  region.l_whence = SEEK_SET;
  region.l_start = kMarkBase + mark;
  region.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &region) == 0;
}

// True when an open other than fd's holds the mark.
bool Taken(int fd, off_t mark) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kMarkBase + mark;
  probe.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

}  // namespace

bool OsPortShareJoin(int fd, uint32_t access, uint32_t share, bool deletes) {
  bool mine[kMarkCount] = {};
  mine[kHoldsRead] = access & OS_PORT_ACCESS_READ;
  mine[kHoldsWrite] = access & OS_PORT_ACCESS_WRITE;
  mine[kHoldsDelete] = deletes;
  mine[kRefusesRead] = !(share & OS_PORT_SHARE_READ);
  mine[kRefusesWrite] = !(share & OS_PORT_SHARE_WRITE);
  for (off_t m = 0; m < kMarkCount; ++m) {
    if (mine[m] && !Place(fd, m, F_RDLCK)) return false;
  }
  // Nobody shares delete: a deleting open conflicts with every other one and back.
  const bool conflict =
      (mine[kHoldsRead] && Taken(fd, kRefusesRead)) || (mine[kHoldsWrite] && Taken(fd, kRefusesWrite)) ||
      (mine[kRefusesRead] && Taken(fd, kHoldsRead)) || (mine[kRefusesWrite] && Taken(fd, kHoldsWrite)) ||
      Taken(fd, kHoldsDelete) || (deletes && (Taken(fd, kHoldsRead) || Taken(fd, kHoldsWrite)));
  if (!conflict) return true;
  for (off_t m = 0; m < kMarkCount; ++m) {
    if (mine[m]) Place(fd, m, F_UNLCK);
  }
  return false;
}
