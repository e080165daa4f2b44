/*
 * Maps a range of physical memory into the process and converts addresses between the two views.
 * The constructor or Map sets the range; GetVirtual opens the device and maps the range when first
 * needed, and later calls reuse that mapping. PhysToVirt triggers this by itself, whereas
 * VirtToPhys, Invalidate and Flush fail until a mapping exists. The object owns the descriptor and
 * the mapping until it is destroyed. No lock guards the first mapping, so threads sharing an
 * object should have it mapped beforehand.
 */
#include "Shared/common/src/CSharedMemory.h"

#include <cerrno>

#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/common/src/DeviceFiles.h"
#include "platform/qp/qpcpp.h"

namespace {

DebugLogModule g_log("../Shared/common/src/CSharedMemory", 0U, true);

// Settles the mode before anything is opened, so m_mode names the device really used and Cache can
// rely on it. Modes other than 1 pass through unchecked.
unsigned ChooseMode(unsigned mode) {
  if (mode == 1U && !DeviceMemoryExists(1U)) {
    QP::QFCritSect cs;
    ConsolePrintf("WARNING:: Using cache coherent memory (SLOW)!!!!\n");
    return 0U;
  }
  return mode;
}

}  // namespace

CSharedMemory::CSharedMemory(uint32_t physical, uint32_t size, unsigned mode) : CSharedMemory(mode) {
  m_physStart = physical;
  m_size = size;
  m_physEnd = physical + size;
}

CSharedMemory::CSharedMemory(unsigned mode)
    : m_fd(-1),
      m_virtStart(0U),
      m_virtEnd(0U),
      m_physStart(0U),
      m_physEnd(0U),
      m_size(0U),
      m_mode(ChooseMode(mode)),
      m_mapping(nullptr),
      m_mappingLength(0U) {}

CSharedMemory::~CSharedMemory() {
  DeviceMemoryUnmap(m_mapping, m_mappingLength);
  DeviceClose(m_fd);
}

uintptr_t CSharedMemory::Map(uint32_t physical, uint32_t size) {
  m_physStart = physical;
  m_size = size;
  m_physEnd = physical + size;
  return GetVirtual();
}

uintptr_t CSharedMemory::GetVirtual() {
  if (m_mapping != nullptr) return m_virtStart;
  if (m_fd < 0) m_fd = DeviceMemoryOpen(m_mode);
  // The mapping must start on a page boundary, so the range is widened downwards. For physical
  // 0x10005000 and size 0x2000 the base is 0x10004000, the offset 0x1000 and the length 0x3000.
  const uint32_t pageBase = m_physStart & ~kPageMask;
  const uint32_t offset = m_physStart - pageBase;
  const size_t length = static_cast<size_t>(offset) + m_size;
  if (m_fd < 0) {
    // errno is copied first because the logging calls may overwrite it.
    const int error = errno;
    LogTrace(g_log, __LINE__, "CSharedMemory", "open(/dev/mem) failed", static_cast<uint32_t>(error), 0U);
    QP::QFCritSect cs;
    ConsolePrintf("ERROR: open(/dev/mem) = %d\n", -error);
    return 0U;
  }
  void* const mapping = DeviceMemoryMap(m_fd, pageBase, length);
  if (mapping == nullptr) {
    DeviceClose(m_fd);
    // Back to -1 so that the next call opens the device again instead of using a closed
    // descriptor.
    m_fd = -1;
    LogTrace(g_log, __LINE__, "CSharedMemory", "mmap failed", m_size, m_physStart);
    QP::QFCritSect cs;
    ConsolePrintf("ERROR: mmap(size=%u, addr=0x%08X) failed\n", static_cast<unsigned>(length),
                  static_cast<unsigned>(m_physStart));
    return 0U;
  }
  // A non-null m_mapping tells the other methods that the virtual bounds are valid, so it is set
  // only after success. It keeps the page base, which unmapping needs, while m_virtStart points at
  // the address that was asked for.
  m_mapping = mapping;
  m_mappingLength = length;
  m_virtStart = reinterpret_cast<uintptr_t>(mapping) + offset;
  m_virtEnd = m_virtStart + m_size;
  return m_virtStart;
}

void* CSharedMemory::PhysToVirt(uint32_t physical) {
  // GetVirtual comes first since it may have to create the mapping. The end is exclusive: with
  // start 0x10005000 and size 0x2000, 0x10006FFF converts and 0x10007000 is refused.
  if (GetVirtual() != 0U && physical >= m_physStart && physical < m_physEnd) {
    return reinterpret_cast<void*>(m_virtStart + (physical - m_physStart));
  }
  LogTrace(g_log, __LINE__, "CSharedMemory", "Bad address", physical, 0U);
  return nullptr;
}

bool CSharedMemory::Inside(const void* pointer) const {
  const uintptr_t p = reinterpret_cast<uintptr_t>(pointer);
  // Bytes between the page base and m_virtStart are mapped too, but count as outside.
  return m_mapping != nullptr && p >= m_virtStart && p < m_virtEnd;
}

uint32_t CSharedMemory::VirtToPhys(const void* pointer) {
  if (Inside(pointer)) {
    return m_physStart + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer) - m_virtStart);
  }
  // The trace word is 32-bit: the pointer's low half.
  LogTrace(g_log, __LINE__, "CSharedMemory", "Bad pointer", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)),
           0U);
  // 0 means failure, yet a range that starts at physical 0 gives the same answer for its first
  // byte.
  return 0U;
}

bool CSharedMemory::Cache(const void* pointer, uint32_t length, unsigned long request, const char* failure) {
  // Only the first byte is checked against the range; the caller has to keep pointer plus length
  // inside it.
  if (!Inside(pointer)) {
    LogTrace(g_log, __LINE__, "CSharedMemory", "Bad pointer",
             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)), 0U);
    return false;
  }
  // Uncached memory needs no maintenance, so this succeeds without a driver call. It follows the
  // range check so that a bad pointer fails in either mode.
  if (m_mode == 0U) return true;
  // The driver takes the address as the program sees it; on the 32-bit scanner it
  // fits the word.
  if (!DeviceMemoryCache(m_fd, request, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)), length)) {
    LogTrace(g_log, __LINE__, "CSharedMemory", failure, static_cast<uint32_t>(errno), 0U);
    return false;
  }
  return true;
}

bool CSharedMemory::Invalidate(const void* pointer, uint32_t length) {
  return Cache(pointer, length, 256UL, "INVALIDATE Failed");
}

bool CSharedMemory::Flush(const void* pointer, uint32_t length) {
  return Cache(pointer, length, 512UL, "FLUSH Failed");
}
