/*
 * Answers questions about the running process from /proc, getrusage, sysconf and
 * sched_getaffinity. The functions share no state and ask the system afresh on each call, so they
 * can run in any order. Only the memory counters report failure as false; the others fall back to
 * values such as 0 or one processor.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostlib/port/lasterror.h"
#include "hostlib/port/selfinfo.h"

namespace {

// Reads a small /proc file into buffer (terminated); false with the last error set.
bool ReadProcFile(const char* path, char* buffer, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsSetLastErrorFromErrno(errno), false;
  size_t used = 0;
  // One byte stays free for the terminator, so a longer file is cut at size - 1 bytes. The loop is
  // needed because a read may return less than was asked for.
  while (used + 1 < size) {
    const ssize_t n = read(fd, buffer + used, size - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  close(fd);
  buffer[used] = '\0';
  return true;
}

// A "Name:   123 kB" line of /proc/self/status in bytes; 0 when missing.
uint64_t StatusKb(const char* status, const char* name) {
  // strtoull skips the blanks and stops before the unit: "VmHWM:   123 kB" gives 123 * 1024 =
  // 125952.
  const char* at = strstr(status, name);
  return at ? strtoull(at + strlen(name), nullptr, 10) * 1024 : 0;
}

uint64_t MaskOf(const cpu_set_t& set) {
  uint64_t mask = 0;
  for (int cpu = 0; cpu < 64; ++cpu) {
    if (CPU_ISSET(cpu, &set)) mask |= uint64_t{1} << cpu;
  }
  return mask;
}

uint64_t FirstBits(long count) {
  if (count <= 0) return 0;
  // Shifting a 64-bit value by 64 is undefined, so that case is handled apart. A count of 4 gives
  // 16 - 1 = 15, the lowest four bits.
  return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
}

}  // namespace

bool OsPortProcessMemoryRead(OsPortProcessMemory* memory) {
  char status[8192];
  if (!ReadProcFile("/proc/self/status", status, sizeof status)) return false;
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  // The sum is cut to 32 bits, so it starts again from 0 after 4294967295 faults.
  memory->u32PageFaults = static_cast<uint32_t>(usage.ru_minflt + usage.ru_majflt);
  memory->u64PeakWorkingSet = StatusKb(status, "VmHWM:");
  memory->u64PageFileUsage = StatusKb(status, "VmData:");
  memory->u64PeakPageFileUsage = StatusKb(status, "VmPeak:");
  return true;
}

uint64_t OsPortStackCommitted() {
  // A local variable lies on the calling thread's stack, so the mapping that contains its address
  // is the one wanted.
  volatile char here = 0;
  const uintptr_t address = reinterpret_cast<uintptr_t>(&here);
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // Lines are read through a small window so no memory is allocated.
  char window[4096];
  size_t used = 0;
  uint64_t size = 0;
  for (;;) {
    // used is below sizeof window - 1 here, so the request is never for 0 bytes, which would look
    // like the end of the file.
    const ssize_t n = read(fd, window + used, sizeof window - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
    window[used] = '\0';
    char* line = window;
    for (char* end; (end = strchr(line, '\n')) != nullptr; line = end + 1) {
      char* dash = nullptr;
      // A line starting "1000-3000" gives start 0x1000, stop 0x3000 (exclusive) and size 0x2000.
      // Without the dash stop is 0 and nothing matches.
      const uintptr_t start = strtoull(line, &dash, 16);
      const uintptr_t stop = *dash == '-' ? strtoull(dash + 1, nullptr, 16) : 0;
      if (address >= start && address < stop) size = stop - start;
    }
    // line now points at the unfinished last line; it moves to the front so that the next read
    // completes it.
    used = strlen(line);
    // A line longer than the window cannot name the stack: drop it.
    if (used == sizeof window - 1) used = 0;
    memmove(window, line, used);
    if (size) break;
  }
  close(fd);
  return size;
}

void OsPortProcessorInfoRead(OsPortProcessorInfo* info) {
  // Branches below that set no processor type rely on this zero.
  memset(info, 0, sizeof *info);
#if defined(__x86_64__)
  info->u32Architecture = 9;
  info->u32ProcessorType = 8664;
#elif defined(__i386__)
  info->u32Architecture = 0;
  info->u32ProcessorType = 586;
#elif defined(__aarch64__)
  info->u32Architecture = 12;
#elif defined(__arm__)
  info->u32Architecture = 5;
#else
  info->u32Architecture = 0xFFFF;
#endif
  info->u32PageSize = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  info->u32Processors = online > 0 ? static_cast<uint32_t>(online) : 1;
  info->u64ActiveMask = FirstBits(online);
}

// The system mask counts configured processors, including offline ones, unlike u64ActiveMask. A
// failed affinity query gives a process mask of 0.
void OsPortAffinityMasks(uint64_t* process, uint64_t* system) {
  cpu_set_t set;
  CPU_ZERO(&set);
  *process = sched_getaffinity(0, sizeof set, &set) == 0 ? MaskOf(set) : 0;
  *system = FirstBits(sysconf(_SC_NPROCESSORS_CONF));
}
