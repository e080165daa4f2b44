// Fixed machine facts for tests: a four-processor workstation of a known version.
#include <cstring>

#include "hostlib/port/sysfacts.h"

namespace {

OsPortSystemFacts MakeFacts() {
  OsPortSystemFacts facts;
  memset(&facts, 0, sizeof facts);
  facts.blPlatformNt = true;
  facts.u32Major = 6;
  facts.u32Minor = 1;
  facts.u32Build = 7601;
  facts.u32ServicePackMajor = 1;
  facts.u32ProductType = 1;
  facts.i32MachineBits = 64;
  facts.i32ProcessBits = 64;
  facts.u32CpuCount = 4;
  // Twelve characters, which with the terminator fill the 13-byte field exactly.
  strcpy(facts.cpu.szVendor, "GenuineTest1");
  strcpy(facts.cpu.szBrand, "Test CPU @ 2.00GHz");
  facts.cpu.u32Family = 6;
  facts.cpu.u32Model = 14;
  facts.cpu.u32Stepping = 3;
  facts.cpu.u32CacheKb = 256;
  facts.cpu.u32Leaf1Edx = (1u << 0) | (1u << 23) | (1u << 25) | (1u << 26) | (1u << 28);
  facts.cpu.u32Leaf1Ecx = (1u << 0) | (1u << 20);
  facts.cpu.u32Ext1Ecx = 1u << 6;
  // Processors 0 to 2 run at 2000 MHz; processor 3 is counted in u32CpuCount but its clock is
  // unknown.
  for (size_t i = 0; i < OS_PORT_MAX_CPUS; ++i) facts.ai32Mhz[i] = i < 3 ? 2000 : -1;
  // In field order: 8 GiB physical with 4 GiB free, which matches the load of 50 percent, then 128
  // and 100 TiB virtual, then 12 and 6 GiB page file.
  facts.memory = {8ull << 30, 4ull << 30, 128ull << 40, 100ull << 40, 12ull << 30, 6ull << 30, 50};
  strcpy(facts.szUserName, "tester");
  strcpy(facts.szVolumeDeviceId, "/");
  strcpy(facts.szVolumeSerial, "0123abcd-0000-0000-0000-000000000000");
  strcpy(facts.szHostName, "testhost");
  return facts;
}

}  // namespace

OsPortSystemFacts& OsPortFakeSystemFacts() {
  // Built on the first call and then shared, so a test's change stays visible to both providers
  // until it is undone.
  static OsPortSystemFacts s_facts = MakeFacts();
  return s_facts;
}

bool OsPortSystemFactsFake(OsPortSystemFacts* facts) {
  *facts = OsPortFakeSystemFacts();
  return true;
}

bool OsPortMemoryFactsFake(OsPortMemoryFacts* memory) {
  *memory = OsPortFakeSystemFacts().memory;
  return true;
}
