/*
 * Runs the port's file layer on real files in temporary folders: sharing between opens, byte-range
 * locks, access checks, injected errors, name patterns and folder listing. The cases work through
 * OsPortFile and OsPortFind handles and, after a refusal, read the last error the call left
 * behind. Handles are closed by hand and the order matters, because closing is what ends a share
 * mark, releases a lock and removes a temporary file.
 */
#include "hostlib/port/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hostlib/port/filesystem.h"
#include "hostlib/port/lasterror.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint32_t R = OS_PORT_ACCESS_READ, W = OS_PORT_ACCESS_WRITE, RW = R | W;
constexpr uint32_t NONE = 0, SR = OS_PORT_SHARE_READ, SW = OS_PORT_SHARE_WRITE, SRW = SR | SW;

// One row of the sharing table; the second open is tried while the first is still held. It is
// allowed when each side's share bits cover the other side's access bits, so the check runs in
// both directions. An open with no access blocks nobody, even when it shares nothing.
struct ShareCase {
  const char* name;
  uint32_t firstAccess, firstShare, secondAccess, secondShare;
  bool allowed;
};

}  // namespace

TEST(PortFileTimeTest, RoundTripsUnixTimeThroughFileTime) {
  EXPECT_EQ(OsPortFileTimeFromUnix(0, 0), 116444736000000000ull);
  const int64_t samples[][2] = {{0, 0}, {1, 100}, {1700000000, 999999900}, {-11644473600, 0}, {4102444800, 500}};
  for (const auto& s : samples) {
    SCOPED_TRACE(s[0]);
    int64_t seconds = 0, ns = 0;
    OsPortFileTimeToUnix(OsPortFileTimeFromUnix(s[0], s[1]), &seconds, &ns);
    EXPECT_EQ(seconds, s[0]);
    EXPECT_EQ(ns, s[1]);
  }
}

TEST(PortFileShareTest, SecondOpenFollowsTheSharingRules) {
  // Worked pair: a writer sharing read (W, SR) meets a reader sharing both (R, SRW). Each grants
  // what the other uses, so the open succeeds. In the row after it the reader shares only read,
  // which does not cover the W already held, and the open is refused although the writer shares
  // everything.
  const ShareCase cases[] = {
      {"readers sharing read", R, SR, R, SR, true},
      {"reader denying read", R, NONE, R, SRW, false},
      {"writer after reader sharing only read", R, SR, W, SRW, false},
      {"reader after writer sharing read", W, SR, R, SRW, true},
      {"second does not share the first's write", W, SRW, R, SR, false},
      {"both share everything", RW, SRW, RW, SRW, true},
      {"queries take no part", NONE, NONE, RW, NONE, true},
  };
  TempDir dir;
  const std::string path = dir / "shared";
  WriteText(path, "x");
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(c.name);
    OsPortFile* first = OsPortFileOpen(path.c_str(), OS_PORT_OPEN_EXISTING, c.firstAccess, c.firstShare);
    ASSERT_NE(first, nullptr);
    // Cleared for each row, so a sharing violation found below comes from this second open and not
    // from an earlier row.
    OsSetLastError(0);
    OsPortFile* second = OsPortFileOpen(path.c_str(), OS_PORT_OPEN_EXISTING, c.secondAccess, c.secondShare);
    EXPECT_EQ(second != nullptr, c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(OsGetLastError(), OS_ERROR_SHARING_VIOLATION);
    }
    // In the refused rows second is null, so these cases rely on closing null being harmless.
    OsPortFileClose(second);
    OsPortFileClose(first);
    // Closing ends the marks: the same second open is now always allowed.
    second = OsPortFileOpen(path.c_str(), OS_PORT_OPEN_EXISTING, c.secondAccess, c.secondShare);
    EXPECT_NE(second, nullptr);
    OsPortFileClose(second);
  }
}

// Creating over an existing file empties it, so the share check has to come before any truncation.
// The holder shares nothing, and its text must survive the refused create.
TEST(PortFileShareTest, RefusedCreateAlwaysLeavesTheHoldersDataAlone) {
  TempDir dir;
  const std::string path = dir / "kept";
  WriteText(path, "precious");
  OsPortFile* holder = OsPortFileOpen(path.c_str(), OS_PORT_OPEN_EXISTING, R, NONE);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(OsPortFileOpen(path.c_str(), OS_PORT_CREATE_ALWAYS, W, SRW), nullptr);
  EXPECT_EQ(ReadText(path), "precious");
  OsPortFileClose(holder);
}

TEST(PortFileTest, TemporaryFileIsExclusiveAndGoneAfterClose) {
  TempDir dir;
  const std::string path = dir / "scratch";
  OsPortFile* file = OsPortFileOpen(path.c_str(), OS_PORT_CREATE_TEMPORARY, RW, SRW);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  // Both opens share everything and would pass the sharing table; the refusal comes from the
  // temporary mode itself.
  EXPECT_EQ(OsPortFileOpen(path.c_str(), OS_PORT_OPEN_EXISTING, R, SRW), nullptr);
  EXPECT_EQ(OsGetLastError(), OS_ERROR_SHARING_VIOLATION);
  OsPortFileClose(file);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// Classic POSIX record locks belong to the process: two opens inside it would not conflict, and
// closing any descriptor of the file would drop them all. The checks below would fail with such
// locks, so each lock has to belong to its own open.
TEST(PortFileTest, LocksOfTwoOpensInOneProcessExcludeEachOther) {
  TempDir dir;
  const std::string path = dir / "locked";
  WriteText(path, "abc");
  OsPortFile* a = OsPortFileOpen(path.c_str(), OS_PORT_OPEN_EXISTING, R, SRW);
  OsPortFile* b = OsPortFileOpen(path.c_str(), OS_PORT_OPEN_EXISTING, R, SRW);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(OsPortFileLock(a, 0, 1));
  // The arguments are offset and length. a holds byte 0, so bytes 0 to 1 overlap it and are
  // refused, while byte 1 alone is free and can be locked by b.
  EXPECT_FALSE(OsPortFileLock(b, 0, 2));
  EXPECT_EQ(OsGetLastError(), OS_ERROR_LOCK_VIOLATION);
  EXPECT_TRUE(OsPortFileLock(b, 1, 1));
  // Another open of the same file closing must not drop a's lock.
  OsPortFileClose(OsPortFileOpen(path.c_str(), OS_PORT_OPEN_EXISTING, R, SRW));
  EXPECT_FALSE(OsPortFileLock(b, 0, 1));
  OsPortFileClose(a);
  EXPECT_TRUE(OsPortFileLock(b, 0, 1));
  OsPortFileClose(b);
}

TEST(PortFileTest, AccessIsEnforcedAndFoldersNeedTheFolderMode) {
  TempDir dir;
  const std::string path = dir / "data";
  WriteText(path, "abc");
  OsPortFile* reader = OsPortFileOpen(path.c_str(), OS_PORT_OPEN_EXISTING, R, SRW);
  // Starts at 9 so that the zero checked below proves the refused write stored a count.
  uint32_t done = 9;
  EXPECT_FALSE(OsPortFileWrite(reader, "x", 1, &done));
  EXPECT_EQ(OsGetLastError(), OS_ERROR_ACCESS_DENIED);
  EXPECT_EQ(done, 0u);
  OsPortFileClose(reader);
  // A folder opened in the ordinary mode is refused as access denied; the same path opens once the
  // folder mode is asked for.
  EXPECT_EQ(OsPortFileOpen(dir.Path().c_str(), OS_PORT_OPEN_EXISTING, R, SRW), nullptr);
  EXPECT_EQ(OsGetLastError(), OS_ERROR_ACCESS_DENIED);
  OsPortFile* folder = OsPortFileOpen(dir.Path().c_str(), OS_PORT_OPEN_DIRECTORY, 0, SRW);
  EXPECT_NE(folder, nullptr);
  OsPortFileClose(folder);
}

TEST(PortFileTest, InjectedFailureHitsOnlyTheNamedOperation) {
  TempDir dir;
  const std::string path = dir / "f";
  OsPortFileInjectErrno("open", EACCES, 1);
  EXPECT_EQ(OsPortFileOpen(path.c_str(), OS_PORT_CREATE_ALWAYS, RW, SRW), nullptr);
  EXPECT_EQ(OsGetLastError(), OS_ERROR_ACCESS_DENIED);
  // The injected error was used up by the open above, so the identical call now succeeds.
  OsPortFile* file = OsPortFileOpen(path.c_str(), OS_PORT_CREATE_ALWAYS, RW, SRW);
  EXPECT_NE(file, nullptr);
  OsPortFileClose(file);
}

// The whole text has to match, letter case is ignored, and ? needs exactly one character. A
// trailing .* also accepts a name without a dot, which is why "a.*" matches "a" and "*.*" matches
// "noext".
TEST(PortWildcardTest, MatchesLikeTheFolderListingDoes) {
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*", "anything", true},       {"*.*", "noext", true}, {"a.*", "a", true},
      {"*.fwpkg", "FW.FWPKG", true}, {"?b", "ab", true},     {"?b", "b", false},
      {"a*c", "abxc", true},         {"a*c", "abxd", false}, {"abc", "ABC", true},
      {"*.txt", "a.txt.bak", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.text);
    EXPECT_EQ(OsPortWildcardMatch(c.pattern, c.text), c.match);
  }
}

TEST(PortFindTest, DotsComeFirstThenNamesInByteOrder) {
  TempDir dir;
  for (const char* name : {"b", "B", "a.txt", "_x"}) WriteText(dir / name, "");
  OsPortEntry entry;
  OsPortFind* find = OsPortFindFirst((dir.Path() + "/*").c_str(), &entry);
  ASSERT_NE(find, nullptr);
  // The first call already delivers an entry, so the string starts with it and the loop appends
  // the rest. The loop's end counts as normal only with the no-more-files error.
  std::string names = entry.name;
  while (OsPortFindNext(find, &entry)) names += "|" + entry.name;
  EXPECT_EQ(OsGetLastError(), OS_ERROR_NO_MORE_FILES);
  OsPortFindClose(find);
  // Byte values decide the order after the dots: B is 66, _ is 95, a is 97 and b is 98.
  EXPECT_EQ(names, ".|..|B|_x|a.txt|b");
}

TEST(PortFindTest, LinksReportTheirTargetAndOtherEntriesAreNeverCopied) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
  OsPortEntry entry;
  // A path without wildcards finds just that entry. The type comes from the link's target, a
  // folder, while the link flag still tells it apart from a real one.
  OsPortFind* find = OsPortFindFirst((dir / "link").c_str(), &entry);
  ASSERT_NE(find, nullptr);
  EXPECT_EQ(entry.type, OS_PORT_ENTRY_FOLDER);
  EXPECT_TRUE(entry.link);
  OsPortFindClose(find);
  find = OsPortFindFirst((dir / "pipe").c_str(), &entry);
  ASSERT_NE(find, nullptr);
  EXPECT_EQ(entry.type, OS_PORT_ENTRY_OTHER);
  OsPortFindClose(find);
  // Opening a pipe for reading can block until a writer comes, so the copy has to refuse by entry
  // type instead of trying to read.
  EXPECT_FALSE(OsPortCopyFile((dir / "pipe").c_str(), (dir / "copy").c_str()));
  EXPECT_EQ(OsGetLastError(), OS_ERROR_ACCESS_DENIED);
  // Removing the link must take away only the link; the folder it points to is still there
  // afterwards.
  EXPECT_TRUE(OsPortRemoveDirectory((dir / "link").c_str()));
  EXPECT_EQ(access((dir / "real").c_str(), F_OK), 0);
}
