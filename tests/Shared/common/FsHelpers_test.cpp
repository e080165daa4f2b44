/*
 * Checks the Fs functions on real files in temporary folders, and compares moving and copying with
 * the real mv and cp, run on a twin folder with the same contents. Relative names are joined to a
 * base folder that belongs to the whole process, as does the working directory. The fixture
 * therefore sets the working directory before each test and restores the base afterwards, and a
 * test that points the base at a short-lived folder has to reset it before that folder goes.
 */
#include "Shared/common/src/FsHelpers.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/platform/qp/support/framework_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

// The names in a folder (not recursive).
std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  DIR* const dir = opendir(folder.c_str());
  // A missing folder gives the same empty set as an empty one.
  if (dir == nullptr) return names;
  while (const dirent* e = readdir(dir)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(dir);
  return names;
}

// Runs a tool with its arguments, no shell in between; its exit status.
int Tool(const std::vector<std::string>& args, const std::string& cwd) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Runs in the child only. _exit ends it without running the parent's exit handlers or flushing
    // stdio buffers copied by the fork.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only if execvp failed, since on success it does not return.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A tool ended by a signal has no exit status and gives -1, which differs from every real one.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes a fresh temporary folder the working directory, so that the base "./" and any stray
// relative file end up inside it. TearDown leaves the folder before m_dir is destroyed.
class FsHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(chdir(m_dir.Path().c_str()), 0); }
  void TearDown() override {
    (void)chdir("/");
    ASSERT_EQ(FsSetBaseDir("./"), 0);
  }
  TempDir m_dir;
};

TEST_F(FsHelpersTest, BaseFolderAndPlainFiles) {
  EXPECT_STREQ(FsGetBaseDir(), "./");
  ASSERT_EQ(FsWriteFile("log.txt", "abc", 3U, false), 0);
  EXPECT_EQ(ReadText(m_dir / "log.txt"), "abc");
  const std::string absolute = m_dir / "x.txt";
  ASSERT_EQ(FsWriteFile(absolute.c_str(), "12", 2U, false), 0);
  // The last argument selects appending: false wrote "12" as a new file, true adds "34" behind it.
  ASSERT_EQ(FsWriteFile(absolute.c_str(), "34", 2U, true), 0);
  EXPECT_EQ(ReadText(absolute), "1234");
  // A new base folder is created, and relative names are joined to it.
  const std::string base = m_dir / "data/store/";
  ASSERT_EQ(FsSetBaseDir(base.c_str()), 0);
  WriteText(base + "a.bin", "0123456789");
  EXPECT_EQ(FsFileSize("a.bin"), 10U);
  EXPECT_EQ(FsFileSize("missing.bin"), 0U);
  char buffer[4];
  // Starts at a value no read here can give, so the checks prove that the function sets it: 4 when
  // the buffer is smaller than the 10-byte file, 0 when the file is missing.
  size_t count = 99U;
  EXPECT_EQ(FsReadFile("a.bin", buffer, sizeof buffer, &count), 0);
  EXPECT_EQ(count, 4U);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(FsReadFile("missing.bin", buffer, sizeof buffer, &count), -1);
  EXPECT_EQ(count, 0U);
  EXPECT_TRUE(FsExists("a.bin"));
  EXPECT_TRUE(FsExists(m_dir.Path().c_str()));  // a folder
  EXPECT_EQ(FsRemoveFile("a.bin"), 0);
  EXPECT_FALSE(FsExists("a.bin"));
  EXPECT_EQ(FsRemoveFile("a.bin"), -1);
}

TEST_F(FsHelpersTest, AFolderWithoutAccessIsRefusedWithItsLine) {
  if (geteuid() == 0) GTEST_SKIP() << "root has access to every folder";
  const std::string locked = m_dir / "locked";
  // Mode 0500 lets the owner list and enter the folder but not write to it, which is enough for it
  // to be refused as a base.
  ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
  std::string console;
  {
    // The capture ends with this block, after its text has been copied out, so later test output
    // reaches the real console.
    StdoutCapture out;
    EXPECT_EQ(FsSetBaseDir(locked.c_str()), -1);
    console = out.Text();
  }
  EXPECT_EQ(console, "access(" + locked + ") FAILED\n");
  EXPECT_STREQ(FsGetBaseDir(), "./");
}

TEST_F(FsHelpersTest, RemovingByWildcardsInsideOneFolder) {
  const std::string folder = m_dir / "f";
  ASSERT_EQ(FsMkdir((folder + "/sub").c_str()), 0);
  for (const char* n : {"a.tmp", "b.tmp", ".hidden.tmp", "keep.txt", "c1.log", "c2.log", "sub/d.tmp"}) {
    WriteText(folder + "/" + n, "x");
  }
  ASSERT_EQ(mkdir((folder + "/dir.tmp").c_str(), 0700), 0);
  ASSERT_EQ(FsRm(folder.c_str(), "*.tmp c[12].log nothing* sub/*.tmp"), 0);
  EXPECT_EQ(Names(folder), (std::set<std::string>{".hidden.tmp", "dir.tmp", "keep.txt", "sub"}));
  EXPECT_TRUE(Names(folder + "/sub").empty());
  EXPECT_EQ(FsRm(folder.c_str(), "*.none"), 0);
  // A folder that does not exist: -1 and nothing removed anywhere.
  EXPECT_EQ(FsRm((m_dir / "absent").c_str(), "*"), -1);
  EXPECT_EQ(Names(folder).size(), 4U);
  // A link on the way is never followed.
  const std::string outside = m_dir / "outside";
  ASSERT_EQ(FsMkdir(outside.c_str()), 0);
  WriteText(outside + "/victim.tmp", "x");
  ASSERT_EQ(symlink(outside.c_str(), (folder + "/link").c_str()), 0);
  EXPECT_EQ(FsRm(folder.c_str(), "link/*.tmp"), 0);
  EXPECT_EQ(Names(outside), std::set<std::string>{"victim.tmp"});
}

TEST_F(FsHelpersTest, HostileNamesAreMovedAndCopiedLiterallyLikeTheTools) {
  // Each name holds characters that a shell would interpret, so building a command line from it
  // would break the name or run part of it.
  const std::vector<std::string> names = {"q\"uote",     "semi;colon",  "$(touch x)",
                                          "back`quote`", "line\nbreak", "sp ace *"};
  for (const char* op : {"mv", "cp"}) {
    for (const std::string& name : names) {
      SCOPED_TRACE(std::string(op) + " " + name);
      // Ours in one folder, the tool in a scratch copy.
      TempDir ours;
      TempDir theirs;
      for (const TempDir* d : {&ours, &theirs}) {
        WriteText(*d / name, "content");
        WriteText(*d / "other", "o");
        ASSERT_EQ(mkdir((*d / "into").c_str(), 0700), 0);
      }
      const std::string base = ours.Path() + "/";
      ASSERT_EQ(FsSetBaseDir(base.c_str()), 0);
      const std::string target = name + ".2";
      const bool move = std::string(op) == "mv";
      EXPECT_EQ(move ? FsMv(name.c_str(), target.c_str()) : FsCp(name.c_str(), target.c_str()), 0);
      EXPECT_EQ(move ? FsMv("other", "into") : FsCp("other", "into"), 0);
      // The "--" ends the options, and Tool passes the arguments without a shell, so the reference
      // result is literal too.
      EXPECT_EQ(Tool({op, "--", name, target}, theirs.Path()), 0);
      EXPECT_EQ(Tool({op, "--", "other", "into"}, theirs.Path()), 0);
      EXPECT_EQ(Names(ours.Path()), Names(theirs.Path()));
      EXPECT_EQ(Names(ours / "into"), Names(theirs / "into"));
      EXPECT_EQ(ReadText(ours / target), "content");
      EXPECT_FALSE(FsExists("x"));
      // If "$(touch x)" had been executed, x would appear in the base folder or in the working
      // directory, so both are checked.
      EXPECT_EQ(access((m_dir / "x").c_str(), F_OK), -1);
      // The base must not keep pointing at a folder whose TempDir ends with this pass.
      ASSERT_EQ(FsSetBaseDir("./"), 0);
    }
  }
}

// What a folder holds: each name with its kind, and a regular file's bytes.
std::map<std::string, std::string> Contents(const std::string& folder) {
  std::map<std::string, std::string> contents;
  for (const std::string& name : Names(folder)) {
    struct stat st;
    // lstat describes a link itself, so a link replaced by a regular file shows up as a
    // difference.
    if (lstat((folder + "/" + name).c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char to[256] = {};
      // readlink adds no terminator, so its result is used as the length, and a failure counts as
      // empty.
      const ssize_t n = readlink((folder + "/" + name).c_str(), to, sizeof to - 1U);
      contents[name] = "link to " + std::string(to, n > 0 ? static_cast<size_t>(n) : 0U);
    } else {
      contents[name] = "file " + ReadText(folder + "/" + name);
    }
  }
  return contents;
}

TEST_F(FsHelpersTest, AMoveOrCopyOntoTheSourceItselfActsLikeTheTools) {
  // Each row runs ours in one folder and the tool in its twin, both holding a.txt,
  // a hard link and a symbolic link to it.
  const std::vector<std::string> targets = {"a.txt", "./", "./a.txt", "hard", "soft"};
  for (const char* op : {"cp", "mv"}) {
    for (const std::string& target : targets) {
      SCOPED_TRACE(std::string(op) + " a.txt " + target);
      TempDir ours;
      TempDir theirs;
      for (const TempDir* d : {&ours, &theirs}) {
        WriteText(*d / "a.txt", "0123456789");
        ASSERT_EQ(link((*d / "a.txt").c_str(), (*d / "hard").c_str()), 0);
        ASSERT_EQ(symlink("a.txt", (*d / "soft").c_str()), 0);
      }
      ASSERT_EQ(FsSetBaseDir((ours.Path() + "/").c_str()), 0);
      const bool move = std::string(op) == "mv";
      const int result = move ? FsMv("a.txt", target.c_str()) : FsCp("a.txt", target.c_str());
      const int tool = Tool({op, "--", "a.txt", target}, theirs.Path());
      // Only success or failure is compared, because the tools use other exit values; the next
      // check pins a failure to exactly -1.
      EXPECT_EQ(result == 0, tool == 0) << "tool exit " << tool;
      EXPECT_EQ(result == 0 ? 0 : -1, result);
      // Shows that a refused copy did not empty the file, and that each link was kept, replaced or
      // removed as the tool does it.
      EXPECT_EQ(Contents(ours.Path()), Contents(theirs.Path()));
      ASSERT_EQ(FsSetBaseDir("./"), 0);
    }
  }
}

TEST_F(FsHelpersTest, LengthLimitsAndMissingFolders) {
  const std::string prefix = m_dir.Path() + "/";
  // The lengths below are unsigned differences, which would wrap around if the temporary path were
  // longer.
  ASSERT_LT(prefix.size(), 277U);
  const std::string long277 = prefix + std::string(277U - prefix.size(), 'd');
  ASSERT_EQ(long277.size(), 277U);
  EXPECT_EQ(FsMkdir(long277.c_str()), -1);
  EXPECT_FALSE(FsExists(long277.c_str()));
  const std::string fits = prefix + std::string(276U - prefix.size(), 'e');
  EXPECT_EQ(FsMkdir(fits.c_str()), 0);
  EXPECT_EQ(FsMkdir(fits.c_str()), 0);  // already there
  // The limit applies to folder and pattern together: each is short enough alone, but joined they
  // reach 277 characters, one too many.
  EXPECT_EQ(FsRm(prefix.c_str(), std::string(277U - prefix.size(), 'p').c_str()), -1);
  const std::string base = m_dir / "b/";
  ASSERT_EQ(FsSetBaseDir(base.c_str()), 0);
  WriteText(base + "a", "1");
  // Base and name together make 273 characters, which is refused and leaves the source in place;
  // substr(1) makes it 272, which is accepted.
  const std::string longName(273U - base.size(), 'n');
  EXPECT_EQ(FsMv("a", longName.c_str()), -1);
  EXPECT_TRUE(FsExists("a"));
  EXPECT_EQ(FsCp("a", longName.substr(1).c_str()), 0);
  // A base folder that went away: nothing acts.
  ASSERT_EQ(FsSetBaseDir((m_dir / "gone/").c_str()), 0);
  // Setting the base created the folder, so removing it leaves a base that no longer exists. The
  // move then fails even though both of its paths are absolute.
  ASSERT_EQ(rmdir((m_dir / "gone").c_str()), 0);
  EXPECT_EQ(FsMv(base.c_str(), (m_dir / "moved").c_str()), -1);
  EXPECT_TRUE(FsExists(base.c_str()));
}

}  // namespace
