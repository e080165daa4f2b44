/*
 * Checks the event queue on its own, without actors or threads: capacity, margins, order and the
 * answer to a full queue. Events are compared by address, and their zero pool id keeps the pools
 * out of it. A queue holds one event more than its storage has slots, a fact on which the counts
 * below rest.
 */
#include <gtest/gtest.h>

#include "platform/qp/qpcpp.h"
#include "tests/platform/qp/support/assert_recorder.h"

namespace {

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assert_recorder::Clear();
    for (QP::QSignal i = 0; i < 8; ++i) m_events[i] = QP::QEvt{static_cast<QP::QSignal>(100U + i), 0U, 0U};
    m_queue.init(m_storage, 4U);
  }
  QP::QEvt const* E(int i) const { return &m_events[i]; }

  QP::QEvt m_events[8];
  QP::QEvt const* m_storage[4];
  QP::QEQueue m_queue;
};

TEST_F(QueueTest, FourSlotsHoldFiveAndTheSixthFailsWithMarginZero) {
  EXPECT_TRUE(m_queue.isEmpty());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(m_queue.getNFree(), static_cast<QP::QEQueueCtr>(5 - i));
    EXPECT_TRUE(m_queue.post(E(i), 0U));
  }
  EXPECT_EQ(m_queue.getNFree(), 0U);
  EXPECT_FALSE(m_queue.post(E(5), 0U));
  EXPECT_TRUE(assert_recorder::Reports().empty());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(m_queue.get(), E(i));
  EXPECT_EQ(m_queue.get(), nullptr);
  EXPECT_TRUE(m_queue.isEmpty());
  EXPECT_EQ(m_queue.getNFree(), 5U);
  EXPECT_EQ(m_queue.getNMin(), 0U);
}

TEST_F(QueueTest, MarginKeepsSlotsFree) {
  const struct {
    QP::QEQueueCtr margin;
    // Accepted events are the capacity of 5 less the margin: with margin 4 one event goes in and
    // the next is refused.
    int accepted;
  } rows[] = {{0, 5}, {1, 4}, {4, 1}, {5, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.margin);
    // A new init empties the queue, so a row does not inherit the events of the one before.
    m_queue.init(m_storage, 4U);
    int accepted = 0;
    while (accepted < 8 && m_queue.post(E(accepted), row.margin)) ++accepted;
    EXPECT_EQ(accepted, row.accepted);
  }
}

TEST_F(QueueTest, PostLifoPutsTheEventInFront) {
  ASSERT_TRUE(m_queue.post(E(0), 0U));
  ASSERT_TRUE(m_queue.post(E(1), 0U));
  ASSERT_TRUE(m_queue.postLIFO(E(2)));
  ASSERT_TRUE(m_queue.postLIFO(E(3)));
  EXPECT_EQ(m_queue.getNFree(), 1U);
  // Event 2 goes ahead of 0 and 1, then event 3 goes ahead of 2.
  const int expected[] = {3, 2, 0, 1};
  for (int i : expected) EXPECT_EQ(m_queue.get(), E(i));
  EXPECT_TRUE(m_queue.isEmpty());
}

TEST_F(QueueTest, OrderSurvivesManyWrapsOfTheRing) {
  int next = 0, expected = 0;
  for (int round = 0; round < 50; ++round) {
    while (m_queue.post(E(next % 8), 0U)) ++next;
    // Taking three of five leaves two behind, so the ring is refilled at a shifting position. Over
    // 50 rounds 150 events pass through four slots.
    for (int k = 0; k < 3; ++k) {
      ASSERT_EQ(m_queue.get(), E(expected % 8)) << "round " << round;
      ++expected;
    }
  }
}

TEST_F(QueueTest, NoMarginOnAFullQueueIsReportedAndRefused) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(m_queue.post(E(i), QP::QF_NO_MARGIN));
  EXPECT_FALSE(m_queue.post(E(5), QP::QF_NO_MARGIN));
  // postLIFO takes no margin; on a full queue it reports under its own number, 210 instead of 110.
  EXPECT_FALSE(m_queue.postLIFO(E(6)));
  EXPECT_EQ(assert_recorder::Reports(), (std::vector<assert_recorder::Report>{{"qf_qeq", 110}, {"qf_qeq", 210}}));
  EXPECT_EQ(m_queue.get(), E(0));
}

TEST_F(QueueTest, QueueOfLengthZeroHoldsOneEvent) {
  m_queue.init(m_storage, 0U);
  EXPECT_TRUE(m_queue.post(E(0), 0U));
  EXPECT_FALSE(m_queue.post(E(1), 0U));
  EXPECT_EQ(m_queue.get(), E(0));
  EXPECT_TRUE(m_queue.postLIFO(E(2)));
  EXPECT_EQ(m_queue.get(), E(2));
}

}  // namespace
