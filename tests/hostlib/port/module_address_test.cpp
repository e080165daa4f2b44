/*
 * Checks that a code address leads to the file of the module holding it: the test program for its
 * own function, the C library for getpid.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "hostlib/port/lasterror.h"
#include "hostlib/port/module.h"

namespace {
int LocalFunction() { return 1; }
}  // namespace

TEST(ModuleAddressTest, CodeOfTheProgramNamesTheProgram) {
  char expected[4096];
  const ssize_t n = readlink("/proc/self/exe", expected, sizeof expected - 1);
  ASSERT_GT(n, 0);
  // readlink writes no terminating zero; one byte was kept free for it.
  expected[n] = '\0';
  char path[4096];
  // The returned length leaves out the terminator, so it equals readlink's count.
  EXPECT_EQ(OsPortModuleFileNameOfAddress(reinterpret_cast<const void*>(&LocalFunction), path, sizeof path),
            static_cast<size_t>(n));
  EXPECT_STREQ(path, expected);
}

TEST(ModuleAddressTest, LibraryCodeNamesTheLibraryAndShortBufferFails) {
  char path[4096];
  ASSERT_GT(OsPortModuleFileNameOfAddress(reinterpret_cast<const void*>(&getpid), path, sizeof path), 0u);
  EXPECT_NE(std::string(path).find("libc"), std::string::npos) << path;
  char tiny[4];
  EXPECT_EQ(OsPortModuleFileNameOfAddress(reinterpret_cast<const void*>(&getpid), tiny, sizeof tiny), 0u);
  EXPECT_EQ(OsGetLastError(), OS_ERROR_INSUFFICIENT_BUFFER);
  OsSetLastError(0);
}
