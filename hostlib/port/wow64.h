#pragma once
// File-system redirection of a 32-bit process on a 64-bit machine, where the platform has it.

struct OsWow64Functions {
  bool (*disable)(void** oldValue);  // switches redirection off, storing the old state
  bool (*revert)(void* oldValue);    // restores the state disable stored
};

// Looks the platform's two switch functions up; false (last error 50) where there are none.
bool OsPortWow64Functions(OsWow64Functions* out);

// The width of the machine's processor and of this process, in bits.
int OsPortMachineBits();
int OsPortProcessBits();
