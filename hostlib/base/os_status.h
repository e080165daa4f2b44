#pragma once
#include "hostlib/base/os_types.h"

// Status for a last-error code: file and path not found 257, access denied 258,
// cannot make 259, sharing violation 260, anything else 1. Only called after a failure,
// so a failure that left no error code still reads as 1, never as success.
EOSSTS OsStatusFromError(uint32_t lastError);

// Maps the thread's last error to a status and clears it, so no caller sees a
// stale system error after a library call returned.
EOSSTS OsStatusFromLastError();
