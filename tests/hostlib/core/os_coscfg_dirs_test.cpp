// The directory layout: the members of a fixed layout, the override rules, the
// configuration file names, folder permissions and the retention of log folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <string>

#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/port/filesystem.h"
#include "hostlib/system/os_cosfile.h"
#include "tests/hostlib/core/cfg_fixture.h"

namespace {

class DirsTest : public CfgTest {
 protected:
  void SetUp() override {
    CfgTest::SetUp();
    m_layout.Set("NVQ_SHAREDGROUP", std::to_string(getegid()).c_str());
    OsCfgSecurityAttributesBuild("dirs");
  }
  void TearDown() override {
    CfgTest::TearDown();
    OsCfgSecurityAttributesFree();
    OsCfgSetLogFolderOwner(false);
  }
  COsCfg* MakeNamed(const char* name) {
    delete m_cfg;
    m_cfg = nullptr;
    m_cfg = new COsCfg(name, OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
    return m_cfg;
  }
  std::string A() const { return m_layout.AppData(); }
  static mode_t Mode(const std::string& path) {
    struct stat st{};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(DirsTest, AFixedLayoutGivesEveryMember) {
  MakeNamed("golden");
  COsCfgImpl* impl = Impl();
  const std::string root = A() + "/nvq_norvane", user = root + "/golden/golden";
  const std::string log = user + "/log." + impl->m_szLogTimeStamp;
  const std::string dir = m_layout.Dir().Path();
  const struct {
    const char* member;
    const char* value;
    std::string expected;
  } rows[] = {
      {"root", impl->m_szRootWriteableDirectory, root},
      {"shared root", impl->m_szSharedRootWriteableDirectory, root},
      {"root common", impl->m_szRootCommonDirectory, root + "/common"},
      {"shared root common", impl->m_szSharedRootCommonDirectory, root + "/common"},
      {"user root", impl->m_szUserRootDirectory, root + "/golden"},
      {"shared user root", impl->m_szSharedUserRootDirectory, root + "/golden"},
      {"common", impl->m_szCommonDirectory, root + "/golden/common"},
      {"shared common", impl->m_szSharedCommonDirectory, root + "/golden/common"},
      {"device", impl->m_szSharedDeviceDirectory, root + "/golden/device"},
      {"user", impl->m_szUserDirectory, user},
      {"shared user", impl->m_szSharedUserDirectory, user},
      {"driver", impl->m_szDriverDirectory, user},
      {"model", impl->m_szModelDirectory, "golden"},
      {"model real", impl->m_szModelDirectoryReal, "golden"},
      {"log", impl->m_szLogDirectory, log},
      {"tmp", impl->m_szTmpDirectory, log + "/tmp"},
      {"firmware", impl->m_szFwDirectory, log + "/firmware/"},
      {"ui", impl->m_szUiDirectory, log + "/ui/"},
      {"tapir", impl->m_szTapirDirectory, log + "/tapir/"},
      {"log file", impl->m_szLogFilename, log + "/golden.log"},
      {"const", impl->m_szConfigFilenameConstIni, user + "/const.ini"},
      {"shared const", impl->m_szSharedConfigFilenameConstIni, user + "/const.ini.txt"},
      {"config", impl->m_szConfigFilename, user + "/golden.ini"},
      {"shared config", impl->m_szSharedConfigFilename, user + "/golden.ini"},
      {"gui", impl->m_szGuiFilename, user + "/setup001.ini"},
      {"system", impl->m_szSystemDirectory, dir + "/system/norvane"},
      {"multimedia", impl->m_szMultimediaDirectory, "/usr/share/sounds"},
      {"desktop", impl->m_szDesktopDirectory, dir + "/desktop"},
      {"shared desktop", impl->m_szSharedDesktopDirectory, dir + "/desktop"},
      {"local low", impl->m_szLocalLowDirectory, dir + "/state" + root + "/golden"},
      {"virtualized", impl->m_szVirtualizedDirectory, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.member);
    EXPECT_EQ(std::string(row.value), row.expected);
  }
  EXPECT_EQ(strlen(impl->m_szLogTimeStamp), 20u);
  EXPECT_STREQ(m_cfg->Get(1, OS_CFGTAG_LOGDIRECTORY), log.c_str());
  for (const std::string& folder : {A(), root, root + "/common", root + "/golden/common", user, log}) {
    SCOPED_TRACE(folder);
    struct stat st{};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    EXPECT_EQ(st.st_gid, getegid());
  }
}

TEST_F(DirsTest, WithoutAGroupOnlyTheOwnerGetsIn) {
  m_layout.Set("NVQ_SHAREDGROUP", nullptr);
  OsCfgSecurityAttributesBuild("dirs");
  MakeNamed("owner");
  EXPECT_EQ(Mode(Impl()->m_szUserDirectory), 0700u);
  EXPECT_EQ(OsCfgSecurityAttributesEvent()->lpSecurityDescriptor->access.fileMode, 0600u);
}

TEST_F(DirsTest, CallerNamesComeFromTheModuleFolders) {
  COsCfgImpl impl("dedu", OS_CFGENTITY_UTILITY);
  char root[512], folder[64], vendor[64], company[512];
  ASSERT_EQ(impl.SetDirectories(root, sizeof root, folder, sizeof folder, vendor, sizeof vendor, company, sizeof company),
            OS_STS_SUCCESS);
  EXPECT_EQ(std::string(root), A() + "/nvq_norvane");
  EXPECT_EQ(std::string(company), A() + "/nvq_norvane/nvq_norvane");
  EXPECT_STREQ(folder, "core");  // the test program lies in tests/hostlib/core
  EXPECT_STREQ(vendor, "hostlib");
  EXPECT_FALSE(OsFileExists(root));
}

TEST_F(DirsTest, OverrideRootAndWriteableRoot) {
  const std::string over = m_layout.Dir() / "over";
  const std::string file = m_dir.Write("override.ini", "[main]\r\nroot=" + over + "\r\n");
  chmod(file.c_str(), 0644);
  m_layout.Set("NVQ_OVERRIDEINI", file.c_str());
  MakeNamed("ovr");
  const std::string root = over + A() + "/nvq_norvane";
  EXPECT_EQ(std::string(Impl()->m_szRootWriteableDirectory), root);
  EXPECT_EQ(std::string(Impl()->m_szSharedRootWriteableDirectory), A() + "/nvq_norvane");
  EXPECT_EQ(std::string(Impl()->m_szDesktopDirectory), root + "/ovr/userfiles");
  EXPECT_TRUE(OsFileExists((root + "/ovr/userfiles").c_str()));
  EXPECT_EQ(std::string(Impl()->m_szSystemDirectory), over + m_layout.Dir().Path() + "/system/norvane");
  // A file others could write is not followed.
  chmod(file.c_str(), 0666);
  MakeNamed("ovr");
  EXPECT_EQ(std::string(Impl()->m_szRootWriteableDirectory), A() + "/nvq_norvane");
  EXPECT_EQ(m_capture.Count("override file ignored, writable by others...<" + file + ">"), 1u);
}

TEST_F(DirsTest, WriteableRootMakesSharedMembersPrivate) {
  const std::string writeable = m_layout.Dir() / "w";
  mkdir(writeable.c_str(), 0700);
  m_layout.Set("NVQ_SHGETFOLDERPATH", writeable.c_str());
  MakeNamed("nvq");
  COsCfgImpl* impl = Impl();
  const std::string root = writeable + A() + "/nvq_norvane";
  EXPECT_EQ(std::string(impl->m_szRootWriteableDirectory), root);
  EXPECT_STREQ(impl->m_szSharedRootWriteableDirectory, impl->m_szRootWriteableDirectory);
  EXPECT_STREQ(impl->m_szSharedUserDirectory, impl->m_szUserDirectory);
  EXPECT_STREQ(impl->m_szSharedDeviceDirectory, impl->m_szCommonDirectory);
  EXPECT_EQ(std::string(impl->m_szUserDirectory), root + "/nvq/twain");
  EXPECT_EQ(std::string(impl->m_szConfigFilename), root + "/nvq/twain/const.ini");
}

TEST_F(DirsTest, ASharedConstFileWithTxtRenamesTheConfigurationFiles) {
  const std::string user = A() + "/nvq_norvane/txt/txt";
  ASSERT_EQ(OsFileCreateDirectory(user.c_str(), nullptr), OS_STS_SUCCESS);
  std::ofstream(user + "/const.ini.txt") << "[dsIdentity]\nForceMaxMsg=55\n";
  MakeNamed("txt");
  EXPECT_EQ(std::string(Impl()->m_szConfigFilename), user + "/const.ini.txt");
  EXPECT_EQ(std::string(Impl()->m_szSharedConfigFilename), user + "/const.ini.txt");
  EXPECT_STREQ(m_cfg->Get(1, OS_CFGTAG_FORCEMAXMSG), "55");
}

TEST_F(DirsTest, NamesThatAreNotOneFolderAreRefused) {
  for (const char* name : {"../up", "..", "a/b", "", "x y"}) {
    SCOPED_TRACE(name);
    COsCfgImpl impl(name, OS_CFGENTITY_APPLICATION);
    EXPECT_EQ(impl.SetDirectories(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), OS_STS_FAIL);
  }
  EXPECT_FALSE(OsFileExists((A() + "/up").c_str()));
}

// The folder name the layout gives a run: "log." and a 20-digit stamp (n of 2017).
std::string RunName(int n) { return "log.2017010112000000" + std::to_string(100 + n) + "1"; }

// Makes an old run's folder: its ".log" file and the folder itself dated hours back.
void OldRun(const std::string& folder, int ageMinutes) {
  mkdir(folder.c_str(), 0700);
  const std::string file = folder + "/run.log";
  std::ofstream(file) << "x";
  struct utimbuf times{time(nullptr) - ageMinutes * 60, time(nullptr) - ageMinutes * 60};
  utime(file.c_str(), &times);
  utime(folder.c_str(), &times);
}

TEST_F(DirsTest, RetentionDeletesOldFoldersWhoseRunHasEnded) {
  const std::string user = A() + "/nvq_norvane/ret/ret";
  ASSERT_EQ(OsFileCreateDirectory(user.c_str(), nullptr), OS_STS_SUCCESS);
  for (int n : {1, 2, 3}) OldRun(user + "/" + RunName(n), 120);
  OldRun(user + "/" + RunName(4), 59);
  // Names the layout never gives a run are someone else's, however old.
  const char* const others[] = {"log.keep-user-data", "log.2017010112000000", "log.201701011200000010111",
                                "log.2017010112000000101a"};
  for (const char* name : others) OldRun(user + "/" + name, 120);
  const std::string outside = m_layout.Dir() / "outside";
  OldRun(outside, 120);
  ASSERT_EQ(symlink(outside.c_str(), (user + "/" + RunName(5)).c_str()), 0);
  // Another process holds the lock of log.2 while the store starts.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  if (child == 0) {
    COsFile lock;
    const EOSSTS opened = lock.Open((user + "/" + RunName(2) + "/log.lock").c_str(), OS_FILEOPEN_TEMPORARY,
                                    OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE);
    char byte = opened == OS_STS_SUCCESS ? 1 : 0;
    if (write(ready[1], &byte, 1) != 1 || read(done[0], &byte, 1) != 1) _exit(2);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);
  OsCfgSetLogFolderOwner(true);
  MakeNamed("ret");
  EXPECT_FALSE(OsFileExists((user + "/" + RunName(1)).c_str()));
  EXPECT_TRUE(OsFileExists((user + "/" + RunName(2)).c_str()));
  EXPECT_FALSE(OsFileExists((user + "/" + RunName(3)).c_str()));
  EXPECT_TRUE(OsFileExists((user + "/" + RunName(4)).c_str()));
  for (const char* name : others) EXPECT_TRUE(OsFileExists((user + "/" + name + "/run.log").c_str())) << name;
  EXPECT_TRUE(OsFileExists((outside + "/run.log").c_str()));
  EXPECT_TRUE(OsPortIsLink((user + "/" + RunName(5)).c_str()));
  // The run's own folder is marked: another open of its lock is refused.
  const std::string lock = std::string(Impl()->m_szLogDirectory) + "/log.lock";
  COsFile other;
  EXPECT_EQ(other.Open(lock.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE),
            OS_STS_SHARINGVIOLATION);
  ASSERT_EQ(write(done[1], &byte, 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  delete m_cfg;
  m_cfg = nullptr;
  EXPECT_FALSE(OsFileExists(lock.c_str()));
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST_F(DirsTest, ALaterLayoutKeepsTheRunFolderAndItsLock) {
  OsCfgSetLogFolderOwner(true);
  MakeNamed("again");
  const std::string folder = Impl()->m_szLogDirectory, stamp = Impl()->m_szLogTimeStamp;
  const std::string lock = folder + "/log.lock";
  usleep(2000);  // a new layout would get another stamp by now
  m_cfg->SetDefaults();
  EXPECT_EQ(std::string(Impl()->m_szLogDirectory), folder);
  EXPECT_EQ(std::string(Impl()->m_szLogTimeStamp), stamp);
  EXPECT_STREQ(m_cfg->Get(1, OS_CFGTAG_LOGDIRECTORY), folder.c_str());
  // The first folder is still marked in use, and it is the only run folder.
  COsFile other;
  EXPECT_EQ(other.Open(lock.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE),
            OS_STS_SHARINGVIOLATION);
  OsFileInfo info{};
  int runs = 0;
  const std::string spec = std::string(Impl()->m_szUserDirectory) + "/log.*";
  for (EOSSTS at = OsFileFindFirst(spec.c_str(), &info); at == OS_STS_SUCCESS; at = OsFileFindNext(&info)) ++runs;
  (void)OsFileFindClose(&info);
  EXPECT_EQ(runs, 1);
  delete m_cfg;
  m_cfg = nullptr;
  EXPECT_FALSE(OsFileExists(lock.c_str()));
}

TEST_F(DirsTest, LogBackupMinusOneKeepsEveryFolder) {
  MakeNamed("keep");
  const std::string user = Impl()->m_szUserDirectory;
  const std::string old = user + "/" + RunName(1);
  OldRun(old, 120);
  (void)m_cfg->Set(1, OS_CFGTAG_LOGBACKUP, "-1");
  Impl()->LogFolderRetention();
  EXPECT_TRUE(OsFileExists(old.c_str()));
  EXPECT_TRUE(OsFileExists((std::string(Impl()->m_szLogDirectory) + "/log.lock").c_str()));
  (void)m_cfg->Set(1, OS_CFGTAG_LOGBACKUP, "0");
  Impl()->LogFolderRetention();
  EXPECT_FALSE(OsFileExists(old.c_str()));
}

}  // namespace
