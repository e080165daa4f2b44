/*
 * Checks that errno values translate to Windows error numbers, several sharing one code (EACCES,
 * EPERM and EROFS all give 5), and that each thread keeps its own last error, starting at 0.
 */
#include "hostlib/port/lasterror.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

TEST(LastErrorTest, ErrnoTranslatesToWindowsNumbering) {
  const struct {
    int err;
    uint32_t code;
  } cases[] = {
      {0, 0},       {ENOENT, 2},  {ENOTDIR, 3},  {EACCES, 5},  {EPERM, 5},   {EROFS, 5},
      {ENOMEM, 8},  {EEXIST, 183}, {EINVAL, 87}, {ENOSPC, 112}, {EDQUOT, 112}, {EIO, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(OsLastErrorFromErrno(c.err), c.code);
  }
}

TEST(LastErrorTest, EachThreadHasItsOwn) {
  OsSetLastError(OS_ERROR_ACCESS_DENIED);
  // Set to 99 so the 0 expected below must have come from the new thread.
  uint32_t seenByOther = 99;
  std::thread other([&] {
    seenByOther = OsGetLastError();
    OsSetLastError(OS_ERROR_DISK_FULL);
  });
  other.join();
  EXPECT_EQ(seenByOther, 0u);
  EXPECT_EQ(OsGetLastError(), OS_ERROR_ACCESS_DENIED);
  OsSetLastError(0);
}
