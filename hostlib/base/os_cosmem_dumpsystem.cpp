// The system dump file that an allocation failure leaves in the log folder. It runs
// while the manager's lock word is held, so nothing here allocates through the manager.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_clock.h"
#include "hostlib/base/os_cosinfo.h"
#include "hostlib/base/os_cosmemimpl.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_logline.h"
#include "hostlib/base/os_module.h"
#include "hostlib/port/file.h"
#include "hostlib/port/memory.h"
#include "hostlib/port/meminfo.h"

namespace {

// Writes a text report of the process's resident pages, memory totals and loaded modules, and
// offers the free-chunk sizes, a memory trim and a heap check as separate calls. The report and
// the free-chunk call share one path: the resident pages are read into port memory, sorted by
// address and then folded into runs and gaps. That sort has to come first, because both the chunk
// count and the page map walk the array once and rely on ascending addresses. Small owner objects
// give the port memory back on every return, so a step that fails can simply end the report early.
constexpr size_t kPathSize = 512;

// "<LogDirectory>/<name up to its last dot>_hhmmssmmm<the rest of name>"; false when
// it does not fit.
bool DumpPath(const char* name, char* path) {
  const char* folder = OsCfgValue(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, nullptr);
  if (!folder || !*folder) return false;  // never into whatever folder the process runs in
  const size_t length = strlen(folder);
  // A slash is added only when the configured folder does not already end in one.
  const char* separator = length > 0 && folder[length - 1] != '/' ? "/" : "";
  OsTimeRecord now{};
  // A failed clock read does not stop the dump; the stamp is then made of zeros.
  if (OsTimeGetLocal(&now, 0, nullptr) != OS_STS_SUCCESS) now = OsTimeRecord{};
  char stamp[32];
  if (SStrPrintf(stamp, sizeof stamp, "_%02d%02d%02d%03d", now.u16Hour, now.u16Minute, now.u16Second,
                 now.u16Millisecond) < 0) {
    return false;
  }
  if (!name) return SStrPrintf(path, kPathSize, "%s%sNvqMem%s.txt", folder, separator, stamp) >= 0;
  const char* dot = strrchr(name, '.');
  // Splits at the last dot so that the stamp goes before the extension: "scan.log" at 14:05:09.007
  // becomes "scan_140509007.log". A name without a dot is used whole and gets no extension.
  const int stem = static_cast<int>(dot ? static_cast<size_t>(dot - name) : strlen(name));
  return SStrPrintf(path, kPathSize, "%s%s%.*s%s%s", folder, separator, stem, name, stamp, dot ? dot : "") >= 0;
}

constexpr uint64_t kPage = 4096;
// One row of the page map: 64 pages of 4,096 bytes, 262,144 bytes in all.
constexpr uint64_t kBlock = 64 * kPage;
constexpr size_t kModules = 256;
// Leaves room for a path of 511 characters besides the address, the size and the line end.
constexpr size_t kModuleLine = 600;

// Lines formatted into a stack buffer with the library's formatter and written straight
// to the port file: nothing on this path allocates through the manager.
class DumpWriter {
 public:
  explicit DumpWriter(OsPortFile* file) : m_file(file) {}
  // A failed write is only remembered. Later writes are still tried, and DumpSystem reports the
  // failure once at the end.
  void Text(const char* text) {
    uint32_t done = 0;
    if (!OsPortFileWrite(m_file, text, static_cast<uint32_t>(strlen(text)), &done)) m_failed = true;
  }
  template <typename... Args>
  void Line(const char* format, Args... args) {
    char line[2048];
    if (SStrPrintf(line, sizeof line, format, args...) < 0) m_failed = true;  // written as far as it fits
    Text(line);
  }
  bool Failed() const { return m_failed; }

 private:
  OsPortFile* m_file;
  bool m_failed = false;
};

// Working memory of the port, given back when the object goes.
class PortBlock {
 public:
  // The result can be null, for size 0 or a failed commit, so callers test Get() before use.
  explicit PortBlock(size_t size) : m_block(size ? OsPortVirtualCommit(size) : nullptr) {}
  ~PortBlock() {
    if (m_block) (void)OsPortVirtualFree(m_block);  // only a region of ours; nothing to report from a dump
  }
  // A copy would free the same region a second time.
  PortBlock(const PortBlock&) = delete;
  PortBlock& operator=(const PortBlock&) = delete;
  void* Get() const { return m_block; }

 private:
  void* m_block;
};

// The 16 largest chunks seen, kept in ascending size order.
struct TopChunks {
  struct Entry {
    uint64_t start, end, size;
  } entry[16] = {};
  // Entry 0 is the smallest and is the one pushed out. Smaller entries slide down until the new
  // one fits: with 0, 4, 8 at the top, offering 6 leaves 4, 6, 8. A size equal to the smallest is
  // not taken, so empty gaps do not enter a fresh list.
  void Offer(uint64_t start, uint64_t end, uint64_t size) {
    if (size <= entry[0].size) return;
    size_t at = 0;
    while (at + 1 < 16 && entry[at + 1].size < size) {
      entry[at] = entry[at + 1];
      ++at;
    }
    entry[at] = Entry{start, end, size};
  }
};

// The counts cover every run and gap found, not just the 16 kept. Each run adds one to both, even
// when the gap before it is empty.
struct Chunks {
  TopChunks free, used;
  uint32_t freeCount = 0, usedCount = 0;
};

// Runs of consecutive resident pages among sorted pages up to bound: the gap before
// each run is a free chunk, the run itself a used chunk.
Chunks CountChunks(const OsPortResidentPage* pages, size_t count, uint64_t bound) {
  Chunks chunks;
  uint64_t previousLast = 0;
  bool any = false;
  for (size_t i = 0; i < count && pages[i].u64Address <= bound;) {
    const uint64_t first = pages[i].u64Address;
    uint64_t last = first;
    while (i + 1 < count && pages[i + 1].u64Address <= bound && pages[i + 1].u64Address == last + kPage) {
      last = pages[++i].u64Address;
    }
    ++i;
    const uint64_t gap = any ? first - previousLast - kPage : first;
    // The recorded start is the address of the last resident page before the gap, so end minus
    // start is one page more than the size, except for the first gap.
    chunks.free.Offer(any ? previousLast : 0, first, gap);
    ++chunks.freeCount;
    // The recorded end is the address of the run's last page, not the byte after it; the size adds
    // that page.
    chunks.used.Offer(first, last, last - first + kPage);
    ++chunks.usedCount;
    previousLast = last;
    any = true;
  }
  return chunks;
}

// The resident pages sorted by address, in port memory given back when the object goes.
struct WorkingSet {
  WorkingSet() = default;
  WorkingSet(const WorkingSet&) = delete;
  WorkingSet& operator=(const WorkingSet&) = delete;
  ~WorkingSet() {
    if (pages) (void)OsPortVirtualFree(pages);  // only a region of ours; nothing to report from a dump
  }
  OsPortResidentPage* pages = nullptr;
  size_t count = 0;
};

// Reads the status and the sorted pages; false after the failing step's line.
bool ReadWorkingSet(OsPortMemStatus* status, WorkingSet* set) {
  const OsPortMemInfoOps* ops = OsPortMemInfo();
  // A failed status query is not fatal; its figures then read as zero.
  if (!ops->memoryStatus(status)) *status = OsPortMemStatus{};
  size_t needed = 0;
  // The first call passes no buffer and only asks how many entries are needed.
  if (!ops->workingSet(nullptr, 0, &needed)) {
    OS_MEM_LOG(1, "mem>>> QueryWorkingSet failed...");
    return false;
  }
  // The spare 4,096 entries take pages that become resident between the two calls.
  const size_t room = needed + 4096;
  // Keeps the multiplication below from wrapping into a block that is too small.
  if (room > SIZE_MAX / sizeof(OsPortResidentPage)) {
    OS_MEM_LOG(1, "mem>>> GlobalAlloc failed...");
    return false;
  }
  // From here on set owns the block, so the later failure returns release it too.
  set->pages = static_cast<OsPortResidentPage*>(OsPortVirtualCommit(room * sizeof(OsPortResidentPage)));
  if (!set->pages) {
    OS_MEM_LOG(1, "mem>>> GlobalAlloc failed...");
    return false;
  }
  if (!ops->workingSet(set->pages, room, &set->count)) {
    OS_MEM_LOG(1, "mem>>> QueryWorkingSet failed...");
    return false;
  }
  // The reported count can exceed the array. Cutting it to room keeps the sort and all later walks
  // inside the block.
  if (set->count > room) {
    OS_MEM_LOG(1, "mem>>> Buffer overflow (we'll keep going)...%ld %ld", static_cast<long>(set->count),
               static_cast<long>(room));
    set->count = room;
  }
  // Orders by page base; the low 12 bits of an address are ignored.
  std::sort(set->pages, set->pages + set->count, [](const OsPortResidentPage& a, const OsPortResidentPage& b) {
    return (a.u64Address & ~0xFFFull) < (b.u64Address & ~0xFFFull);
  });
  return true;
}

// The map letter of a resident page.
char PageLetter(const OsPortResidentPage& page) {
  // Only the low five bits choose the letter. The codes that return directly from the switch keep
  // their letter even for a shared page; the others become uppercase, so code 4 is 'w' when
  // private and 'W' when shared.
  const unsigned protection = page.u8Protection & 0x1F;
  char letter;
  switch (protection) {
    case 0: case 8: case 16: case 24: return '?';
    case 1: case 9: letter = 'r'; break;
    case 2: case 3: case 6: case 7: case 10: case 11: case 14: case 15: letter = 'x'; break;
    case 4: case 12: letter = 'w'; break;
    case 5: letter = 'c'; break;
    case 13: return 'c';
    default: letter = 'g'; break;
  }
  return page.blShared ? static_cast<char>(letter - 'a' + 'A') : letter;
}

void* Address(uint64_t value) { return reinterpret_cast<void*>(static_cast<uintptr_t>(value)); }
// Decimal megabytes: 4,096 bytes print as 0.004.
double Mb(uint64_t bytes) { return static_cast<double>(bytes) / 1000000.0; }

void WriteTop(DumpWriter* out, const char* title, const TopChunks& top) {
  out->Text(title);
  // The entries are in ascending order, so walking down prints the largest first. Unused entries
  // appear as rows of zeros.
  for (int i = 15; i >= 0; --i) {
    out->Line("  %p:%p %12.3f MB\r\n", Address(top.entry[i].start), Address(top.entry[i].end), Mb(top.entry[i].size));
  }
  out->Text("\r\n");
}

// Steps after the file is open; false ends the dump where a step failed.
bool WriteModules(DumpWriter* out) {
  PortBlock modulesBlock(kModules * sizeof(OsPortModuleInfo));
  PortBlock linesBlock(kModules * kModuleLine);
  auto* modules = static_cast<OsPortModuleInfo*>(modulesBlock.Get());
  auto* lines = static_cast<char*>(linesBlock.Get());
  if (!modules || !lines) {
    OS_MEM_LOG(1, "mem>>> GlobalAlloc failed...");
    return false;
  }
  size_t count = 0;
  if (!OsPortMemInfo()->modules(modules, kModules, &count)) {
    OS_MEM_LOG(1, "mem>>> EnumProcessModules failed...");
    return false;
  }
  // The count may be larger than the array, so it is cut before it is used as an index.
  if (count > kModules) {
    OS_MEM_LOG(1, "mem>>> Only got %d of %d modules...", static_cast<int>(count), static_cast<int>(kModules));
    count = kModules;
  }
  out->Text("DLLs\r\nAddress    Size     Filename\r\n"
            "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\r\n");
  // Only these pointers are sorted; the 600-byte lines stay where they are, and linesBlock must
  // outlive the array's use.
  const char* sorted[kModules];
  for (size_t i = 0; i < count; ++i) {
    char* line = lines + i * kModuleLine;
    char path[512];
    SStrCpy(path, sizeof path, modules[i].szPath);
    if (SStrPrintf(line, kModuleLine, "%p %10d %s\r\n", Address(modules[i].u64Base),
                   static_cast<int>(modules[i].u64Size), path) < 0) {
      // A line that does not fit becomes empty: it sorts to the front and adds nothing to the
      // file.
      line[0] = '\0';
    }
    sorted[i] = line;
  }
  std::sort(sorted, sorted + count, [](const char* a, const char* b) { return strcmp(a, b) < 0; });
  for (size_t i = 0; i < count; ++i) out->Text(sorted[i]);
  return true;
}

// Prints a row only for blocks that hold a resident page, and a blank line wherever blocks were
// skipped. The outer loop has no step of its own: block comes from pages[i], so the inner loop
// consumes at least that page.
void WriteMap(DumpWriter* out, const OsPortResidentPage* pages, size_t count, uint64_t maxAddress) {
  bool first = true;
  uint64_t previousBlock = 0;
  for (size_t i = 0; i < count && pages[i].u64Address <= maxAddress;) {
    const uint64_t block = pages[i].u64Address / kBlock;
    char map[65];
    memset(map, '.', 64);
    map[64] = '\0';
    for (; i < count && pages[i].u64Address <= maxAddress && pages[i].u64Address / kBlock == block; ++i) {
      // The column is the page's place in its block: 0x45000 lies in the row of 0x40000, column 5.
      map[(pages[i].u64Address % kBlock) / kPage] = PageLetter(pages[i]);
    }
    if (first ? block != 0 : block != previousBlock + 1) out->Text("\r\n");
    out->Line("%p %s\r\n", Address(block * kBlock), map);
    first = false;
    previousBlock = block;
  }
}

void WriteDump(DumpWriter* out) {
  OsPortMemStatus status{};
  WorkingSet set;
  // Nothing has been written yet, so a failure here adds no text to the file.
  if (!ReadWorkingSet(&status, &set)) return;
  const OsPortResidentPage* pages = set.pages;
  const size_t count = set.count;
  OsTimeRecord now{};
  if (OsTimeGetLocal(&now, 0, nullptr) != OS_STS_SUCCESS) now = OsTimeRecord{};
  out->Line("NVQ Memory Dump (%04d/%02d/%02d %02d:%02d:%02d.%03d)\r\n\r\n", now.u16Year, now.u16Month, now.u16Day,
            now.u16Hour, now.u16Minute, now.u16Second, now.u16Millisecond);
  // The chunks are bounded by the total virtual size, while the map below is bounded by the
  // highest application address.
  const Chunks chunks = CountChunks(pages, count, status.u64TotalVirtual);
  char application[256] = "", module[512] = "";
  OsCfgModuleFileName(nullptr, application, sizeof application, false);
  OsCfgModuleFileName(OsCfgModuleHandle(), module, sizeof module, false);
  // The arguments must keep the order and types of the format. Bytes is derived from the page
  // count: 1,000 pages give 4.096 MB.
  out->Line(
      "Application:          %s\r\nModule:               %s\r\n\r\nMemory Load:          %d%% in use\r\n"
      "Total Physical:   %12.3f MB\r\nTotal Virtual:    %12.3f MB\r\nTotal Pagefile:   %12.3f MB\r\n"
      "Avail Physical:   %12.3f MB\r\nAvail Virtual:    %12.3f MB\r\nAvail Pagefile:   %12.3f MB\r\n"
      "Avail Extended:   %12.3f MB\r\n\r\nBytes:            %12.3f MB\r\nPages:            %12d\r\n"
      "Free Chunks:      %12d\r\nUsed Chunks:      %12d\r\n\r\n",
      application, module, static_cast<int>(status.u32Load), Mb(status.u64TotalPhysical), Mb(status.u64TotalVirtual),
      Mb(status.u64TotalPageFile), Mb(status.u64AvailablePhysical), Mb(status.u64AvailableVirtual),
      Mb(status.u64AvailablePageFile), Mb(status.u64AvailableExtended), Mb(count * kPage), static_cast<int>(count),
      static_cast<int>(chunks.freeCount), static_cast<int>(chunks.usedCount));
  WriteTop(out, "Top 16 Largest Contiguous Free Chunks in User-Space:\r\n", chunks.free);
  WriteTop(out, "Top 16 Largest Contiguous Used Chunks in User-Space:\r\n", chunks.used);
  if (!WriteModules(out)) return;
  out->Text(
      "\r\nKey\r\n~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\r\n\r\n"
      "r - readonly          w - read/write       x - executable\r\n"
      "c - copy-on-write     g - guard page       ? - not accessed\r\n"
      ". - free              (uppercase means it's shared)\r\n\r\n");
  out->Text("Memory Dump\r\n~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\r\n\r\n");
  WriteMap(out, pages, count, OsPortMemInfo()->maxApplicationAddress());
}

}  // namespace

void COsMemImpl::DumpSystem(const char* name) {
  OS_MEM_LOG(4, "mem>>> DumpSystem running...");
  char path[kPathSize];
  if (!DumpPath(name, path)) {
    OS_MEM_LOG(1, "mem>>> error creating...<%s>", path);
    return;
  }
  OsPortFile* file = OsPortFileOpen(path, OS_PORT_OPEN_ALWAYS, OS_PORT_ACCESS_WRITE, 0);
  if (!file) {
    OS_MEM_LOG(1, "mem>>> error creating...<%s>", path);
    return;
  }
  // The writer only borrows the file. WriteDump may stop at several points, but control comes back
  // here, so the file is closed in one place.
  DumpWriter out(file);
  WriteDump(&out);
  if (out.Failed()) OS_MEM_LOG(1, "mem>>> error writing...<%s>", path);
  OsPortFileClose(file);
}

void COsMem::DumpSystem(const char* name) {
  if (!m_posmemimpl) {
    OS_MEM_LOG(0x40, "mem>>> m_posmemimpl is null...");
    return;
  }
  m_posmemimpl->DumpSystem(name);
}

EOSSTS OsMemFreeChunks(OsMemList* list) {
  if (!list) {
    OS_MEM_LOG(0x40, "mem>>> a_posmemlist is null...");
    return OS_STS_FAIL;
  }
  *list = OsMemList{};
  OsPortMemStatus status{};
  WorkingSet set;
  if (!ReadWorkingSet(&status, &set)) return OS_STS_FAIL;
  const Chunks chunks = CountChunks(set.pages, set.count, status.u64TotalVirtual);
  // The count is 16 even when fewer gaps exist; the sizes at the end are then zero. Reading
  // entry[15 - i] turns the ascending list into largest first.
  list->u32Count = 16;
  for (int i = 0; i < 16; ++i) list->au64Size[i] = chunks.free.entry[15 - i].size;
  return OS_STS_SUCCESS;
}

void OsMemCleanRam() {
  // The figures are queried only when there is a log to receive them; the flush and trim run
  // either way.
  if (OsLogPresent()) {
    OS_MEM_LOG(1, "mem>>> CleanRam Before: FreePhysical:%I64d FreeVirtual:%I64d",
               static_cast<long long>(OsInfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEPHYSICAL, 0, false)),
               static_cast<long long>(OsInfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEVIRTUAL, 0, false)));
  }
  OsPortMemInfo()->flushVolumes();
  OsPortMemInfo()->trimWorkingSet();
  if (OsLogPresent()) {
    OS_MEM_LOG(1, "mem>>> CleanRam After:  FreePhysical:%I64d FreeVirtual:%I64d",
               static_cast<long long>(OsInfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEPHYSICAL, 0, false)),
               static_cast<long long>(OsInfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEVIRTUAL, 0, false)));
  }
}

void OsMemHeapValidate(const char* file, int line) {
  // Without this log bit the heaps are not checked at all.
  if ((OsLogGetLevel() & 0x200) == 0) return;
  // The first heap that fails stops the walk: one pair of lines at most.
  if (OsPortHeapValidationFailures() > 0) {
    OS_MEM_LOG(0x40, "mem>>> HeapValidate failed...");
    // Passes the caller's file and line, so this entry points at the place that asked for the
    // check.
    OsLogMessage(file, line, 1, "mem>>> The error occurred here...");
  }
}
