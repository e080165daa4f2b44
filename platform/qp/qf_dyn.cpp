/*
 * Allocates dynamic events from the registered pools and returns them when the last reference
 * goes. The pool's index plus one is stamped into the event header, and gc later finds the pool by
 * that id. Pools must be registered before the first allocation, and callers must not hold the
 * framework mutex, because the pools take it themselves.
 */
#include <new>

#include "platform/qp/qassert.h"
#include "platform/qp/qf.h"
#include "platform/qp/qs.h"

Q_DEFINE_THIS_MODULE("qf_dyn")

namespace QP {

QMPool QF_pool_[QF_MAX_EPOOL];
uint_fast8_t QF_maxPool_ = 0U;

namespace {

// Index of the first pool whose blocks hold evtSize, or QF_maxPool_ when none does.
uint_fast8_t PoolFor(uint32_t const evtSize) {
  // Pools ascend in block size, so the first fit is the tightest: with blocks of 16, 64 and 256
  // bytes, a 40-byte event gets index 1.
  uint_fast8_t idx = 0U;
  while (idx < QF_maxPool_ && evtSize > QF_pool_[idx].getBlockSize()) ++idx;
  return idx;
}

QEvt* Allocate(uint32_t const evtSize, QEQueueCtr const margin, QSignal const sig, bool const mustSucceed) {
  uint_fast8_t const idx = PoolFor(evtSize);
  if (Q_FAILED(300, idx < QF_maxPool_)) return nullptr;  // larger than every pool's block
  // Only this pool is tried; when it runs short, larger pools are not used instead.
  void* const block = QF_pool_[idx].get(mustSucceed ? 0U : margin, evtSize);
  if (block == nullptr) {
    if (mustSucceed) Q_onAssert(Q_this_module_, 310);
    return nullptr;
  }
  if (QS::isEnabled(QS_QF_NEW)) {
    uint64_t const v[] = {sig, evtSize};
    QS::fwRecord(QS_QF_NEW, v, 2);
  }
  // Only the header is written, so the caller must fill the rest of the event. The id starts at 1
  // because 0 marks constant events.
  return new (block) QEvt{sig, static_cast<uint8_t>(idx + 1U), 0U};
}

}  // namespace

void QF::poolInit(void* const poolSto, uint32_t const poolSize, uint32_t const evtSize) {
  if (Q_FAILED(200, QF_maxPool_ < QF_MAX_EPOOL)) return;
  // Compares with the previous pool's rounded block size, so an equal or smaller evtSize is
  // refused.
  if (Q_FAILED(210, QF_maxPool_ == 0U || QF_pool_[QF_maxPool_ - 1U].getBlockSize() < evtSize)) return;
  QF_pool_[QF_maxPool_].init(poolSto, poolSize, evtSize);
  ++QF_maxPool_;
}

uint32_t QF::poolGetMaxBlockSize() { return QF_maxPool_ == 0U ? 0U : QF_pool_[QF_maxPool_ - 1U].getBlockSize(); }

QMPoolCtr QF::getPoolMin(uint_fast8_t const poolId) {
  if (Q_FAILED(400, poolId >= 1U && poolId <= QF_maxPool_)) return 0U;
  return QF_pool_[poolId - 1U].getNMin();
}

QEvt* QF::newX_(uint32_t const evtSize, QEQueueCtr const margin, QSignal const sig) {
  return Allocate(evtSize, margin, sig, false);
}

QEvt* QF::newX_(uint32_t const evtSize, QFNoMargin, QSignal const sig) { return Allocate(evtSize, 0U, sig, true); }

void QF::gc(QEvt const* const e) {
  if (e == nullptr || e->poolId_ == 0U) return;
  QEvt* const evt = const_cast<QEvt*>(e);
  {
    QFCritSect cs;
    if (QS::isEnabled(QS_QF_GC)) {
      uint64_t const v[] = {evt->sig, static_cast<uint64_t>(evt->poolId_ | (evt->refCtr_ << 8))};
      QS::fwRecordLocked(QS_QF_GC, v, 2);
    }
    // Counts 0 (never posted) and 1 (last holder) both fall through and free the block.
    if (evt->refCtr_ > 1U) {
      --evt->refCtr_;
      return;
    }
  }
  uint_fast8_t const poolId = evt->poolId_;
  if (Q_FAILED(500, poolId <= QF_maxPool_)) return;
  QF_pool_[poolId - 1U].put(evt);
}

}  // namespace QP
