#include "tests/support/long_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr size_t kBlock = 2u << 20;  // 2 MiB: a 4 GiB range takes 2,048 mappings

// A memory file of one block, every byte fill; -1 on failure.
int FilledBlock(char fill) {
  const int fd = memfd_create("long_text", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (ftruncate(fd, kBlock) != 0) {
    close(fd);
    return -1;
  }
  void* block = mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (block == MAP_FAILED) {
    close(fd);
    return -1;
  }
  memset(block, fill, kBlock);
  munmap(block, kBlock);
  return fd;
}

}  // namespace

RepeatedRegion::RepeatedRegion(size_t size, char fill) {
  const size_t blocks = (size + kBlock - 1) / kBlock;
  const size_t mapped = blocks * kBlock;
  void* range = mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (range == MAP_FAILED) return;
  const int fd = FilledBlock(fill);
  bool ok = fd >= 0;
  // Every page is mapped as the block is placed (writable: the block is shared memory),
  // so a pass over gigabytes takes no page fault per page: one fault per 4 KiB page is
  // what made such tests slow on a loaded or virtualised machine.
  for (size_t i = 0; ok && i < blocks; ++i) {
    void* at = static_cast<char*>(range) + i * kBlock;
    ok = mmap(at, kBlock, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0) == at;
  }
  if (fd >= 0) close(fd);
  if (!ok) {
    munmap(range, mapped);
    return;
  }
  m_base = static_cast<char*>(range);
  m_size = size;
  m_mapped = mapped;
}

RepeatedRegion::~RepeatedRegion() {
  if (m_base) munmap(m_base, m_mapped);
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
