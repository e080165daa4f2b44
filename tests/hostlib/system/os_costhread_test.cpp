/*
 * Drives COsThread through its life cycle with small procedures that run on real threads and
 * report back through a Probe. The test thread starts a procedure, polls the probe with WaitFor
 * until the other side has got far enough, then checks states, return codes and captured log
 * lines. In these checks GetState is 1 while started and 3 when idle, and IsRunning is 2 while
 * running and 1 otherwise. A Probe has to outlive the thread that writes to it, so tests stop or
 * release their threads before leaving scope. The last test asks the same kind of question of a
 * plain event handle.
 */
#include "hostlib/system/os_costhread.h"

#include <gtest/gtest.h>

#include "tests/support/test_text.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "hostlib/port/event.h"
#include "hostlib/system/os_costime.h"
#include "tests/support/log_capture.h"

namespace {

// What a procedure of the tests reports back.
struct Probe {
  // The fields are atomic because the procedure's thread writes them while the test thread polls
  // them, with no lock between the two.
  std::atomic<int> wakes{0};
  std::atomic<int> timeouts{0};
  std::atomic<bool> release{false};
  std::atomic<bool> running{false};
  std::atomic<bool> finished{false};
  std::atomic<uint64_t> id{0};
};

// The library's procedure pattern with a 50 ms period.
uint32_t PatternProc(COsThread* thread) {
  // The argument is fetched once, at the start: after a Stop the object answers GetArg with null.
  Probe* probe = static_cast<Probe*>(thread->GetArg());
  probe->id = OsThreadGetId();
  while (thread->GetRunState() == 1) {
    const EOSSTS woke = thread->EventWait(50, __FILE__, __LINE__);
    // The run state is read again after the wait, so that a wait which ends during a stop is
    // counted neither as a wake nor as a timeout.
    if (thread->GetRunState() != 1) break;
    if (woke == OS_STS_TIMEOUT)
      ++probe->timeouts;
    else if (woke == OS_STS_SUCCESS)
      ++probe->wakes;
    else
      break;
  }
  thread->Exit();
  return 7;
}

// Never looks at its run state: runs until the test releases it.
uint32_t RunawayProc(COsThread* thread) {
  Probe* probe = static_cast<Probe*>(thread->GetArg());
  // Tells the test that the procedure has really been entered, which a successful Start alone does
  // not show.
  probe->running = true;
  while (!probe->release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  probe->finished = true;
  return 0;
}

// Sets 42 but returns 5, so a test can tell which of the two GetResult reports;
// ReturningProcedureEndsAndReportsResult expects 42.
uint32_t ReturnProc(COsThread* thread) {
  thread->SetResult(42);
  return 5;
}

// Throws an int, which a handler for std::exception alone would not catch.
uint32_t ThrowProc(COsThread*) { throw 1; }

}  // namespace

TEST(ThreadTest, StartAndStopHandshake) {
  LogCapture log;
  Probe probe;
  COsThread thread;
  ASSERT_EQ(thread.Start("worker", PatternProc, &probe), OS_STS_SUCCESS);
  EXPECT_EQ(thread.GetState(), 1);
  EXPECT_EQ(thread.GetRunState(), 1);
  EXPECT_EQ(thread.IsRunning(), 2);
  EXPECT_EQ(thread.GetArg(), &probe);
  // The id is stored by the new thread, possibly after Start has returned, so it must be waited
  // for before it is compared.
  ASSERT_TRUE(WaitFor([&] { return probe.id != 0; }));
  EXPECT_EQ(thread.GetThreadId(), probe.id.load());
  EXPECT_TRUE(OsThreadIsAlive(probe.id));
  const uint64_t id = probe.id;
  EXPECT_EQ(thread.Stop(false, 5000), OS_STS_SUCCESS);
  EXPECT_EQ(thread.GetState(), 3);
  // The run state is back at 1, the value PatternProc loops on, so a later start does not begin
  // with an old stop request.
  EXPECT_EQ(thread.GetRunState(), 1);
  EXPECT_EQ(thread.GetThreadId(), 0u);
  EXPECT_EQ(thread.GetArg(), nullptr);
  EXPECT_EQ(thread.IsRunning(), 1);
  EXPECT_FALSE(OsThreadIsAlive(id));
  EXPECT_EQ(log.CountContaining("thr>>> stopping..."), 1u);
  EXPECT_EQ(log.CountContaining("thr>>> something is wrong"), 0u);
  EXPECT_EQ(log.CountContaining("thr>>> Exiting...<"), 1u);
}

TEST(ThreadTest, DisplayNameCarriesTimeAndNameOrNoname) {
  LogCapture log;
  Probe probe;
  COsThread thread;
  ASSERT_EQ(thread.Start(nullptr, PatternProc, &probe), OS_STS_SUCCESS);
  thread.EventSet(1);
  (void)thread.Stop(false, 5000);
  // Without this flag the test would pass when no line matches the prefix and the loop checks
  // nothing.
  bool seen = false;
  for (const LoggedLine& line : log.Lines()) {
    const std::string prefix = "thr>>> setevent 1 <";
    if (line.text.rfind(prefix, 0) != 0) continue;
    // Cuts off the prefix and the one character that closes the name. The 24 left are 15 of time
    // and 9 of "-(noname)", and the size is asserted first so that the fixed positions below
    // exist.
    const std::string name = line.text.substr(prefix.size(), line.text.size() - prefix.size() - 1);
    // "dd-hh:mm:ss.mmm-(noname)"
    ASSERT_EQ(name.size(), 24u) << name;
    EXPECT_EQ(name.substr(15), "-(noname)");
    EXPECT_EQ(name[2], '-');
    EXPECT_EQ(name[5], ':');
    EXPECT_EQ(name[11], '.');
    EXPECT_EQ(line.source, "os_costhread");
    seen = true;
  }
  EXPECT_TRUE(seen);
}

TEST(ThreadTest, EachEventSetWakesOneWaitThenTimesOut) {
  Probe probe;
  COsThread thread;
  ASSERT_EQ(thread.Start("events", PatternProc, &probe), OS_STS_SUCCESS);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(thread.EventSet(1), 1);
    ASSERT_TRUE(WaitFor([&] { return probe.wakes == round; }));
    // Sampled after the wake was counted, so a higher number means a later wait ran out. The wake
    // count still being equal to the round then shows that one set served one wait.
    const int before = probe.timeouts;
    ASSERT_TRUE(WaitFor([&] { return probe.timeouts > before; }));
    EXPECT_EQ(probe.wakes, round);
  }
  (void)thread.Stop(false, 5000);
}

TEST(ThreadTest, EventWaitOnIdleObjectFails) {
  LogCapture log;
  COsThread thread;
  EXPECT_EQ(thread.EventWait(0, nullptr, 0), OS_STS_FAIL);
  EXPECT_EQ(log.Count("thr>>> pod.m_hEvent is NULL..."), 1u);
  EXPECT_EQ(thread.EventSet(1), 0);
}

TEST(ThreadTest, SecondStartIsRefusedAndFirstKeepsRunning) {
  LogCapture log;
  Probe probe;
  COsThread thread;
  ASSERT_EQ(thread.Start("twice", PatternProc, &probe), OS_STS_SUCCESS);
  EXPECT_EQ(thread.Start("twice", PatternProc, &probe), OS_STS_FAIL);
  EXPECT_EQ(log.CountContaining("thr>>> you're already running this thread...<"), 1u);
  EXPECT_EQ(thread.IsRunning(), 2);
  (void)thread.Stop(false, 5000);
}

TEST(ThreadTest, NullProcedureIsRefused) {
  LogCapture log;
  COsThread thread;
  EXPECT_EQ(thread.Start("none", nullptr, nullptr), OS_STS_INVALID);
  EXPECT_EQ(log.CountContaining("thr>>> a_osthreadproc is NULL...<"), 1u);
  EXPECT_EQ(thread.GetState(), 3);
}

TEST(ThreadTest, StopOfNeverStartedObjectLogsNothing) {
  COsThread thread;
  // Capture begins after the object is built, so the empty log speaks for Stop and ThreadWait
  // only.
  LogCapture log;
  EXPECT_EQ(thread.Stop(false, 1000), OS_STS_SUCCESS);
  EXPECT_EQ(thread.ThreadWait(1000), OS_STS_SUCCESS);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(ThreadTest, ReturningProcedureEndsAndReportsResult) {
  COsThread thread;
  // A value from before the start, which the procedure's own 42 has to replace.
  thread.SetResult(1);
  ASSERT_EQ(thread.Start("returns", ReturnProc, nullptr), OS_STS_SUCCESS);
  EXPECT_EQ(thread.ThreadWait(-1), OS_STS_SUCCESS);
  EXPECT_EQ(thread.GetState(), 3);
  EXPECT_EQ(thread.GetResult(), 42);
  // Idle again: it can be started once more.
  ASSERT_EQ(thread.Start("again", ReturnProc, nullptr), OS_STS_SUCCESS);
  EXPECT_EQ(thread.ThreadWait(5000), OS_STS_SUCCESS);
}

TEST(ThreadTest, ThreadWaitOfZeroTimesOutEvenWhenEnded) {
  COsThread thread;
  ASSERT_EQ(thread.Start("zero", ReturnProc, nullptr), OS_STS_SUCCESS);
  // Waits until the thread has ended, so the timeout below comes from the zero itself and not from
  // a thread still at work.
  ASSERT_TRUE(WaitFor([&] { return thread.IsRunning() == 1; }));
  EXPECT_EQ(thread.ThreadWait(0), OS_STS_TIMEOUT);
  EXPECT_EQ(thread.ThreadWait(100), OS_STS_SUCCESS);
}

TEST(ThreadTest, ThreadWaitTimesOutOnRunningThread) {
  Probe probe;
  COsThread thread;
  ASSERT_EQ(thread.Start("busy", PatternProc, &probe), OS_STS_SUCCESS);
  EXPECT_EQ(thread.ThreadWait(50), OS_STS_TIMEOUT);
  (void)thread.Stop(false, 5000);
}

TEST(ThreadTest, CrashingProcedureIsCaught) {
  LogCapture log;
  COsThread thread;
  ASSERT_EQ(thread.Start("crash", ThrowProc, nullptr), OS_STS_SUCCESS);
  EXPECT_EQ(thread.ThreadWait(5000), OS_STS_SUCCESS);
  EXPECT_EQ(log.Count("thr>>> thread crash detected..."), 1u);
  EXPECT_EQ(thread.GetState(), 3);
}

TEST(ThreadTest, SetRunStateRefusals) {
  Probe probe;
  COsThread thread;
  EXPECT_EQ(thread.SetRunState(2, true), OS_STS_FAIL);
  // RunawayProc ignores the run state, so the 2 set below stays in place for the repeated request
  // to meet. PatternProc would leave its loop on seeing it.
  ASSERT_EQ(thread.Start("runstate", RunawayProc, &probe), OS_STS_SUCCESS);
  EXPECT_EQ(thread.SetRunState(2, true), OS_STS_SUCCESS);
  EXPECT_EQ(thread.GetRunState(), 2);
  EXPECT_EQ(thread.SetRunState(2, true), OS_STS_BUSY);
  // Released before Stop, so the procedure can end by itself within the timeout and set finished.
  probe.release = true;
  (void)thread.Stop(false, 5000);
  EXPECT_TRUE(probe.finished);
}

TEST(ThreadTest, ExitFromAnotherThreadIsRefused) {
  LogCapture log;
  Probe probe;
  COsThread thread;
  ASSERT_EQ(thread.Start("exit", PatternProc, &probe), OS_STS_SUCCESS);
  thread.Exit();
  EXPECT_EQ(log.CountContaining("thr>>> bad exit attempt...<"), 1u);
  EXPECT_EQ(thread.IsRunning(), 2);
  (void)thread.Stop(false, 5000);
}

namespace {
uint32_t SelfStopProc(COsThread* thread) {
  Probe* probe = static_cast<Probe*>(thread->GetArg());
  (void)thread->Stop(true, 1000);  // ignored: the thread asks to stop itself
  // Here wakes carries the state seen after the ignored request; the test waits for 1, which means
  // still started.
  probe->wakes = thread->GetState();
  while (!probe->release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  (void)thread->Stop(false, 1000);  // a thread stopping itself ends at once
  // The test expects this to stay unset, since the second Stop does not come back to the
  // procedure.
  probe->finished = true;
  return 0;
}
}  // namespace

TEST(ThreadTest, StopFromTheThreadItself) {
  LogCapture log;
  Probe probe;
  COsThread thread;
  ASSERT_EQ(thread.Start("self", SelfStopProc, &probe), OS_STS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return probe.wakes == 1; }));
  EXPECT_EQ(log.CountContaining("thr>>> ignoring request to stop ourselves (this is okay)...<"), 1u);
  probe.release = true;
  ASSERT_TRUE(WaitFor([&] { return thread.GetState() == 3; }));
  EXPECT_EQ(log.CountContaining("thr>>> stop called from thread it's stopping (bad programmer)...<"), 1u);
  EXPECT_FALSE(probe.finished);
}

TEST(ThreadTest, RunawayThreadIsAbandonedAfterTheTimeout) {
  LogCapture log;
  auto probe = std::make_unique<Probe>();
  auto thread = std::make_unique<COsThread>();
  ASSERT_EQ(thread->Start("runaway", RunawayProc, probe.get()), OS_STS_SUCCESS);
  // A thread abandoned before its procedure began never runs it: wait until it runs.
  ASSERT_TRUE(WaitFor([&] { return probe->running.load(); }));
  // Only a lower bound is checked, on a clock that never steps back: a loaded machine may take
  // longer than 200 ms, but giving up sooner would be wrong.
  const auto started = std::chrono::steady_clock::now();
  (void)thread->Stop(false, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  EXPECT_EQ(log.CountContaining("thr>>> something is wrong, a thread we asked to stop isn't terminating"), 1u);
  EXPECT_EQ(thread->GetState(), 3);
  EXPECT_EQ(thread->IsRunning(), 1);
  EXPECT_FALSE(probe->finished);
  // The object is idle and may go while the abandoned thread still runs; the
  // thread's own bookkeeping stays alive until it returns.
  thread.reset();
  probe->release = true;
  ASSERT_TRUE(WaitFor([&] { return probe->finished.load(); }));
  // Setting finished is not the thread's last act, so it gets time to return before the probe and
  // the log capture are destroyed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(ThreadTest, StopWithZeroTimeoutAbandonsAtOnce) {
  LogCapture log;
  Probe probe;
  COsThread thread;
  ASSERT_EQ(thread.Start("zero", RunawayProc, &probe), OS_STS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return probe.running.load(); }));
  (void)thread.Stop(false, 0);
  EXPECT_EQ(thread.GetRunState(), 1);
  EXPECT_EQ(thread.GetState(), 3);
  // Idle again: a new thread may use the object while the old one runs on.
  Probe second;
  // The new thread has its own probe, as the old one still uses the first. Declared after the
  // object, second is destroyed before it, so this thread must be stopped before the scope ends.
  ASSERT_EQ(thread.Start("next", PatternProc, &second), OS_STS_SUCCESS);
  probe.release = true;
  ASSERT_TRUE(WaitFor([&] { return probe.finished.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The late end of the abandoned thread must not mark the object idle, because it now belongs to
  // the new thread.
  EXPECT_EQ(thread.GetState(), 1);
  (void)thread.Stop(false, 5000);
}

TEST(ThreadTest, NullImplementationAnswersFallbacks) {
  LogCapture log;
  COsThread thread;
  // Emulate an object whose implementation could not be made.
  COsThreadImpl* saved;
  // Takes the implementation pointer to be the first thing in the object; a member or a virtual
  // table placed before it would break this test.
  memcpy(&saved, &thread, sizeof saved);
  COsThreadImpl* none = nullptr;
  memcpy(static_cast<void*>(&thread), &none, sizeof none);
  EXPECT_EQ(thread.Start("x", ReturnProc, nullptr), OS_STS_FAIL);
  EXPECT_EQ(thread.GetState(), 3);
  EXPECT_EQ(thread.GetRunState(), 1);
  EXPECT_EQ(thread.IsRunning(), 1);
  EXPECT_EQ(thread.Stop(false, 0), OS_STS_SUCCESS);
  EXPECT_EQ(thread.GetAffinity(), 0u);
  // Six calls are made above but five messages are expected, so the count is not one per call.
  EXPECT_EQ(log.Count("m_posthreadimpl is null..."), 5u);
  // The real pointer goes back before the destructor runs, which would otherwise find null and
  // leave the implementation behind.
  memcpy(static_cast<void*>(&thread), &saved, sizeof saved);
}

// The question is put to the event's descriptor before a set, after it and after a reset, and the
// answer has to follow each change.
TEST(WaitHandleTest, UnsignalledUntilSet) {
  OsPortEvent* event = OsPortEventCreate(false);
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(OsHandleIsUnsignalled(OsPortEventFd(event)));
  ASSERT_TRUE(OsPortEventSet(event));
  EXPECT_FALSE(OsHandleIsUnsignalled(OsPortEventFd(event)));
  ASSERT_TRUE(OsPortEventReset(event));
  EXPECT_TRUE(OsHandleIsUnsignalled(OsPortEventFd(event)));
  OsPortEventClose(event);
}
