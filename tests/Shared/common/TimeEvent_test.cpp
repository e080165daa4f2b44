/*
 * Drives CTimeEvent against a running active object by ticking the framework by hand.
 * CountingActor counts the timeout events it handles. FiredAfter ticks, waits for the framework to
 * go idle and takes the count, so the actor must be started before a timer is armed.
 */
#include "Shared/common/src/TimeEvent.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/platform/qp/support/framework_fixture.h"

namespace {

constexpr QP::QSignal kTimeoutSig = QP::Q_USER_SIG + 1U;

class CountingActor : public QP::QActive {
 public:
  CountingActor() : QActive(Q_STATE_CAST(&CountingActor::Initial)) {}
  ~CountingActor() override { stop(); }
  void Start() { start(3U, m_queueSto, 8U, nullptr, 0U); }
  std::atomic<int> fired{0};

 private:
  static QP::QState Initial(void* const me, QP::QEvt const*) { return Q_TRAN(&CountingActor::Active); }
  static QP::QState Active(void* const me, QP::QEvt const* const e) {
    if (e->sig != kTimeoutSig) return Q_SUPER(&QP::QHsm::top);
    ++Q_ME(CountingActor)->fired;
    return Q_HANDLED();
  }
  QP::QEvt const* m_queueSto[8];
};

class TimeEventHelperTest : public FrameworkTest {
 protected:
  int FiredAfter(int ticks) {
    for (int i = 0; i < ticks; ++i) QP::QF::tickX_(0U, nullptr);
    EXPECT_TRUE(QF_waitIdle(5000U));
    // Taking the count also zeroes it, so each call reports just the events of its own ticks.
    return m_actor.fired.exchange(0);
  }
  CountingActor m_actor;
};

TEST_F(TimeEventHelperTest, ArmOncePeriodicAndDisarm) {
  m_actor.Start();
  CTimeEvent timer(&m_actor, kTimeoutSig);
  timer.ArmOnce(3U);
  EXPECT_EQ(FiredAfter(2), 0);
  // Two of the three ticks are already spent: the first of these five fires, the other four add
  // nothing.
  EXPECT_EQ(FiredAfter(5), 1);  // once only
  timer.ArmPeriodic(2U);
  timer.ArmPeriodic(2U);  // re-arming an armed timer is no assertion
  EXPECT_EQ(FiredAfter(6), 3);
  timer.ArmOnce(4U);  // replaces the periodic arming
  EXPECT_EQ(FiredAfter(10), 1);
  timer.ArmPeriodic(1U);
  EXPECT_TRUE(timer.Disarm());
  // Nothing is armed any more, which the result reports.
  EXPECT_FALSE(timer.Disarm());
  EXPECT_EQ(FiredAfter(3), 0);
  EXPECT_TRUE(assert_recorder::Reports().empty());
}

}  // namespace
