// The countdown timer with a 100 ms tick: when it fires after start, restart, pause
// and setTimeout, and that its callback never runs under the timer's mutex.
#include "wren/CountdownTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/platform/libsockbridge/sockbridge_test_support.h"
#include "tests/wren/namespace/wren_test_support.h"
#include "wren/TubeMaster.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kTick(100);
// Lateness allowed to a loaded machine; earliness is never allowed.
constexpr milliseconds kSlack(150);
constexpr milliseconds kEarly(5);

struct Fired {
  std::atomic<int> count{0};
  std::atomic<Clock::rep> at{0};
  std::atomic<bool> onCaller{false};
  std::thread::id caller;
  static void Callback(void* self) {
    Fired* fired = static_cast<Fired*>(self);
    fired->at.store(Clock::now().time_since_epoch().count());
    fired->onCaller.store(std::this_thread::get_id() == fired->caller);
    fired->count.fetch_add(1);
  }
  Clock::time_point When() const { return Clock::time_point(Clock::duration(at.load())); }
  bool WaitFor(milliseconds limit) const {
    const auto until = Clock::now() + limit;
    while (count.load() == 0 && Clock::now() < until) std::this_thread::sleep_for(milliseconds(2));
    return count.load() != 0;
  }
};

TEST(CountdownTimer, StartFiresWithinItsCountOfTicksAndRestartOneTickLater) {
  struct Case {
    int count;
    bool restartWhileRunning;
    int lowTicks;
    int highTicks;
  };
  // A fresh thread ticks n times after start; a restart is seen by one tick that only reloads.
  const Case cases[] = {{1, false, 1, 1}, {3, false, 3, 3}, {2, true, 2, 3}, {3, true, 3, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    Fired fired;
    CountdownTimer timer(&Fired::Callback, "Case", DebugLog::LEVEL_DEBUG, kTick);
    Clock::time_point begin;
    if (c.restartWhileRunning) {
      timer.start(100, &fired);
      std::this_thread::sleep_for(kTick / 2 + kTick);  // between two ticks
      timer.setTimeout(c.count);
      begin = Clock::now();
    } else {
      begin = Clock::now();
      timer.start(c.count, &fired);
    }
    ASSERT_TRUE(fired.WaitFor(kTick * (c.highTicks + 5)));
    const auto elapsed = fired.When() - begin;
    EXPECT_GE(elapsed, kTick * c.lowTicks - (c.restartWhileRunning ? kTick : milliseconds(0)) - kEarly);
    EXPECT_LE(elapsed, kTick * c.highTicks + kSlack);
    std::this_thread::sleep_for(kTick * 3);
    EXPECT_EQ(fired.count.load(), 1) << "an expired timer pauses";
  }
}

TEST(CountdownTimer, RestartReloadsAfterFiringOnTheTimersThread) {
  Fired fired;
  fired.caller = std::this_thread::get_id();
  CountdownTimer timer(&Fired::Callback, "Reload", DebugLog::LEVEL_DEBUG, kTick);
  timer.start(1, &fired);
  ASSERT_TRUE(fired.WaitFor(kTick * 6));
  EXPECT_FALSE(fired.onCaller.load());
  const auto begin = Clock::now();
  timer.restart();
  ASSERT_TRUE([&] {
    const auto until = Clock::now() + kTick * 8;
    while (fired.count.load() < 2 && Clock::now() < until) std::this_thread::sleep_for(milliseconds(2));
    return fired.count.load() == 2;
  }());
  EXPECT_GE(fired.When() - begin, kTick * 1 - kEarly);
  EXPECT_LE(fired.When() - begin, kTick * 2 + kSlack);
}

// A thread that a loaded machine starts late: the new count of a time-out set right after
// the first start is not lost when the thread begins.
TEST(CountdownTimer, ANewTimeoutSetBeforeTheThreadBeginsIsKept) {
  class LateTimer : public CountdownTimer {
   public:
    using CountdownTimer::CountdownTimer;
    void run() override {
      std::this_thread::sleep_for(kTick * 2);
      CountdownTimer::run();
    }
  };
  Fired fired;
  LateTimer timer(&Fired::Callback, "Late", DebugLog::LEVEL_DEBUG, kTick);
  timer.start(1000, &fired);
  timer.setTimeout(1);
  EXPECT_TRUE(fired.WaitFor(kTick * 20)) << "the count of 1000 ticks was kept";
}

TEST(CountdownTimer, ZeroCountCallsTheCallbackAtOnceOrOnlyLogs) {
  SockLogCapture log;
  Fired fired;
  fired.caller = std::this_thread::get_id();
  CountdownTimer timer(&Fired::Callback, "Zero", DebugLog::LEVEL_DEBUG, kTick);
  timer.start(0, &fired);
  EXPECT_EQ(fired.count.load(), 1) << "called before start returned";
  EXPECT_TRUE(fired.onCaller.load());
  EXPECT_EQ(log.Count("Request to start Zero timer with zero count: invoking callback immediately"), 1U);
  CountdownTimer bare("Bare", DebugLog::LEVEL_DEBUG, kTick);
  bare.start(0, nullptr);
  EXPECT_EQ(log.Count("Request to start Bare timer with zero count: ignoring NULL callback"), 1U) << log.All();
  EXPECT_EQ(log.Count("Starting Zero thread") + log.Count("Starting Bare thread"), 0U) << "no thread for a zero count";
}

TEST(CountdownTimer, PausedTimerKeepsItsCountAndRestartReloadsIt) {
  Fired fired;
  CountdownTimer timer(&Fired::Callback, "Pause", DebugLog::LEVEL_DEBUG, kTick);
  timer.start(4, &fired);
  std::this_thread::sleep_for(kTick * 2 + kTick / 2);  // two ticks counted: 2 left
  timer.pause();
  std::this_thread::sleep_for(kTick * 6);
  EXPECT_EQ(fired.count.load(), 0) << "a paused timer does not count";
  const auto begin = Clock::now();
  timer.restart();
  ASSERT_TRUE(fired.WaitFor(kTick * 10));
  // Resuming would fire after 2 ticks; reloading needs the reload tick and 4 more.
  EXPECT_GE(fired.When() - begin, kTick * 4 - kEarly);
  EXPECT_LE(fired.When() - begin, kTick * 5 + kSlack);
}

TEST(CountdownTimer, TwoStartsMakeOneThreadAndTheExpiryIsLogged) {
  SockLogCapture log;
  Fired fired;
  {
    CountdownTimer timer(&Fired::Callback, "Twice", DebugLog::LEVEL_DEBUG, kTick);
    timer.start(5, &fired);
    timer.start(1, &fired);
    ASSERT_TRUE(fired.WaitFor(kTick * 6));
    EXPECT_EQ(log.Count("Starting Twice thread"), 1U) << log.All();
    EXPECT_EQ(log.Count("Twice timer expired between 0 and 1 seconds"), 1U);
  }
  EXPECT_EQ(log.Count("Killing Twice thread"), 1U) << "the destructor ends the thread";
}

// The hub's case: the timer's callback posts to a full queue while TubeMaster, the
// queue's only reader, restarts the same timer before it drains the queue.
struct Poster {
  std::atomic<bool> entered{false};
  static void Callback(void* self) {
    static_cast<Poster*>(self)->entered.store(true);
    TubeMaster::getInstance().postMessage(TUBEMASTER_MSG_LOCK_TIMER_EXPIRED);
  }
};

TEST(CountdownTimer, RestartDoesNotWaitForACallbackBlockedOnAFullQueue) {
  QueueFixture queue;
  ASSERT_TRUE(queue.ok);
  // Posts fill the queue (other processes post to it; the tubes' own fold into one).
  for (int i = 0; i < 32; ++i) TubeMaster::getInstance().postMessage(TUBEMASTER_MSG_DATA_ACTIVITY);
  ASSERT_EQ(queue.Pending(), 32);
  const auto until = Clock::now() + milliseconds(5000);

  Poster poster;
  CountdownTimer timer(&Poster::Callback, "ScannerLockTimer", DebugLog::LEVEL_ERROR, kTick);
  timer.start(1, &poster);
  const auto entered = Clock::now() + milliseconds(5000);
  while (!poster.entered.load() && Clock::now() < entered) std::this_thread::sleep_for(milliseconds(2));
  ASSERT_TRUE(poster.entered.load());
  std::this_thread::sleep_for(milliseconds(50));  // the callback now waits in the send

  auto restarted = std::async(std::launch::async, [&timer] { timer.restart(); });
  const bool inTime = restarted.wait_for(kTick + kSlack) == std::future_status::ready;
  // Drain in every case, so a regression fails here instead of hanging.
  std::vector<TubeMasterMsg> messages;
  while (QueueFixture::CountOf(messages, TUBEMASTER_MSG_LOCK_TIMER_EXPIRED) == 0 &&
         Clock::now() < until + milliseconds(5000)) {
    const auto more = queue.Drain(milliseconds(100));
    messages.insert(messages.end(), more.begin(), more.end());
  }
  restarted.wait();
  EXPECT_TRUE(inTime) << "restart waited for the timer's callback";
  EXPECT_EQ(QueueFixture::CountOf(messages, TUBEMASTER_MSG_LOCK_TIMER_EXPIRED), 1U);
}

}  // namespace
