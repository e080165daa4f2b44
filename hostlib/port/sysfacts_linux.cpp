/*
 * Collects the machine's facts from system calls, the cpuid instruction and text files under
 * /proc, /sys and /etc. OsPortSystemFactsRead zeroes the record first and then has a helper fill
 * each group, so a helper that gives up early leaves its fields zero or empty and the read goes
 * on. The memory and host name readers can also be called alone and then report a failed system
 * call through the last error.
 */
#include <cpuid.h>
#include <errno.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "hostlib/port/lasterror.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/port/wow64.h"

namespace {

// Text too long for the field is cut, and the result is still terminated.
void CopyText(char* out, size_t size, const std::string& text) {
  snprintf(out, size, "%s", text.c_str());
}

void ReadVersion(OsPortSystemFacts* facts) {
  // Callers choose their newest path for the newest version they know (10.0);
  // the build is the kernel's release number and the name is the real system's.
  facts->blPlatformNt = true;
  facts->u32Major = 10;
  facts->u32Minor = 0;
  facts->u32ProductType = 1;
  struct utsname name;
  if (uname(&name) != 0) return;
  unsigned major = 0, minor = 0, patch = 0;
  // A release of 6.1.55-generic gives build 55; a part that does not parse stays 0.
  sscanf(name.release, "%u.%u.%u", &major, &minor, &patch);
  facts->u32Build = patch;
  const std::string text = std::string(name.sysname) + " " + name.release;
  CopyText(facts->szOsName, sizeof facts->szOsName, text);
}

void ReadCpu(OsPortCpuFacts* cpu) {
  uint32_t r[4] = {0, 0, 0, 0};
  if (!OsPortCpuid(0, 0, r)) return;
  const uint32_t maxLeaf = r[0];
  // The vendor text comes in the order EBX, EDX, ECX. Its 13th byte is the terminator left by the
  // caller's memset.
  memcpy(cpu->szVendor, &r[1], 4);
  memcpy(cpu->szVendor + 4, &r[3], 4);
  memcpy(cpu->szVendor + 8, &r[2], 4);
  if (maxLeaf >= 1 && OsPortCpuid(1, 0, r)) {
    // Takes the four-bit base fields: EAX 0x000906EA gives family 6, model 14 and stepping 10.
    cpu->u32Family = (r[0] >> 8) & 0xF;
    cpu->u32Model = (r[0] >> 4) & 0xF;
    cpu->u32Stepping = r[0] & 0xF;
    cpu->u32Leaf1Ecx = r[2];
    cpu->u32Leaf1Edx = r[3];
    // Bit 31 of ECX is set under a hypervisor, and only then does leaf 0x40000000 hold its name,
    // here in plain EBX, ECX, EDX order.
    if ((r[2] >> 31) & 1 && OsPortCpuid(0x40000000, 0, r)) {
      memcpy(cpu->szHyperVendor, &r[1], 4);
      memcpy(cpu->szHyperVendor + 4, &r[2], 4);
      memcpy(cpu->szHyperVendor + 8, &r[3], 4);
    }
  }
  if (!OsPortCpuid(0x80000000, 0, r)) return;
  const uint32_t maxExt = r[0];
  if (maxExt >= 0x80000001 && OsPortCpuid(0x80000001, 0, r)) {
    cpu->u32Ext1Ecx = r[2];
    cpu->u32Ext1Edx = r[3];
  }
  // Three leaves give 16 bytes each, at offsets 0, 16 and 32; byte 48 stays zero and ends the
  // text.
  for (uint32_t leaf = 0x80000002; leaf <= 0x80000004 && leaf <= maxExt; ++leaf) {
    if (OsPortCpuid(leaf, 0, r)) memcpy(cpu->szBrand + 16 * (leaf - 0x80000002), r, 16);
  }
  // The upper half of ECX is the level 2 cache size in KB: 0x01006040 gives 256.
  if (maxExt >= 0x80000006 && OsPortCpuid(0x80000006, 0, r)) cpu->u32CacheKb = r[2] >> 16;
}

// Nominal clock of one processor: the frequency driver's base or maximum (kHz), else
// the processor's line in /proc/cpuinfo; -1 when neither tells.
int32_t ReadMhz(unsigned cpu) {
  static const char* const kFiles[] = {"base_frequency", "cpuinfo_max_freq"};
  for (const char* file : kFiles) {
    std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/" + file);
    long long khz = 0;
    // 2400000 kHz becomes 2400; a missing file or a zero moves on to the next source.
    if (in >> khz && khz > 0) return static_cast<int32_t>(khz / 1000);
  }
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  long current = -1;
  while (std::getline(info, line)) {
    // Each processor's block starts with its number, so current tells whose "cpu MHz" line
    // follows.
    if (line.rfind("processor", 0) == 0) current = strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
    if (current == static_cast<long>(cpu) && line.rfind("cpu MHz", 0) == 0) {
      return static_cast<int32_t>(strtod(line.c_str() + line.find(':') + 1, nullptr));
    }
  }
  return -1;
}

// The machine's processors, whatever this process is bound to.
uint32_t CpuCount() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf answers -1 on failure, which counts as one processor.
  return online > 0 ? static_cast<uint32_t>(online) : 1;
}

void ReadUser(OsPortSystemFacts* facts) {
  // The effective user is named, which differs from the login user in a set-user-ID program.
  const struct passwd* entry = getpwuid(geteuid());
  if (entry && entry->pw_name) CopyText(facts->szUserName, sizeof facts->szUserName, entry->pw_name);
}

// The machine id (32 hex digits) written as a GUID without braces.
void ReadVolume(OsPortSystemFacts* facts) {
  CopyText(facts->szVolumeDeviceId, sizeof facts->szVolumeDeviceId, "/");
  std::ifstream in("/etc/machine-id");
  std::string id;
  // An id of another length would break the fixed cuts below, so the serial stays empty.
  if (!(in >> id) || id.size() != 32) return;
  const std::string guid = id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" +
                           id.substr(16, 4) + "-" + id.substr(20, 12);
  CopyText(facts->szVolumeSerial, sizeof facts->szVolumeSerial, guid);
}

// The first number in statm is the whole virtual size in pages; an unreadable file counts as 0.
uint64_t ProcessVirtualSize() {
  std::ifstream in("/proc/self/statm");
  uint64_t pages = 0;
  in >> pages;
  return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

bool OsPortCpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
#if defined(__i386__) || defined(__x86_64__)
  const uint32_t base = leaf & 0x80000000u;
  // Only basic leaves are checked against the processor's maximum. For extended leaves the caller
  // compares with the maximum from leaf 0x80000000 first, as ReadCpu does.
  if (leaf != base && leaf < 0x40000000u) {
    if (__get_cpuid_max(base, nullptr) < leaf) return false;
  }
  __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
  return true;
#else
  (void)leaf;
  (void)subleaf;
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
  OsSetLastError(OS_ERROR_NOT_SUPPORTED);
  return false;
#endif
}

bool OsPortMemoryFactsRead(OsPortMemoryFacts* memory) {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return OsSetLastErrorFromErrno(errno), false;
  // The kernel counts memory in units of mem_unit bytes; a unit of 0 is taken as bytes.
  const uint64_t unit = info.mem_unit ? info.mem_unit : 1;
  memory->u64TotalPhysical = info.totalram * unit;
  memory->u64AvailablePhysical = (info.freeram + info.bufferram) * unit;
  memory->u64TotalPageFile = (info.totalram + info.totalswap) * unit;
  memory->u64AvailablePageFile = (info.freeram + info.bufferram + info.freeswap) * unit;
  struct rlimit limit;
  // User space is 128 TiB in a 64-bit process and 4 GiB in a 32-bit one; a lower RLIMIT_AS
  // replaces it.
  const uint64_t addressSpace = uint64_t{1} << (sizeof(void*) == 8 ? 47 : 32);
  memory->u64TotalVirtual =
      getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < addressSpace
          ? limit.rlim_cur
          : addressSpace;
  const uint64_t used = ProcessVirtualSize();
  memory->u64AvailableVirtual = used < memory->u64TotalVirtual ? memory->u64TotalVirtual - used : 0;
  const uint64_t total = memory->u64TotalPhysical ? memory->u64TotalPhysical : 1;
  // With 8 GiB in total and 2 GiB available the load is 75. The minimum of 1 for total prevents a
  // division by zero.
  memory->u32Load = static_cast<uint32_t>((total - memory->u64AvailablePhysical) * 100 / total);
  return true;
}

bool OsPortHostName(char* out, size_t size) {
  if (!size) return false;
  out[0] = '\0';
  char name[512] = {0};
  // The last byte is kept back because gethostname need not terminate a name it cuts.
  if (gethostname(name, sizeof name - 1) != 0) return OsSetLastErrorFromErrno(errno), false;
  if (char* dot = strchr(name, '.')) *dot = '\0';
  snprintf(out, size, "%s", name);
  return true;
}

bool OsPortSystemFactsRead(OsPortSystemFacts* facts) {
  // The helpers rely on this: they return early without clearing their fields and do not terminate
  // the cpuid texts.
  memset(facts, 0, sizeof *facts);
  ReadVersion(facts);
  facts->i32MachineBits = OsPortMachineBits();
  facts->i32ProcessBits = OsPortProcessBits();
  facts->u32CpuCount = CpuCount();
  ReadCpu(&facts->cpu);
  for (uint32_t i = 0; i < facts->u32CpuCount && i < OS_PORT_MAX_CPUS; ++i) facts->ai32Mhz[i] = ReadMhz(i);
  (void)OsPortMemoryFactsRead(&facts->memory);  // zero sizes stand for unknown
  ReadUser(facts);
  ReadVolume(facts);
  (void)OsPortHostName(facts->szHostName, sizeof facts->szHostName);  // a failure leaves the name empty
  return true;
}

bool OsPortDebuggerPresent() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The number after the 10-character label is the tracer's process id, 0 when there is none.
    if (line.rfind("TracerPid:", 0) == 0) return strtol(line.c_str() + 10, nullptr, 10) != 0;
  }
  return false;
}
