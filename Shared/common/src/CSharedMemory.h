#pragma once
// A mapping of a physical address range. Mode 0: "/dev/mem", synchronous and
// uncached; mode 1: "/dev/nqMem", cached, with explicit cache maintenance (when it
// is missing, mode 0 with a warning). The mapping is made on first use, at the
// 16 KiB page base that holds the range.
#include <cstddef>
#include <cstdint>

class CSharedMemory {
 public:
  static constexpr uint32_t kPageMask = 0x3FFFU;  // 16 KiB pages

  CSharedMemory(uint32_t physical, uint32_t size, unsigned mode);
  explicit CSharedMemory(unsigned mode);
  ~CSharedMemory();
  CSharedMemory(const CSharedMemory&) = delete;
  CSharedMemory& operator=(const CSharedMemory&) = delete;

  // Sets the range and maps it; the virtual start, 0 on failure.
  uintptr_t Map(uint32_t physical, uint32_t size);
  uintptr_t GetVirtual();
  void* PhysToVirt(uint32_t physical);
  uint32_t VirtToPhys(const void* pointer);
  bool Invalidate(const void* pointer, uint32_t length);
  bool Flush(const void* pointer, uint32_t length);

  uint32_t GetSize() const { return m_size; }
  uint32_t GetPhysical() const { return m_physStart; }
  unsigned mode() const { return m_mode; }
  void* mapping() const { return m_mapping; }
  size_t mappingLength() const { return m_mappingLength; }

 private:
  bool Inside(const void* pointer) const;
  bool Cache(const void* pointer, uint32_t length, unsigned long request, const char* failure);

  int m_fd;
  uintptr_t m_virtStart;
  uintptr_t m_virtEnd;
  uint32_t m_physStart;
  uint32_t m_physEnd;
  uint32_t m_size;
  unsigned m_mode;
  void* m_mapping;
  size_t m_mappingLength;
};
