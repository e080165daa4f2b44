#pragma once
// Facts about the machine, collected once per start by the configuration store. The
// real provider reads this machine; tests hand the store a fixed fake
// (sysfacts_fake.cpp) instead.
#include <cstddef>
#include <cstdint>

// One processor as the cpuid instruction describes it.
struct OsPortCpuFacts {
  char szVendor[13];
  char szHyperVendor[13];
  uint32_t u32Family;
  uint32_t u32Model;
  uint32_t u32Stepping;
  char szBrand[49];
  uint32_t u32CacheKb;
  uint32_t u32Leaf1Edx;
  uint32_t u32Leaf1Ecx;
  uint32_t u32Ext1Ecx;
  uint32_t u32Ext1Edx;
};

struct OsPortMemoryFacts {
  uint64_t u64TotalPhysical;
  uint64_t u64AvailablePhysical;
  uint64_t u64TotalVirtual;
  uint64_t u64AvailableVirtual;
  uint64_t u64TotalPageFile;
  uint64_t u64AvailablePageFile;
  uint32_t u32Load;  // percent of physical memory in use
};

constexpr size_t OS_PORT_MAX_CPUS = 1024;

struct OsPortSystemFacts {
  // Operating-system version in the numbering the library's callers know.
  bool blPlatformNt;
  uint32_t u32Major;
  uint32_t u32Minor;
  uint32_t u32Build;
  uint32_t u32ServicePackMajor;
  uint32_t u32ServicePackMinor;
  uint32_t u32ProductType;  // 1 workstation
  // The system's own name; when not empty it is the name fact instead of the
  // name of the version table.
  char szOsName[128];
  int32_t i32MachineBits;
  int32_t i32ProcessBits;
  uint32_t u32CpuCount;  // the machine's online processors, at least 1
  OsPortCpuFacts cpu;    // the calling processor
  int32_t ai32Mhz[OS_PORT_MAX_CPUS];  // nominal clock per processor, -1 unknown
  OsPortMemoryFacts memory;
  char szUserName[256];
  char szVolumeDeviceId[128];
  char szVolumeSerial[128];
  char szHostName[512];  // cut at the first '.'
};

// Fills every field from this machine; false when nothing could be read.
typedef bool (*OsPortSystemFactsProvider)(OsPortSystemFacts* facts);
typedef bool (*OsPortMemoryFactsProvider)(OsPortMemoryFacts* memory);
[[nodiscard]] bool OsPortSystemFactsRead(OsPortSystemFacts* facts);
[[nodiscard]] bool OsPortMemoryFactsRead(OsPortMemoryFacts* memory);
// The host name now (cut at the first '.'); false and empty on failure.
[[nodiscard]] bool OsPortHostName(char* out, size_t size);

// cpuid of a leaf and sub-leaf; false where the processor has no such instruction.
[[nodiscard]] bool OsPortCpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);

// True while a debugger traces this process.
bool OsPortDebuggerPresent();

// The fixed facts of tests (sysfacts_fake.cpp, linked into tests only): a mutable
// record that the providers below copy.
OsPortSystemFacts& OsPortFakeSystemFacts();
[[nodiscard]] bool OsPortSystemFactsFake(OsPortSystemFacts* facts);
[[nodiscard]] bool OsPortMemoryFactsFake(OsPortMemoryFacts* memory);
