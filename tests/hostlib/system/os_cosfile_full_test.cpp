/*
 * Exercises path resolution, existence checks and the redirection switch, using real temporary
 * files and a scripted pair of switch functions. Status codes are paired with counts of captured
 * log lines where the cause matters. The switch tests pass in two widths, a lookup function and an
 * OsWow64State, so the off and on sequence runs without a platform that redirects. That state
 * carries over from call to call, so the order of calls in the last test matters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "hostlib/port/lasterror.h"
#include "hostlib/system/os_cosfile.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

TEST(FullPathTest, ResolvesLexicallyAgainstTheCurrentDirectory) {
  TempDir dir;
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir.Path().c_str()), 0);
  char out[512];
  // Nothing named a, b or c exists in the folder, so the result comes from the text alone: "." is
  // dropped, "b/.." cancels out and the backslash turns into a slash.
  EXPECT_EQ(OsFileGetFullPath(out, sizeof out, "a/./b/../c\\d"), OS_STS_SUCCESS);
  char real[4096];
  // The current directory is reported with symbolic links resolved, so the expected prefix needs
  // realpath rather than the folder's own spelling.
  ASSERT_NE(realpath(dir.Path().c_str(), real), nullptr);
  EXPECT_EQ(std::string(out), std::string(real) + "/a/c/d");
  // The double slash shrinks to one and "y/.." cancels out, while the slash at the end stays.
  EXPECT_EQ(OsFileGetFullPath(out, sizeof out, "/x//y/../"), OS_STS_SUCCESS);
  EXPECT_STREQ(out, "/x/");
  EXPECT_EQ(OsFileGetFullPath(out, sizeof out, "/.."), OS_STS_SUCCESS);
  EXPECT_STREQ(out, "/");
  // The current directory belongs to the whole process, so leaving it changed would move later
  // tests too.
  ASSERT_EQ(chdir(saved), 0);
}

TEST(FullPathTest, FailuresNameTheirCause) {
  LogCapture log;
  char out[8] = "keep";
  EXPECT_EQ(OsFileGetFullPath(nullptr, 8, "x"), OS_STS_FAIL);
  EXPECT_EQ(OsFileGetFullPath(out, 8, nullptr), OS_STS_FAIL);
  // Nine characters and the terminator need 10 bytes, two more than the buffer has.
  EXPECT_EQ(OsFileGetFullPath(out, 8, "/abcdefgh"), OS_STS_FAIL);
  EXPECT_EQ(OsFileGetFullPath(out, 8, ""), OS_STS_FAIL);
  EXPECT_EQ(OsFileGetFullPath(out, 8, "/abcdef"), OS_STS_SUCCESS);  // 7 characters and the terminator
  EXPECT_STREQ(out, "/abcdef");
  EXPECT_EQ(log.Count("a_szAbsolute is null..."), 1u);
  EXPECT_EQ(log.Count("a_szName is null..."), 1u);
  EXPECT_EQ(log.Count("LockGetFullPathName failed...</abcdefgh>"), 1u);
  EXPECT_EQ(log.Count("LockGetFullPathName failed...<>"), 1u);
  EXPECT_EQ(OsGetLastError(), 0u);
}

TEST(SharedLibraryExistsTest, LooksForTheNameWithTheExtension) {
  TempDir dir;
  const std::string base = dir.Path() + "/libthing";
  std::ofstream(base + OS_FILE_DLL_EXTENSION) << "x";
  LogCapture log;
  EXPECT_EQ(OsFileSharedLibraryExists(base.c_str()), 1);
  EXPECT_EQ(OsFileSharedLibraryExists((dir.Path() + "/libother").c_str()), 0);
  // A name that already carries the extension is refused with a log line, although that very file
  // exists.
  EXPECT_EQ(OsFileSharedLibraryExists((base + OS_FILE_DLL_EXTENSION).c_str()), 0);
  EXPECT_EQ(log.Count("badly formed name (don't include the extension!)..."), 1u);
  EXPECT_EQ(OsFileSharedLibraryExists(nullptr), 0);
  EXPECT_EQ(OsFileSharedLibraryExists(""), 0);
  EXPECT_EQ(log.Count("a_szFilename is null..."), 1u);
  EXPECT_EQ(log.Count("a_szFilename is empty..."), 1u);
  EXPECT_EQ(OsFileExists((dir.Path() + "/lib*").c_str()), 1);
  EXPECT_EQ(OsFileExists((dir.Path() + "/z*").c_str()), 0);
  EXPECT_EQ(OsFileExists(nullptr), 0);
}

namespace {

// A recording stand-in for the platform's switch functions.
struct FakeRedirector {
  static int disables, reverts;
  static bool fail;
  static void* lastReverted;
  // Hands out a token even when set to fail, so the test can tell that a failed switch does not
  // store it.
  static bool Disable(void** old) {
    ++disables;
    *old = reinterpret_cast<void*>(0x1234);
    return !fail;
  }
  static bool Revert(void* old) {
    ++reverts;
    lastReverted = old;
    return !fail;
  }
  static bool Lookup(OsWow64Functions* out) {
    out->disable = Disable;
    out->revert = Revert;
    return true;
  }
  static bool Missing(OsWow64Functions*) { return false; }
};
int FakeRedirector::disables = 0;
int FakeRedirector::reverts = 0;
bool FakeRedirector::fail = false;
void* FakeRedirector::lastReverted = nullptr;

}  // namespace

TEST(Wow64Test, NothingToDoWithoutRedirection) {
  EXPECT_EQ(OsFileWow64Redirection(false), OS_STS_SUCCESS);
  EXPECT_EQ(OsFileWow64Redirection(true), OS_STS_SUCCESS);
  OsWow64State state;
  // Equal widths need no switch, so a lookup that finds nothing is no failure here; with 64 and 32
  // it is.
  EXPECT_EQ(OsFileWow64RedirectionUsing(false, 32, 32, FakeRedirector::Missing, &state), OS_STS_SUCCESS);
  EXPECT_EQ(OsFileWow64RedirectionUsing(false, 64, 64, FakeRedirector::Missing, &state), OS_STS_SUCCESS);
}

TEST(Wow64Test, SwitchOffAndBackWithFailuresAndMissingFunctions) {
  LogCapture log;
  OsWow64State state;
  EXPECT_EQ(OsFileWow64RedirectionUsing(false, 64, 32, FakeRedirector::Missing, &state), OS_STS_FAIL);
  EXPECT_EQ(log.Count("Can't get our redirector functions..."), 1u);
  EXPECT_EQ(OsFileWow64RedirectionUsing(true, 64, 32, FakeRedirector::Lookup, &state), OS_STS_SUCCESS);
  EXPECT_EQ(log.Count("Attempt to turn redirection on without having turned it off first..."), 1u);
  EXPECT_EQ(OsFileWow64RedirectionUsing(false, 64, 32, FakeRedirector::Lookup, &state), OS_STS_SUCCESS);
  EXPECT_TRUE(state.off);
  EXPECT_EQ(OsFileWow64RedirectionUsing(true, 64, 32, FakeRedirector::Lookup, &state), OS_STS_SUCCESS);
  EXPECT_EQ(FakeRedirector::lastReverted, reinterpret_cast<void*>(0x1234));
  EXPECT_FALSE(state.off);
  EXPECT_EQ(state.saved, nullptr);
  FakeRedirector::fail = true;
  EXPECT_EQ(OsFileWow64RedirectionUsing(false, 64, 32, FakeRedirector::Lookup, &state), OS_STS_FAIL);
  EXPECT_EQ(log.Count("Wow64DisableWow64FsRedirection failed..."), 1u);
  EXPECT_FALSE(state.off);
  // The failed switch left the flag clear, so it is set by hand to reach the failing revert, which
  // leaves it set.
  state.off = true;
  EXPECT_EQ(OsFileWow64RedirectionUsing(true, 64, 32, FakeRedirector::Lookup, &state), OS_STS_FAIL);
  EXPECT_EQ(log.Count("Wow64RevertWow64FsRedirection failed..."), 1u);
  EXPECT_TRUE(state.off);
  EXPECT_EQ(state.saved, nullptr);
  EXPECT_EQ(OsGetLastError(), 0u);
  FakeRedirector::fail = false;
}
