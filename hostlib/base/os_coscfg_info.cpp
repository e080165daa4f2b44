// System facts: collected once per start from the facts provider and handed out by
// index for one processor.
#include "hostlib/base/os_cosinfo.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_module.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/file.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/module.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/port/memory.h"

namespace {

// One processor record as the facts hold it.
struct CpuRecord {
  // The record's own position in the array, the one field besides mhz that differs between
  // processors.
  uint32_t index;
  OsPortCpuFacts cpu;
  int32_t mhz;
  int32_t processBits;
  int32_t machineBits;
};

// The process-wide result of one collection. OsCfgInfoReset drops only the collected mark and the
// processor records; the texts stay until the next collection overwrites them, and userName is not
// touched by either.
struct Facts {
  bool collected = false;
  char build[64] = "";
  char name[512] = "";
  char version[64] = "";
  char kernel[64] = "";
  int32_t code = 0;
  int32_t platform = 0;
  int32_t servicePack = 0;
  OsPortSystemFacts system{};
  CpuRecord* cpus = nullptr;  // cpuSlots (count + 1) records while collected
  // One more than the processor count: 4 processors give 5 slots. The last record is filled but
  // Processor never hands it out.
  size_t cpuSlots = 0;
  char userName[256] = "";
  char hostName[512] = "";
};

// Stop may run from a static destructor or exit handler of the program, after this
// file's own would have run: the record has no destructor, and the processor records
// live from the collection to the stop that forgets them.
static_assert(std::is_trivially_destructible<Facts>::value, "the facts must outlive every exit handler");
Facts g_facts;
// The part of its path that marks the scanner service's own program.
constexpr const char* kServiceProgramMark = "vudaduzidevaziro";
// Null until OsInfoSetServiceCheck installs one; UserName then skips the service case.
std::atomic<OsInfoServiceCheck> g_serviceCheck{nullptr};
OsPortSystemFactsProvider g_provider = OsPortSystemFactsRead;
OsPortMemoryFactsProvider g_memoryProvider = OsPortMemoryFactsRead;

// One Windows version with its code and name for a workstation and for a server. Callers compare
// the codes, so a row's numbers must stay as they are.
struct VersionName {
  uint32_t major, minor;
  int32_t workstation, server;
  const char* workstationName;
  const char* serverName;
};

const VersionName kVersions[] = {
    {5, 0, 7, 7, "Win2K", "Win2K"},           {5, 1, 8, 8, "WinXP", "WinXP"},
    {5, 2, 8, 8, "WinXP", "WinXP"},           {6, 0, 10, 11, "WinVista", "Win2008"},
    {6, 1, 12, 13, "Win7", "Win2008R2"},      {6, 2, 14, 15, "Win8", "Win2012"},
    {6, 3, 16, 17, "Win8.1", "Win2012R2"},
};

// Derives platform, code, name and service pack from the raw version. The code comes from the
// version numbers alone, even when the platform supplies its own name at the end.
void NameVersion(const OsPortSystemFacts& system) {
  g_facts.platform = 1;
  if (!system.blPlatformNt) {
    g_facts.code = 1;
    SStrPrintf(g_facts.name, sizeof g_facts.name, "WinXX%02d%02d", system.u32Major, system.u32Minor);
  } else if (system.u32Major == 4) {
    g_facts.code = 6;
    SStrCpy(g_facts.name, sizeof g_facts.name, "WinNT");
  } else {
    // Code 18 is preset for every NT version from 5 up that has no row, 10.0 among them; a
    // matching row replaces it. Version 6.1 with product type 1 gives 12 and "Win7", with another
    // type 13 and "Win2008R2".
    g_facts.code = 18;
    SStrCpy(g_facts.name, sizeof g_facts.name, "Win10");
    for (const VersionName& row : kVersions) {
      if (row.major != system.u32Major || row.minor != system.u32Minor) continue;
      const bool workstation = system.u32ProductType == 1;
      g_facts.code = workstation ? row.workstation : row.server;
      SStrCpy(g_facts.name, sizeof g_facts.name, workstation ? row.workstationName : row.serverName);
    }
  }
  // A platform that names itself shows its own name; the code stays the one callers know.
  if (system.szOsName[0]) SStrCpy(g_facts.name, sizeof g_facts.name, system.szOsName);
  // Major and minor are packed into one number: service pack 3.0 reads as 300.
  g_facts.servicePack = static_cast<int32_t>(system.u32ServicePackMajor * 100 + system.u32ServicePackMinor);
}

// Leaves a null pointer and no slots, so a repeated call does nothing and CpuCount reads 0 until
// the next build.
void FreeProcessors() {
  delete[] g_facts.cpus;
  g_facts.cpus = nullptr;
  g_facts.cpuSlots = 0;
}

void BuildProcessors(const OsPortSystemFacts& system) {
  // A provider that reports no processors still gets one, because the read functions refuse every
  // index when the count is 0.
  const uint32_t count = system.u32CpuCount ? system.u32CpuCount : 1;
  FreeProcessors();
  CpuRecord* cpus = new (std::nothrow) CpuRecord[static_cast<size_t>(count) + 1]();
  if (!cpus) return OsPortNoteAllocationFailure();  // every processor fact is then unsupported
  g_facts.cpus = cpus;
  g_facts.cpuSlots = static_cast<size_t>(count) + 1;
  CpuRecord first{};
  first.cpu = system.cpu;
  // Leading blanks of the brand text are dropped.
  const char* brand = system.cpu.szBrand;
  while (*brand == ' ') ++brand;
  memmove(first.cpu.szBrand, brand, strlen(brand) + 1);
  first.processBits = system.i32ProcessBits;
  first.machineBits = system.i32MachineBits;
  for (uint32_t i = 0; i <= count; ++i) {
    g_facts.cpus[i] = first;
    g_facts.cpus[i].index = i;
    // A processor without a known clock reads -1, never its neighbour's value.
    g_facts.cpus[i].mhz = i < count && i < OS_PORT_MAX_CPUS ? system.ai32Mhz[i] : -1;
  }
}

// The added 1 excludes the spare slot: with 5 slots, processor 3 passes (4 < 5) and processor 4
// gives null.
const CpuRecord* Processor(long processor) {
  if (!g_facts.cpus || processor < 0 || static_cast<size_t>(processor) + 1 >= g_facts.cpuSlots) return nullptr;
  return &g_facts.cpus[static_cast<size_t>(processor)];
}

int32_t CpuCount() { return g_facts.cpus ? static_cast<int32_t>(g_facts.cpuSlots - 1) : 0; }

// Renews the memory figures only; all other facts stay as they were collected.
void RefreshMemory() { g_memoryProvider(&g_facts.system.memory); }

// Feature flag of an index, or -1 when the index is not a feature.
int FeatureFlag(uint32_t index, const OsPortCpuFacts& cpu) {
  // The bits are those of the CPUID feature words. SSE4A and 3DNow come from the extended leaf,
  // the others from leaf 1.
  switch (index) {
    case OS_CFGINFO_CPU_IS_FPU: return cpu.u32Leaf1Edx & 1;
    case OS_CFGINFO_CPU_IS_MMX: return (cpu.u32Leaf1Edx >> 23) & 1;
    case OS_CFGINFO_CPU_IS_SSE: return (cpu.u32Leaf1Edx >> 25) & 1;
    case OS_CFGINFO_CPU_IS_SSE2: return (cpu.u32Leaf1Edx >> 26) & 1;
    case OS_CFGINFO_CPU_IS_HYPERTHREADING: return (cpu.u32Leaf1Edx >> 28) & 1;
    case OS_CFGINFO_CPU_IS_SSE3: return cpu.u32Leaf1Ecx & 1;
    case OS_CFGINFO_CPU_IS_SSSE3: return (cpu.u32Leaf1Ecx >> 9) & 1;
    case OS_CFGINFO_CPU_IS_SSE41: return (cpu.u32Leaf1Ecx >> 19) & 1;
    case OS_CFGINFO_CPU_IS_SSE42: return (cpu.u32Leaf1Ecx >> 20) & 1;
    case OS_CFGINFO_CPU_IS_POPCNT: return (cpu.u32Leaf1Ecx >> 23) & 1;
    case OS_CFGINFO_CPU_IS_SSE4A: return (cpu.u32Ext1Ecx >> 6) & 1;
    case OS_CFGINFO_CPU_IS_3DNOW: return (cpu.u32Ext1Edx >> 31) & 1;
    default: return -1;
  }
}

// A number fact shared by the Long and LongLong reads; false when the index is not one.
bool NumberFact(uint32_t index, long processor, int64_t* value) {
  const CpuRecord* record = Processor(processor);
  const int feature = record ? FeatureFlag(index, record->cpu) : 0;
  // The second call, on empty facts, asks only whether the index is a feature at all. So a feature
  // without a processor record reads 0, while any other index goes on to the tables below, even
  // though feature is 0 there too.
  if (feature >= 0 && FeatureFlag(index, OsPortCpuFacts{}) >= 0) return *value = feature, true;
  switch (index) {
    case OS_CFGINFO_OS_PLATFORM: *value = g_facts.platform; return true;
    case OS_CFGINFO_OS_VERSIONCODE: *value = g_facts.code; return true;
    case OS_CFGINFO_OS_SERVICEPACK: *value = g_facts.servicePack; return true;
    case OS_CFGINFO_MEM_LOAD: *value = g_facts.system.memory.u32Load; return true;
    case OS_CFGINFO_CPU_TOTAL: *value = CpuCount(); return true;
    case OS_CFGINFO_CPU_LEVEL: *value = 0; return true;
    default: break;
  }
  // Without a record the processor numbers are still known indexes and read 0; false is kept for
  // indexes that are no number fact.
  if (!record) {
    switch (index) {
      case OS_CFGINFO_CPU_CACHESIZE: case OS_CFGINFO_CPU_FAMILY: case OS_CFGINFO_CPU_MODEL:
      case OS_CFGINFO_CPU_MHZ: case OS_CFGINFO_CPU_STEPPING: case OS_CFGINFO_CPU_PROCESSBITS:
      case OS_CFGINFO_CPU_MACHINEBITS: *value = 0; return true;
      default: return false;
    }
  }
  switch (index) {
    case OS_CFGINFO_CPU_CACHESIZE: *value = record->cpu.u32CacheKb; return true;
    case OS_CFGINFO_CPU_FAMILY: *value = record->cpu.u32Family; return true;
    case OS_CFGINFO_CPU_MODEL: *value = record->cpu.u32Model; return true;
    case OS_CFGINFO_CPU_MHZ: *value = record->mhz; return true;
    case OS_CFGINFO_CPU_STEPPING: *value = record->cpu.u32Stepping; return true;
    case OS_CFGINFO_CPU_PROCESSBITS: *value = record->processBits; return true;
    case OS_CFGINFO_CPU_MACHINEBITS: *value = record->machineBits; return true;
    default: return false;
  }
}

// Every indexed read passes through here first, so the processor must be valid even for facts that
// do not depend on it. When the records could not be allocated the count is 0 and all these reads
// are refused, the system name included.
bool OutOfRange(const char* variant, uint32_t index, long processor, bool log, bool withIndex) {
  if (processor >= 0 && processor < CpuCount()) return false;
  if (log && withIndex) {
    OS_CFG_LOG(1, "COsCfg::%s: Unsupported...%d %ld >= %ld", variant, static_cast<int>(index), processor,
               static_cast<long>(CpuCount()));
  } else if (log) {
    OS_CFG_LOG(1, "COsCfg::%s: Unsupported...%ld >= %ld", variant, processor, static_cast<long>(CpuCount()));
  }
  return true;
}

}  // namespace

void OsCfgInfoSetProviders(OsPortSystemFactsProvider system, OsPortMemoryFactsProvider memory) {
  g_provider = system ? system : OsPortSystemFactsRead;
  g_memoryProvider = memory ? memory : OsPortMemoryFactsRead;
  // Drops what the former providers supplied, so that the next read collects from the new ones.
  OsCfgInfoReset();
}

void OsCfgInfoReset() {
  // Texts handed out from a processor record (model, vendor, hypervisor vendor) point into the
  // array freed here and must not be used after a reset.
  g_facts.collected = false;
  FreeProcessors();
}

void OsCfgInfoCollect() {
  if (g_facts.collected) return;
  OsPortSystemFacts* system = new OsPortSystemFacts;
  // Whatever the provider leaves unset then reads as zero or empty text.
  memset(system, 0, sizeof *system);
  g_provider(system);
  g_facts.system = *system;
  delete system;
  const OsPortSystemFacts& facts = g_facts.system;
  // Two digits each: 6.1 gives "0601" and 10.0 gives "1000". The kernel text is the same.
  SStrPrintf(g_facts.version, sizeof g_facts.version, "%02d%02d", facts.u32Major, facts.u32Minor);
  SStrCpy(g_facts.kernel, sizeof g_facts.kernel, g_facts.version);
  SStrPrintf(g_facts.build, sizeof g_facts.build, "%d", facts.u32Build);
  NameVersion(facts);
  BuildProcessors(facts);
  // Set last, and also when the processor records could not be allocated, so a failed allocation
  // is not tried again before a reset.
  g_facts.collected = true;
}

// Takes no processor and skips the range check, so the name is available even when there are no
// processor records.
const char* OsCfgInfoOsName() {
  OsCfgInfoCollect();
  return g_facts.name;
}

bool OsInfoGetBool(uint32_t index, long processor, bool log) {
  OsCfgInfoCollect();
  if (OutOfRange("InfoGetBool", index, processor, log, false)) return false;
  const CpuRecord* record = Processor(processor);
  // The index decides first: one that is no feature gives -1 and is reported as unsupported, while
  // a feature the processor lacks gives a plain false.
  const int feature = FeatureFlag(index, record ? record->cpu : OsPortCpuFacts{});
  if (feature < 0) {
    if (log) OS_CFG_LOG(1, "COsCfg::InfoGetBool: Unsupported...%d", static_cast<int>(index));
    return false;
  }
  return feature != 0;
}

int32_t OsInfoGetLong(uint32_t index, long processor, bool log) {
  OsCfgInfoCollect();
  if (OutOfRange("InfoGetLong", index, processor, log, false)) return 0;
  int64_t value = 0;
  if (index == OS_CFGINFO_OS_KERNELVERSIONSTRING) {
    // The version text becomes a number in base 10: "0601" gives 601 and "1000" gives 1000.
    return static_cast<int32_t>(strtol(g_facts.kernel[0] == '0' ? g_facts.kernel + 1 : g_facts.kernel, nullptr, 10));
  }
  // SSSE3 is refused in this read although NumberFact knows it; the Bool and LongLong reads answer
  // it. The memory load comes from the last refresh, as this function makes none.
  if (index == OS_CFGINFO_CPU_IS_SSSE3 || !NumberFact(index, processor, &value)) {
    if (log) OS_CFG_LOG(1, "COsCfg::InfoGetLong: Unsupported...%d", static_cast<int>(index));
    return 0;
  }
  return static_cast<int32_t>(value);
}

int64_t OsInfoGetLongLong(uint32_t index, long processor, bool log) {
  OsCfgInfoCollect();
  if (OutOfRange("InfoGetLongLong", index, processor, log, false)) return 0;
  // A reference, not a copy: RefreshMemory writes into the same record, so the available figures
  // below are read after their renewal. The totals are returned as collected.
  const OsPortMemoryFacts& memory = g_facts.system.memory;
  switch (index) {
    case OS_CFGINFO_MEM_TOTALPHYSICAL: return static_cast<int64_t>(memory.u64TotalPhysical);
    case OS_CFGINFO_MEM_TOTALVIRTUAL: return static_cast<int64_t>(memory.u64TotalVirtual);
    case OS_CFGINFO_MEM_TOTALPAGEFILE: return static_cast<int64_t>(memory.u64TotalPageFile);
    case OS_CFGINFO_MEM_AVAILABLEPHYSICAL: return RefreshMemory(), static_cast<int64_t>(memory.u64AvailablePhysical);
    case OS_CFGINFO_MEM_AVAILABLEVIRTUAL: return RefreshMemory(), static_cast<int64_t>(memory.u64AvailableVirtual);
    case OS_CFGINFO_MEM_AVAILABLEPAGEFILE: return RefreshMemory(), static_cast<int64_t>(memory.u64AvailablePageFile);
    // Renews the figure, then leaves the switch so that NumberFact returns it.
    case OS_CFGINFO_MEM_LOAD: RefreshMemory(); break;
    default: break;
  }
  int64_t value = 0;
  if (!NumberFact(index, processor, &value)) {
    if (log) OS_CFG_LOG(1, "COsCfg::InfoGetLongLong: Unsupported...%d", static_cast<int>(index));
    return 0;
  }
  return value;
}

namespace {

// Who the process runs for: inside an image-acquisition host that service; the scanner
// service's own program, when its service manager runs it as this very process, that
// service; else the account.
void UserName(char* out, size_t size) {
  if (OsPortModuleLoaded("wia.so") || OsPortModuleLoaded("acqdrv.so")) return (void)SStrCpy(out, size, "WIA");
  char program[OS_CFG_PATH];
  OsCfgModuleFileName(nullptr, program, sizeof program, false);
  // The mark is in lower case and strstr minds case, so the path is lowered before the search.
  for (char* c = program; *c; ++c) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
  const char* service = OsCfgValue(OS_CFGSECTION_BRAND, OS_CFGTAG_SERVICENAME, nullptr);
  const OsInfoServiceCheck check = g_serviceCheck.load(std::memory_order_acquire);
  // The service check is called only when the path carries the mark and a service name is
  // configured. If any condition fails, the account name is used.
  if (strstr(program, kServiceProgramMark) && service && service[0] && check && check(service)) {
    return (void)SStrCpy(out, size, service);
  }
  OsSetLastError(OS_ERROR_SUCCESS);
  SStrCpy(out, size, g_facts.system.szUserName);
}

}  // namespace

// Never returns null: a refused processor or an unknown index gives "(nodata)". The texts belong
// to this file's storage, so the caller must not free them.
const char* OsInfoGetString(uint32_t index, long processor, bool log) {
  OsCfgInfoCollect();
  if (OutOfRange("InfoGetString", index, processor, log, true)) return "(nodata)";
  const CpuRecord* record = Processor(processor);
  switch (index) {
    case OS_CFGINFO_OS_BUILDSTRING: return g_facts.build;
    case OS_CFGINFO_OS_NAMESTRING: return g_facts.name;
    case OS_CFGINFO_OS_VERSIONSTRING: return g_facts.version;
    case OS_CFGINFO_OS_KERNELVERSIONSTRING: return g_facts.kernel;
    case OS_CFGINFO_OS_USERNAME:
      // Computed once per process and kept across starts.
      if (!g_facts.userName[0]) UserName(g_facts.userName, sizeof g_facts.userName);
      return g_facts.userName;
    case OS_CFGINFO_CPU_MODELSTRING: return record ? record->cpu.szBrand : "***none***";
    case OS_CFGINFO_CPU_VENDORSTRING: return record ? record->cpu.szVendor : "***none***";
    case OS_CFGINFO_CPU_HYPERVENDORSTRING: return record ? record->cpu.szHyperVendor : "***none***";
    case OS_CFGINFO_VOLUME_DEVICEID:
      OS_CFG_TRACE("OS_CFGINFO_VOLUME_DEVICEID.............<%s>", g_facts.system.szVolumeDeviceId);
      return g_facts.system.szVolumeDeviceId;
    case OS_CFGINFO_VOLUME_SERIALNUMBER:
      OS_CFG_TRACE("OS_CFGINFO_VOLUME_SERIALNUMBER.........<%s>", g_facts.system.szVolumeSerial);
      return g_facts.system.szVolumeSerial;
    case OS_CFGINFO_NETWORK_HOSTNAME: {
      // Each thread has its own buffer, so the returned pointer outlives the call and other
      // threads do not overwrite it; the next host name read in the same thread does.
      thread_local char t_host[512];
      // With the standard provider the name is read anew at each call, so a renamed host shows at
      // once. A substituted provider's name comes from the collected facts.
      if (g_provider == OsPortSystemFactsRead) {
        (void)OsPortHostName(t_host, sizeof t_host);  // a failure leaves the name empty
      } else {
        SStrCpy(t_host, sizeof t_host, g_facts.system.szHostName);
      }
      OS_CFG_TRACE("OS_CFGINFO_NETWORK_HOSTNAME...........%s", t_host);
      return t_host;
    }
    default:
      if (log) OS_CFG_LOG(1, "COsCfg::InfoGetString: Unsupported...%d", static_cast<int>(index));
      return "(nodata)";
  }
}

// Asks through processor 0, which exists whenever there are records; without them the read logs
// and gives 0.
int32_t OsInfoGetCpuTotal() { return OsInfoGetLong(OS_CFGINFO_CPU_TOTAL, 0, true); }

// The release pairs with the acquire in UserName. Install the check before the first read of the
// user name: once a name is stored, a later check no longer changes it.
void OsInfoSetServiceCheck(OsInfoServiceCheck check) { g_serviceCheck.store(check, std::memory_order_release); }

bool OsIsDebuggerPresent() { return OsPortDebuggerPresent(); }

// 0 stands for a null file as well as for times that cannot be read.
uint64_t OsCfgFileWriteTime(OsPortFile* file) {
  uint64_t written = 0;
  return file && OsPortFileGetTimes(file, nullptr, &written) ? written : 0;
}

int OsCfgCpuCoresPerPackage() {
  uint32_t r[4] = {0, 0, 0, 0};
  // Leaf 0 gives the highest leaf; below 4 the cache leaf used next does not exist, and one core
  // is assumed.
  if (!OsPortCpuid(0, 0, r) || r[0] < 4) return 1;
  uint32_t first[4] = {0, 0, 0, 0};
  if (!OsPortCpuid(4, 0, first) || (first[0] & 0x1F) == 0) return 1;
  for (uint32_t sub = 1; sub < 0x7FFFFFFF; ++sub) {
    // Walks the cache entries until one of type 0 ends the list; the answer itself comes from the
    // first entry. Its top six bits hold the number of cores less one, so 3 there gives 4.
    if (!OsPortCpuid(4, sub, r) || (r[0] & 0x1F) == 0) return static_cast<int>((first[0] >> 26) + 1);
  }
  return 1;
}
