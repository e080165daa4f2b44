/*
 * Checks process lookup, start times, integrity levels, service lookup and power suspend. The
 * process tests run real copies of small system programs under names that carry the test's own
 * process id, then look them up with OsProcessFind. The service tests use the same call with its
 * second argument true, answered by a fake table or by a script placed first in PATH. The power
 * tests install a recorder in place of the real operations, so nothing sleeps. Fakes and PATH are
 * process-wide, so each test has to undo its own, and a recorder must be taken out before its
 * local record ends.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/port/clock.h"
#include "hostlib/port/power_fake.h"
#include "hostlib/port/service_fake.h"
#include "hostlib/system/os_costhread.h"
#include "hostlib/system/os_costime.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_as.h"
#include "tests/support/temp_dir.h"

// POSIX leaves it to the program to declare this; the spawned copies get the test's own
// environment through it.
extern char** environ;

namespace {

// Copies of a sleeping program under a name of this test's own, so that tests
// running side by side never see each other's copies.
class ProcessFindTest : public ::testing::Test {
 protected:
  // The copies are ended and reaped here, before the members, m_dir among them, are destroyed.
  ~ProcessFindTest() override {
    for (pid_t child : m_children) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
  // Copies the sleep program to file and starts it.
  pid_t Spawn(const std::string& file) {
    const std::string path = m_dir / file;
    // A second copy of the same name starts from the file already there; Linux refuses to write to
    // a program file that is being run.
    if (access(path.c_str(), X_OK) != 0) {
      WriteText(path, ReadText("/bin/sleep"));
      chmod(path.c_str(), 0755);
    }
    const char* argv[] = {path.c_str(), "60", nullptr};
    pid_t child = 0;
    EXPECT_EQ(posix_spawn(&child, path.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
    m_children.push_back(child);
    // The image name is the program's once the child has run exec.
    for (int i = 0; i < 500; ++i) {
      char link[64];
      char target[4096] = {};
      snprintf(link, sizeof link, "/proc/%d/exe", child);
      // Until the exec the link names the test program itself. readlink adds no terminator, so the
      // last byte of the zeroed buffer is kept back. The wait gives up after about a second (500
      // times 2 ms).
      if (readlink(link, target, sizeof target - 1) > 0 && path == target) break;
      usleep(2000);
    }
    return child;
  }
  std::string Unique(const char* stem) { return std::string(stem) + std::to_string(getpid()); }

  TempDir m_dir;
  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
  std::vector<pid_t> m_children;
};

TEST_F(ProcessFindTest, FindsTwoCopiesByFileNameWithoutRegardToCase) {
  const std::string name = Unique("NvqProbe") + ".exe";
  const uint64_t first = static_cast<uint64_t>(Spawn(name));
  const uint64_t second = static_cast<uint64_t>(Spawn(name));
  // Neither the folder nor, after the next line, the letter case agrees with the running copies,
  // so the match must come from the last path component alone.
  std::string asked = "/some/where/" + name;
  std::transform(asked.begin(), asked.end(), asked.begin(), ::toupper);
  // Filled with nines, so that zeros in the unused entries prove they were written.
  uint64_t ids[4] = {9, 9, 9, 9};
  ASSERT_EQ(OsProcessFind(asked.c_str(), false, ids, 4), OS_STS_SUCCESS);
  std::vector<uint64_t> found(ids, ids + 2);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<uint64_t>{std::min(first, second), std::max(first, second)}));
  EXPECT_EQ(ids[2], 0u);
  EXPECT_EQ(ids[3], 0u);
  EXPECT_EQ(OsProcessFind(name.c_str(), false, nullptr, 0), OS_STS_SUCCESS);
}

TEST_F(ProcessFindTest, StopsOnceTheArrayIsFull) {
  const std::string name = Unique("nvqfull") + ".exe";
  for (int i = 0; i < 3; ++i) Spawn(name);
  uint64_t ids[3] = {};
  ASSERT_EQ(OsProcessFind(name.c_str(), false, ids, 2), OS_STS_SUCCESS);
  EXPECT_NE(ids[0], 0u);
  EXPECT_NE(ids[1], 0u);
  // The call succeeds although a third copy runs: the count of 2 bounds what is written, and the
  // entry past it keeps its 0.
  EXPECT_EQ(ids[2], 0u);
}

TEST_F(ProcessFindTest, ANameWithoutExeNeverMatches) {
  const std::string name = Unique("nvqplain");
  Spawn(name);
  // This process runs, yet its name lacks .exe; the next name has the ending but no process.
  EXPECT_EQ(OsProcessFind(name.c_str(), false, nullptr, 0), OS_STS_FAIL);
  EXPECT_EQ(OsProcessFind((Unique("nvqnone") + ".exe").c_str(), false, nullptr, 0), OS_STS_FAIL);
}

TEST_F(ProcessFindTest, NullNameIsRefused) {
  LogCapture log;
  EXPECT_EQ(OsProcessFind(nullptr, false, nullptr, 0), OS_STS_FAIL);
  EXPECT_EQ(log.Count("a_szName is null..."), 1u);
}

TEST_F(ProcessFindTest, StartTimeOfASpawnedProcessAgreesWithTheClock) {
  const int64_t before = OsTimeNow();
  const pid_t child = Spawn(Unique("nvqstart") + ".exe");
  const int64_t after = OsTimeNow();
  const int64_t start = OsProcessGetStartTime(static_cast<uint64_t>(child));
  EXPECT_GE(start, before - 1);
  EXPECT_LE(start, after + 1);
  // Id 0 stands for the calling process; an id that no process has gives 0 instead of a time.
  const int64_t own = OsProcessGetStartTime(0);
  EXPECT_GT(own, 0);
  EXPECT_LE(own, after + 1);
  EXPECT_EQ(OsProcessGetStartTime(0x7FFFFFFF), 0);
}

// The process's state letter ('Z' once it has ended and waits to be reaped).
char StateOf(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  // The program name in brackets may hold brackets itself, so the search starts from the end. In
  // "12 (a) b) S 1" it finds the bracket before S, and the letter is two places on.
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST_F(ProcessFindTest, AnEndedProcessWaitingToBeReapedIsNotRunning) {
  // A name short enough for the kernel's own 15 characters, which a zombie keeps.
  const std::string name = Unique("nz") + ".exe";
  ASSERT_LE(name.size(), 15u);
  const std::string path = m_dir / name;
  // This program ends at once and stays a zombie until the waitpid below. Spawn would wait for the
  // link of a running image and leave the destructor to reap the child again.
  WriteText(path, ReadText("/bin/true"));
  chmod(path.c_str(), 0755);
  const char* argv[] = {path.c_str(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, path.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  for (int i = 0; i < 2500 && StateOf(child) != 'Z'; ++i) usleep(2000);
  ASSERT_EQ(StateOf(child), 'Z');
  EXPECT_EQ(OsProcessFind(name.c_str(), false, nullptr, 0), OS_STS_FAIL);
  waitpid(child, nullptr, 0);
}

// Another user's program cannot be traced, so only its short kernel name (15
// characters) and its command line tell its name.
TEST_F(ProcessFindTest, AnotherUsersProgramWithALongNameIsFound) {
  const std::string name = Unique("scannerservice") + ".exe";
  ASSERT_GT(name.size(), 15u);
  const uint64_t id = static_cast<uint64_t>(Spawn(name));
  const std::string shortName = Unique("nvqsvc") + ".exe";
  const uint64_t shortId = static_cast<uint64_t>(Spawn(shortName));
  // The lookup runs as another user; the lambda returns a reason for the first failure and an
  // empty string when everything was found as expected.
  EXPECT_EQ(RunAs([&]() -> std::string {
              uint64_t found = 0;
              const std::string asked = "/elsewhere/" + name;
              if (OsProcessFind(asked.c_str(), false, &found, 1) != OS_STS_SUCCESS) return "long not found";
              if (found != id) return "long found as " + std::to_string(found);
              if (OsProcessFind(shortName.c_str(), false, &found, 1) != OS_STS_SUCCESS || found != shortId) {
                return "short not found";
              }
              // The short name alone is not the program's name.
              const std::string cut = name.substr(0, 15);
              // For process id 1234 the cut name is scannerservice1, exactly what the kernel
              // keeps, so a comparison with that alone would accept it.
              if (OsProcessFind(cut.c_str(), false, nullptr, 0) == OS_STS_SUCCESS) return "cut name found";
              return "";
            }),
            "");
}

TEST(ProcessTest, IdAndIntegrity) {
  EXPECT_EQ(OsProcessGetId(), static_cast<uint64_t>(getpid()));
  const int32_t integrity = OsProcessGetIntegrity();
  EXPECT_EQ(integrity, geteuid() == 0 ? OS_INTEGRITY_HIGH : OS_INTEGRITY_MEDIUM);
  EXPECT_EQ(OsProcessGetIntegrity(), integrity);
  const char* const names[] = {"undefined", "protected-low",  "low",  "protected-medium",
                               "medium",    "protected-high", "high", "last"};
  // OS_INTEGRITY_LAST is included and has a name of its own, which also answers for values beyond
  // it, such as 99.
  for (int32_t i = 0; i <= OS_INTEGRITY_LAST; ++i) EXPECT_STREQ(OsProcessIntegrityName(i), names[i]);
  EXPECT_STREQ(OsProcessIntegrityName(99), "last");
}

TEST(ServiceFindTest, AnswersFromTheServiceTable) {
  LogCapture log;
  OsPortServiceFakeInstall(true);
  OsPortServiceFakeAdd("scanhub", true, 4242);
  OsPortServiceFakeAdd("stopped", false, 0);
  uint64_t id = 0;
  EXPECT_EQ(OsProcessFind("scanhub", true, &id, 1), OS_STS_SUCCESS);
  EXPECT_EQ(id, 4242u);
  EXPECT_EQ(OsProcessFind("scanhub", true, nullptr, 0), OS_STS_SUCCESS);
  EXPECT_EQ(OsProcessFind("stopped", true, &id, 1), OS_STS_FAIL);
  // A failed lookup overwrites the caller's entry: the 4242 from the earlier call becomes 0.
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(OsProcessFind("missing", true, nullptr, 0), OS_STS_FAIL);
  EXPECT_EQ(log.Count("OpenService failed..."), 1u);
  OsPortServiceFakeInstall(false);
  EXPECT_EQ(OsProcessFind("scanhub", true, nullptr, 0), OS_STS_FAIL);
  EXPECT_EQ(log.Count("OpenSCManager failed..."), 1u);
  OsPortServiceFakeRemove();
}

// The service manager's own answers, through a stand-in for its command: running means
// started and not stopping, with a process; a process id 0 is never handed out.
TEST(ServiceFindTest, RunningMeansActiveOrReloadingWithAProcess) {
  // With no fake installed the lookup asks systemctl, found through PATH, so a script of that name
  // in a folder put first is run instead.
  OsPortServiceFakeRemove();
  TempDir dir;
  const std::string saved = getenv("PATH") ? getenv("PATH") : "";
  ASSERT_EQ(setenv("PATH", (dir.Path() + ":" + saved).c_str(), 1), 0);
  const struct {
    const char* state;
    const char* process;
    EOSSTS expected;
    uint64_t id;
  } rows[] = {
      {"active", "4242", OS_STS_SUCCESS, 4242}, {"reloading", "4242", OS_STS_SUCCESS, 4242},
      {"active", "0", OS_STS_FAIL, 0},          {"activating", "4242", OS_STS_FAIL, 0},
      {"deactivating", "4242", OS_STS_FAIL, 0}, {"inactive", "0", OS_STS_FAIL, 0},
      {"failed", "0", OS_STS_FAIL, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.state) + " " + row.process);
    // For the first row the script prints LoadState=loaded, ActiveState=active and MainPID=4242 on
    // separate lines; the doubled backslashes leave each \n for the shell's printf to turn into a
    // line feed.
    WriteText(dir / "systemctl", std::string("#!/bin/sh\nprintf 'LoadState=loaded\\nActiveState=") + row.state +
                                     "\\nMainPID=" + row.process + "\\n'\n");
    chmod((dir / "systemctl").c_str(), 0755);
    uint64_t id = 77;
    EXPECT_EQ(OsProcessFind("nvqscan", true, &id, 1), row.expected);
    EXPECT_EQ(id, row.id);
  }
  setenv("PATH", saved.c_str(), 1);
  // The same rule for any provider: a running service without a process is not running.
  OsPortServiceFakeInstall(true);
  OsPortServiceFakeAdd("noprocess", true, 0);
  uint64_t id = 77;
  EXPECT_EQ(OsProcessFind("noprocess", true, &id, 1), OS_STS_FAIL);
  EXPECT_EQ(id, 0u);
  OsPortServiceFakeRemove();
}

TEST(PowerTest, SuspendArmsTheWakeUpAndSleeps) {
  OsPowerFakeRecord record;
  OsPortPowerFakeInstall(&record);
  const int64_t now = 1700000000ll * 1000000000ll;
  OsPortRealtimeFix(now);
  EXPECT_EQ(OsPowerSuspend(false, 3600, false), OS_STS_SUCCESS);
  OsPortRealtimeUnfix();
  // One hour ahead, in 100-ns units since 1601: no 32-bit wrap.
  EXPECT_EQ(record.dueFileTime, static_cast<uint64_t>(now / 100) + 116444736000000000ull + 36000000000ull);
  EXPECT_EQ(record.suspends, 1);
  EXPECT_EQ(record.hibernates, 0);
  EXPECT_EQ(record.timersClosed, record.timersCreated);
  OsPortPowerSetOps(nullptr);
}

TEST(PowerTest, HibernateAndHybridShutdown) {
  OsPowerFakeRecord record;
  OsPortPowerFakeInstall(&record);
  EXPECT_EQ(OsPowerSuspend(true, 60, false), OS_STS_SUCCESS);
  // With the third argument set the call shuts down instead of suspending; it uses a timer too,
  // hence the two closed below.
  EXPECT_EQ(OsPowerSuspend(false, 60, true), OS_STS_SUCCESS);
  EXPECT_EQ(record.hibernates, 1);
  EXPECT_EQ(record.shutdowns, 1);
  EXPECT_EQ(record.suspends, 0);
  EXPECT_EQ(record.timersClosed, 2);
  OsPortPowerSetOps(nullptr);
}

TEST(PowerTest, EachFailureIsReportedAndReleasesTheTimer) {
  struct Case {
    // Selects the field of the record that makes one step fail, so each row is the same run with
    // the error in a different place.
    uint32_t OsPowerFakeRecord::*error;
    const char* line;
    // Timers closed by the end: none where the failure comes before a timer exists, one from
    // setting it onwards.
    int closed;
  };
  const Case cases[] = {
      {&OsPowerFakeRecord::privilegeError, "AdjustTokenPrivileges failed...5", 0},
      {&OsPowerFakeRecord::createError, "CreateWaitableTimer failed...5", 0},
      {&OsPowerFakeRecord::setError, "SetWaitableTimer failed...5", 1},
      {&OsPowerFakeRecord::stateError, "SetSystemPowerState failed...5", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    OsPowerFakeRecord record;
    record.*c.error = 5;
    OsPortPowerFakeInstall(&record);
    EXPECT_EQ(OsPowerSuspend(false, 10, false), OS_STS_FAIL);
    EXPECT_EQ(log.Count(c.line), 1u);
    EXPECT_EQ(record.timersClosed, c.closed);
    EXPECT_EQ(record.suspends, 0);
  }
  OsPortPowerSetOps(nullptr);
}

}  // namespace
