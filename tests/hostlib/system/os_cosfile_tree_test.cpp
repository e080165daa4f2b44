/*
 * Runs the library's folder operations (copying and deleting trees, creating, listing and
 * temporary folders) against real files and checks both the status and what is left on disk.
 * MakeTree or MakeFiles builds the starting state in a TempDir, the library call runs, and the
 * small readers inspect the result while LogCapture counts messages. In the two race tests a
 * Swapper thread exchanges a folder with a link during the call; it is joined before the result is
 * judged.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/port/file.h"
#include "hostlib/system/os_cosfile.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_text.h"

namespace {

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A source tree: top.txt, sub/inner.txt, sub/deeper/leaf.txt.
void MakeTree(const std::string& root) {
  mkdir(root.c_str(), 0755);
  mkdir((root + "/sub").c_str(), 0755);
  mkdir((root + "/sub/deeper").c_str(), 0755);
  WriteText(root + "/top.txt", "top");
  WriteText(root + "/sub/inner.txt", "inner");
  WriteText(root + "/sub/deeper/leaf.txt", "leaf");
}

// A null szName stands for a folder. OS_STS_CANCELLED leaves that folder out without turning the
// result of the whole copy into a failure.
EOSSTS SkipFolders(OsFileCopyTreeEntry* entry) { return entry->szName ? OS_STS_SUCCESS : OS_STS_CANCELLED; }
// u32User carries the last argument of OsFileCopyTree, so the test passes 7; with another value a
// file offered here would be answered with OS_STS_FAIL.
EOSSTS CopyBelowUnasked(OsFileCopyTreeEntry* entry) {
  // Folders: everything below is copied without asking; files at the top: 0.
  return entry->szName ? (entry->u32User == 7 ? OS_STS_SUCCESS : OS_STS_FAIL) : OS_STS_NOMORE;
}

}  // namespace

TEST(CopyTreeTest, WithoutCallbackCopiesEverythingWhenDescending) {
  TempDir dir;
  MakeTree(dir / "src");
  EXPECT_EQ(OsFileCopyTree((dir / "src").c_str(), (dir / "dst").c_str(), true, nullptr, 0), 0);
  EXPECT_EQ(ReadText(dir / "dst/sub/deeper/leaf.txt"), "leaf");
  EXPECT_EQ(OsFileCopyTree((dir / "src").c_str(), (dir / "flat").c_str(), false, nullptr, 0), 0);
  EXPECT_TRUE(Exists(dir / "flat/top.txt"));
  EXPECT_FALSE(Exists(dir / "flat/sub"));
}

TEST(CopyTreeTest, CallbackChoosesWhatIsCopied) {
  TempDir dir;
  MakeTree(dir / "src");
  EXPECT_EQ(OsFileCopyTree((dir / "src").c_str(), (dir / "top").c_str(), true, SkipFolders, 0), 0);
  EXPECT_TRUE(Exists(dir / "top/top.txt"));
  EXPECT_FALSE(Exists(dir / "top/sub"));
  EXPECT_EQ(OsFileCopyTree((dir / "src").c_str(), (dir / "all").c_str(), true, CopyBelowUnasked, 7), 0);
  EXPECT_EQ(ReadText(dir / "all/sub/deeper/leaf.txt"), "leaf");
}

TEST(CopyTreeTest, GoesOnAfterAFailedCopyAndReturnsTheFirstFailure) {
  TempDir dir;
  MakeTree(dir / "src");
  WriteText(dir / "src/zz.txt", "z");
  mkdir((dir / "dst").c_str(), 0755);
  // OsFileCopy refuses an existing target, so this file makes the copy of top.txt the single
  // failure counted below.
  WriteText(dir / "dst/top.txt", "already");
  ASSERT_EQ(symlink((dir / "src/sub").c_str(), (dir / "src/linked").c_str()), 0);
  LogCapture log;
  EXPECT_EQ(OsFileCopyTree((dir / "src").c_str(), (dir / "dst").c_str(), true, nullptr, 0), OS_STS_FAIL);
  EXPECT_EQ(log.CountContaining("OsFileCopy failed...<"), 1u);
  EXPECT_EQ(ReadText(dir / "dst/zz.txt"), "z");
  EXPECT_FALSE(Exists(dir / "dst/linked"));  // a linked folder is not walked
}

TEST(DeleteTest, FolderNeedsItsTypeAndDescendRemovesReadOnlyContent) {
  TempDir dir;
  MakeTree(dir / "t");
  chmod((dir / "t/sub/inner.txt").c_str(), 0444);
  // On POSIX, removing a name needs write permission on its folder, not on the file. For an
  // ordinary user this 0555 is what blocks leaf.txt until the delete lifts it.
  chmod((dir / "t/sub/deeper").c_str(), 0555);
  EXPECT_EQ(OsFileDelete((dir / "t").c_str(), OS_FILETYPE_FILE, true, false), OS_STS_FAIL);
  EXPECT_TRUE(Exists(dir / "t/top.txt"));
  EXPECT_EQ(OsFileDelete((dir / "t").c_str(), OS_FILETYPE_DIRECTORY, false, false), OS_STS_FAIL);
  EXPECT_EQ(OsFileDelete((dir / "t").c_str(), OS_FILETYPE_DIRECTORY, true, false), 0);
  EXPECT_FALSE(Exists(dir / "t"));
}

TEST(DeleteTest, LinkToAnOutsideFolderIsRemovedAloneAndWildcardsNeedMatchEach) {
  TempDir dir;
  MakeTree(dir / "outside");
  mkdir((dir / "t").c_str(), 0755);
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "t/link").c_str()), 0);
  EXPECT_EQ(OsFileDelete((dir / "t").c_str(), OS_FILETYPE_DIRECTORY, true, false), 0);
  EXPECT_EQ(ReadText(dir / "outside/sub/deeper/leaf.txt"), "leaf");
  WriteText(dir / "a.log", "");
  WriteText(dir / "b.log", "");
  LogCapture log;
  EXPECT_EQ(OsFileDelete((dir / "*.log").c_str(), OS_FILETYPE_FILE, false, false), OS_STS_INVALID);
  EXPECT_EQ(log.Count("we don't support deleting with wildcards..."), 1u);
  EXPECT_EQ(OsFileDelete((dir / "*.log").c_str(), OS_FILETYPE_FILE, false, true), 0);
  EXPECT_FALSE(Exists(dir / "a.log") || Exists(dir / "b.log"));
  // "." and ".." are never taken for matches.
  EXPECT_EQ(OsFileDelete((dir / "outside/*").c_str(), OS_FILETYPE_DIRECTORY, true, true), 0);
  // The pattern matches top.txt as well, but the type limits the delete to folders, and passing
  // over a file is no failure.
  EXPECT_TRUE(Exists(dir / "outside/top.txt"));
  EXPECT_FALSE(Exists(dir / "outside/sub"));
}

TEST(CreateDirectoryTest, MakesEveryLevelAndTracesWhenAsked) {
  TempDir dir;
  const std::string trace = dir / "trace.txt";
  setenv("NVQ_TRACE_COSFILE_CREATE", trace.c_str(), 1);
  const std::string deep = dir / "one/two";
  EXPECT_EQ(OsFileCreateDirectory(deep.c_str(), nullptr), 0);
  // The trailing slash is ignored: the path names the folder just made, so the answer is
  // OS_STS_ALREADYEXISTS, not success.
  EXPECT_EQ(OsFileCreateDirectory((deep + "/").c_str(), nullptr), OS_STS_ALREADYEXISTS);
  const std::string lines = ReadText(trace);
  EXPECT_NE(lines.find("pass:   "), std::string::npos);
  // This text spans two trace lines, the end of the one for the created folder and the start of
  // the next, so it also checks their order.
  EXPECT_NE(lines.find(" " + deep + "\r\nexists: "), std::string::npos);
  WriteText(dir / "file", "");
  EXPECT_EQ(OsFileCreateDirectory((dir / "file/x").c_str(), nullptr), OS_STS_FILENOTFOUND);
  OsPortFileInjectErrno("mkdir", EACCES, 1);
  EXPECT_EQ(OsFileCreateDirectory((dir / "denied").c_str(), nullptr), OS_STS_ACCESSDENIED);
  EXPECT_NE(ReadText(trace).find("error:  "), std::string::npos);
  // The environment belongs to the whole process and would stay set for later tests. The checks
  // above are all EXPECT, so a failed one still gets here.
  unsetenv("NVQ_TRACE_COSFILE_CREATE");
}

TEST(FindTest, FolderSpecYieldsDotsFirstWithFullPaths) {
  TempDir dir;
  MakeTree(dir / "f");
  chmod((dir / "f/top.txt").c_str(), 0444);
  OsFileInfo info;
  ASSERT_EQ(OsFileFindFirst((dir / "f/*").c_str(), &info), 0);
  char real[4096];
  // szPath holds the resolved path, so a link on the way to the temporary folder would break a
  // plain comparison.
  ASSERT_NE(realpath((dir / "f").c_str(), real), nullptr);
  EXPECT_STREQ(info.szName, ".");
  EXPECT_EQ(std::string(info.szPath), std::string(real) + "/.");
  ASSERT_EQ(OsFileFindNext(&info), 0);
  EXPECT_STREQ(info.szName, "..");
  ASSERT_EQ(OsFileFindNext(&info), 0);
  EXPECT_STREQ(info.szName, "sub");
  EXPECT_EQ(info.u32OsFileType, OS_FILETYPE_DIRECTORY);
  ASSERT_EQ(OsFileFindNext(&info), 0);
  EXPECT_STREQ(info.szName, "top.txt");
  EXPECT_EQ(std::string(info.szPath), std::string(real) + "/top.txt");
  EXPECT_EQ(info.u32Size, 3u);
  EXPECT_EQ(info.u32OsFileAccess, OS_FILEACCESS_READ);
  // Running past the last entry ends the search: hFind becomes null, a further call gives the same
  // answer, and the test reuses info without closing it.
  EXPECT_EQ(OsFileFindNext(&info), OS_STS_FILENOTFOUND);
  EXPECT_EQ(info.hFind, nullptr);
  EXPECT_EQ(OsFileFindNext(&info), OS_STS_FILENOTFOUND);
  ASSERT_EQ(OsFileFindFirst((dir / "f/").c_str(), &info), 0);  // the folder itself
  EXPECT_STREQ(info.szName, "f");
  EXPECT_EQ(OsFileFindClose(&info), 0);
  EXPECT_EQ(OsFileFindFirst((dir / "f/*.none").c_str(), &info), OS_STS_FILENOTFOUND);
  // A plain name must match exactly, so SUB does not find sub. A pattern ignores case, so S* does.
  EXPECT_EQ(OsFileExists((dir / "f/SUB").c_str()), 0);
  EXPECT_EQ(OsFileExists((dir / "f/S*").c_str()), 1);
}

TEST(DirectoryTest, CurrentAndTemporaryFoldersAndNames) {
  TempDir dir;
  char saved[512];
  ASSERT_EQ(OsFileGetCurrentDirectory(saved, sizeof saved), 0);
  char tiny[4];
  EXPECT_EQ(OsFileGetCurrentDirectory(tiny, sizeof tiny), OS_STS_NORESOURCE);
  EXPECT_EQ(OsFileSetCurrentDirectory((dir / "missing").c_str()), OS_STS_FAIL);
  EXPECT_EQ(OsFileSetCurrentDirectory(saved), 0);
  static std::string s_tmp;
  s_tmp = dir / "tmp/made";
  char temp[512];
  {
    LayoutEnvironment layout;
    COsCfg cfg("filetest", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
    ASSERT_EQ(cfg.Set(OS_CFGSECTION_MAIN, OS_CFGTAG_TMPDIRECTORY, s_tmp.c_str()), 0);
    EXPECT_EQ(OsFileGetTempDirectory(temp, sizeof temp), 0);
  }
  EXPECT_EQ(std::string(temp), s_tmp);
  EXPECT_TRUE(Exists(s_tmp));
  char name[512];
  ASSERT_EQ(OsFileGetTempFileName(temp, name, "nvqtest", sizeof name), 0);
  const std::string made(name);
  // rfind with position 0 can match only at the start. Just the first three letters of nvqtest are
  // asked for, however many more are kept.
  EXPECT_EQ(made.rfind(s_tmp + "/nvq", 0), 0u);
  EXPECT_EQ(made.substr(made.size() - 4), ".TMP");
  EXPECT_TRUE(Exists(made));
  // The arguments are the same and the first file still exists, so a second call has to find
  // another name.
  ASSERT_EQ(OsFileGetTempFileName(temp, name, "nvqtest", sizeof name), 0);
  EXPECT_NE(std::string(name), made);
  LogCapture log;
  EXPECT_EQ(OsFileGetTempFileName(nullptr, name, "p", 77), OS_STS_INVALID);
  EXPECT_EQ(log.Count("a_szTempDir is NULL...77"), 1u);
}

namespace {

// Keeps exchanging two entries (a folder and a link) in one atomic step each time,
// until it goes.
class Swapper {
 public:
  // a and b are captured by value, since the thread runs on after the constructor's arguments are
  // gone. RENAME_EXCHANGE leaves neither name absent in between, so a walk meets either the folder
  // or the link. A failed exchange, as after a delete, is not counted and is tried again.
  Swapper(const std::string& a, const std::string& b)
      : m_thread([this, a, b] {
          while (!m_stop.load()) {
            if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++m_swaps;
          }
        }) {}
  // The flag must be set before the join, or the join would wait for ever; without the join,
  // destroying a running std::thread ends the process.
  ~Swapper() {
    m_stop = true;
    m_thread.join();
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;
  int Swaps() const { return m_swaps.load(); }

 private:
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_swaps{0};
  // Declared last so that both atomics are initialised before the thread starts to read them.
  std::thread m_thread;
};

void MakeFiles(const std::string& folder, const std::string& stem, int n) {
  mkdir(folder.c_str(), 0755);
  for (int i = 0; i < n; ++i) WriteText(folder + "/" + stem + std::to_string(i), stem);
}

int CountFiles(const std::string& folder) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Any entry below folder (links not followed) whose name starts with stem.
bool HoldsNameStartingWith(const std::string& folder, const std::string& stem) {
  // A folder that cannot be opened counts as holding no such name, so a copy that made no target
  // passes as well.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().rfind(stem, 0) == 0) return true;
  }
  return false;
}

// A folder path of exactly length bytes below root, made of long components.
std::string LongFolder(const std::string& root, size_t length) {
  std::string path = root;
  while (path.size() < length) {
    // A step adds a slash and up to 200 letters, which stays below the usual 255-byte limit for
    // one name.
    size_t take = std::min<size_t>(201, length - path.size());
    // With 202 bytes to go, a step of 201 would leave 1, room for a slash alone. Taking 200 leaves
    // 2, enough for a slash and a letter. For the same reason length must exceed the root's by at
    // least 2.
    if (length - path.size() - take == 1) --take;  // never leave room for an empty component
    path += "/" + std::string(take - 1, 'd');
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return path;
}

}  // namespace

TEST(DeleteTest, AFolderSwappedForALinkWhileTheDeleteRunsNeverEmptiesTheLinksTarget) {
  TempDir dir;
  const std::string outside = dir / "outside";
  MakeFiles(outside, "keep", 40);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int swaps = 0;
  for (int round = 0; round < 30 && std::chrono::steady_clock::now() < deadline; ++round) {
    SCOPED_TRACE(round);
    const std::string top = dir / ("t" + std::to_string(round));
    mkdir(top.c_str(), 0755);
    MakeFiles(top + "/sub", "mine", 40);
    ASSERT_EQ(symlink(outside.c_str(), (top + "/swap").c_str()), 0);
    {
      Swapper swapper(top + "/sub", top + "/swap");
      ASSERT_TRUE(WaitFor([&] { return swapper.Swaps() > 0; }));
      // The walk may fail where it meets a link in a folder's place; it never follows one.
      (void)OsFileDelete(top.c_str(), OS_FILETYPE_DIRECTORY, true, false);
      swaps += swapper.Swaps();
    }
    // The swapper has been joined by now. One followed link would have removed files from outside
    // and lowered the count.
    ASSERT_EQ(CountFiles(outside), 40);
  }
  EXPECT_GT(swaps, 0);
}

TEST(CopyTreeTest, AFolderSwappedForALinkWhileTheCopyRunsNeverCopiesTheLinksTarget) {
  TempDir dir;
  MakeFiles(dir / "secret", "secret", 20);
  mkdir((dir / "src").c_str(), 0755);
  MakeFiles(dir / "src/sub", "mine", 20);
  ASSERT_EQ(symlink((dir / "secret").c_str(), (dir / "src/swap").c_str()), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int rounds = 0;
  {
    Swapper swapper(dir / "src/sub", dir / "src/swap");
    ASSERT_TRUE(WaitFor([&] { return swapper.Swaps() > 0; }));
    for (; rounds < 40 && std::chrono::steady_clock::now() < deadline; ++rounds) {
      // A folder met as a link is left out or refused; the result may say so.
      (void)OsFileCopyTree((dir / "src").c_str(), (dir / ("dst" + std::to_string(rounds))).c_str(), true, nullptr, 0);
    }
  }
  // The files behind the link are named secret0 to secret19 and the folder's own mine0 to mine19,
  // so the name alone tells where a copied file came from.
  for (int i = 0; i < rounds; ++i)
    EXPECT_FALSE(HoldsNameStartingWith(dir / ("dst" + std::to_string(i)), "secret")) << i;
}

TEST(CopyTreeTest, LinksAreLeftOutAndASourceThatCannotBeListedFails) {
  TempDir dir;
  MakeTree(dir / "src");
  WriteText(dir / "secret.txt", "secret");
  ASSERT_EQ(symlink((dir / "secret.txt").c_str(), (dir / "src/link.txt").c_str()), 0);
  EXPECT_EQ(OsFileCopyTree((dir / "src").c_str(), (dir / "dst").c_str(), true, nullptr, 0), 0);
  EXPECT_EQ(ReadText(dir / "dst/top.txt"), "top");
  EXPECT_FALSE(Exists(dir / "dst/link.txt"));
  LogCapture log;
  const std::string missing = dir / "missing";
  EXPECT_EQ(OsFileCopyTree(missing.c_str(), (dir / "dst2").c_str(), true, nullptr, 0), OS_STS_FILENOTFOUND);
  EXPECT_EQ(log.Count("OsFileCopyTree failed...<" + missing + ">"), 1u);
}

TEST(CopyTreeTest, ASourceWhoseEntriesDoNotFitTheLibrarysPathsFails) {
  TempDir dir;
  // Adding /f gives entry paths of 512 and 513 bytes. The folders alone stay below 512, a length
  // the create test below sees refused, so it is the entry that does not fit.
  for (const size_t length : {510u, 511u}) {
    SCOPED_TRACE(length);
    const std::string source = LongFolder(dir / "s", length);
    ASSERT_EQ(source.size(), length);
    WriteText(source + "/f", "f");
    ASSERT_EQ(ReadText(source + "/f"), "f");
    LogCapture log;
    const std::string target = dir / ("t" + std::to_string(length));
    EXPECT_EQ(OsFileCopyTree(source.c_str(), target.c_str(), true, nullptr, 0), OS_STS_FAIL);
    EXPECT_EQ(log.CountContaining("OsFileCopy failed...<" + source + "/f>"), 1u);
    EXPECT_FALSE(Exists(target + "/f"));
  }
}

TEST(CreateDirectoryTest, APathTooLongForTheLibraryFailsAndMakesNothing) {
  TempDir dir;
  for (const size_t length : {512u, 600u}) {
    SCOPED_TRACE(length);
    // The parent exists and three bytes are kept back for /nw, so the length is the only obstacle:
    // 512 becomes 509 + 3.
    std::string path = LongFolder(dir / "p", length - 3);
    path += "/nw";
    ASSERT_EQ(path.size(), length);
    LogCapture log;
    EXPECT_EQ(OsFileCreateDirectory(path.c_str(), nullptr), OS_STS_FAIL);
    EXPECT_EQ(log.Count("a_szDirectory is too long...<" + path + ">"), 1u);
    EXPECT_FALSE(Exists(path));
  }
}

TEST(FindTest, TheRootFolderExists) {
  for (const char* root : {"/", "//", "\\"}) {
    SCOPED_TRACE(root);
    EXPECT_EQ(OsFileExists(root), 1);
    OsFileInfo info;
    ASSERT_EQ(OsFileFindFirst(root, &info), 0);
    EXPECT_STREQ(info.szName, "/");
    EXPECT_STREQ(info.szPath, "/");
    EXPECT_EQ(info.u32OsFileType, OS_FILETYPE_DIRECTORY);
    EXPECT_EQ(OsFileFindNext(&info), OS_STS_FILENOTFOUND);
    EXPECT_EQ(OsFileCreateDirectory(root, nullptr), OS_STS_ALREADYEXISTS);
  }
}

TEST(DirectoryTest, ATemporaryFolderThatDoesNotFitAndTemporaryFilesForTheOwnerAlone) {
  // The old text shows that the call empties the buffer when the path does not fit, instead of
  // leaving it as it was.
  char tiny[4] = "old";
  LogCapture log;
  EXPECT_EQ(OsFileGetTempDirectory(tiny, sizeof tiny), OS_STS_NORESOURCE);
  EXPECT_STREQ(tiny, "");
  EXPECT_EQ(log.CountContaining("a_szTempDir is too small...4 <"), 1u);
  TempDir dir;
  // With a umask of 0 the mode comes from the call alone; a usual mask could hide a request that
  // is too wide. It is restored before the first ASSERT, so a failure cannot leave it at 0.
  const mode_t saved = umask(0);
  char name[512];
  const EOSSTS made = OsFileGetTempFileName(dir.Path().c_str(), name, "nvq", sizeof name);
  umask(saved);
  ASSERT_EQ(made, 0);
  struct stat st;
  ASSERT_EQ(stat(name, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}
