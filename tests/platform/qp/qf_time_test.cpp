/*
 * Checks time events by counting ticks. Most tests call tickX_ themselves through TicksThatFired,
 * which waits for the actor after each tick and so ties an event to the tick that caused it. The
 * last test lets QF::run produce the ticks on a thread of its own. Timeouts reach the recording
 * actor through its queue, so its list of seen signals is the evidence in both cases.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/platform/qp/recorder_actor.h"
#include "tests/platform/qp/support/framework_fixture.h"

namespace {

using Seen = std::vector<unsigned>;
constexpr QP::QSignal kTimeoutSig = kPlainSig + 5U;

// Ticks by hand: the framework's ticker is not running.
class TimeEventTest : public FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    // Room for every event of the longest run: a starved actor must not turn a
    // late dispatch into a full queue.
    m_actor.Start(12U, RecorderActor::kMaxQueueLength);
  }
  // Ticks until tick number last (counting from 1) and notes on which ticks the
  // actor received the time event.
  std::vector<int> TicksThatFired(int last) {
    std::vector<int> fired;
    for (int tick = 1; tick <= last; ++tick) {
      size_t const before = m_actor.Seen().size();
      QP::QF::tickX_(0U, nullptr);
      // The actor handles the event on another thread. Without this wait, Seen() could be read too
      // early and the event be booked on a later tick.
      EXPECT_TRUE(QF_waitIdle(5000U));
      if (m_actor.Seen().size() != before) fired.push_back(tick);
    }
    return fired;
  }

  RecorderActor m_actor;
};

TEST_F(TimeEventTest, OneShotFiresOnTheNthTickAndDisarmsItself) {
  QP::QTimeEvt timeout(&m_actor, kTimeoutSig);
  timeout.armX(5U);
  EXPECT_EQ(TicksThatFired(12), std::vector<int>{5});
  EXPECT_EQ(m_actor.Seen(), Seen{kTimeoutSig});
  EXPECT_FALSE(timeout.disarm());
  EXPECT_TRUE(assert_recorder::Reports().empty());
}

TEST_F(TimeEventTest, PeriodicEventReloadsAndDisarmTellsWhetherItWasArmed) {
  QP::QTimeEvt every(&m_actor, kTimeoutSig);
  every.armX(2U, 3U);
  // First after 2 ticks, then every 3: 2, 2 + 3 = 5, 8, 11.
  EXPECT_EQ(TicksThatFired(11), (std::vector<int>{2, 5, 8, 11}));
  EXPECT_TRUE(every.disarm());
  EXPECT_FALSE(every.disarm());
  EXPECT_EQ(TicksThatFired(6), std::vector<int>{});
}

TEST_F(TimeEventTest, RearmRestartsTheCountAndTellsWhetherItWasArmed) {
  QP::QTimeEvt timeout(&m_actor, kTimeoutSig);
  timeout.armX(5U);
  EXPECT_EQ(TicksThatFired(3), std::vector<int>{});
  // Two of the five ticks were still to go. The helper counts from 1 again, so firing on 5, not 2,
  // shows that the count started over.
  EXPECT_TRUE(timeout.rearm(5U));
  EXPECT_EQ(TicksThatFired(6), std::vector<int>{5});
  // False because the event had already fired, yet the call arms it all the same.
  EXPECT_FALSE(timeout.rearm(2U));
  EXPECT_EQ(TicksThatFired(3), std::vector<int>{2});
}

TEST_F(TimeEventTest, ArmingAnArmedEventOrForZeroTicksIsReported) {
  QP::QTimeEvt timeout(&m_actor, kTimeoutSig);
  timeout.armX(0U);
  // Arming for zero ticks was refused and left the event disarmed, so this call succeeds. The next
  // one is refused and the counter keeps 4.
  timeout.armX(4U);
  timeout.armX(9U);
  EXPECT_EQ(assert_recorder::Reports(), (std::vector<assert_recorder::Report>{{"qf_time", 200}, {"qf_time", 210}}));
  EXPECT_EQ(timeout.ctr(), 4U);
}

TEST_F(TimeEventTest, TickRateGivesThePeriodAndInitRestoresTenMilliseconds) {
  const struct {
    uint32_t rate;
    // One second in nanoseconds divided by the rate, rounded down: 1000000000 / 3 gives 333333333.
    // Rate 0 gives 0.
    long ns;
  } rows[] = {{1000U, 1000000L}, {3U, 333333333L}, {100U, 10000000L}, {1U, 1000000000L}, {0U, 0L}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rate);
    QF_setTickRate(row.rate);
    EXPECT_EQ(QF_getTickPeriodNs(), row.ns);
  }
  // The last row left the period at 0; init brings back 10 ms.
  QP::QF::init();
  EXPECT_EQ(QF_getTickPeriodNs(), 10000000L);
}

TEST_F(TimeEventTest, RunTicksUntilStopThenCleansUp) {
  QP::QTimeEvt every(&m_actor, kTimeoutSig);
  every.armX(1U, 1U);
  std::atomic<int> ticks{0};
  qp_callbacks::SetStartupRate(1000U);
  qp_callbacks::SetTickHook([&ticks] {
    QF_TICK_X(0U, nullptr);
    // Called from inside the tick hook, so run ends after the 20th tick and does not start a 21st.
    if (++ticks == 20) QP::QF::stop();
  });
  // The call counters run on across tests, so only their increase is compared.
  int const startups = qp_callbacks::StartupCalls();
  int const cleanups = qp_callbacks::CleanupCalls();
  auto const begin = std::chrono::steady_clock::now();
  int result = -1;
  std::thread ticker([&result] { result = QP::QF::run(); });
  ticker.join();
  auto const elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ticks, 20);
  EXPECT_GE(elapsed, std::chrono::milliseconds(20));  // one period of sleep after each tick
  EXPECT_EQ(QF_getTickPeriodNs(), 1000000L);
  EXPECT_EQ(qp_callbacks::StartupCalls(), startups + 1);
  EXPECT_EQ(qp_callbacks::CleanupCalls(), cleanups + 1);
  // The ticker has ended, but the actor may still have timeouts in its queue.
  ASSERT_TRUE(QF_waitIdle(5000U));
  EXPECT_EQ(m_actor.Seen().size(), 20U);
}

}  // namespace
