#pragma once
// Inside of the protected-mode copy: its thread's record and the process steps it
// takes, which tests replace to reach the fall-backs of a sandboxed process.
#include <cstdint>

#include "hostlib/base/os_types.h"
#include "hostlib/system/os_costhread.h"

// Owned by the copying caller's stack frame while the copy thread runs.
struct OsFileProtectedModeCopyArgs {
  COsThread* posthread;
  char szSource[512];
  char szTarget[512];
};

struct OsFileProtectedModeSteps {
  int32_t (*integrity)();  // the process's integrity class
  COsThread* (*newThread)();
  EOSSTS (*start)(COsThread* thread, const char* name, OsThreadProc procedure, void* argument);
  EOSSTS (*wait)(COsThread* thread, int32_t timeoutMs);
};
// Installs steps (they must outlive their use); null gives the library's own back.
void OsFileProtectedModeSetSteps(const OsFileProtectedModeSteps* steps);
// The library's own steps, for tests that replace only some of them.
const OsFileProtectedModeSteps* OsFileProtectedModeDefaultSteps();

// The save through the broker, on the copy thread with its owner window. source is
// normalised in place. 0 saved; 1 cancelled or failed; 261 the user chose the source
// itself; where the broker cannot be reached, the result of OsFileCopy.
EOSSTS OsFileProtectedModeSave(void* owner, char* source, const char* target);
