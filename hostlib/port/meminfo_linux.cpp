// The process's memory as /proc/self/smaps, mincore and the dynamic loader show it. The
// smaps file is read with a fixed buffer and no allocation; only a mapping with resident
// pages is asked about, in bounded steps, because a sanitizer build maps terabytes of
// shadow that walking page by page would take minutes. Of an anonymous mapping only the
// stretches that have page-table entries are asked about, where the kernel can name them:
// the shadow has resident pages, and mincore still reports on every page of its 14 TiB.
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hostlib/port/lasterror.h"
#include "hostlib/port/meminfo.h"
#include "hostlib/port/sysfacts.h"

namespace {

constexpr uint64_t kPage = 4096;
constexpr size_t kStepPages = 16384;  // 64 MiB of address space per mincore call

struct Mapping {
  uint64_t start, end;
  uint8_t protection;
  bool shared;
  bool fileBacked;  // a file's pages count when in its page cache, mapped here or not
};

// The kernel's page scan of /proc/self/pagemap (Linux 6.7 and later; older kernels refuse
// the request): the stretches of a range whose pages have the asked categories, found
// by walking the page tables, so that a range without tables costs nothing.
struct PageRegion {
  uint64_t start, end, categories;
};
struct PageScan {
  uint64_t size, flags, start, end, walkEnd, vector, vectorLength, maxPages;
  uint64_t categoryInverted, categoryMask, categoryAnyOf, returnMask;
};
constexpr uint64_t kPagePresent = 1u << 3;
constexpr uint64_t kPageSwapped = 1u << 4;
constexpr unsigned long kPageScanRequest = _IOWR('f', 16, PageScan);

// The protection code of a maps line's permissions.
uint8_t Protection(const char* perms, bool fileBacked) {
  const bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
  if (w && x) return OS_PORT_PAGE_EXECUTE_READWRITE;
  if (w) return fileBacked && perms[3] == 'p' ? OS_PORT_PAGE_WRITECOPY : OS_PORT_PAGE_READWRITE;
  if (x) return r ? OS_PORT_PAGE_EXECUTE_READ : OS_PORT_PAGE_EXECUTE;
  return r ? OS_PORT_PAGE_READONLY : OS_PORT_PAGE_NOACCESS;
}

// "start-end perms offset dev inode path".
bool ParseLine(const char* line, Mapping* out) {
  char* rest = nullptr;
  out->start = strtoull(line, &rest, 16);
  if (*rest != '-') return false;
  out->end = strtoull(rest + 1, &rest, 16);
  if (*rest != ' ' || strlen(rest) < 5) return false;
  const char* perms = rest + 1;
  out->shared = perms[3] == 's';
  // Skip offset and device to the inode: a file mapping has one that is not 0.
  const char* at = perms + 4;
  for (int field = 0; field < 2 && at; ++field) {
    at = strchr(at + 1, ' ');
  }
  const bool fileBacked = at && strtoull(at + 1, nullptr, 10) != 0;
  out->protection = Protection(perms, fileBacked);
  out->fileBacked = fileBacked;
  return out->end > out->start;
}

const unsigned char kNoPages[kStepPages] = {};

void AddResident(const Mapping& map, OsPortResidentPage* pages, size_t room, size_t* count) {
  unsigned char vector[kStepPages];
  for (uint64_t step = map.start; step < map.end;) {
    const uint64_t length = map.end - step < kStepPages * kPage ? map.end - step : kStepPages * kPage;
    if (mincore(reinterpret_cast<void*>(step), length, vector) != 0) return;  // not a page mapping ([vsyscall])
    const size_t n = (length + kPage - 1) / kPage;
    // A sparse mapping (a sanitizer's shadow) is mostly steps with nothing resident.
    if (memcmp(vector, kNoPages, n) == 0) {
      step += length;
      continue;
    }
    for (size_t i = 0; i < n; ++i) {
      // Most of a large mapping is not resident: skip eight empty bytes at once.
      if (i % 8 == 0 && i + 8 <= n) {
        uint64_t word;
        memcpy(&word, vector + i, sizeof word);
        if ((word & 0x0101010101010101ull) == 0) {
          i += 7;
          continue;
        }
      }
      if (!(vector[i] & 1)) continue;
      if (*count < room) pages[*count] = OsPortResidentPage{step + i * kPage, map.protection, map.shared};
      ++*count;
    }
    step += length;
  }
}

// An anonymous mapping through the page scan: only its stretches of present or swapped
// pages are asked about; what the scan cannot answer is walked whole.
void AddResidentScanned(int pagemap, const Mapping& map, OsPortResidentPage* pages, size_t room, size_t* count) {
  PageRegion regions[64];
  uint64_t at = map.start;
  while (at < map.end) {
    PageScan scan{};
    scan.size = sizeof scan;
    scan.start = at;
    scan.end = map.end;
    scan.vector = reinterpret_cast<uintptr_t>(regions);
    scan.vectorLength = sizeof regions / sizeof regions[0];
    scan.categoryAnyOf = kPagePresent | kPageSwapped;
    scan.returnMask = kPagePresent | kPageSwapped;
    const int found = pagemap >= 0 ? ioctl(pagemap, kPageScanRequest, &scan) : -1;
    if (found < 0 || scan.walkEnd <= at || scan.walkEnd > map.end) break;
    for (int i = 0; i < found; ++i) {
      Mapping part = map;
      part.start = regions[i].start;
      part.end = regions[i].end;
      AddResident(part, pages, room, count);
    }
    at = scan.walkEnd;
  }
  if (at >= map.end) return;
  Mapping rest = map;
  rest.start = at;
  AddResident(rest, pages, room, count);
}

// The resident size of an smaps "Rss:" line in kB; false for any other line.
bool RssLine(const char* line, uint64_t* kilobytes) {
  if (strncmp(line, "Rss:", 4) != 0) return false;
  *kilobytes = strtoull(line + 4, nullptr, 10);
  return true;
}

bool WorkingSet(OsPortResidentPage* pages, size_t room, size_t* count) {
  *count = 0;
  const int fd = open("/proc/self/smaps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsSetLastErrorFromErrno(errno), false;
  // Without the page scan every mapping is walked whole.
  const int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  char buffer[8192];
  size_t filled = 0;
  Mapping pending{};
  bool havePending = false;  // a mapping line whose "Rss:" line is still to come
  for (;;) {
    const ssize_t got = read(fd, buffer + filled, sizeof buffer - 1 - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      (void)close(fd);  // read-only descriptor: nothing to lose
      if (pagemap >= 0) (void)close(pagemap);  // likewise
      return OsSetLastErrorFromErrno(error), false;
    }
    filled += static_cast<size_t>(got);
    buffer[filled] = '\0';
    char* line = buffer;
    for (char* end = strchr(line, '\n'); end; end = strchr(line, '\n')) {
      *end = '\0';
      Mapping map{};
      uint64_t resident = 0;
      if (ParseLine(line, &map)) {
        pending = map;
        havePending = true;
      } else if (havePending && RssLine(line, &resident)) {
        // Nothing resident in the whole mapping: no page of it is in the working set.
        if (resident != 0 && !pending.fileBacked) {
          AddResidentScanned(pagemap, pending, pages, room, count);
        } else if (resident != 0) {
          AddResident(pending, pages, room, count);
        }
        havePending = false;
      }
      line = end + 1;
    }
    const size_t left = filled - static_cast<size_t>(line - buffer);
    memmove(buffer, line, left);
    filled = left;
    if (got == 0) break;
    if (filled == sizeof buffer - 1) filled = 0;  // a line longer than the buffer: dropped
  }
  (void)close(fd);  // read-only descriptor: nothing to lose
  if (pagemap >= 0) (void)close(pagemap);  // likewise
  return true;
}

struct ModuleWalk {
  OsPortModuleInfo* modules;
  size_t room;
  size_t count;
};

int OneModule(struct dl_phdr_info* info, size_t, void* data) {
  ModuleWalk* walk = static_cast<ModuleWalk*>(data);
  uint64_t low = UINT64_MAX, high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    if (header.p_vaddr < low) low = header.p_vaddr;
    if (header.p_vaddr + header.p_memsz > high) high = header.p_vaddr + header.p_memsz;
  }
  if (high == 0) return 0;
  if (walk->count < walk->room) {
    OsPortModuleInfo& module = walk->modules[walk->count];
    module.u64Base = info->dlpi_addr + low;
    module.u64Size = high - low;
    module.szPath[0] = '\0';
    if (info->dlpi_name && info->dlpi_name[0]) {
      strncpy(module.szPath, info->dlpi_name, sizeof module.szPath - 1);
      module.szPath[sizeof module.szPath - 1] = '\0';
    } else {
      const ssize_t length = readlink("/proc/self/exe", module.szPath, sizeof module.szPath - 1);
      module.szPath[length > 0 ? length : 0] = '\0';
    }
  }
  ++walk->count;
  return 0;
}

bool Modules(OsPortModuleInfo* modules, size_t room, size_t* count) {
  ModuleWalk walk{modules, room, 0};
  (void)dl_iterate_phdr(OneModule, &walk);  // the callback never stops the walk
  *count = walk.count;
  return true;
}

bool Status(OsPortMemStatus* status) {
  OsPortMemoryFacts facts{};
  if (!OsPortMemoryFactsRead(&facts)) return false;
  *status = OsPortMemStatus{facts.u32Load,
                            facts.u64TotalPhysical,
                            facts.u64TotalVirtual,
                            facts.u64TotalPageFile,
                            facts.u64AvailablePhysical,
                            facts.u64AvailableVirtual,
                            facts.u64AvailablePageFile,
                            0};
  return true;
}

// The top of the 47-bit user address space.
uint64_t MaxAddress() { return 0x00007FFFFFFFFFFFull; }

void Flush() { sync(); }
void Trim() { (void)malloc_trim(0); }  // reports only whether memory went back

const OsPortMemInfoOps kSystem = {WorkingSet, Modules, Status, MaxAddress, Flush, Trim};
const OsPortMemInfoOps* g_ops = &kSystem;

}  // namespace

const OsPortMemInfoOps* OsPortMemInfo() { return __atomic_load_n(&g_ops, __ATOMIC_ACQUIRE); }

void OsPortMemInfoSetOps(const OsPortMemInfoOps* ops) {
  __atomic_store_n(&g_ops, ops ? ops : &kSystem, __ATOMIC_RELEASE);
}
