/*
 * Puts errno values and library error codes into the last error and checks the status read back,
 * then that reading it reset the last error to 0.
 */
#include "hostlib/base/os_status.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "hostlib/port/lasterror.h"

TEST(StatusMappingTest, FailedCallErrnoGivesStatusAndClearsLastError) {
  // An errno of 0 still gives OS_STS_FAIL: a failed call that left no reason must not look like a
  // success.
  const struct {
    int err;
    EOSSTS status;
  } cases[] = {
      {ENOENT, OS_STS_FILENOTFOUND}, {ENOTDIR, OS_STS_FILENOTFOUND}, {EACCES, OS_STS_ACCESSDENIED},
      {EPERM, OS_STS_ACCESSDENIED},  {EROFS, OS_STS_ACCESSDENIED},   {EEXIST, OS_STS_FAIL},
      {ENOMEM, OS_STS_FAIL},         {ENOSPC, OS_STS_FAIL},          {EIO, OS_STS_FAIL},
      {0, OS_STS_FAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    OsSetLastErrorFromErrno(c.err);
    EXPECT_EQ(OsStatusFromLastError(), c.status);
    EXPECT_EQ(OsGetLastError(), 0u);
  }
}

// These codes are set directly, without the errno translation.
TEST(StatusMappingTest, CodesWithoutErrnoCounterpartMap) {
  const struct {
    uint32_t code;
    EOSSTS status;
  } cases[] = {
      {OS_ERROR_CANNOT_MAKE, OS_STS_CANNOTCREATE},
      {OS_ERROR_SHARING_VIOLATION, OS_STS_SHARINGVIOLATION},
      {OS_ERROR_PATH_NOT_FOUND, OS_STS_FILENOTFOUND},
      {OS_ERROR_ALREADY_EXISTS, OS_STS_FAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    OsSetLastError(c.code);
    EXPECT_EQ(OsStatusFromLastError(), c.status);
    EXPECT_EQ(OsGetLastError(), 0u);
  }
}

// Literal numbers, so reordering or renumbering the constants fails here.
TEST(StatusCodesTest, NumbersAreTheInterface) {
  EXPECT_EQ(OS_STS_RETRY, 12);
  EXPECT_EQ(OS_STS_NOTFOUND, 14);
  EXPECT_EQ(OS_STS_NOTOWNER, 16);
  EXPECT_EQ(OS_STS_UPDATE, 17);
  EXPECT_EQ(OS_STS_FILENOTFOUND, 257);
  EXPECT_EQ(OS_STS_ALREADYEXISTS, 261);
}
