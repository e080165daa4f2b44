// Read-only and writable entries, and the library's shared access of a path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/port/file.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/system/os_cosfile.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_as.h"
#include "tests/support/temp_dir.h"

namespace {

// lstat gives the mode of a link itself and not of its target. The mask keeps the setuid, setgid
// and sticky bits along with the permissions, so 02770 can be told from 0770.
mode_t Mode(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A folder "tree" with a file, an executable file and a folder holding a file.
class FileAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = m_dir / "tree";
    mkdir(m_root.c_str(), 0755);
    mkdir((m_root + "/sub").c_str(), 0755);
    WriteText(m_root + "/a.txt", "a");
    WriteText(m_root + "/run", "#!/bin/sh\n");
    chmod((m_root + "/run").c_str(), 0755);
    WriteText(m_root + "/sub/b.txt", "b");
    // Set explicitly, so that the starting modes do not depend on the umask the files were created
    // under.
    chmod((m_root + "/a.txt").c_str(), 0644);
    chmod((m_root + "/sub/b.txt").c_str(), 0644);
  }
  void TearDown() override {
    // The shared profile and the injected error live outside the fixture, so they are reset here
    // to keep them from the next test.
    OsCfgSecurityAttributesFree();
    OsPortFileInjectErrno("chmod", 0, 0);
  }
  // Starts the shared profile with the caller's own group.
  void BuildProfile() {
    // The process may give files its own group without special rights, so the profile can be
    // applied by whoever runs the test.
    m_env.Set("NVQ_SHAREDGROUP", std::to_string(getegid()).c_str());
    OsCfgSecurityAttributesBuild("unique");
  }
  // Covers both folder levels and both plain files, so a change that stopped at the top folder
  // would show.
  void ExpectModes(mode_t folder, mode_t file, mode_t executable) {
    EXPECT_EQ(Mode(m_root), folder);
    EXPECT_EQ(Mode(m_root + "/sub"), folder);
    EXPECT_EQ(Mode(m_root + "/a.txt"), file);
    EXPECT_EQ(Mode(m_root + "/sub/b.txt"), file);
    EXPECT_EQ(Mode(m_root + "/run"), executable);
  }

  LayoutEnvironment m_env;
  LogCapture m_log;
  TempDir m_dir;
  std::string m_root;
};

TEST_F(FileAccessTest, WithoutTheLibraryOnlyTheWriteBitsChange) {
  EXPECT_EQ(SetFileAccess(m_root.c_str(), OS_FILEACCESS_READ, true, 0), OS_STS_SUCCESS);
  // Only the write bits go: 0755 becomes 0555 and 0644 becomes 0444, while the execute bits stay.
  ExpectModes(0555, 0444, 0555);
  OsFileInfo info;
  ASSERT_EQ(OsFileFindFirst((m_root + "/a.txt").c_str(), &info), OS_STS_SUCCESS);
  EXPECT_EQ(info.u32OsFileAccess, OS_FILEACCESS_READ);
  (void)OsFileFindClose(&info);
  EXPECT_EQ(SetFileAccess(m_root.c_str(), OS_FILEACCESS_READWRITE, true, 0), OS_STS_SUCCESS);
  // Write comes back for the owner alone: 0444 becomes 0644 and not 0666.
  ExpectModes(0755, 0644, 0755);
}

TEST_F(FileAccessTest, WithTheLibraryTheSharedProfileIsApplied) {
  BuildProfile();
  EXPECT_EQ(SetFileAccess(m_root.c_str(), OS_FILEACCESS_READ, true, 0), OS_STS_SUCCESS);
  // The profile replaces the old modes: others lose everything, folders get the setgid bit so that
  // new entries inherit the group, and "run" keeps its execute bits.
  ExpectModes(02550, 0440, 0550);
  EXPECT_EQ(SetFileAccess(m_root.c_str(), OS_FILEACCESS_READWRITE, true, 0), OS_STS_SUCCESS);
  // Unlike the case without the library, write is given to the group as well as to the owner.
  ExpectModes(02770, 0660, 0770);
  struct stat st {};
  stat((m_root + "/sub/b.txt").c_str(), &st);
  EXPECT_EQ(st.st_gid, getegid());
}

TEST_F(FileAccessTest, WithoutDescendOnlyTheEntryChanges) {
  // Slashes at the end of the path do not get in the way, and with the third argument false a.txt
  // below keeps its mode.
  EXPECT_EQ(SetFileAccess((m_root + "//").c_str(), OS_FILEACCESS_READ, false, 0), OS_STS_SUCCESS);
  EXPECT_EQ(Mode(m_root), 0555u);
  EXPECT_EQ(Mode(m_root + "/a.txt"), 0644u);
  // Asking to descend is harmless on a plain file: just the file itself changes.
  EXPECT_EQ(SetFileAccess((m_root + "/a.txt").c_str(), OS_FILEACCESS_READ, true, 0), OS_STS_SUCCESS);
  EXPECT_EQ(Mode(m_root + "/a.txt"), 0444u);
  // Entries of a folder without its write bit can only be removed by root, so the bit is put back.
  chmod(m_root.c_str(), 0755);
}

TEST_F(FileAccessTest, AnUnknownAccessIsRefusedAfterTheEntriesBelowWereVisited) {
  // Write alone is not an access this function can set. The bad value does not stop the walk, but
  // no mode is changed.
  EXPECT_EQ(SetFileAccess(m_root.c_str(), OS_FILEACCESS_WRITE, true, 0), OS_STS_INVALID);
  // The tree, its three entries and the file below "sub" each said so.
  EXPECT_EQ(m_log.Count("Invalid file access for SetFileAccess: 2"), 5u);
  ExpectModes(0755, 0644, 0755);
}

TEST_F(FileAccessTest, MissingAndNullPathsAreReported) {
  const std::string missing = m_dir / "missing";
  EXPECT_EQ(SetFileAccess((missing + "/").c_str(), OS_FILEACCESS_READ, true, 0), OS_STS_FILENOTFOUND);
  // The path is logged without the slash it was given with.
  EXPECT_EQ(m_log.Count("Can't find file to set its access: " + missing), 1u);
  EXPECT_EQ(SetFileAccess(nullptr, OS_FILEACCESS_READ, true, 0), OS_STS_INVALID);
  EXPECT_EQ(m_log.Count("a_szFilename is null..."), 1u);
  // A name of 600 characters is over the 255 that Linux allows, and it is reported like a missing
  // file.
  const std::string tooLong = m_dir / std::string(600, 'x');
  EXPECT_EQ(SetFileAccess(tooLong.c_str(), OS_FILEACCESS_READ, false, 0), OS_STS_FILENOTFOUND);
}

TEST_F(FileAccessTest, LinksAreNeverFollowed) {
  const std::string outside = m_dir / "outside";
  mkdir(outside.c_str(), 0755);
  WriteText(outside + "/o.txt", "o");
  chmod((outside + "/o.txt").c_str(), 0644);
  ASSERT_EQ(symlink(outside.c_str(), (m_root + "/link").c_str()), 0);
  // A link met inside the tree is passed over and does not spoil the result.
  EXPECT_EQ(SetFileAccess(m_root.c_str(), OS_FILEACCESS_READ, true, 0), OS_STS_SUCCESS);
  EXPECT_EQ(Mode(outside), 0755u);
  EXPECT_EQ(Mode(outside + "/o.txt"), 0644u);
  EXPECT_EQ(Mode(m_root + "/a.txt"), 0444u);
  // A link named as the path itself is an error, and its target stays as it was.
  EXPECT_EQ(SetFileAccess((m_root + "/link").c_str(), OS_FILEACCESS_READ, true, 0), OS_STS_FAIL);
  EXPECT_EQ(Mode(outside), 0755u);
}

TEST_F(FileAccessTest, ARefusalOfTheSystemGivesOneAndClearsTheLastError) {
  BuildProfile();
  const std::string file = m_root + "/a.txt";
  // The 2 covers both calls below, each of which runs into one refused chmod.
  OsPortFileInjectErrno("chmod", EACCES, 2);
  EXPECT_EQ(SetFileAccess(file.c_str(), OS_FILEACCESS_READ, false, 0), OS_STS_FAIL);
  // The last error reads 0 although the call failed, so only the status tells the caller about the
  // refusal.
  EXPECT_EQ(OsGetLastError(), 0u);
  EXPECT_EQ(OsFileSetFullAccess(file.c_str(), OS_FILEACCESS_READWRITE), OS_STS_FAIL);
  EXPECT_EQ(OsGetLastError(), 0u);
  EXPECT_EQ(Mode(file), 0644u);
}

TEST_F(FileAccessTest, FullAccessGivesTheSharedProfileForReadAndWriteOnly) {
  const std::string file = m_root + "/a.txt";
  EXPECT_EQ(OsFileSetFullAccess(file.c_str(), OS_FILEACCESS_READWRITE), OS_STS_FAIL);  // no profile yet
  BuildProfile();
  // Read access is accepted but changes nothing: the mode stays 0644 even though a profile exists
  // now.
  EXPECT_EQ(OsFileSetFullAccess(file.c_str(), OS_FILEACCESS_READ), OS_STS_SUCCESS);
  EXPECT_EQ(Mode(file), 0644u);
  EXPECT_EQ(OsFileSetFullAccess((m_root + "//").c_str(), OS_FILEACCESS_READWRITE), OS_STS_SUCCESS);
  EXPECT_EQ(Mode(m_root), 02770u);
  EXPECT_EQ(OsFileSetFullAccess(file.c_str(), OS_FILEACCESS_READWRITE), OS_STS_SUCCESS);
  EXPECT_EQ(Mode(file), 0660u);
}

// A tree another user made, with a link to a folder outside, a second name of an
// outside file and a pipe: the profile reaches every folder and file of the tree and
// nothing beyond it.
TEST_F(FileAccessTest, FullAccessPassesDownTheTreeWithoutLeavingIt) {
  const std::string outside = m_dir / "outside";
  mkdir(outside.c_str(), 0755);
  WriteText(outside + "/o.txt", "o");
  WriteText(outside + "/twice.txt", "t");
  chmod((outside + "/o.txt").c_str(), 0644);
  chmod((outside + "/twice.txt").c_str(), 0644);
  ASSERT_EQ(symlink(outside.c_str(), (m_root + "/sub/link").c_str()), 0);
  // Both names share one inode, so a chmod through the tree would change the outside file too. The
  // check on outside/twice.txt below would catch that.
  ASSERT_EQ(link((outside + "/twice.txt").c_str(), (m_root + "/sub/twice.txt").c_str()), 0);
  ASSERT_EQ(mkfifo((m_root + "/sub/pipe").c_str(), 0644), 0);
  mkdir((m_root + "/sub/deep").c_str(), 0755);
  WriteText(m_root + "/sub/deep/d.txt", "d");
  // Nobody but root can open this file, yet the profile has to reach it.
  chmod((m_root + "/sub/deep/d.txt").c_str(), 0000);
  // Giving the tree to another user needs root, so this test has to run with that right.
  ASSERT_EQ(system(("chown -R 65534:65534 '" + m_root + "'").c_str()), 0);
  BuildProfile();
  EXPECT_EQ(OsFileSetFullAccess(m_root.c_str(), OS_FILEACCESS_READWRITE), OS_STS_SUCCESS);
  ExpectModes(02770, 0660, 0770);
  EXPECT_EQ(Mode(m_root + "/sub/deep"), 02770u);
  EXPECT_EQ(Mode(m_root + "/sub/deep/d.txt"), 0660u);
  struct stat st {};
  ASSERT_EQ(lstat((m_root + "/sub/deep/d.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, getegid());
  EXPECT_EQ(st.st_uid, 65534u);  // the owner stays
  EXPECT_EQ(Mode(outside), 0755u);
  EXPECT_EQ(Mode(outside + "/o.txt"), 0644u);
  EXPECT_EQ(Mode(outside + "/twice.txt"), 0644u);
  // The pipe is neither a folder nor a regular file, so it keeps the mode it was made with.
  EXPECT_EQ(Mode(m_root + "/sub/pipe"), 0644u);
  struct stat linkStat {};
  ASSERT_EQ(lstat((m_root + "/sub/link").c_str(), &linkStat), 0);
  EXPECT_TRUE(S_ISLNK(linkStat.st_mode));
}

// A folder of the test's own that the unprivileged user owns.
std::string NobodysFolder(const TempDir& dir) {
  // Others may pass through the temporary folder to reach the one inside, but cannot list it.
  chmod(dir.Path().c_str(), 0711);
  const std::string folder = dir / "nobody";
  mkdir(folder.c_str(), 0700);
  // An empty name tells the caller that the owner could not be changed. The tests stop on it.
  if (chown(folder.c_str(), kNobodyUid, kNobodyGid) != 0) return "";
  return folder;
}

// Four octal digits, so that a failure reads like the constants in the checks: mode 0200 gives
// "0200".
std::string ModeText(const std::string& path) {
  char text[16];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(Mode(path)));
  return text;
}

// An owner may change the mode of a file it cannot read; nothing needs to open it.
TEST_F(FileAccessTest, TheOwnerChangesAFileItCannotRead) {
  const std::string folder = NobodysFolder(m_dir);
  ASSERT_FALSE(folder.empty());
  const std::string file = folder + "/locked";
  WriteText(file, "x");
  ASSERT_EQ(chmod(file.c_str(), 0000), 0);
  ASSERT_EQ(chown(file.c_str(), kNobodyUid, kNobodyGid), 0);
  // An empty text means that each step passed. Otherwise the text names the step that failed and
  // the mode it found.
  EXPECT_EQ(RunAs([&]() -> std::string {
              const EOSSTS writable = SetFileAccess(file.c_str(), OS_FILEACCESS_READWRITE, false, 0);
              if (writable != OS_STS_SUCCESS) return "writable failed";
              // Starting from 0000 only the owner's write bit is added, which makes 0200. The
              // missing read bits are not filled in.
              if (Mode(file) != 0200) return "writable gave " + ModeText(file);
              if (SetFileAccess(file.c_str(), OS_FILEACCESS_READ, true, 0) != OS_STS_SUCCESS) return "read-only failed";
              if (Mode(file) != 0000) return "read-only gave " + ModeText(file);
              return "";
            }),
            "");
}

// Folders made for a profile: never more open than it, whatever the umask, and only
// the owner's when its group cannot be given.
TEST_F(FileAccessTest, NewFoldersTakeTheProfileOrStayTheOwners) {
  OsSecurityProfile profile{};
  // The folder mode, the file mode and the group, in that order.
  profile.access = {02770, 0660, static_cast<int64_t>(getegid())};
  OsSecurityAttributes attributes{sizeof(OsSecurityAttributes), &profile, 0};
  // With a umask of 0 nothing is masked away, so a folder made with too open a mode would show.
  // The umask belongs to the whole process and is put back at the end.
  const mode_t saved = umask(0);
  // Neither level exists yet, so one call has to create both and give both the profile.
  const std::string shared = m_dir / "shared/a";
  EXPECT_EQ(OsFileCreateDirectory(shared.c_str(), &attributes), OS_STS_SUCCESS);
  for (const std::string& level : {m_dir / "shared", shared}) {
    SCOPED_TRACE(level);
    struct stat st {};
    ASSERT_EQ(stat(level.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    EXPECT_EQ(st.st_gid, getegid());
  }
  // The unprivileged user cannot give its folders root's group.
  const std::string folder = NobodysFolder(m_dir);
  ASSERT_FALSE(folder.empty());
  // The attributes point to this profile and hold no copy, so the next call sees the new group.
  profile.access.group = 0;
  EXPECT_EQ(RunAs([&]() -> std::string {
              umask(0);
              const std::string made = folder + "/x/y";
              const EOSSTS status = OsFileCreateDirectory(made.c_str(), &attributes);
              // The call reports the refusal, but the folders it made stay, closed to everyone
              // except their owner.
              if (status != OS_STS_ACCESSDENIED) return "status " + std::to_string(status);
              for (const std::string& level : {folder + "/x", made}) {
                if (Mode(level) != 0700) return level + " is " + ModeText(level);
                // One line for each level shows that the second folder was still made after the
                // first could not be given the group.
                if (m_log.Count("access not applied, folder is private...<" + level + ">") != 1) return "no line";
              }
              return "";
            }),
            "");
  umask(saved);
}

}  // namespace
