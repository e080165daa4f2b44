#include "tests/support/long_text.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr size_t kBlock = 2u << 20;  // 2 MiB: a 4 GiB range takes 2,048 mappings

// Writes the block of fill bytes into fd in one piece; false on failure.
bool Fill(int fd, char fill) {
  if (ftruncate(fd, kBlock) != 0) return false;
  void* block = mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (block == MAP_FAILED) return false;
  memset(block, fill, kBlock);
  munmap(block, kBlock);
  return true;
}

// An unnamed file of one block on a disk file system, written with one call so that
// its page cache can hold it as one large page; -1 when there is none.
int DiskBlock(char fill) {
  std::string buffer(kBlock, fill);
  const char* tmp = getenv("TMPDIR");
  for (const char* folder : {tmp && *tmp ? tmp : "/tmp", "/var/tmp"}) {
    const int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (write(fd, buffer.data(), kBlock) == static_cast<ssize_t>(kBlock)) return fd;
    close(fd);
  }
  return -1;
}

// A memory file of one block, every byte fill; -1 on failure.
int MemoryBlock(char fill) {
  const int fd = memfd_create("long_text", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (!Fill(fd, fill)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The address sanitizer checks a string or copy of gigabytes by reading its shadow (an
// eighth of its size) whole, and each small page of shadow read for the first time
// costs a fault. Large pages for the range's shadow make that a fault per 2 MiB; on
// huge false the shadow takes small pages again and gives its pages back.
void ShadowPages(void* begin, size_t size, bool huge) {
#if defined(__SANITIZE_ADDRESS__)
  size_t scale = 0, offset = 0;
  __asan_get_shadow_mapping(&scale, &offset);
  const uintptr_t first = (reinterpret_cast<uintptr_t>(begin) >> scale) + offset;
  const uintptr_t last = ((reinterpret_cast<uintptr_t>(begin) + size) >> scale) + offset;
  const uintptr_t from = (first + kBlock - 1) / kBlock * kBlock;
  const uintptr_t to = last / kBlock * kBlock;
  if (to <= from) return;
  // Advice only: where it is refused the check costs what it did.
  (void)madvise(reinterpret_cast<void*>(from), to - from, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  if (!huge) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
#else
  (void)begin;
  (void)size;
  (void)huge;
#endif
}

}  // namespace

RepeatedRegion::RepeatedRegion(size_t size, char fill) {
  const size_t blocks = (size + kBlock - 1) / kBlock;
  const size_t mapped = blocks * kBlock;
  // One block more than needed, so that the blocks can start at a multiple of their size.
  void* reserved = mmap(nullptr, mapped + kBlock, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) return;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(reserved) + kBlock - 1) / kBlock * kBlock;
  char* const range = reinterpret_cast<char*>(start);
  // The slack before and after the aligned range goes back.
  const size_t before = static_cast<size_t>(range - static_cast<char*>(reserved));
  if (before) munmap(reserved, before);
  if (kBlock - before) munmap(range + mapped, kBlock - before);
  int fd = DiskBlock(fill);
  if (fd < 0) fd = MemoryBlock(fill);
  bool ok = fd >= 0;
  // Every page is mapped as the block is placed (writable: the block is shared), so a
  // pass over gigabytes takes no page fault per page. Where the block is one large
  // page at an aligned place, each repetition is one entry of the page tables, not
  // 512: under a hypervisor that shadows the page tables, the first touch of each small
  // page costs far more than reading it, which made a pass over gigabytes take minutes.
  for (size_t i = 0; ok && i < blocks; ++i) {
    void* at = range + i * kBlock;
    ok = mmap(at, kBlock, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0) == at;
  }
  if (fd >= 0) close(fd);
  if (!ok) {
    munmap(range, mapped);
    return;
  }
  m_base = range;
  m_size = size;
  m_mapped = mapped;
  ShadowPages(m_base, m_mapped, true);
}

RepeatedRegion::~RepeatedRegion() {
  if (!m_base) return;
  // The shadow first, while the range is still this region's and nothing else's.
  ShadowPages(m_base, m_mapped, false);
  munmap(m_base, m_mapped);
}

LongText::LongText(size_t length, char fill) : RepeatedRegion(length + 1, fill), m_length(length) {
  if (!m_base) return;
  // The block that holds the terminator becomes a private copy of its own.
  const size_t last = length / kBlock * kBlock;
  void* at = m_base + last;
  void* copy = mmap(at, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (copy != at) {
    munmap(m_base, m_mapped);
    m_base = nullptr;
    return;
  }
  memset(copy, fill, length - last);
  m_base[length] = '\0';
}
