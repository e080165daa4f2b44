/*
 * Checks the task wrapper on real threads, together with the free functions for stack size,
 * banner, scheduling and CPU affinity. ProbeTask carries a test's own code into the spawned
 * thread: Spawn starts the thread, OnStart runs first, then Run, and atomics report progress back
 * to the test. Banner and assertion lines are captured from standard output and compared with
 * their numbers masked. Tests that change the calling thread's affinity or scheduling do so on a
 * short-lived thread, so the test runner's own thread keeps its settings.
 */
#include "Shared/xfc/src/xfc_task.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "Shared/common/src/Console.h"
#include "platform/qp/qpcpp.h"
#include "platform/settings/scanner_settings.h"
#include "tests/Shared/xfc/xfc_test_util.h"
#include "tests/platform/qp/support/framework_fixture.h"

using xfc_test::MaskNumbers;
using xfc_test::Timed;
using xfc_test::WaitUntil;

namespace {

// A task whose start and body are the test's. A test whose body reads its locals
// lets the body finish before they go (a kill only marks the thread for cancelling).
class ProbeTask : public CTask {
 public:
  // Both functions are called on the spawned thread without a lock, so a test sets them before
  // Spawn(). Either may stay empty.
  std::function<void()> onStart;
  std::function<int()> run;
  // Set once run has returned, so a test that sees it true may let the locals captured by run go.
  // A thread cancelled inside run never sets it.
  std::atomic<bool> finished{false};

  // For bodies that loop until release is set. Waiting for finished matters as much as setting the
  // flag, because the body still reads the caller's locals until it leaves its loop.
  void FinishWith(std::atomic<bool>& release) {
    release = true;
    EXPECT_TRUE(WaitUntil([this] { return finished.load(); }));
  }

 protected:
  void OnStart() override {
    if (onStart) onStart();
  }
  int Run() override {
    int const result = run ? run() : 0;
    finished = true;
    return result;
  }
};

// Stack size of the calling thread, so it has to be called from the task's body. It returns 0 when
// the attributes cannot be read, which the caller's wait takes as "not measured yet".
size_t OwnStackSize() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

class TaskTest : public ::testing::Test {
 protected:
  ScannerTestSettings m_settings;  // the "normal" scheduling policy
};

TEST_F(TaskTest, SpawnPrintsTheBannerAndReturnsOnceTheThreadStarted) {
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  ProbeTask task;
  task.onStart = [&] { started = true; };
  task.run = [&] {
    while (!release) CTask::Sleep(5);
    return 0;
  };
  StdoutCapture capture;
  ASSERT_EQ(task.Spawn("worker", 0, 0, 0), 0);
  // No waiting is needed here: with the default start wait, Spawn() returns only after OnStart has
  // run.
  EXPECT_TRUE(started);
  EXPECT_TRUE(task.IsSpawned());
  EXPECT_EQ(task.Name(), "worker");
  EXPECT_EQ(MaskNumbers(capture.Text()), "PID[#] Prio=# : CTask(worker)\n");
  // Masking hides the priority as well, so its value is checked in the raw text.
  EXPECT_NE(capture.Text().find("] Prio=0 : CTask(worker)\n"), std::string::npos) << capture.Text();
  task.FinishWith(release);
}

TEST_F(TaskTest, StartWaitZeroReturnsBeforeTheThreadRuns) {
  std::atomic<bool> mayStart{false};
  std::atomic<bool> started{false};
  ProbeTask task;
  task.onStart = [&] {
    while (!mayStart) CTask::Sleep(5);
    started = true;
  };
  // The fifth argument is the start wait. With 0, Spawn() returns although onStart is still held
  // by mayStart; any other order would hang here, since mayStart is raised only afterwards.
  EXPECT_EQ(task.Spawn("lazy", 0, 0, 0, 0), 0);
  EXPECT_FALSE(started);
  mayStart = true;
  EXPECT_TRUE(WaitUntil([&] { return started.load(); }));
  // The body runs on after the start: the task must not go while it does.
  EXPECT_TRUE(WaitUntil([&] { return task.finished.load(); }));
}

TEST_F(TaskTest, MissedStartWaitKillsTheTask) {
  ProbeTask task;
  task.onStart = [] {
    for (;;) CTask::Sleep(10);  // cancelled here
  };
  int result = 0;
  // A start wait of 1 lets Spawn() give up after about a second, as onStart never returns. The
  // lambda captures nothing, so the cancelled thread cannot touch locals of this test.
  double const took = Timed([&] { result = task.Spawn("slow", 0, 0, 0, 1); });
  EXPECT_EQ(result, -1);
  EXPECT_FALSE(task.IsSpawned());
  EXPECT_GT(took, 0.9);
}

TEST_F(TaskTest, StackSizesAreAtLeastTheMinimum) {
  // 0 stays 0 instead of being raised to the minimum; 4096 is raised to 16384, and 20000 is
  // already large enough.
  EXPECT_EQ(CTaskStackSize(0), 0U);
  EXPECT_EQ(CTaskStackSize(4096), 16384U);
  EXPECT_EQ(CTaskStackSize(20000), 20000U);
  std::atomic<size_t> size{0};
  ProbeTask task;
  task.run = [&] {
    size = OwnStackSize();
    return 0;
  };
  StdoutCapture capture;
  ASSERT_EQ(task.Spawn("small", 0, 0, 4096), 0);
  ASSERT_TRUE(WaitUntil([&] { return size.load() != 0U; }));
  EXPECT_EQ(size.load(), 16384U);
}

TEST_F(TaskTest, LongNamesAreCutTo31CharactersInTheBanner) {
  const std::string name(40, 'n');
  StdoutCapture capture;
  PrintThreadBanner("%s", name.c_str());
  PrintThreadBanner("CTask(%s)", "x");
  EXPECT_EQ(MaskNumbers(capture.Text()), "PID[#] Prio=# : " + name.substr(0, 31) + "\nPID[#] Prio=# : CTask(x)\n");
}

// An actor's start prints its report in pieces under the framework's lock; a thread
// starting meanwhile prints its banner after the report, never inside it.
TEST_F(TaskTest, ABannerWaitsForALinePrintedInPiecesUnderTheFrameworksLock) {
  std::string text;
  {
    StdoutCapture capture;
    std::atomic<bool> held{false};
    std::thread starting([&held] {
      while (!held.load()) std::this_thread::yield();
      PrintThreadBanner("CIsr(%u)", 130U);
    });
    {
      // The lock covers both pieces and the pause between them, and is released at the end of this
      // block. The join has to come after that: the starting thread needs the lock for its banner,
      // so joining inside the block would never return.
      QP::QFCritSect cs;
      ConsolePrintf("%s", "Shutter ");
      // Raised only after the first piece is out, so the other thread tries to print in the middle
      // of the line.
      held = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a banner not held back comes now
      ConsolePrintf("has queue\n");
    }
    starting.join();
    text = capture.Text();
  }
  EXPECT_EQ(MaskNumbers(text), "Shutter has queue\nPID[#] Prio=# : CIsr(#)\n");
}

TEST_F(TaskTest, PrioritiesChooseTheirPolicy) {
  struct Row {
    int priority;
    CTaskSchedule expected;
  };
  // With a range of 1 to 99, the priorities 1 and 50 pass unchanged and 200 is cut to 99. Zero and
  // below choose time-sharing and keep their number, so -1 is not turned into 0.
  const Row rows[] = {
      {0, {SCHED_OTHER, 0}}, {-1, {SCHED_OTHER, -1}}, {1, {SCHED_RR, 1}}, {50, {SCHED_RR, 50}}, {200, {SCHED_RR, 99}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.priority);
    CTaskSchedule const sched = CTaskChooseSchedule(row.priority, 1, 99);
    EXPECT_EQ(sched.policy, row.expected.policy);
    EXPECT_EQ(sched.priority, row.expected.priority);
  }
}

TEST_F(TaskTest, RealTimePrioritiesRunTimeSharingUnderTheNormalPolicy) {
  std::atomic<int> policy{-1};
  ProbeTask task;
  task.run = [&] {
    // On Linux, 0 names the calling thread, so the policy has to be read inside the body.
    policy = sched_getscheduler(0);
    return 0;
  };
  StdoutCapture capture;
  // Only the simulation build honours "normal"; any other build keeps real time.
  int const expected = kScannerSimulationBuild ? SCHED_OTHER : SCHED_RR;
  int const spawned = task.Spawn("rr", 200, 0, 0);
  // A refused spawn is excused only where real time was really requested and the process is not
  // root; otherwise the next line fails the test.
  if (spawned != 0 && !kScannerSimulationBuild && geteuid() != 0) GTEST_SKIP() << "no real-time privilege";
  ASSERT_EQ(spawned, 0);
  ASSERT_TRUE(WaitUntil([&] { return policy.load() != -1; }));
  EXPECT_EQ(policy.load(), expected);
}

TEST_F(TaskTest, NegativePriorityFailsAtTheSchedulingParameter) {
  ProbeTask task;
  StdoutCapture capture;
  EXPECT_EQ(task.Spawn("neg", -1, 0, 0), -1);
  EXPECT_FALSE(task.IsSpawned());
  // Error 22 is EINVAL on Linux. No banner is expected, because the spawn fails while the
  // attributes are still being set up.
  EXPECT_EQ(capture.Text(), "neg: pthread_attr_setschedparam errno=22\n");
}

TEST_F(TaskTest, KillCancelsARunningThreadAndUnwindsIt) {
  std::atomic<bool> unwound{false};
  // Its destructor shows that cancelling unwinds the C++ stack of the thread, so objects living in
  // a task's body are destroyed.
  struct Mark {
    std::atomic<bool>* flag;
    ~Mark() { *flag = true; }
  };
  ProbeTask task;
  task.run = [&] {
    Mark const mark{&unwound};
    for (;;) CTask::Sleep(10);
    return 0;
  };
  StdoutCapture capture;
  ASSERT_EQ(task.Spawn("victim", 0, 0, 0), 0);
  EXPECT_EQ(task.Kill(), 0);
  EXPECT_FALSE(task.IsSpawned());
  // Kill() may return before the thread has unwound. Waiting here also keeps the flag alive until
  // the destructor of Mark has written to it.
  EXPECT_TRUE(WaitUntil([&] { return unwound.load(); }));
}

TEST_F(TaskTest, ATaskWhoseBodyEndedStaysSpawnedUntilKilled) {
  std::atomic<bool> done{false};
  ProbeTask task;
  task.run = [&] {
    done = true;
    return 7;
  };
  StdoutCapture capture;
  ASSERT_EQ(task.Spawn("short", 0, 0, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  // done is set before the body returns, so the pause lets the thread really end before the state
  // is checked.
  CTask::Sleep(50);
  EXPECT_TRUE(task.IsSpawned());
  EXPECT_EQ(task.Kill(), 0);
}

TEST_F(TaskTest, BrokenPreconditionsAreReported) {
  std::atomic<bool> release{false};
  ProbeTask task;
  task.run = [&] {
    while (!release) CTask::Sleep(5);
    return 0;
  };
  StdoutCapture capture;
  EXPECT_EQ(task.Kill(), -1);
  ASSERT_EQ(task.Spawn("once", 0, 0, 0), 0);
  EXPECT_EQ(task.Spawn("twice", 0, 0, 0), -1);
  // Starts as a valid id, so that the zero id found below proves that the failing call wrote to
  // it.
  pthread_t id = pthread_self();
  EXPECT_EQ(CTask::FindTask(nullptr, &id), -1);
  EXPECT_EQ(id, pthread_t{});
  // Looking up a name fails even for a running task of that name, and without printing: the
  // expected text holds only the null name's assertion.
  EXPECT_EQ(CTask::FindTask("once", &id), -1);
  task.FinishWith(release);
  const std::string at = ", ../Shared/xfc/src/xfc_task(#)\n";
  EXPECT_EQ(MaskNumbers(capture.Text()), "Assert failed: IsSpawned()" + at + "PID[#] Prio=# : CTask(once)\n" +
                                             "Assert failed: !IsSpawned()" + at + "Assert failed: pTaskName != NULL" +
                                             at);
}

TEST_F(TaskTest, SleepTakesWholeSecondsAndTheRest) {
  // Sleeping for 0 ms succeeds at once, while 1200 ms is one whole second and a rest of 200 ms.
  // The lower bound would catch a lost rest.
  EXPECT_LT(Timed([] { EXPECT_EQ(CTask::Sleep(0), 0); }), 0.05);
  double const took = Timed([] { EXPECT_EQ(CTask::Sleep(1200), 0); });
  EXPECT_GT(took, 1.19);
  EXPECT_LT(took, 1.6);
  EXPECT_TRUE(pthread_equal(CTask::GetCurrentId(), pthread_self()));
}

TEST_F(TaskTest, AffinityPinsAndReleasesTheCallingThread) {
  // Affinity belongs to the thread, and 0 in the sched calls means the calling one, so the pinning
  // ends with this thread.
  std::thread([] {
    int const count = GetCpuCount();
    ASSERT_GT(count, 0);
    cpu_set_t before;
    sched_getaffinity(0, sizeof before, &before);
    EXPECT_TRUE(SetCpuAffinity(count));  // not below the count: nothing changes
    cpu_set_t after;
    sched_getaffinity(0, sizeof after, &after);
    EXPECT_TRUE(CPU_EQUAL(&before, &after));
    // The process may not be allowed on CPU 0, and pinning to it would then be refused.
    if (CPU_ISSET(0, &before)) {
      EXPECT_TRUE(SetCpuAffinity(0));
      sched_getaffinity(0, sizeof after, &after);
      EXPECT_EQ(CPU_COUNT(&after), 1);
      EXPECT_TRUE(CPU_ISSET(0, &after));
    }
    EXPECT_FALSE(SetCpuAffinity(-1));
    bool const all = SetCpuAffinityAll();
    sched_getaffinity(0, sizeof after, &after);
    if (CPU_COUNT(&before) == count) {  // a container may allow fewer CPUs
      EXPECT_TRUE(all);
      EXPECT_TRUE(CPU_EQUAL(&before, &after));
    }
  }).join();
}

TEST_F(TaskTest, SchedulerRequestsFollowThePolicyAndReportRefusals) {
  std::thread([this] {
    EXPECT_TRUE(SetThreadScheduler(0));
    EXPECT_TRUE(SetThreadScheduler(10));  // "normal": time-sharing, in the simulation build only
    EXPECT_EQ(sched_getscheduler(0), kScannerSimulationBuild ? SCHED_OTHER : SCHED_RR);
    // A copy of the fixture's settings with only the policy changed. The replacement must come
    // before the next request, which is meant to reach the system as real time.
    ScannerSettings realTime = m_settings.Settings();
    realTime.schedPolicy = ScannerSchedPolicy::RealTime;
    ScannerSettingsReplace(realTime);
    StdoutCapture capture;
    // Unlike CTaskChooseSchedule, this call does not cut 200 down to 99: the system refuses it
    // with EINVAL, printed as -22.
    EXPECT_FALSE(SetThreadScheduler(200));  // beyond the round-robin range
    EXPECT_EQ(capture.Text(), "sched_setscheduler() = -22\n");
  }).join();
}

}  // namespace
