/*
 * Hands out fixed-size blocks from storage the caller supplies. init cuts the storage into aligned
 * blocks and threads them into a list kept inside the free blocks themselves. get takes the head
 * of that list and put pushes a block back on it, so the block returned last is handed out first.
 * Both change the list and its counters together in the critical section.
 */
#include <cstddef>

#include "platform/qp/qassert.h"
#include "platform/qp/qf.h"

Q_DEFINE_THIS_MODULE("qf_mem")

namespace QP {

QMPool::QMPool() : free_(nullptr), start_(nullptr), end_(nullptr), blockSize_(0U), nTot_(0U), nFree_(0U), nMin_(0U) {}

// Takes no critical section, so it has to finish before other threads use the pool.
void QMPool::init(void* const poolSto, uint32_t const poolSize, QMPoolSize const blockSize) {
  constexpr uintptr_t kAlign = alignof(FreeBlock);
  char* const raw = static_cast<char*>(poolSto);
  // The outer modulo turns a skip of a whole kAlign into 0: with kAlign 8, an address 5 past a
  // multiple of 8 skips 3 bytes and an aligned one skips none.
  const uintptr_t skip = (kAlign - reinterpret_cast<uintptr_t>(raw) % kAlign) % kAlign;
  // A free block must have room for the list link. Rounding up, 20 to 24 at alignment 8, keeps the
  // blocks after the first aligned too.
  QMPoolSize size = blockSize < sizeof(FreeBlock) ? sizeof(FreeBlock) : blockSize;
  size = (size + kAlign - 1U) / kAlign * kAlign;

  free_ = nullptr;
  blockSize_ = size;
  nTot_ = (poolSto == nullptr || poolSize <= skip) ? 0U : static_cast<QMPoolCtr>((poolSize - skip) / size);
  used_.reset(new QMPoolSize[nTot_ > 0U ? nTot_ : 1U]);
  for (QMPoolCtr i = 0U; i < nTot_; ++i) used_[i] = size;
  start_ = raw + skip;
  end_ = start_ + static_cast<size_t>(nTot_) * size;
  // Thread the free list through the blocks, first block first.
  for (QMPoolCtr i = nTot_; i > 0U; --i) {
    FreeBlock* const block = reinterpret_cast<FreeBlock*>(start_ + static_cast<size_t>(i - 1U) * size);
    block->next = free_;
    free_ = block;
  }
  nFree_ = nTot_;
  nMin_ = nTot_;
  (void)Q_FAILED(100, nTot_ > 0U);  // storage too small for one block
}

void* QMPool::get(QMPoolCtr const margin, QMPoolSize const used) {
  QFCritSect cs;
  // With margin 2, a request succeeds while at least 3 blocks are free.
  if (nFree_ <= margin || free_ == nullptr) return nullptr;
  FreeBlock* const block = free_;
  free_ = block->next;
  --nFree_;
  if (nFree_ < nMin_) nMin_ = nFree_;
  size_t const index = static_cast<size_t>(reinterpret_cast<char*>(block) - start_) / blockSize_;
  // A used size of 0, or one beyond the block, is recorded as the whole block.
  used_[index] = used == 0U || used > blockSize_ ? blockSize_ : used;
  return block;
}

QMPoolSize QMPool::getUsed(void const* const block) const {
  char const* const p = static_cast<char const*>(block);
  // A pointer that is not the start of one of this pool's blocks gets the full block size. The
  // zero test comes first because it guards the modulo.
  if (blockSize_ == 0U || p < start_ || p >= end_ || static_cast<size_t>(p - start_) % blockSize_ != 0U) {
    return blockSize_;
  }
  QFCritSect cs;
  return used_[static_cast<size_t>(p - start_) / blockSize_];
}

void QMPool::put(void* const block) {
  char* const p = static_cast<char*>(block);
  const bool ours = p >= start_ && p < end_ && static_cast<size_t>(p - start_) % blockSize_ == 0U;
  if (Q_FAILED(200, ours)) return;
  bool counted;
  {
    QFCritSect cs;
    counted = nFree_ < nTot_;
    if (counted) {
      FreeBlock* const free = static_cast<FreeBlock*>(block);
      free->next = free_;
      free_ = free;
      ++nFree_;
    }
  }
  (void)Q_FAILED(210, counted);  // more blocks returned than the pool holds
}

QMPoolCtr QMPool::getNFree() const {
  QFCritSect cs;
  return nFree_;
}

QMPoolCtr QMPool::getNMin() const {
  QFCritSect cs;
  return nMin_;
}

}  // namespace QP
