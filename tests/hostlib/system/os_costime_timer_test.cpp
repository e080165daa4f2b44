/*
 * Exercises the repeating timer, whose thread calls a callback until the callback returns
 * non-zero, the timer is stopped or its object is destroyed. TimerIsRunning answers 2 while the
 * thread lives and 1 otherwise, and the tests poll it before touching what the thread shares with
 * them. The callbacks count their calls in atomics passed through the timer's argument. The later
 * tests cover the narrow moments: destruction right after a stop, deletion from inside the
 * callback, and a start while the previous thread is still leaving.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <thread>

#include "hostlib/system/os_costime.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_text.h"

namespace {

struct Counter {
  std::atomic<int> calls{0};
  int endAt = 0;  // 0: never ends by itself
};

// Returns 1, which ends the timer, once the count reaches endAt. With endAt 3 the calls return 0,
// 0 and 1.
uint32_t Count(void* argument) {
  Counter* counter = static_cast<Counter*>(argument);
  const int calls = ++counter->calls;
  return counter->endAt != 0 && calls >= counter->endAt ? 1 : 0;
}

uint32_t Other(void*) { return 0; }

}  // namespace

TEST(TimerTest, CallbackEndingOnThirdCallFiresExactlyThreeTimes) {
  LogCapture log;
  Counter counter;
  counter.endAt = 3;
  // Declared after the counter, so it is destroyed first and the thread cannot outlive the
  // argument it uses.
  COsTime timer;
  ASSERT_EQ(timer.TimerStart(10, Count, &counter), OS_STS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return timer.TimerIsRunning() == 1; }));
  // Six intervals of 10 ms, long enough for a wrong fourth call to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(counter.calls, 3);
  EXPECT_EQ(log.Count("OsTimerProcStart ended by callback..."), 1u);
  EXPECT_EQ(log.Count("OsTimerProcStart running callback..."), 3u);
  EXPECT_EQ(log.Count("OsTimerProcStart started..."), 2u);
  EXPECT_EQ(timer.TimerGetCallback(), nullptr);
  EXPECT_EQ(timer.TimerGetArg(), nullptr);
  for (const LoggedLine& line : log.Lines()) {
    if (line.text.rfind("OsTimerProcStart", 0) == 0) {
      EXPECT_EQ(line.source, "os_costime");
    }
  }
}

TEST(TimerTest, EndedTimerStartsAgain) {
  Counter counter;
  counter.endAt = 1;
  COsTime timer;
  ASSERT_EQ(timer.TimerStart(5, Count, &counter), OS_STS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return timer.TimerIsRunning() == 1; }));
  // Changed only after the thread has ended, as endAt is not atomic. One call is already counted,
  // so the second run ends on its first call.
  counter.endAt = 2;
  ASSERT_EQ(timer.TimerStart(5, Count, &counter), OS_STS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return counter.calls == 2 && timer.TimerIsRunning() == 1; }));
}

TEST(TimerTest, SecondStartIsRefusedButReplacesTheSettings) {
  LogCapture log;
  Counter counter;
  Counter other;
  COsTime timer;
  ASSERT_EQ(timer.TimerStart(10, Count, &counter), OS_STS_SUCCESS);
  EXPECT_EQ(timer.TimerIsRunning(), 2);
  EXPECT_EQ(timer.TimerStart(20, Other, &other), OS_STS_FAIL);
  EXPECT_EQ(log.Count("There's already a timer started on this object..."), 1u);
  // The refused start has still stored its callback and argument, so a refused argument must stay
  // alive as long as the running thread may use it.
  EXPECT_EQ(timer.TimerGetCallback(), &Other);
  EXPECT_EQ(timer.TimerGetArg(), &other);
  EXPECT_EQ(timer.TimerStop(), OS_STS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return timer.TimerIsRunning() == 1; }));
  EXPECT_EQ(log.Count("OsTimerProcStart exiting..."), 1u);
}

TEST(TimerTest, BadArgumentsAreRefused) {
  LogCapture log;
  COsTime timer;
  struct Case {
    int32_t interval;
    OsCallbackTimer callback;
    const char* line;
  };
  const Case cases[] = {{0, Count, "we don't timetravel, and we don't do a timer of 0..."},
                        {-5, Count, "we don't timetravel, and we don't do a timer of 0..."},
                        {10, nullptr, "a_oscallbackTimer is null"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log.Clear();
    EXPECT_EQ(timer.TimerStart(c.interval, c.callback, nullptr), OS_STS_FAIL);
    EXPECT_EQ(log.Count(c.line), 1u);
    EXPECT_EQ(timer.TimerIsRunning(), 1);
  }
}

TEST(TimerTest, StopThenDestroyAtOnceWaitsForTheThread) {
  Counter counter;
  for (int round = 0; round < 20; ++round) {
    // Its destructor runs right after the stop in each round, while the thread may still be in a
    // callback; the counter outlives all rounds.
    COsTime timer;
    ASSERT_EQ(timer.TimerStart(1, Count, &counter), OS_STS_SUCCESS);
    (void)timer.TimerStop();
  }
  SUCCEED();
}

TEST(TimerTest, NullProcedureArgumentEndsAtOnce) {
  LogCapture log;
  EXPECT_EQ(OsTimerProcStart(nullptr), 0u);
  EXPECT_EQ(log.Count("a_pvArg is NULL..."), 1u);
}

namespace {

struct SelfDeletingTimer {
  COsTime* timer = nullptr;
  std::atomic<bool> started{false};  // TimerStart has returned
  std::atomic<int> calls{0};
  std::atomic<bool> deleted{false};
};

uint32_t DeleteTimer(void* argument) {
  SelfDeletingTimer* self = static_cast<SelfDeletingTimer*>(argument);
  // Until TimerStart has returned, the test's thread is still using the timer object, so deleting
  // it earlier would pull it away from under that call.
  if (!self->started) return 0;
  ++self->calls;
  delete self->timer;
  self->deleted = true;  // the last the callback does with self
  return 0;
}

}  // namespace

TEST(TimerTest, DeletingTheTimerFromItsCallbackEndsItCleanly) {
  for (int round = 0; round < 10; ++round) {
    SelfDeletingTimer self;
    self.timer = new COsTime;
    ASSERT_EQ(self.timer->TimerStart(1, DeleteTimer, &self), OS_STS_SUCCESS);
    self.started = true;
    ASSERT_TRUE(WaitFor([&] { return self.deleted.load(); }));
    // No further call: the timer left after the callback that deleted it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(self.calls, 1);
  }
}

TEST(TimerTest, StartWhileTheLastTimerLeavesAlwaysGetsItsCallbacks) {
  LogCapture log;  // the refusal lines pace the retries
  COsTime timer;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    Counter first;
    first.endAt = 1;
    ASSERT_EQ(timer.TimerStart(1, Count, &first), OS_STS_SUCCESS);
    // Each refused start hands its own argument to the leaving timer; only the
    // start that is taken has its argument seen by the new timer thread alone.
    std::deque<Counter> attempts;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      // A deque keeps its elements in place as it grows, so pointers given to refused starts stay
      // valid for the leaving thread.
      Counter& attempt = attempts.emplace_back();
      attempt.endAt = 1;
      if (timer.TimerStart(1, Count, &attempt) == OS_STS_SUCCESS) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
    ASSERT_TRUE(WaitFor([&] { return attempts.back().calls == 1; }, 2000));
    // The thread must be gone before the round's counters are destroyed.
    ASSERT_TRUE(WaitFor([&] { return timer.TimerIsRunning() == 1; }));
  }
}
