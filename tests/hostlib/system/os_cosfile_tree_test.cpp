#include <gtest/gtest.h>

#include "hostlib/core/os_coscfg.h"
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "hostlib/port/file.h"
#include "hostlib/system/os_cosfile.h"
#include "tests/support/log_capture.h"
#include "tests/support/layout_env.h"
#include "tests/support/temp_dir.h"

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

EOSSTS SkipFolders(OsFileCopyTreeEntry* entry) { return entry->szName ? OS_STS_SUCCESS : OS_STS_CANCELLED; }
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
  EXPECT_TRUE(Exists(dir / "outside/top.txt"));
  EXPECT_FALSE(Exists(dir / "outside/sub"));
}

TEST(CreateDirectoryTest, MakesEveryLevelAndTracesWhenAsked) {
  TempDir dir;
  const std::string trace = dir / "trace.txt";
  setenv("NVQ_TRACE_COSFILE_CREATE", trace.c_str(), 1);
  const std::string deep = dir / "one/two";
  EXPECT_EQ(OsFileCreateDirectory(deep.c_str(), nullptr), 0);
  EXPECT_EQ(OsFileCreateDirectory((deep + "/").c_str(), nullptr), OS_STS_ALREADYEXISTS);
  const std::string lines = ReadText(trace);
  EXPECT_NE(lines.find("pass:   "), std::string::npos);
  EXPECT_NE(lines.find(" " + deep + "\r\nexists: "), std::string::npos);
  WriteText(dir / "file", "");
  EXPECT_EQ(OsFileCreateDirectory((dir / "file/x").c_str(), nullptr), OS_STS_FILENOTFOUND);
  OsPortFileInjectErrno("mkdir", EACCES, 1);
  EXPECT_EQ(OsFileCreateDirectory((dir / "denied").c_str(), nullptr), OS_STS_ACCESSDENIED);
  EXPECT_NE(ReadText(trace).find("error:  "), std::string::npos);
  unsetenv("NVQ_TRACE_COSFILE_CREATE");
}

TEST(FindTest, FolderSpecYieldsDotsFirstWithFullPaths) {
  TempDir dir;
  MakeTree(dir / "f");
  chmod((dir / "f/top.txt").c_str(), 0444);
  OsFileInfo info;
  ASSERT_EQ(OsFileFindFirst((dir / "f/*").c_str(), &info), 0);
  char real[4096];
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
  EXPECT_EQ(OsFileFindNext(&info), OS_STS_FILENOTFOUND);
  EXPECT_EQ(info.hFind, nullptr);
  EXPECT_EQ(OsFileFindNext(&info), OS_STS_FILENOTFOUND);
  ASSERT_EQ(OsFileFindFirst((dir / "f/").c_str(), &info), 0);  // the folder itself
  EXPECT_STREQ(info.szName, "f");
  EXPECT_EQ(OsFileFindClose(&info), 0);
  EXPECT_EQ(OsFileFindFirst((dir / "f/*.none").c_str(), &info), OS_STS_FILENOTFOUND);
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
  EXPECT_EQ(made.rfind(s_tmp + "/nvq", 0), 0u);
  EXPECT_EQ(made.substr(made.size() - 4), ".TMP");
  EXPECT_TRUE(Exists(made));
  ASSERT_EQ(OsFileGetTempFileName(temp, name, "nvqtest", sizeof name), 0);
  EXPECT_NE(std::string(name), made);
  LogCapture log;
  EXPECT_EQ(OsFileGetTempFileName(nullptr, name, "p", 77), OS_STS_INVALID);
  EXPECT_EQ(log.Count("a_szTempDir is NULL...77"), 1u);
}
