#pragma once
// The x86 debug registers of a thread of this process, as a debugger edits them:
// suspend the thread, read its registers, write them back, resume it. Threads are
// named by their kernel id. Every call that fails returns false with the last error.
//
// On Linux a process cannot write its own debug registers; the back end keeps each
// thread's register image and asks the kernel for one breakpoint per enabled register
// (perf events), which the kernel installs itself, so suspend and resume do nothing.
// A hit raises SIGTRAP in the thread that touched the address.
#include <cstdint>

struct OsPortDebugRegisters {
  uint64_t dr[4];  // the watched addresses
  uint64_t dr6;    // the debug status
  uint64_t dr7;    // the debug control: enable bits, access kinds and lengths
};

class OsPortDebugRegs {
 public:
  virtual ~OsPortDebugRegs() = default;
  virtual bool Suspend(uint64_t threadId) = 0;
  virtual bool Read(uint64_t threadId, OsPortDebugRegisters* registers) = 0;
  // Fails as a whole: when the kernel refuses one breakpoint (its slots are taken, the
  // address is misaligned), the thread keeps the registers it had.
  virtual bool Write(uint64_t threadId, const OsPortDebugRegisters& registers) = 0;
  virtual bool Resume(uint64_t threadId) = 0;
};

// The layer in use: the installed one, else the system's.
OsPortDebugRegs* OsPortDebugRegsGet();
// Installs a layer (it must outlive its use); null gives the system's back.
void OsPortDebugRegsSet(OsPortDebugRegs* layer);
