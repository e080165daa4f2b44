#pragma once
#include <cstdint>

// Gives up the rest of the time slice to any ready thread.
void OsPortYield();

// The kernel id of the calling thread.
uint64_t OsPortThreadId();

// Whether the thread with this kernel id still runs in this process.
bool OsPortThreadIsAlive(uint64_t threadId);

// A thread started by OsPortThreadCreate, as the system names it.
typedef uint64_t OsPortThreadHandle;
typedef void* (*OsPortThreadRoutine)(void* arg);

// Starts routine(arg) on a new joinable thread with the default stack; handle and
// threadId receive the system handle and the kernel id before this returns.
// false with the last error set when the system refuses.
[[nodiscard]] bool OsPortThreadCreate(OsPortThreadRoutine routine, void* arg, OsPortThreadHandle* handle,
                                      uint64_t* threadId);
// Waits for a thread that has returned (or is about to) and frees what the system kept.
void OsPortThreadJoin(OsPortThreadHandle handle);
// Leaves a thread to run unattended; the system frees it once it returns.
void OsPortThreadDetach(OsPortThreadHandle handle);
// The calling thread's handle.
OsPortThreadHandle OsPortThreadSelf();
// Ends the calling thread by unwinding its stack, so destructors run on the way out.
[[noreturn]] void OsPortThreadExit();
// True on a thread that is unwinding out of OsPortThreadExit: a catch-all handler
// on that thread must rethrow.
bool OsPortThreadExiting();

// Binds a thread to the processors of mask (bit n = processor n): false with the
// last error when no processor of the mask may be used.
[[nodiscard]] bool OsPortThreadSetAffinity(OsPortThreadHandle handle, uint64_t mask);
// The system keeps no ideal processor: nothing to do, always true.
[[nodiscard]] bool OsPortThreadSetIdealProcessor(OsPortThreadHandle handle, uint32_t processor);
// The processors the process may use (those of its main thread) and those the
// machine has, each the first 64 as a mask. false with the last error.
[[nodiscard]] bool OsPortProcessAffinity(uint64_t* processMask, uint64_t* systemMask);
