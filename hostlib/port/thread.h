#pragma once
#include <cstdint>

// Gives up the rest of the time slice to any ready thread.
void OsPortYield();

// The kernel id of the calling thread.
uint64_t OsPortThreadId();

// Whether the thread with this kernel id still runs in this process.
bool OsPortThreadIsAlive(uint64_t threadId);
