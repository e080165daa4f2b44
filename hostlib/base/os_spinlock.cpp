// The in-process lock word.
#include "hostlib/base/os_spinlock.h"

#include "hostlib/port/thread.h"

namespace {
bool TryTake(volatile uint32_t* lock) {
  uint32_t expected = 0;
  return __atomic_compare_exchange_n(lock, &expected, 1u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
}  // namespace

EOSSTS OsSpinLockAcquire(volatile uint32_t* lock) {
  // No spin count and no back-off: yielding keeps a waiter from burning the
  // holder's processor.
  while (!TryTake(lock)) OsPortYield();
  return OS_STS_SUCCESS;
}

EOSSTS OsSpinLockTry(volatile uint32_t* lock) { return TryTake(lock) ? OS_STS_SUCCESS : OS_STS_BUSY; }

void OsSpinLockRelease(volatile uint32_t* lock) { __atomic_exchange_n(lock, 0u, __ATOMIC_SEQ_CST); }
