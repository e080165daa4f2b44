#pragma once
// The library's one in-process lock: a 32-bit word, 0 free and 1 held, with no
// owner and no count. A zero word is ready to use; it may live in shared memory.
// Not recursive: a thread never acquires a word it already holds.
#include <cstdint>

#include "hostlib/core/os_types.h"

// Returns once the calling thread changed the word from 0 to 1 (always 0).
EOSSTS OsSpinLockAcquire(volatile uint32_t* lock);

// One attempt: 0 when the word was free and is now held, 4 when it was held.
[[nodiscard]] EOSSTS OsSpinLockTry(volatile uint32_t* lock);

// Sets the word to 0, whoever holds it.
void OsSpinLockRelease(volatile uint32_t* lock);
