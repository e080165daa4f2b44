// Child processes of a thread object, with real children: lines read while the child
// runs, the end told only after its last output, long output without line feeds,
// time-outs and cancels, the retry policy and what reaches the child (arguments,
// working directory, descriptors, the published library arguments).
#include <dirent.h>
#include <gtest/gtest.h>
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
#include "hostlib/runtime/os_services.h"
#include "hostlib/base/os_spinlock.h"
#include "hostlib/system/os_costhread.h"
#include "tests/support/forked_child.h"
#include "tests/hostlib/core/cfg_fixture.h"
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

class SpawnTest : public CfgTest {
 protected:
  void SetUp() override {
    CfgTest::SetUp();
    Make();
    ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCESPAWNRETRY, "0"), OS_STS_SUCCESS);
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
};

}  // namespace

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
    // The program opens and closes files of its own while it starts; an inherited
    // descriptor would stay.
    const std::set<std::string> standard{"0", "1", "2"};
    std::set<std::string> seen = DescriptorsOf(pid);
    for (int i = 0; i < 200 && seen != standard; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      seen = DescriptorsOf(pid);
    }
    EXPECT_EQ(seen, standard);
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
