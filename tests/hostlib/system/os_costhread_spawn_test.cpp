// Child processes of a thread object, with real children: lines read while the child
// runs, the end told only after its last output, long output without line feeds,
// time-outs and cancels, the retry policy and what reaches the child (arguments,
// working directory, descriptors, the published library arguments).
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_spinlock.h"
#include "hostlib/runtime/os_services.h"
#include "hostlib/system/os_costhread.h"
#include "tests/hostlib/core/cfg_fixture.h"
#include "tests/hostlib/system/run_as_user.h"
#include "tests/support/forked_child.h"
#include "tests/support/run_as.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A thread object whose child is ended with the test, whatever happened.
struct Owner {
  ~Owner() { thread.SpawnTerminate(5000); }
  COsThread thread;
};

std::set<std::string> DescriptorsOf(long pid) {
  std::set<std::string> names;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') names.insert(entry->d_name);
  }
  closedir(dir);
  return names;
}

const std::set<std::string> kStandardDescriptors{"0", "1", "2"};

// The child's descriptors once they hold only the standard three, or as they are after
// two seconds: the program opens and closes files of its own while it starts.
std::set<std::string> SettledDescriptorsOf(long pid) {
  std::set<std::string> seen = DescriptorsOf(pid);
  for (int i = 0; i < 200 && seen != kStandardDescriptors; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = DescriptorsOf(pid);
  }
  return seen;
}

// Starts sh with a script and its further arguments, standard io on pipes.
EOSSTS Shell(COsThread& thread, const char* script, int32_t flags = OS_SPAWNFLAGS_STDIO) {
  return thread.Spawn(flags, "/bin/sh", "sh", "-c", script, nullptr);
}

// Every line until the result is not 0; the last result in *end.
std::vector<std::string> LinesUntilEnd(COsThread& thread, EOSSTS* end, uint32_t size = 256) {
  std::vector<std::string> lines;
  std::vector<char> buffer(size);
  for (;;) {
    uint32_t length = 0;
    *end = thread.SpawnReadLine(buffer.data(), size, &length, 10000);
    if (*end != OS_STS_SUCCESS) return lines;
    lines.emplace_back(buffer.data(), length);
  }
}

class SpawnTest : public CfgTest {
 protected:
  void SetUp() override {
    CfgTest::SetUp();
    Make();
    ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCESPAWNRETRY, "0"), OS_STS_SUCCESS);
  }
};

TEST_F(SpawnTest, LinesArriveWhileTheChildRunsAndACancelEndsABlockedRead) {
  Owner owner;
  COsThread& t = owner.thread;
  const auto start = Clock::now();
  ASSERT_EQ(Shell(t, "printf 'a\\nb\\n'; exec sleep 5"), OS_STS_SUCCESS);
  char line[64];
  uint32_t length = 0;
  ASSERT_EQ(t.SpawnReadLine(line, sizeof line, &length, 4000), OS_STS_SUCCESS);
  EXPECT_EQ(std::string(line, length), "a\n");
  ASSERT_EQ(t.SpawnReadLine(line, sizeof line, &length, 4000), OS_STS_SUCCESS);
  EXPECT_EQ(std::string(line, length), "b\n");
  EXPECT_LT(MsSince(start), 4000);
  EXPECT_TRUE(t.SpawnIsRunning());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    t.SpawnCancel();
  });
  const auto blocked = Clock::now();
  EXPECT_EQ(t.SpawnReadLine(line, sizeof line, &length, OS_INFINITE), OS_STS_CANCELLED);
  EXPECT_LT(MsSince(blocked), 3000);
  canceller.join();
  EXPECT_NE(t.SpawnGetProcess(), 0u);
  t.SpawnTerminate(5000);
  EXPECT_FALSE(t.SpawnIsRunning());
  EXPECT_EQ(t.SpawnGetProcess(), 0u);
  EXPECT_EQ(t.SpawnWait(0), OS_STS_SUCCESS);
}

TEST_F(SpawnTest, AChildThatExitsAtOnceLeavesEveryLineBeforeItsEnd) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Owner owner;
    // The last line has no line feed: it is a line all the same.
    ASSERT_EQ(Shell(owner.thread, "echo err >&2; echo one; echo two; printf three"), OS_STS_SUCCESS);
    // Seen ended first: the output is still handed out in full.
    ASSERT_EQ(owner.thread.SpawnWait(5000), OS_STS_SUCCESS);
    EOSSTS end = OS_STS_SUCCESS;
    const std::vector<std::string> lines = LinesUntilEnd(owner.thread, &end);
    EXPECT_EQ(end, OS_STS_PROCESSEXITED);
    const std::multiset<std::string> got(lines.begin(), lines.end());
    EXPECT_EQ(got, (std::multiset<std::string>{"one\n", "two\n", "err\n", "three"}));
    EXPECT_EQ(m_capture.Count("Our process died..."), static_cast<size_t>(round + 1));
  }
  // Read while it runs: standard output keeps its order.
  Owner owner;
  ASSERT_EQ(Shell(owner.thread, "echo 1; echo 2; echo 3; echo e >&2"), OS_STS_SUCCESS);
  EOSSTS end = OS_STS_SUCCESS;
  std::vector<std::string> lines = LinesUntilEnd(owner.thread, &end);
  EXPECT_EQ(end, OS_STS_PROCESSEXITED);
  ASSERT_EQ(lines.size(), 4u);
  lines.erase(std::find(lines.begin(), lines.end(), "e\n"));
  EXPECT_EQ(lines, (std::vector<std::string>{"1\n", "2\n", "3\n"}));
}

TEST_F(SpawnTest, OutputWithoutLineFeedsIsHandedOutByTheFullBufferAndNeverHangs) {
  const char* script = "printf '%071680d' 0";
  {
    Owner owner;
    ASSERT_EQ(Shell(owner.thread, script), OS_STS_SUCCESS);
    const auto start = Clock::now();
    EOSSTS end = OS_STS_SUCCESS;
    const std::vector<std::string> lines = LinesUntilEnd(owner.thread, &end, 100000);
    EXPECT_EQ(end, OS_STS_PROCESSEXITED);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 65536u);
    EXPECT_EQ(lines[1].size(), 71680u - 65536u);
    EXPECT_EQ(lines[0] + lines[1], std::string(71679, '0') + "0");
    EXPECT_LT(MsSince(start), 10000);
  }
  Owner owner;
  ASSERT_EQ(Shell(owner.thread, script), OS_STS_SUCCESS);
  const auto start = Clock::now();
  char small[80];
  uint32_t length = 7;
  EXPECT_EQ(owner.thread.SpawnReadLine(small, sizeof small, &length, 5000), OS_STS_FAIL);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(m_capture.Count("Buffer is too small...65536 80"), 1u);
  EXPECT_LT(MsSince(start), 5000);
}

TEST_F(SpawnTest, ReadCasesAndRefusals) {
  char line[64];
  uint32_t length = 0;
  {
    SCOPED_TRACE("a line as long as the buffer stays for a larger one");
    Owner owner;
    ASSERT_EQ(Shell(owner.thread, "echo abcd; exec sleep 5"), OS_STS_SUCCESS);
    EXPECT_EQ(owner.thread.SpawnReadLine(line, 5, &length, 4000), OS_STS_FAIL);
    EXPECT_EQ(m_capture.Count("Buffer is too small...5 5"), 1u);
    EXPECT_EQ(owner.thread.SpawnReadLine(line, 6, &length, 4000), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(line, length), "abcd\n");
  }
  {
    SCOPED_TRACE("nothing within the time-out, then the next call reads");
    Owner owner;
    ASSERT_EQ(Shell(owner.thread, "sleep 0.5; echo late; exec sleep 5"), OS_STS_SUCCESS);
    const auto start = Clock::now();
    EXPECT_EQ(owner.thread.SpawnReadLine(line, sizeof line, &length, 100), OS_STS_TIMEOUT);
    EXPECT_LT(MsSince(start), 450);
    EXPECT_EQ(owner.thread.SpawnReadLine(line, sizeof line, &length, 5000), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(line, length), "late\n");
  }
  {
    SCOPED_TRACE("null program or argument 0, a second spawn, no standard io");
    Owner owner;
    EXPECT_EQ(owner.thread.Spawn(OS_SPAWNFLAGS_STDIO, nullptr, "x", nullptr), OS_STS_FAIL);
    EXPECT_EQ(m_capture.Count("Spawn: a_szProgram is NULL..."), 1u);
    EXPECT_EQ(owner.thread.Spawn(OS_SPAWNFLAGS_STDIO, "/bin/sh", nullptr, nullptr), OS_STS_FAIL);
    EXPECT_EQ(m_capture.Count("Spawn: a_szArg0 is NULL..."), 1u);
    ASSERT_EQ(owner.thread.Spawn(0, "/bin/sleep", "sleep", "5", nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(owner.thread.Spawn(0, "/bin/sleep", "sleep", "5", nullptr), OS_STS_FAIL);
    EXPECT_EQ(m_capture.Count("Spawn: This object already has something spawned..."), 1u);
    EXPECT_EQ(owner.thread.SpawnReadLine(line, sizeof line, &length, 100), OS_STS_FAIL);
    EXPECT_EQ(owner.thread.SpawnRead(line, sizeof line, &length, 100), OS_STS_FAIL);
    EXPECT_EQ(m_capture.Count("Not set up for standard io..."), 2u);
    EXPECT_EQ(owner.thread.Spawn(0, "/nonexistent/program", "p", nullptr), OS_STS_FAIL);
    EXPECT_EQ(m_capture.Count("Spawn: This object already has something spawned..."), 2u);
    owner.thread.SpawnTerminate(5000);
    EXPECT_EQ(owner.thread.Spawn(0, "/nonexistent/program", "p", nullptr), OS_STS_FAIL);
    EXPECT_EQ(m_capture.Count("Spawn: CreateProcessW failed...</nonexistent/program>"), 1u);
    EXPECT_EQ(m_capture.Count("Spawn: Failed to spawn...</nonexistent/program>"), 1u);
  }
  {
    SCOPED_TRACE("arguments end at an empty one and are never read by a shell");
    Owner owner;
    ASSERT_EQ(owner.thread.Spawn(OS_SPAWNFLAGS_STDIO, "/bin/sh", "sh", "-c", "printf '<%s>' \"$@\"; echo", "zero",
                                 "a b; touch X", "", "after", nullptr),
              OS_STS_SUCCESS);
    EOSSTS end = OS_STS_SUCCESS;
    EXPECT_EQ(LinesUntilEnd(owner.thread, &end), std::vector<std::string>{"<a b; touch X>\n"});
    EXPECT_EQ(end, OS_STS_PROCESSEXITED);
    EXPECT_EQ(m_capture.Count("Spawn: command.........\"/bin/sh\" \"-c\" \"printf '<%s>' \"$@\"; echo\" \"zero\" "
                              "\"a b; touch X\" "),
              1u);
  }
}

TEST_F(SpawnTest, TheChildRunsInItsProgramsFolderWithOnlyTheStandardDescriptors) {
  TempDir dir;
  const std::string tool = dir / "tool";
  WriteText(tool, ReadText("/bin/sh"));
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir.Path().c_str(), real), nullptr);
  {
    Owner owner;
    ASSERT_EQ(owner.thread.Spawn(OS_SPAWNFLAGS_STDIO, tool.c_str(), "tool", "-c", "pwd -P; touch X", nullptr),
              OS_STS_SUCCESS);
    EOSSTS end = OS_STS_SUCCESS;
    EXPECT_EQ(LinesUntilEnd(owner.thread, &end), std::vector<std::string>{std::string(real) + "\n"});
    EXPECT_EQ(access((dir / "X").c_str(), F_OK), 0);
  }
  {
    // An argument is never read by a shell.
    Owner owner;
    ASSERT_EQ(owner.thread.Spawn(OS_SPAWNFLAGS_STDIO, tool.c_str(), "tool", "-c", "printf '%s\\n' \"$1\"", "zero",
                                 "a b; touch Y", nullptr),
              OS_STS_SUCCESS);
    EOSSTS end = OS_STS_SUCCESS;
    EXPECT_EQ(LinesUntilEnd(owner.thread, &end), std::vector<std::string>{"a b; touch Y\n"});
    EXPECT_NE(access((dir / "Y").c_str(), F_OK), 0);
  }
  for (int32_t flags : {OS_SPAWNFLAGS_STDIO, 0}) {
    SCOPED_TRACE(flags);
    Owner owner;
    ASSERT_EQ(owner.thread.Spawn(flags, "/bin/sleep", "sleep", "5", nullptr), OS_STS_SUCCESS);
    const long pid = PidOfProcessHandle(owner.thread.SpawnGetProcess());
    ASSERT_GT(pid, 0);
    // An inherited descriptor would stay.
    EXPECT_EQ(SettledDescriptorsOf(pid), kStandardDescriptors);
    EXPECT_TRUE(owner.thread.SpawnIsRunning());
    EXPECT_EQ(owner.thread.SpawnWait(100), OS_STS_TIMEOUT);
  }
  EXPECT_EQ(m_capture.Count("Spawn: directory......./bin"), 2u);
}

TEST_F(SpawnTest, TheRetryPolicyRelaunchesAChildThatEndsAtOnce) {
  TempDir dir;
  const std::string file = dir / "runs";
  const std::string script = "echo run >> '" + file + "'";
  ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCESPAWNRETRY, "3"), OS_STS_SUCCESS);
  // "At once" is within the watch window of about 70 ms: a loaded machine may keep the
  // shell alive past it, and then the launch counts as good. Each try must be one of the
  // two outcomes, whole; the retries running out must be seen within a few tries.
  bool exhausted = false;
  for (int attempt = 0; attempt < 10 && !exhausted; ++attempt) {
    SCOPED_TRACE(attempt);
    unlink(file.c_str());
    const size_t retriesBefore = m_capture.Count("Retry the spawn for...</bin/sh>");
    const size_t exceededBefore = m_capture.Count("Retry count exceeded...");
    Owner owner;
    const EOSSTS status = Shell(owner.thread, script.c_str(), 0);
    const size_t retries = m_capture.Count("Retry the spawn for...</bin/sh>") - retriesBefore;
    exhausted = m_capture.Count("Retry count exceeded...") - exceededBefore == 1u;
    if (exhausted) {
      EXPECT_EQ(status, OS_STS_FAIL);
      EXPECT_EQ(retries, 3u);
      EXPECT_EQ(ReadText(file), "run\nrun\nrun\n");
      EXPECT_EQ(owner.thread.SpawnGetProcess(), 0u);
    } else {
      EXPECT_EQ(status, OS_STS_SUCCESS);
      ASSERT_LT(retries, 3u);
      EXPECT_EQ(owner.thread.SpawnWait(5000), OS_STS_SUCCESS);
      std::string runs;
      for (size_t i = 0; i <= retries; ++i) runs += "run\n";
      EXPECT_EQ(ReadText(file), runs);
    }
  }
  EXPECT_TRUE(exhausted) << "every try outlived the watch window";
  unlink(file.c_str());
  {
    const size_t exceededBefore = m_capture.Count("Retry count exceeded...");
    Owner owner;
    EXPECT_EQ(Shell(owner.thread, script.c_str(), OS_SPAWNFLAGS_NORETRY), OS_STS_SUCCESS);
    EXPECT_EQ(owner.thread.SpawnWait(5000), OS_STS_SUCCESS);
    EXPECT_EQ(ReadText(file), "run\n");
    EXPECT_EQ(m_capture.Count("Retry count exceeded..."), exceededBefore);
  }
  // Flags later callers pass, undefined bits included: the child starts.
  for (int32_t flags : {521, 522, 0x601}) {
    SCOPED_TRACE(flags);
    Owner owner;
    EXPECT_EQ(owner.thread.Spawn(flags, "/bin/sleep", "sleep", "5", nullptr), OS_STS_SUCCESS);
    EXPECT_TRUE(owner.thread.SpawnIsRunning());
  }
  EXPECT_EQ(m_capture.Count("Spawn: a_lSpawnFlags...0x00000209"), 1u);
  // A launch into another user's session is refused.
  Owner owner;
  EXPECT_EQ(owner.thread.Spawn(OS_SPAWNFLAGS_FROMSERVICE | OS_SPAWNFLAGS_NORETRY, "/bin/sleep", "sleep", "5", nullptr),
            OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("Spawn: service launch"), 1u);
  EXPECT_EQ(m_capture.Count("Spawn: CreateProcessAsUserW failed...</bin/sleep>"), 1u);
  EXPECT_EQ(owner.thread.SpawnGetProcess(), 0u);
}

TEST_F(SpawnTest, TheLibrarysArgumentsReachTheChild) {
  OsServicesState* state = OsServicesGetState();
  const OsServicesState saved = *state;
  (void)OsServicesArgumentsFormat("/var/nvq/log", "scanner", "2", nullptr, nullptr, false, false);
  const std::string text = state->szArguments;
  ASSERT_FALSE(text.empty());
  {
    Owner owner;
    ASSERT_EQ(owner.thread.Spawn(OS_SPAWNFLAGS_STDIO, NVQ_TEST_ARGS_CHILD, "args_child", nullptr), OS_STS_SUCCESS);
    std::string output;
    char chunk[4096];
    uint32_t count = 0;
    EOSSTS status;
    while ((status = owner.thread.SpawnRead(chunk, sizeof chunk, &count, 10000)) == OS_STS_SUCCESS) {
      output.append(chunk, count);
    }
    EXPECT_EQ(status, OS_STS_PROCESSEXITED);
    EXPECT_EQ(output, "1:" + text);
  }
  // The publication ended with the start.
  EXPECT_EQ(OsSpinLockTry(&state->u32PublicationLock), OS_STS_SUCCESS);
  OsSpinLockRelease(&state->u32PublicationLock);
  state->blOwnsLogFolder = true;
  OsServicesArgumentsClear();
  *state = saved;
}

// A user the children of a spawn may take: its id, primary group, every group the group
// database gives it, name and home, as the databases tell them.
struct Account {
  uid_t uid;
  gid_t gid;
  std::set<gid_t> groups;
  std::string name;
  std::string home;
};

bool AccountOf(const passwd& entry, Account* account) {
  std::vector<gid_t> groups(256);
  int count = static_cast<int>(groups.size());
  if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) return false;
  *account = {entry.pw_uid, entry.pw_gid, std::set<gid_t>(groups.begin(), groups.begin() + count), entry.pw_name,
              entry.pw_dir};
  return true;
}

// nobody, and a user of the system with supplementary groups besides its own when there
// is one (their change is what a root caller most easily leaves undone).
std::vector<Account> Accounts() {
  std::vector<Account> accounts;
  Account account;
  if (const passwd* nobody = getpwuid(65534); nobody && AccountOf(*nobody, &account)) accounts.push_back(account);
  setpwent();
  while (const passwd* entry = getpwent()) {
    if (entry->pw_uid != 0 && entry->pw_uid != 65534 && AccountOf(*entry, &account) && account.groups.size() > 1) {
      accounts.push_back(account);
      break;
    }
  }
  endpwent();
  return accounts;
}

std::set<gid_t> Numbers(const std::string& text) {
  std::set<gid_t> numbers;
  size_t at = 0;
  while (at < text.size()) {
    size_t used = 0;
    numbers.insert(static_cast<gid_t>(std::stoul(text.substr(at), &used)));
    at += used;
    while (at < text.size() && text[at] == ' ') ++at;
  }
  return numbers;
}

// Children of another user need no settings store (no retry is set without one): a
// log capture and the memory manager are all.
class SpawnUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  }
  LogCapture m_capture{kLogEverything};
  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
};

// A child given a user takes that user's id, primary group and supplementary groups (none
// of the caller's) and knows it by name and home; it holds only the standard descriptors.
TEST_F(SpawnUserTest, AChildGivenAUserRunsWithThatUsersIdentity) {
  const std::vector<Account> accounts = Accounts();
  ASSERT_FALSE(accounts.empty()) << "no user nobody";
  for (const Account& account : accounts) {
    SCOPED_TRACE(account.name);
    Owner owner;
    owner.thread.SetSpawnUser(account.uid);
    ASSERT_EQ(Shell(owner.thread, "id -u; id -g; id -G; echo \"$USER|$LOGNAME|$HOME\"; ls /proc/$$/fd"),
              OS_STS_SUCCESS);
    EOSSTS end = OS_STS_SUCCESS;
    const std::vector<std::string> lines = LinesUntilEnd(owner.thread, &end);
    EXPECT_EQ(end, OS_STS_PROCESSEXITED);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], std::to_string(account.uid) + "\n");
    EXPECT_EQ(lines[1], std::to_string(account.gid) + "\n");
    EXPECT_EQ(Numbers(lines[2].substr(0, lines[2].size() - 1)), account.groups);
    EXPECT_EQ(lines[3], account.name + "|" + account.name + "|" + account.home + "\n");
    // The shell's own descriptors: the three standard ones and the one ls lists with.
    EXPECT_LE(lines.size(), 4u + 4u) << lines.back();
    for (size_t i = 4; i < lines.size(); ++i) EXPECT_LT(std::stoi(lines[i]), 4) << lines[i];
  }
  // A caller with supplementary groups of its own hands none of them on.
  const Account& nobody = accounts[0];
  EXPECT_EQ(RunAs(
                [&nobody]() -> std::string {
                  const gid_t own[] = {0, 4242};
                  if (setgroups(2, own) != 0) return "setgroups failed";
                  Owner owner;
                  owner.thread.SetSpawnUser(nobody.uid);
                  if (Shell(owner.thread, "id -G") != OS_STS_SUCCESS) return "not started";
                  EOSSTS end = OS_STS_SUCCESS;
                  const std::vector<std::string> lines = LinesUntilEnd(owner.thread, &end);
                  if (lines.size() != 1) return "lines: " + std::to_string(lines.size());
                  return Numbers(lines[0].substr(0, lines[0].size() - 1)) == nobody.groups ? "" : "groups " + lines[0];
                },
                0, 0),
            "");
  // Without standard io, and back to the caller's own identity with -1.
  Owner owner;
  owner.thread.SetSpawnUser(accounts[0].uid);
  ASSERT_EQ(owner.thread.Spawn(0, "/bin/sleep", "sleep", "5", nullptr), OS_STS_SUCCESS);
  const long pid = PidOfProcessHandle(owner.thread.SpawnGetProcess());
  ASSERT_GT(pid, 0);
  struct stat st {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(pid)).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, accounts[0].uid);
  EXPECT_EQ(SettledDescriptorsOf(pid), kStandardDescriptors);
  owner.thread.SpawnTerminate(5000);
  owner.thread.SetSpawnUser(-1);
  ASSERT_EQ(Shell(owner.thread, "id -u"), OS_STS_SUCCESS);
  EOSSTS end = OS_STS_SUCCESS;
  EXPECT_EQ(LinesUntilEnd(owner.thread, &end), std::vector<std::string>{"0\n"});
}

// A user the database does not know, a program that user may not run and a program
// not named by its path start nothing, with their lines; no child is left behind.
TEST_F(SpawnUserTest, AChildThatCannotTakeItsUserIsNotStarted) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  const std::string own = dir / "roots-own";
  WriteText(own, "#!/bin/sh\necho ran\n");
  ASSERT_EQ(chmod(own.c_str(), 0700), 0);  // root's alone
  uid_t unknown = 54321;
  while (getpwuid(unknown) != nullptr) ++unknown;
  const struct {
    const char* name;
    int64_t user;
    const char* program;
    std::string line;
  } rows[] = {
      {"an unknown user", unknown, "/bin/sh", "Spawn: no such user..." + std::to_string(unknown) + " </bin/sh>"},
      {"beyond every user id", int64_t{1} << 33, "/bin/sh",
       "Spawn: no such user..." + std::to_string(int64_t{1} << 33) + " </bin/sh>"},
      {"a program the user may not run", 65534, own.c_str(), "Spawn: Failed to spawn...<" + own + ">"},
      {"a program the user cannot find", 65534, "/nonexistent/program",
       "Spawn: Failed to spawn...</nonexistent/program>"},
      {"a program without its path", 65534, "sh", "Spawn: Failed to spawn...<sh>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (int32_t flags : {OS_SPAWNFLAGS_STDIO, 0}) {
      SCOPED_TRACE(flags);
      m_capture.Clear();
      Owner owner;
      owner.thread.SetSpawnUser(row.user);
      EXPECT_EQ(owner.thread.Spawn(flags, row.program, "p", "-c", "echo ran", nullptr), OS_STS_FAIL);
      EXPECT_EQ(m_capture.Count(row.line), 1u);
      EXPECT_EQ(owner.thread.SpawnGetProcess(), 0u);
      EXPECT_FALSE(owner.thread.SpawnIsRunning());
    }
  }
  // The failed children were collected: none of this process's is left as a zombie.
  const std::string children = ReadText("/proc/self/task/" + std::to_string(getpid()) + "/children");
  for (size_t at = 0; at < children.size();) {
    size_t used = 0;
    const long child = std::stol(children.substr(at), &used);
    at += used;
    while (at < children.size() && children[at] == ' ') ++at;
    EXPECT_EQ(ReadText("/proc/" + std::to_string(child) + "/stat").find(") Z "), std::string::npos) << child;
  }
}

// Only the superuser starts a child as another user; anyone else may name itself.
TEST_F(SpawnUserTest, OnlyTheSuperuserStartsAChildAsAnotherUser) {
  EXPECT_EQ(RunAsNobody([]() -> std::string {
              Owner owner;
              owner.thread.SetSpawnUser(0);
              if (owner.thread.Spawn(OS_SPAWNFLAGS_STDIO, "/bin/sh", "sh", "-c", "id -u", nullptr) != OS_STS_FAIL)
                return "a child as root was started";
              owner.thread.SetSpawnUser(65534);
              if (owner.thread.Spawn(OS_SPAWNFLAGS_STDIO, "/bin/sh", "sh", "-c", "id -u", nullptr) != OS_STS_SUCCESS)
                return "no child of its own user";
              char line[64];
              uint32_t length = 0;
              if (owner.thread.SpawnReadLine(line, sizeof line, &length, 10000) != OS_STS_SUCCESS)
                return "no line from the child";
              return std::string(line, length) == "65534\n" ? "" : "the child said " + std::string(line, length);
            }),
            "");
}

}  // namespace
