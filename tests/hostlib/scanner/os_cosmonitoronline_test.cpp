// The online detector between processes: a service process holds the online file's
// first byte; clients in this process test it. The service is a forked child that keeps
// none of this process's files, so its lock is its own and ends with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>

#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/scanner/os_cosmonitoronline.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhread.h"
#include "hostlib/base/os_clock.h"
#include "tests/support/forked_child.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

namespace {

class OnlineTest : public ::testing::Test {
 protected:
  OnlineTest() {
    m_settings = std::make_unique<TestSettings>("onlinetest");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_dir / "common");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_dir / "common");
    Set(OS_CFGTAG_APPLICATION, "scanapp");
  }
  ~OnlineTest() override {
    m_settings.reset();
    delete m_mem;
  }
  void Set(uint32_t tag, const std::string& value) { m_settings->Set(tag, value); }
  // A service process: goes online, says so ('y' or 'n'), then waits to be told to go
  // offline ('o': SetOffline, then 'd') or to end.
  static int Service(ForkedChild& self) {
    COsMonitorOnline service(2);
    const bool online = service.SetOnline() == OS_STS_SUCCESS;
    self.Send(online ? 'y' : 'n');
    if (!self.Receive()) return 0;  // the parent went: the lock ends with this process
    service.SetOffline();
    self.Send('d');
    (void)self.Receive();
    return 0;
  }

  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LayoutEnvironment m_layout;
  LogCapture m_log;
  TempDir m_dir;
  std::unique_ptr<TestSettings> m_settings;
};

// A client sees the service while it runs; once the service is killed (its lock goes
// with it, the file stays) the client gives up after five tries a second apart.
TEST_F(OnlineTest, AClientSeesTheServiceUntilItIsKilled) {
  ForkedChild service(Service, true);
  ASSERT_TRUE(service.Receive());
  COsMonitorOnline client(3);
  EXPECT_EQ(OsFileExists(client.OnlineFile()), 1);
  EXPECT_TRUE(client.IsOnline());
  kill(service.Pid(), SIGKILL);
  EXPECT_EQ(service.Wait(), -1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.IsOnline());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(3500));
  EXPECT_LE(took, std::chrono::milliseconds(8000));
  EXPECT_EQ(m_log.Count("vudaduzidevaziro maybe be offline, retrying...5 of 5"), 1u);
}

// SetOffline gives the lock back and deletes the file: the client finds no file.
TEST_F(OnlineTest, SetOfflineDeletesTheFile) {
  ForkedChild service(Service, true);
  ASSERT_TRUE(service.Receive());
  COsMonitorOnline client(1);
  EXPECT_TRUE(client.IsOnline());
  service.Send('o');
  ASSERT_TRUE(service.Receive());
  EXPECT_EQ(OsFileExists(client.OnlineFile()), 0);
  service.Send('e');
  EXPECT_EQ(service.Wait(), 0);
}

// The service side in one process: a second SetOnline only says so; the client modes
// refuse both calls; a mode-2 object that could not get the lock (another service holds
// it) leaves that service's file alone when it goes, so clients still see that service.
TEST_F(OnlineTest, TheServiceSideRules) {
  {
    COsMonitorOnline service(2);
    EXPECT_FALSE(service.IsOnline());
    ASSERT_EQ(service.SetOnline(), OS_STS_SUCCESS);
    EXPECT_TRUE(service.IsOnline());
    EXPECT_EQ(service.SetOnline(), OS_STS_SUCCESS);
    EXPECT_EQ(m_log.Count("We're already online..."), 1u);
  }
  // The destructor went offline: the file is gone.
  COsMonitorOnline client(4);
  EXPECT_EQ(OsFileExists(client.OnlineFile()), 0);
  EXPECT_EQ(client.SetOnline(), OS_STS_FAIL);
  client.SetOffline();
  EXPECT_EQ(m_log.Count("Mode should be monitor...4"), 2u);

  ForkedChild holder(Service, true);
  ASSERT_TRUE(holder.Receive());
  {
    COsMonitorOnline second(2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(second.SetOnline(), OS_STS_BUSY);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    EXPECT_EQ(m_log.Count(std::string("OsMemNew failed...<") + client.OnlineFile() + ">"), 1u);
    EXPECT_FALSE(second.IsOnline());
  }
  EXPECT_EQ(OsFileExists(client.OnlineFile()), 1);
  COsMonitorOnline other(3);
  EXPECT_TRUE(other.IsOnline());
  holder.Kill();  // its lock ends with it
}

// Clients of other accounts of the shared group open the online file for reading and
// writing: the service gives it the library's shared access.
TEST_F(OnlineTest, TheOnlineFileIsSharedWithTheGroup) {
  m_layout.Set("NVQ_SHAREDGROUP", std::to_string(getegid()).c_str());
  OsCfgSecurityAttributesBuild("unique");
  COsMonitorOnline service(2);
  ASSERT_EQ(service.SetOnline(), OS_STS_SUCCESS);
  struct stat st {};
  ASSERT_EQ(stat(service.OnlineFile(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, getegid());
}

// Inside the service program a client-mode object answers from its file object alone,
// without looking at the file: true in modes 1, 3, 4, false (and silent) for an
// unrecognised mode, which has none.
TEST_F(OnlineTest, InTheServiceProgramClientModesDoNotLookAtTheFile) {
  Set(OS_CFGTAG_APPLICATION, "/opt/nvq/Vudaduzidevaziro/service");
  for (int32_t mode : {1, 3, 4}) {
    COsMonitorOnline online(mode);
    EXPECT_TRUE(online.IsOnline()) << mode;
  }
  COsMonitorOnline unknown(7);
  EXPECT_FALSE(unknown.IsOnline());
  // No service ever went online here: the answers above came without the file.
  EXPECT_EQ(m_log.Count("vudaduzidevaziro is offline..."), 0u);
  EXPECT_EQ(m_log.CountContaining("retrying"), 0u);
  EXPECT_EQ(OsFileExists(unknown.OnlineFile()), 0);
}

// While the set-up wizard runs, a client answers false after its first failed try.
TEST_F(OnlineTest, OfflineAfterOneTryWhileTheSetUpWizardRuns) {
  ASSERT_EQ(std::system(("cp /bin/sleep '" + (m_dir / "set_up_wizard.exe") + "'").c_str()), 0);
  ASSERT_EQ(std::system(("'" + (m_dir / "set_up_wizard.exe") + "' 30 & echo $! > '" + (m_dir / "pid") + "'").c_str()), 0);
  for (int i = 0; i < 100 && OsFileExists((m_dir / "pid").c_str()) == 0; ++i) (void)OsSleep(10, __FILE__, __LINE__);
  (void)OsSleep(200, __FILE__, __LINE__);  // the copy of sleep has started
  COsMonitorOnline client(3);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.IsOnline());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(m_log.Count("installer is running..."), 1u);
  EXPECT_EQ(m_log.CountContaining("retrying..."), 1u);
  (void)std::system(("kill $(cat '" + (m_dir / "pid") + "')").c_str());  // this test's own child
}

// An installer program of this test, ended (and collected) with the object.
class Installer {
 public:
  Installer(const std::string& folder, const std::string& name) : m_pid(-1) {
    const std::string path = folder + "/" + name;
    if (std::system(("cp /bin/sleep '" + path + "'").c_str()) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      execl(path.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Until the copy of sleep runs under its name.
    for (int i = 0; i < 500 && OsProcessFind(name.c_str(), false, nullptr, 0) != OS_STS_SUCCESS; ++i)
      (void)OsSleep(10, __FILE__, __LINE__);
  }
  ~Installer() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    (void)waitpid(m_pid, nullptr, 0);
  }
  bool Running() const { return m_pid > 0; }

 private:
  pid_t m_pid;
};

// Any of the three installers, at either stage (no file yet; a file nobody locks): false
// after the first failed try, the handle of the lock test closed.
TEST_F(OnlineTest, AnInstallerAnswersOfflineAtOnceAtEveryStage) {
  struct Row {
    const char* name;
    bool file;
  } const rows[] = {{"set_up_wizard.exe", false}, {"set_up_wizard.exe", true}, {"UNWISE.EXE", false},
                    {"UNWISE.EXE", true},         {"SET_UP~1.EXE", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + (row.file ? " with an unlocked file" : " without a file"));
    m_log.Clear();
    Installer installer(m_dir.Path(), row.name);
    ASSERT_TRUE(installer.Running());
    COsMonitorOnline client(3);
    if (row.file) {
      WriteText(client.OnlineFile(), "");
    } else {
      std::remove(client.OnlineFile());
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.IsOnline());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(m_log.Count("installer is running..."), 1u);
    EXPECT_EQ(m_log.Count("vudaduzidevaziro maybe be offline, retrying...1 of 5"), 1u);
    EXPECT_EQ(m_log.Count("vudaduzidevaziro is offline..."), 0u);
  }
}

// An unrecognised mode in a client program has no file object: offline at once, even
// while a service holds the lock, and the client's own mode 3 sees that service.
TEST_F(OnlineTest, AnUnrecognizedModeInAClientIsOfflineWithoutTrying) {
  ForkedChild service(Service, true);
  ASSERT_TRUE(service.Receive());
  COsMonitorOnline unknown(7);
  EXPECT_EQ(m_log.Count("Unrecognized monitor mode...7"), 1u);
  EXPECT_FALSE(unknown.IsOnline());
  EXPECT_EQ(m_log.Count("vudaduzidevaziro is offline..."), 1u);
  EXPECT_EQ(m_log.CountContaining("retrying"), 0u);
  // As mode 3, it refuses the service's calls.
  EXPECT_EQ(unknown.SetOnline(), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("Mode should be monitor...3"), 1u);
  COsMonitorOnline client(3);
  EXPECT_TRUE(client.IsOnline());
  service.Kill();
}

}  // namespace
