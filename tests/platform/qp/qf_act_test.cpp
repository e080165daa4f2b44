#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "tests/platform/qp/recorder_actor.h"
#include "tests/platform/qp/support/framework_fixture.h"

namespace {

using Reports = std::vector<assert_recorder::Report>;
using Seen = std::vector<unsigned>;

constexpr uint32_t kIdleMs = 5000U;

class ActorTest : public FrameworkTest {};

TEST_F(ActorTest, StartRegistersUniquePrioritiesFrom1To63) {
  const struct {
    const char* name;
    uint_fast8_t prio;
    bool taken;  // another actor holds prio already
    bool stack;  // caller-supplied stack storage
    Reports reports;
    bool runs;
  } rows[] = {
      {"valid", 5U, false, false, {}, true},
      {"lowest", 1U, false, false, {}, true},
      {"highest", 63U, false, false, {}, true},
      {"zero", 0U, false, false, {{"qf_act", 100}}, false},
      {"above 63", 64U, false, false, {{"qf_act", 100}}, false},
      {"duplicate", 7U, true, false, {{"qf_act", 100}}, false},
      {"stack given", 9U, false, true, {{"qf_port", 600}}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    assert_recorder::Clear();
    RecorderActor other;
    if (row.taken) other.Start(row.prio);
    RecorderActor actor;
    uint64_t stack[4];
    actor.start(row.prio, actor.m_queueSto, RecorderActor::kQueueLength, row.stack ? stack : nullptr, sizeof stack);
    EXPECT_EQ(assert_recorder::Reports(), row.reports);
    static const QP::QEvt plain{kPlainSig, 0U, 0U};
    if (row.runs) {
      EXPECT_TRUE(actor.POST(&plain, nullptr));
      ASSERT_TRUE(QF_waitIdle(kIdleMs));
      EXPECT_EQ(actor.Seen(), Seen{kPlainSig});
      EXPECT_EQ(QP::QF::active_(row.prio), &actor);
    } else {
      EXPECT_NE(QP::QF::active_(row.prio), &actor);
    }
  }
}

TEST_F(ActorTest, ASecondStartIsRefusedAndLeavesTheRunningActorAlone) {
  const struct {
    const char* name;
    uint_fast8_t again;  // the priority of the second start
  } rows[] = {{"same priority", 12U}, {"other priority", 13U}, {"invalid priority", 0U}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    assert_recorder::Clear();
    RecorderActor actor;
    actor.Start(12U);
    actor.Start(row.again);
    EXPECT_EQ(assert_recorder::Reports(), (Reports{{"qf_act", 100}}));
    EXPECT_EQ(actor.getPrio(), 12U);
    EXPECT_EQ(QP::QF::active_(12U), &actor);
    if (row.again != 12U) {
      EXPECT_EQ(QP::QF::active_(row.again), nullptr);
    }
    static const QP::QEvt plain{kPlainSig, 0U, 0U};
    EXPECT_TRUE(actor.POST(&plain, nullptr));
    ASSERT_TRUE(QF_waitIdle(kIdleMs));
    EXPECT_EQ(actor.Seen(), Seen{kPlainSig});
    actor.stop();  // returns: the thread still waits on the actor's own condition variable
    EXPECT_EQ(QP::QF::active_(12U), nullptr);
  }
}

TEST_F(ActorTest, MarginPostFailsQuietlyAndNoMarginPostReportsAFullQueue) {
  RecorderActor actor;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  actor.SetHook([gate](QP::QEvt const* e) {
    if (e->sig == kPlainSig) gate.wait();
  });
  actor.Start(3U);
  static const QP::QEvt plain{kPlainSig, 0U, 0U};
  static const QP::QEvt other{kPlainSig + 1U, 0U, 0U};
  ASSERT_TRUE(actor.POST(&plain, nullptr));
  // The actor is held in its first event, so the queue fills up.
  int posted = 0;
  while (posted < 20 && actor.POST_X(&other, 1U, nullptr)) ++posted;
  EXPECT_TRUE(assert_recorder::Reports().empty());
  EXPECT_TRUE(actor.POST(&other, nullptr));  // the slot the margin kept
  EXPECT_FALSE(actor.POST(&other, nullptr));
  EXPECT_FALSE(actor.postLIFO(&other));
  EXPECT_EQ(assert_recorder::Reports(), (Reports{{"qf_actq", 110}, {"qf_actq", 210}}));
  release.set_value();
  ASSERT_TRUE(QF_waitIdle(kIdleMs));
  EXPECT_EQ(actor.Seen().size(), static_cast<size_t>(posted + 2));
}

TEST_F(ActorTest, PublishReachesEverySubscriberAndCollectsAfterTheLast) {
  constexpr QP::QSignal kPubSig = 300U;
  RecorderActor low, high, deaf;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  low.SetHook([gate](QP::QEvt const*) { gate.wait(); });
  low.Start(4U);
  high.Start(5U);
  deaf.Start(6U);
  low.subscribe(kPubSig);
  high.subscribe(kPubSig);
  QP::QMPoolCtr const total = FreeBlocks();

  QP::QF::publish_(Q_NEW(QP::QEvt, kPubSig), nullptr);
  // high is done, low still holds the event: it is not back in its pool yet.
  for (int i = 0; i < 500 && high.Seen().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(high.Seen(), Seen{kPubSig});
  EXPECT_EQ(FreeBlocks(), total - 1U);
  release.set_value();
  ASSERT_TRUE(QF_waitIdle(kIdleMs));
  EXPECT_EQ(low.Seen(), Seen{kPubSig});
  EXPECT_TRUE(deaf.Seen().empty());
  EXPECT_EQ(FreeBlocks(), total);
  EXPECT_TRUE(assert_recorder::Reports().empty());
}

// A handler blocked outside the framework counts as idle only while it says so, and only
// with nothing queued behind it.
TEST_F(ActorTest, AHandlerBlockedOutsideIsIdleOnlyWhileMarked) {
  RecorderActor actor;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> inside{false};
  std::atomic<bool> mark{false};
  actor.SetHook([&](QP::QEvt const* e) {
    if (e->sig != QP::Q_USER_SIG) return;
    if (mark) QF_outsideWait(&actor, true);
    inside = true;
    gate.wait();
    if (mark) QF_outsideWait(&actor, false);
  });
  actor.Start(4U);
  actor.POST(Q_NEW(QP::QEvt, QP::Q_USER_SIG), nullptr);
  for (int i = 0; i < 500 && !inside; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(inside);
  EXPECT_FALSE(QF_waitIdle(50U));  // blocked without the mark: busy
  release.set_value();
  ASSERT_TRUE(QF_waitIdle(kIdleMs));

  std::promise<void> release2;
  gate = release2.get_future().share();
  inside = false;
  mark = true;
  actor.POST(Q_NEW(QP::QEvt, QP::Q_USER_SIG), nullptr);
  for (int i = 0; i < 500 && !inside; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(inside);
  EXPECT_TRUE(QF_waitIdle(kIdleMs));  // marked, nothing queued
  actor.POST(Q_NEW(QP::QEvt, kPlainSig), nullptr);
  EXPECT_FALSE(QF_waitIdle(50U));  // marked, but an event waits behind the handler
  release2.set_value();
  ASSERT_TRUE(QF_waitIdle(kIdleMs));
  EXPECT_EQ(actor.Seen(), (Seen{QP::Q_USER_SIG, QP::Q_USER_SIG, kPlainSig}));
  EXPECT_TRUE(assert_recorder::Reports().empty());
}

TEST_F(ActorTest, SignalBeyondTheTableIsRefusedAndDropped) {
  RecorderActor actor;
  actor.Start(4U);
  QP::QMPoolCtr const total = FreeBlocks();
  actor.subscribe(kMaxSignal);
  QP::QF::publish_(Q_NEW(QP::QEvt, kMaxSignal), nullptr);
  ASSERT_TRUE(QF_waitIdle(kIdleMs));
  EXPECT_EQ(assert_recorder::Reports(), (Reports{{"qf_ps", 300}, {"qf_ps", 200}}));
  EXPECT_EQ(FreeBlocks(), total);
  EXPECT_TRUE(actor.Seen().empty());
}

TEST_F(ActorTest, RecalledEventIsHandledBeforeQueuedOnesAndAFullDeferQueueOnlySaysNo) {
  RecorderActor actor;
  // The actor waits in its first event until everything is posted, so the order does
  // not depend on which thread the scheduler runs first.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  auto first = std::make_shared<std::atomic<bool>>(true);
  actor.SetHook([gate, first](QP::QEvt const*) {
    if (first->exchange(false)) gate.wait();
  });
  actor.Start(8U);
  QP::QMPoolCtr const total = FreeBlocks();
  for (unsigned sig : {0U, 1U, 2U}) {
    ASSERT_TRUE(actor.POST(Q_NEW(QP::QEvt, static_cast<QP::QSignal>(kDeferSig + sig)), nullptr));
  }
  static const QP::QEvt recall{kRecallSig, 0U, 0U};
  ASSERT_TRUE(actor.POST(&recall, nullptr));
  ASSERT_TRUE(actor.POST(&recall, nullptr));
  release.set_value();
  ASSERT_TRUE(QF_waitIdle(kIdleMs));
  // The third event found the deferred queue full. Each recall posts a marker
  // first, yet the recalled event comes before it and before the second recall's.
  EXPECT_EQ(actor.Seen(),
            (Seen{kFullMark + kDeferSig + 2U, kDeferSig, kDeferSig + 1U, kAfterRecallSig, kAfterRecallSig}));
  EXPECT_TRUE(assert_recorder::Reports().empty());
  EXPECT_EQ(FreeBlocks(), total);
}

TEST_F(ActorTest, StoppedActorLeavesItsPriorityAndReturnsQueuedEvents) {
  QP::QMPoolCtr const total = FreeBlocks();
  auto actor = std::make_unique<RecorderActor>();
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  actor->SetHook([gate](QP::QEvt const*) { gate.wait(); });
  actor->Start(10U);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(actor->POST(Q_NEW(QP::QEvt, kPlainSig), nullptr));
  std::thread stopper([&actor] { actor->stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release.set_value();
  stopper.join();
  EXPECT_EQ(QP::QF::active_(10U), nullptr);
  EXPECT_EQ(FreeBlocks(), total);
}

// The queue's low-water mark shows the most events that ever waited for the actor: two
// posted while it is busy with a first leave RecorderActor's nine slots at seven.
TEST_F(ActorTest, TheQueueMinimumAndFreeCountWhatWaitedWhileTheActorWasBusy) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released(release.get_future());
  std::atomic<bool> first{true};
  RecorderActor actor;
  actor.SetHook([&](QP::QEvt const*) {
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
  });
  actor.Start(21U);
  EXPECT_EQ(QP::QF::getQueueMin(21U), RecorderActor::kQueueLength + 1U);
  static const QP::QEvt plain{kPlainSig, 0U, 0U};
  EXPECT_TRUE(actor.POST(&plain, nullptr));
  entered.get_future().wait();  // the first event is taken, the actor busy with it
  EXPECT_TRUE(actor.POST(&plain, nullptr));
  EXPECT_TRUE(actor.POST(&plain, nullptr));
  EXPECT_EQ(QP::QF::getQueueMin(21U), RecorderActor::kQueueLength + 1U - 2U);
  EXPECT_EQ(QP::QF::getQueueFree(21U), RecorderActor::kQueueLength + 1U - 2U);
  release.set_value();
  ASSERT_TRUE(QF_waitIdle(kIdleMs));
  EXPECT_EQ(QP::QF::getQueueMin(21U), RecorderActor::kQueueLength + 1U - 2U);  // a mark, not a level
  EXPECT_EQ(QP::QF::getQueueFree(21U), RecorderActor::kQueueLength + 1U);      // the level
  for (uint_fast8_t const nobody : {0U, 22U, 64U}) {
    EXPECT_EQ(QP::QF::getQueueMin(nobody), 0U);
    EXPECT_EQ(QP::QF::getQueueFree(nobody), 0U);
  }
}

}  // namespace
