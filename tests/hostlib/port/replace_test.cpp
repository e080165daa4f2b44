// Whole-file replacement: contents, links, owner and mode kept, the in-place cases and
// failures that leave the old file whole.
#include "hostlib/port/replace.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "hostlib/port/access.h"
#include "hostlib/port/file.h"
#include "hostlib/port/lasterror.h"
#include "tests/support/temp_dir.h"

namespace {

// Hands the text over as two pieces, so that each test also checks that pieces are joined in
// order. Five characters go as 2 and 3; an empty text goes as two pieces of length 0.
bool Replace(const std::string& path, const std::string& text, uint64_t* written = nullptr) {
  const OsPortBytes pieces[] = {{text.data(), text.size() / 2},
                                {text.data() + text.size() / 2, text.size() - text.size() / 2}};
  return OsPortReplaceContents(path.c_str(), pieces, 2, written);
}

// Follows links, so it describes the file at the end of them; tests that ask about the link itself
// call lstat. When stat fails, the test is marked failed and a zeroed record comes back.
struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// Names in folder other than "." and ".."; -1 when it cannot be read.
int Entries(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir))
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) ++count;
  closedir(dir);
  return count;
}

// Covers creation where nothing stood before, then replacement by no pieces at all, which must
// leave an empty file and not remove it.
TEST(PortReplaceTest, ANewFileTakesThePiecesAndTheDefaultMode) {
  TempDir dir;
  const std::string path = dir / "new.txt";
  uint64_t written = 0;
  ASSERT_TRUE(Replace(path, "hello, world", &written));
  EXPECT_EQ(ReadText(path), "hello, world");
  const struct stat st = Stat(path);
  // The mask can be read only by setting another one, so it is set and put back at once.
  const mode_t mask = umask(022);
  umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
  // The reported time must equal the modification time that the finished file shows, converted
  // with its nanoseconds.
  EXPECT_EQ(written, OsPortFileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  ASSERT_TRUE(OsPortReplaceContents(path.c_str(), nullptr, 0, nullptr));
  EXPECT_EQ(ReadText(path), "");
  // One entry after two replacements: no temporary file was left beside the target.
  EXPECT_EQ(Entries(dir.Path()), 1);
}

// The rows run in order and share one target: "relative", "absolute" and "chain" each overwrite
// data/file, with "chain" passing through the link made by the first row. "dangling" points at a
// file that does not exist yet and has to create it.
TEST(PortReplaceTest, LinksStayLinksAndTheirTargetChanges) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "data").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "links").c_str(), 0755), 0);
  const std::string target = dir / "data/file";
  WriteText(target, "old");
  const struct {
    const char* name;
    std::string linkTarget;
  } rows[] = {{"relative", "../data/file"}, {"absolute", target}, {"chain", "relative"}, {"dangling", "../data/made"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string link = dir / (std::string("links/") + row.name);
    ASSERT_EQ(symlink(row.linkTarget.c_str(), link.c_str()), 0);
    ASSERT_TRUE(Replace(link, std::string("via ") + row.name));
    // lstat looks at the entry itself. A replacement that renamed over the link would leave a
    // regular file here, though the text read through the name would be the same.
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadText(link), std::string("via ") + row.name);
  }
  // The last row that reaches data/file is "chain"; "dangling" wrote to data/made instead. The
  // counts below then show no extra files in either folder.
  EXPECT_EQ(ReadText(target), "via chain");
  EXPECT_EQ(ReadText(dir / "data/made"), "via dangling");
  EXPECT_EQ(Entries(dir / "data"), 2);
  EXPECT_EQ(Entries(dir / "links"), 4);
}

TEST(PortReplaceTest, OwnerGroupAndModeStay) {
  TempDir dir;
  const std::string path = dir / "kept";
  WriteText(path, "old");
  ASSERT_EQ(chmod(path.c_str(), 02640), 0);
  // Giving a file to another user needs root. Without it the test still checks that the user's own
  // owner, group and mode come through.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(path.c_str(), 02640), 0);  // the change of owner cleared set-group-id
  }
  const struct stat before = Stat(path);
  ASSERT_TRUE(Replace(path, "new contents"));
  const struct stat after = Stat(path);
  EXPECT_EQ(ReadText(path), "new contents");
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file, renamed over the old one
  EXPECT_EQ(after.st_mode & 07777, 02640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
}

// Renaming a new file over one name would separate it from the other, so the existing inode has to
// be rewritten, and the second name must show the new text.
TEST(PortReplaceTest, AFileWithOtherHardLinksIsRewrittenInPlace) {
  TempDir dir;
  const std::string path = dir / "one", other = dir / "two";
  WriteText(path, "a longer old text than the new one");
  ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
  const struct stat before = Stat(path);
  uint64_t written = 0;
  // The new text is shorter than the old, so any old bytes left behind it would show. The later
  // text of 100000 characters checks growth in the same inode.
  ASSERT_TRUE(Replace(path, "short", &written));
  EXPECT_EQ(ReadText(other), "short");
  const struct stat after = Stat(path);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(written, OsPortFileTimeFromUnix(after.st_mtim.tv_sec, after.st_mtim.tv_nsec));
  ASSERT_TRUE(Replace(path, std::string(100000, 'x')));
  EXPECT_EQ(ReadText(other), std::string(100000, 'x'));
  EXPECT_EQ(Entries(dir.Path()), 2);
}

// The folder belongs to root with mode 0755, so user 65534 can reach its own file but cannot
// create a temporary file beside it. The write must then go into the existing inode.
TEST(PortReplaceTest, AFolderThatRefusesNewEntriesGetsTheFileRewrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the writer as another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  const std::string path = dir / "theirs";
  WriteText(path, "old text");
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  const struct stat before = Stat(path);
  // The writer is a child process because a root process that gives up its user id this way cannot
  // take it back, and the parent still has to inspect and remove the folder.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first: once the user id is no longer root, setgid would be refused.
    // Exit status 90 means the switch of user failed, 91 that the replacement did.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    // _exit ends the child without running destructors or exit handlers, so the child does not
    // remove the folder that the parent is about to check.
    _exit(Replace(path, "rewritten by its owner") ? 0 : 91);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadText(path), "rewritten by its owner");
  EXPECT_EQ(Stat(path).st_ino, before.st_ino);
  EXPECT_EQ(Entries(dir.Path()), 1);
}

// Each step of a replacement that can fail, the errno injected there and the status it must give.
struct InjectedFailure {
  // The name handed to OsPortFileInjectErrno, which picks the place that fails.
  const char* step;
  int err;
  uint32_t code;
};
const InjectedFailure kInjectedFailures[] = {{"tempname", EIO, OS_ERROR_GEN_FAILURE},
                                             {"write", ENOSPC, OS_ERROR_DISK_FULL},
                                             {"move", EACCES, OS_ERROR_ACCESS_DENIED}};

// Runs through the shared failure table, then through paths that cannot be replaced at all. The
// old text and an entry count of 1 must hold after each injected failure, so a temporary file
// already made has to be removed.
TEST(PortReplaceTest, AFailureLeavesTheOldFileAndNothingElse) {
  TempDir dir;
  const std::string path = dir / "safe";
  WriteText(path, "old contents");
  for (const auto& row : kInjectedFailures) {
    SCOPED_TRACE(row.step);
    OsSetLastError(0);
    OsPortFileInjectErrno(row.step, row.err, 1);
    EXPECT_FALSE(Replace(path, "new contents"));
    // Disarmed before the checks, so that the next row starts without it. The last error is read
    // after this call, which therefore must leave it as it was.
    OsPortFileInjectErrno(row.step, 0, 0);
    EXPECT_EQ(OsGetLastError(), row.code);
    EXPECT_EQ(ReadText(path), "old contents");
    EXPECT_EQ(Entries(dir.Path()), 1);
  }
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
  // A folder under the name gives access denied, and a missing parent folder gives file not found.
  // A null path is a bad parameter.
  EXPECT_FALSE(Replace(dir / "folder", "x"));
  EXPECT_EQ(OsGetLastError(), OS_ERROR_ACCESS_DENIED);
  EXPECT_FALSE(Replace(dir / "missing/file", "x"));
  EXPECT_EQ(OsGetLastError(), OS_ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(OsPortReplaceContents(nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(OsGetLastError(), OS_ERROR_INVALID_PARAMETER);
}

// In a folder others may write, whatever stands under the name is replaced, never written
// through: a link to a file outside, a dangling link, a second name of a file outside.
TEST(PortReplaceTest, AnEntryUnderASharedNameIsReplacedNeverWrittenThrough) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "outside").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "shared").c_str(), 0777), 0);
  const std::string outside = dir / "outside/victim";
  const struct {
    const char* name;
    // Puts the entry of this row under the name before the replacement; "missing" plants nothing.
    std::function<void(const std::string&)> plant;
    mode_t mode;  // the new file's permission bits
  } rows[] = {
      {"missing", [](const std::string&) {}, 0},
      {"regular", [](const std::string& name) { WriteText(name, "old"); ASSERT_EQ(chmod(name.c_str(), 0640), 0); },
       0640},
      {"link", [&](const std::string& name) { ASSERT_EQ(symlink(outside.c_str(), name.c_str()), 0); }, 0},
      {"dangling link",
       [&](const std::string& name) { ASSERT_EQ(symlink((dir / "outside/made").c_str(), name.c_str()), 0); }, 0},
      // A second name of the outside file is a regular file: its bits stay, its text not.
      {"hard link", [&](const std::string& name) { ASSERT_EQ(link(outside.c_str(), name.c_str()), 0); }, 0600},
  };
  const mode_t mask = umask(022);
  umask(mask);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Written again for each row together with its mode, so that damage done through one row's
    // entry is not carried into the next.
    WriteText(outside, "outside text");
    ASSERT_EQ(chmod(outside.c_str(), 0600), 0);
    const std::string name = dir / (std::string("shared/") + row.name);
    row.plant(name);
    const std::string text = std::string("record of ") + row.name;
    const OsPortBytes bytes{text.data(), text.size()};
    ASSERT_TRUE(OsPortReplaceEntry(name.c_str(), &bytes, 1, nullptr));
    struct stat st {};
    // lstat, because stat would follow a link that had wrongly been kept and report a regular
    // file.
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // One link shows that the "hard link" name now leads to a new inode and no longer shares the
    // outside one.
    EXPECT_EQ(st.st_nlink, 1u);
    // A mode of 0 in the table means that there was no regular file whose bits could be kept, so
    // the usual 0666 less the mask applies; with mask 022 that is 0644.
    EXPECT_EQ(st.st_mode & 07777, row.mode != 0 ? row.mode : 0666u & ~mask);
    EXPECT_EQ(ReadText(name), text);
    EXPECT_EQ(ReadText(outside), "outside text");
    EXPECT_EQ(Stat(outside).st_mode & 07777, 0600u);
  }
  EXPECT_EQ(Entries(dir / "outside"), 1);  // nothing made through the dangling link
  EXPECT_EQ(Entries(dir / "shared"), 5);   // no new file left beside the names
  // A folder under the name stays, and a failure leaves the name as it was.
  ASSERT_EQ(mkdir((dir / "shared/folder").c_str(), 0755), 0);
  const OsPortBytes x{"x", 1};
  EXPECT_FALSE(OsPortReplaceEntry((dir / "shared/folder").c_str(), &x, 1, nullptr));
  EXPECT_EQ(OsGetLastError(), OS_ERROR_ACCESS_DENIED);
  OsPortFileInjectErrno("move", EACCES, 1);
  EXPECT_FALSE(OsPortReplaceEntry((dir / "shared/link").c_str(), &x, 1, nullptr));
  OsPortFileInjectErrno("move", 0, 0);
  EXPECT_EQ(ReadText(dir / "shared/link"), "record of link");
  // The five names of the table and the folder: the refused and the failed replacement added
  // nothing.
  EXPECT_EQ(Entries(dir / "shared"), 6);
}

// A root writer keeps the owner and group of the file it replaces.
TEST(PortReplaceTest, AnEntryKeepsTheOwnerOfTheFileItReplaces) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
  TempDir dir;
  const std::string path = dir / "theirs";
  WriteText(path, "old");
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  // 0604 differs from what a new file would get by default, so the final check cannot pass by
  // chance.
  ASSERT_EQ(chmod(path.c_str(), 0604), 0);
  const OsPortBytes bytes{"new", 3};
  ASSERT_TRUE(OsPortReplaceEntry(path.c_str(), &bytes, 1, nullptr));
  const struct stat after = Stat(path);
  EXPECT_EQ(after.st_uid, 65534u);
  EXPECT_EQ(after.st_gid, 65534u);
  EXPECT_EQ(after.st_mode & 07777, 0604u);
  EXPECT_EQ(ReadText(path), "new");
}

// A new file is made whole, with the profile's mode, only where nothing has its name:
// neither a file nor a link there is touched, and a failure leaves nothing behind.
TEST(PortReplaceTest, ANewFileIsMadeOnlyWhereTheNameIsFree) {
  // The first piece is the first three characters and the second the rest. The text must have at
  // least three, or the unsigned size of the second piece would wrap round to a huge number.
  const auto create = [](const std::string& path, const std::string& text, const OsPortAccessProfile* profile) {
    const OsPortBytes pieces[] = {{text.data(), 3}, {text.data() + 3, text.size() - 3}};
    return OsPortCreateContents(path.c_str(), pieces, 2, profile);
  };
  const OsPortAccessProfile profile{02750, 0640, -1};
  {
    TempDir dir;
    ASSERT_TRUE(create(dir / "new", "new contents", &profile));
    EXPECT_EQ(ReadText(dir / "new"), "new contents");
    EXPECT_EQ(Stat(dir / "new").st_mode & 07777, 0640u);
    // Without a profile the new file is private to its owner, 0600, whatever the mask would have
    // left.
    ASSERT_TRUE(create(dir / "private", "new contents", nullptr));
    EXPECT_EQ(Stat(dir / "private").st_mode & 07777, 0600u);
    EXPECT_EQ(Entries(dir.Path()), 2);
  }
  {
    TempDir dir;
    WriteText(dir / "taken", "old contents");
    // The link points at a name that does not exist. The name of the link is still taken, so the
    // creation must be refused and "elsewhere" must not appear.
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "link").c_str()), 0);
    for (const char* name : {"taken", "link"}) {
      SCOPED_TRACE(name);
      // Cleared for each name, so that the already-exists status belongs to this call.
      OsSetLastError(0);
      EXPECT_FALSE(create(dir / name, "new contents", &profile));
      EXPECT_EQ(OsGetLastError(), OS_ERROR_ALREADY_EXISTS);
      EXPECT_EQ(Entries(dir.Path()), 2);
    }
    EXPECT_EQ(ReadText(dir / "taken"), "old contents");
    struct stat st {};
    EXPECT_NE(lstat((dir / "elsewhere").c_str(), &st), 0) << "a file was made through the link";
  }
  TempDir dir;
  for (const auto& row : kInjectedFailures) {
    SCOPED_TRACE(row.step);
    OsSetLastError(0);
    OsPortFileInjectErrno(row.step, row.err, 1);
    EXPECT_FALSE(create(dir / "new", "new contents", &profile));
    OsPortFileInjectErrno(row.step, 0, 0);
    EXPECT_EQ(OsGetLastError(), row.code);
    // No entry at all may remain: neither the new name nor a temporary file, even when the failure
    // comes at the last step, the move.
    EXPECT_EQ(Entries(dir.Path()), 0);
  }
}

}  // namespace
