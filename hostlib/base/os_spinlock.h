#pragma once
// The library's one in-process lock: a 32-bit word, 0 free and 1 held, with no
// owner and no count. A zero word is ready to use; it may live in shared memory.
// Not recursive: a thread never acquires a word it already holds.
#include <cstdint>

#include "hostlib/base/os_types.h"

// Returns once the calling thread changed the word from 0 to 1 (always 0).
EOSSTS OsSpinLockAcquire(volatile uint32_t* lock);

// One attempt: 0 when the word was free and is now held, 4 when it was held.
[[nodiscard]] EOSSTS OsSpinLockTry(volatile uint32_t* lock);

// Sets the word to 0, whoever holds it.
void OsSpinLockRelease(volatile uint32_t* lock);

// Holds a lock word for the rest of a scope, so that every way out releases it.
// With hold false it does nothing (callers that already hold the word pass it on).
class OsSpinLockGuard {
 public:
  explicit OsSpinLockGuard(volatile uint32_t* lock, bool hold = true) : m_lock(hold ? lock : nullptr) {
    if (m_lock) (void)OsSpinLockAcquire(m_lock);  // always 0: it returns once held
  }
  ~OsSpinLockGuard() { Unlock(); }
  OsSpinLockGuard(const OsSpinLockGuard&) = delete;
  OsSpinLockGuard& operator=(const OsSpinLockGuard&) = delete;
  // Releases before the scope ends (nothing when already released).
  void Unlock() {
    if (m_lock) OsSpinLockRelease(m_lock);
    m_lock = nullptr;
  }

 private:
  volatile uint32_t* m_lock;
};
