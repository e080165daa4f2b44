#pragma once
// Bytes that end right before a page nobody may touch: reading one byte past them
// ends the test with a fault, whatever the build.
#include <cstddef>
#include <cstring>

class GuardedBytes {
 public:
  // size bytes copied from data, with no terminator after them.
  GuardedBytes(const void* data, size_t size);
  ~GuardedBytes();
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  template <class T = char>
  T* Get() const {
    return reinterpret_cast<T*>(m_bytes);
  }

 private:
  void* m_map = nullptr;
  size_t m_mapped = 0;
  char* m_bytes = nullptr;
};
