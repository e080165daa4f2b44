#include <gtest/gtest.h>

#include "tests/support/test_text.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "hostlib/system/os_costime.h"
#include "tests/support/log_capture.h"

namespace {

struct Counter {
  std::atomic<int> calls{0};
  int endAt = 0;  // 0: never ends by itself
};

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
  COsTime timer;
  ASSERT_EQ(timer.TimerStart(10, Count, &counter), OS_STS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return timer.TimerIsRunning() == 1; }));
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
