#pragma once
// What the wait set needs of the named objects (namedsync_linux.cpp).
#include <cstdint>
#include <memory>

#include "hostlib/port/waitset.h"

struct OsPortSyncObject;

// The object behind a handle value of this process, kept alive while held.
std::shared_ptr<OsPortSyncObject> OsPortSyncFind(uint32_t handle);
// One look without waiting: signalled (taken or consumed), abandoned, or timeout
// when not signalled; failed with the last error.
OsPortWaitResult OsPortSyncTry(OsPortSyncObject* object);
// Waits on one object alone.
OsPortWaitResult OsPortSyncWaitOne(OsPortSyncObject* object, int32_t timeoutMs);
