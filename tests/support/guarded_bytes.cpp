/*
 * Right-aligns a copy of the bytes against an inaccessible page; a failed mapping aborts, so a
 * constructed object always has its block.
 */
#include "tests/support/guarded_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

GuardedBytes::GuardedBytes(const void* data, size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounded up, plus the guard: with 4096-byte pages, 5000 bytes take 3 pages and start at offset
  // 3192.
  const size_t pages = (size + page - 1) / page + 1;
  void* map = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) abort();
  char* guard = static_cast<char*>(map) + (pages - 1) * page;
  if (mprotect(guard, page, PROT_NONE) != 0) abort();
  m_map = map;
  m_mapped = pages * page;
  m_bytes = guard - size;
  memcpy(m_bytes, data, size);
}

GuardedBytes::~GuardedBytes() { munmap(m_map, m_mapped); }
