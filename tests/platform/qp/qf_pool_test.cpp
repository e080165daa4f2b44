/*
 * Checks event pools: which one serves a request, how margins and exhaustion are answered, and
 * when a block returns. The fixture registers three pools over its own storage, so a test starts
 * with 4, 2 and 2 free blocks. Events are taken with newX_ or Q_NEW, held directly or through
 * queues, and handed back with gc; the free counts then show whether a block was lost. Refusals
 * that count as errors are read from the assertion recorder as module and number.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/qp/qpcpp.h"
#include "tests/platform/qp/support/assert_recorder.h"

namespace {

struct Msg : QP::QEvt {
  uint32_t data[4];  // 20 bytes in all
};
// The size matters to the tests: 20 bytes do not fit a 16-byte block, so Q_NEW(Msg) has to be
// served by the second pool.
static_assert(sizeof(Msg) == 20, "a 20-byte event");

constexpr QP::QSignal kSig = QP::Q_USER_SIG + 7U;

// Three pools as the motion program registers them, smaller: 16, 2048 and 4096 bytes.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assert_recorder::Clear();
    // poolInit adds a pool after those already counted. Without the reset, a test would add to the
    // pools of the one before and run into the limit of three.
    QP::QF_maxPool_ = 0U;
    QP::QF::poolInit(m_small, sizeof m_small, 16U);
    QP::QF::poolInit(m_medium, sizeof m_medium, 2048U);
    QP::QF::poolInit(m_large, sizeof m_large, 4096U);
  }
  // The storage is part of the fixture object, so its pools must be forgotten before that object
  // goes away.
  void TearDown() override { QP::QF_maxPool_ = 0U; }

  // Pool ids start at 1 and the array at 0; id 0 is left for events that belong to no pool.
  static QP::QMPoolCtr Free(int poolId) { return QP::QF_pool_[poolId - 1].getNFree(); }

  alignas(8) char m_small[4 * 16];
  alignas(8) char m_medium[2 * 2048];
  alignas(8) char m_large[2 * 4096];
};

TEST_F(PoolTest, EventComesFromTheFirstPoolThatFits) {
  EXPECT_EQ(QP::QF_maxPool_, 3U);
  EXPECT_EQ(QP::QF::poolGetMaxBlockSize(), 4096U);
  const struct {
    uint32_t size;
    // Sizes sit on both sides of the limits: 16 still fits pool 1 and 17 moves to pool 2; 2048
    // fits pool 2 and 2049 moves to pool 3.
    uint8_t poolId;
  } rows[] = {{4, 1}, {16, 1}, {17, 2}, {20, 2}, {2048, 2}, {2049, 3}, {4096, 3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    QP::QEvt* e = QP::QF::newX_(row.size, 0U, kSig);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->poolId_, row.poolId);
    EXPECT_EQ(e->sig, kSig);
    EXPECT_EQ(e->refCtr_, 0U);
    QP::QF::gc(e);
  }
  Msg* msg = Q_NEW(Msg, kSig);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->poolId_, 2U);
  QP::QF::gc(msg);
  EXPECT_EQ(Free(1), 4U);
  EXPECT_EQ(Free(2), 2U);
  EXPECT_EQ(Free(3), 2U);
  EXPECT_TRUE(assert_recorder::Reports().empty());
}

// A block keeps the size its event was made with until it is taken again, so a reader
// can tell an event shorter than its layout even in a larger block.
TEST_F(PoolTest, ABlockKeepsTheSizeItsEventWasMadeWith) {
  QP::QMPool const& medium = QP::QF_pool_[1];
  QP::QEvt* const short20 = QP::QF::newX_(20U, 0U, kSig);
  QP::QEvt* const full = QP::QF::newX_(2048U, 0U, kSig);
  ASSERT_TRUE(short20 != nullptr && full != nullptr);
  EXPECT_EQ(medium.getUsed(short20), 20U);
  EXPECT_EQ(medium.getUsed(full), 2048U);
  QP::QF::gc(short20);
  QP::QF::gc(full);
  // The same blocks again (the free list gives the last returned first), other sizes.
  QP::QEvt* const again = QP::QF::newX_(44U, 0U, kSig);
  // full went back last, so again gets its block and the recorded size changes from 2048 to 44.
  // msg gets the block that short20 had.
  QP::QEvt* const msg = Q_NEW(Msg, kSig);
  ASSERT_TRUE(again != nullptr && msg != nullptr);
  EXPECT_EQ(medium.getUsed(again), 44U);
  EXPECT_EQ(medium.getUsed(msg), 20U);
  // A pointer that is no block of the pool: the block size.
  EXPECT_EQ(medium.getUsed(m_small), 2048U);
  // This address lies inside a block but is not its start, so no recorded size belongs to it.
  EXPECT_EQ(medium.getUsed(reinterpret_cast<char*>(again) + 8), 2048U);
  // Taken without a size, or with more than the block: the whole block.
  QP::QMPool& small = QP::QF_pool_[0];
  void* const whole = small.get(0U);
  void* const over = small.get(0U, 99U);
  ASSERT_TRUE(whole != nullptr && over != nullptr);
  EXPECT_EQ(small.getUsed(whole), 16U);
  EXPECT_EQ(small.getUsed(over), 16U);
  small.put(whole);
  small.put(over);
  QP::QF::gc(again);
  QP::QF::gc(msg);
  EXPECT_TRUE(assert_recorder::Reports().empty());
}

TEST_F(PoolTest, MarginGivesNullQuietlyWhenTooFewBlocksWouldStayFree) {
  const struct {
    QP::QEQueueCtr margin;
    // A request is granted only while more than margin blocks are free. With four blocks and
    // margin 3, the first leaves three free and the second is refused.
    int granted;
  } rows[] = {{0, 4}, {1, 3}, {3, 1}, {4, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.margin);
    std::vector<QP::QEvt*> taken;
    for (QP::QEvt* e; (e = QP::QF::newX_(8U, row.margin, kSig)) != nullptr;) taken.push_back(e);
    EXPECT_EQ(static_cast<int>(taken.size()), row.granted);
    for (QP::QEvt* e : taken) QP::QF::gc(e);
    EXPECT_EQ(Free(1), 4U);
  }
  // The minimum is a low-water mark: the margin 0 row emptied the pool, and giving the blocks back
  // does not raise it.
  EXPECT_EQ(QP::QF::getPoolMin(1U), 0U);
  EXPECT_TRUE(assert_recorder::Reports().empty());
}

TEST_F(PoolTest, NoMarginOnAnEmptyPoolReportsOnceAndTheCallerDropsTheEvent) {
  QP::QEvt* a = QP::QF::newX_(2048U, QP::QF_NO_MARGIN, kSig);
  QP::QEvt* b = QP::QF::newX_(2048U, QP::QF_NO_MARGIN, kSig);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The third pool still has two free blocks, but a request does not move on to a larger pool when
  // the first fitting one is empty.
  Msg* none = Q_NEW(Msg, kSig);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(assert_recorder::Reports(), (std::vector<assert_recorder::Report>{{"qf_dyn", 310}}));

  // A framework caller that finds null drops it: gc ignores it, a queue refuses it.
  QP::QF::gc(none);
  QP::QEvt const* storage[2];
  QP::QEQueue queue;
  queue.init(storage, 2U);
  EXPECT_FALSE(queue.post(none, QP::QF_NO_MARGIN));
  EXPECT_TRUE(queue.isEmpty());
  QP::QF::gc(a);
  QP::QF::gc(b);
  EXPECT_EQ(Free(2), 2U);
}

TEST_F(PoolTest, EventLargerThanEveryBlockIsReported) {
  EXPECT_EQ(QP::QF::newX_(4097U, 0U, kSig), nullptr);
  EXPECT_EQ(assert_recorder::Reports(), (std::vector<assert_recorder::Report>{{"qf_dyn", 300}}));
}

TEST_F(PoolTest, PoolsMustComeInAscendingOrderAndAtMostThree) {
  alignas(8) char extra[64];
  QP::QF::poolInit(extra, sizeof extra, 8192U);
  // The first call was refused as a fourth pool. Setting the count to 1 makes the 16-byte pool the
  // last one, so that 8 bytes break the ascending order instead.
  QP::QF_maxPool_ = 1U;
  QP::QF::poolInit(extra, sizeof extra, 8U);
  EXPECT_EQ(assert_recorder::Reports(), (std::vector<assert_recorder::Report>{{"qf_dyn", 200}, {"qf_dyn", 210}}));
  EXPECT_EQ(QP::QF_maxPool_, 1U);
}

TEST_F(PoolTest, GcReturnsTheBlockAtTheLastReference) {
  QP::QEvt const* storage[2];
  QP::QEQueue q1, q2;
  q1.init(storage, 1U);
  q2.init(storage + 1, 1U);
  QP::QEvt* e = QP::QF::newX_(8U, 0U, kSig);
  ASSERT_TRUE(q1.post(e, 0U));
  ASSERT_TRUE(q2.post(e, 0U));
  // Each successful post adds one reference. The first gc lowers the count from 2 to 1 and the
  // block stays out (3 free); the second returns it (4 free).
  EXPECT_EQ(e->refCtr_, 2U);
  QP::QF::gc(q1.get());
  EXPECT_EQ(Free(1), 3U);
  QP::QF::gc(q2.get());
  EXPECT_EQ(Free(1), 4U);
}

TEST_F(PoolTest, ConstantEventsAreNeverCountedOrReturned) {
  // The zero pool id keeps the framework from writing to the counter, which matters because the
  // object is const.
  static QP::QEvt const kConst{kSig, 0U, 0U};
  QP::QEvt const* storage[1];
  QP::QEQueue queue;
  queue.init(storage, 1U);
  ASSERT_TRUE(queue.post(&kConst, 0U));
  ASSERT_TRUE(queue.postLIFO(&kConst));
  EXPECT_EQ(kConst.refCtr_, 0U);
  QP::QF::gc(queue.get());
  QP::QF::gc(queue.get());
  EXPECT_EQ(Free(1), 4U);
  EXPECT_TRUE(assert_recorder::Reports().empty());
}

TEST_F(PoolTest, ForeignBlockIsReportedNotLinked) {
  alignas(8) char elsewhere[16];
  QP::QF_pool_[0].put(elsewhere);
  // Inside the pool's storage, but 4 bytes past a block start. Linking it would later hand out
  // memory that overlaps two blocks.
  QP::QF_pool_[0].put(m_small + 4);
  EXPECT_EQ(assert_recorder::Reports(), (std::vector<assert_recorder::Report>{{"qf_mem", 200}, {"qf_mem", 200}}));
  EXPECT_EQ(Free(1), 4U);
}

TEST_F(PoolTest, ThreadsShareThePoolsSafely) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        // Each of the four threads holds at most one block, so the four small blocks suffice. A
        // free list damaged by a race would show in the final count.
        QP::QEvt* e = QP::QF::newX_(8U, 0U, kSig);
        if (e != nullptr) QP::QF::gc(e);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Free(1), 4U);
}

}  // namespace
