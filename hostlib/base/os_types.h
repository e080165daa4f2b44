#pragma once
// Status codes of the host library. The numbers are part of the library's
// interface: callers compare against them, so they never change.
#include <cstdint>

enum [[nodiscard]] EOSSTS : int32_t {
  OS_STS_SUCCESS = 0,
  OS_STS_FAIL = 1,               // general failure, missing implementation, unmapped system error
  OS_STS_NORESOURCE = 2,         // allocation failed, destination or table too small
  OS_STS_INVALID = 3,            // argument out of range or malformed, object not open
  OS_STS_BUSY = 4,               // held by another party; try again
  OS_STS_TIMEOUT = 5,
  OS_STS_NOMORE = 6,             // no (more) node, item or entry
  OS_STS_DISCONNECTED = 7,
  OS_STS_CANCELLED = 8,
  OS_STS_LOCKED = 9,
  OS_STS_UNLOCKED = 10,
  OS_STS_RETRY = 12,             // no data yet, or come back later
  OS_STS_PROCESSEXITED = 13,
  OS_STS_NOTFOUND = 14,
  OS_STS_NOTOWNER = 16,
  OS_STS_UPDATE = 17,            // settings changed and applied: a success that asks to re-read
  OS_STS_FILENOTFOUND = 257,
  OS_STS_ACCESSDENIED = 258,
  OS_STS_CANNOTCREATE = 259,
  OS_STS_SHARINGVIOLATION = 260,
  OS_STS_ALREADYEXISTS = 261,
};

// Waits without limit.
constexpr int32_t OS_INFINITE = -1;
