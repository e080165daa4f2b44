#pragma once
// Facts about the running process that the log header and the memory trace show.
#include <cstdint>

// The process's memory counters, named after what the log line calls them.
struct OsPortProcessMemory {
  uint32_t u32PageFaults;         // minor and major faults so far
  uint64_t u64PeakWorkingSet;     // peak resident size (VmHWM)
  uint64_t u64PageFileUsage;      // private data now (VmData)
  uint64_t u64PeakPageFileUsage;  // peak address-space size (VmPeak)
};
// False (last error set) when the counters cannot be read.
[[nodiscard]] bool OsPortProcessMemoryRead(OsPortProcessMemory* memory);

// The size of the mapping that holds the calling thread's stack pointer: the part of
// the stack that is committed now. 0 when it cannot be told.
uint64_t OsPortStackCommitted();

// The processor facts of the system-information line.
struct OsPortProcessorInfo {
  uint32_t u32Architecture;  // 9 x86-64, 0 x86, 12 arm64, 5 arm, 0xFFFF other
  uint32_t u32PageSize;
  uint32_t u32ProcessorType;  // 8664 x86-64, 586 x86, 0 other
  uint32_t u32Processors;     // online processors
  uint64_t u64ActiveMask;     // one bit per online processor (the first 64)
};
void OsPortProcessorInfoRead(OsPortProcessorInfo* info);

// The process's and the system's affinity masks (the first 64 processors).
void OsPortAffinityMasks(uint64_t* process, uint64_t* system);
