// COsThread under calls from other threads, restarts and abandoned threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "hostlib/system/os_costhread.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_text.h"

namespace {

struct ConcurrencyProbe {
  std::atomic<int> wakes{0};
  std::atomic<bool> running{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> ran{false};
  const ConcurrencyProbe* waitFor = nullptr;  // WaitThenReturnProc returns once this one finished
};

// The library's procedure pattern, woken only by events.
uint32_t EventOnlyPatternProc(COsThread* thread) {
  ConcurrencyProbe* probe = static_cast<ConcurrencyProbe*>(thread->GetArg());
  probe->running = true;
  while (thread->GetRunState() == 1) {
    const EOSSTS woke = thread->EventWait(-1, __FILE__, __LINE__);
    if (thread->GetRunState() != 1) break;
    if (woke == OS_STS_SUCCESS)
      ++probe->wakes;
    else
      break;
  }
  thread->Exit();
  return 0;
}

// Ignores its run state and keeps waiting on its event until the test releases
// it, the way a thread that missed its stop does; then reports a result of 0.
uint32_t DeafProc(COsThread* thread) {
  ConcurrencyProbe* probe = static_cast<ConcurrencyProbe*>(thread->GetArg());
  probe->running = true;
  while (!probe->release) {
    if (thread->EventWait(5, __FILE__, __LINE__) == OS_STS_SUCCESS) ++probe->wakes;
    (void)thread->GetRunState();  // read only, as a real procedure polls it
  }
  thread->SetResult(0);
  probe->finished = true;
  return 0;
}

// Does its job without reporting: the starter's preset result stays.
uint32_t WaitThenReturnProc(COsThread* thread) {
  ConcurrencyProbe* probe = static_cast<ConcurrencyProbe*>(thread->GetArg());
  probe->running = true;
  while (!probe->waitFor->finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 0;
}

uint32_t ReturnZeroProc(COsThread*) { return 0; }

uint32_t MarkProc(COsThread* thread) {
  static_cast<ConcurrencyProbe*>(thread->GetArg())->ran = true;
  return 0;
}

// Starts deaf on thread, abandons it at once and waits until it ran.
void StartAndAbandon(COsThread& thread, ConcurrencyProbe& deaf) {
  ASSERT_EQ(thread.Start("deaf", DeafProc, &deaf), OS_STS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return deaf.running.load(); }));
  (void)thread.Stop(false, 0);  // always 0; the test looks at what the stop did
}

}  // namespace

TEST(ThreadConcurrencyTest, WakeUpsFromOtherThreadsDuringStopsAreSafe) {
  COsThread thread;
  std::atomic<bool> done{false};
  std::atomic<int> sets{0};
  std::thread setter([&] {
    while (!done) {
      sets += thread.EventSet(1);
      (void)thread.SetRunState(1, true);  // refused while idle; harmless while running
      (void)thread.EventSet(0);
    }
  });
  for (int cycle = 0; cycle < 150; ++cycle) {
    ConcurrencyProbe probe;
    ASSERT_EQ(thread.Start("cycle", EventOnlyPatternProc, &probe), OS_STS_SUCCESS);
    (void)thread.Stop(false, 5000);  // always 0; the test looks at what the stop did
  }
  done = true;
  setter.join();
  EXPECT_GT(sets.load(), 0);
  // A set after the stop closed the event does nothing.
  EXPECT_EQ(thread.EventSet(1), 0);
  EXPECT_EQ(thread.SetRunState(2, true), OS_STS_FAIL);
}

TEST(ThreadConcurrencyTest, AbandonedThreadNeverTakesTheNextRunsWakeUps) {
  LogCapture log;
  ConcurrencyProbe deaf;
  COsThread thread;
  StartAndAbandon(thread, deaf);
  ConcurrencyProbe next;
  ASSERT_EQ(thread.Start("next", EventOnlyPatternProc, &next), OS_STS_SUCCESS);
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(thread.EventSet(1), 1);
    ASSERT_TRUE(WaitFor([&] { return next.wakes == round; }, 2000));
  }
  // The stop's own wake-up reaches the well-behaved thread in time.
  (void)thread.Stop(false, 5000);  // always 0; the test looks at what the stop did
  EXPECT_EQ(log.CountContaining("thr>>> something is wrong"), 1u);  // the first, deliberate one
  deaf.release = true;
  ASSERT_TRUE(WaitFor([&] { return deaf.finished.load(); }));
}

TEST(ThreadConcurrencyTest, AbandonedThreadNeverWritesTheNextRunsResult) {
  ConcurrencyProbe deaf;
  COsThread thread;
  StartAndAbandon(thread, deaf);
  thread.SetResult(1);  // the starter's preset: failure unless the job says otherwise
  ConcurrencyProbe job;
  job.waitFor = &deaf;
  ASSERT_EQ(thread.Start("job", WaitThenReturnProc, &job), OS_STS_SUCCESS);
  deaf.release = true;
  ASSERT_EQ(thread.ThreadWait(5000), OS_STS_SUCCESS);
  EXPECT_TRUE(deaf.finished);
  EXPECT_EQ(thread.GetResult(), 1);
}

TEST(ThreadConcurrencyTest, RestartAfterTheProcedureReturnedRunsTheNewProcedure) {
  COsThread thread;
  for (int cycle = 0; cycle < 40; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(thread.Start("returns", ReturnZeroProc, nullptr), OS_STS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return thread.IsRunning() == 1; }));
    ConcurrencyProbe probe;
    ASSERT_EQ(thread.Start("marks", MarkProc, &probe), OS_STS_SUCCESS);
    // A start that returned 0 has its procedure running even when abandoned at once.
    (void)thread.Stop(false, 0);  // always 0; the test looks at what the stop did
    ASSERT_TRUE(WaitFor([&] { return probe.ran.load(); }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

namespace {

struct SelfDelete {
  std::atomic<COsThread*> thread{nullptr};
  std::atomic<bool> deleted{false};
  std::atomic<bool> returned{false};
};

uint32_t DeleteSelfProc(COsThread* thread) {
  SelfDelete* self = static_cast<SelfDelete*>(thread->GetArg());
  while (!self->thread) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  delete self->thread.load();
  self->deleted = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  self->returned = true;
  return 0;
}

}  // namespace

TEST(ThreadConcurrencyTest, DeletingTheObjectFromItsOwnThreadLetsTheProcedureReturn) {
  for (int cycle = 0; cycle < 10; ++cycle) {
    SelfDelete self;
    COsThread* thread = new COsThread;
    ASSERT_EQ(thread->Start("self-delete", DeleteSelfProc, &self), OS_STS_SUCCESS);
    self.thread = thread;
    ASSERT_TRUE(WaitFor([&] { return self.returned.load(); }));
    // Give the thread time to finish its release before self goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
