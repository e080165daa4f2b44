#pragma once
// The handle pattern of the library. A public class COsXxx holds exactly one
// member, m_posxxximpl, pointing at its COsXxxImpl; every method first checks it:
//
//   #define IMPL_CHECK(fallback) OS_IMPL_CHECK(m_posxxximpl, 64, "m_posxxximpl is null...", fallback)
//   EOSSTS COsXxx::Open(const char* name) { IMPL_CHECK(OS_STS_FAIL); return m_posxxximpl->Open(name); }
//
// Objects the library makes with new are traced: OS_NEW(COsXxxImpl) and OS_DELETE(p).
#include <cstdint>
#include <new>
#include <utility>

#include "hostlib/base/os_logline.h"
#include "hostlib/port/memory.h"

// Writes a class's missing-implementation message (when a logger exists).
void OsHandleMissing(const char* file, int line, uint32_t level, const char* message);

// Returns fallback (leave it empty in a void method) when impl is null. A unit
// spread over several files names its one source with OS_IMPL_CHECK_AT.
#define OS_IMPL_CHECK_AT(source, impl, level, message, fallback) \
  do {                                                           \
    if ((impl) == nullptr) {                                     \
      OsHandleMissing((source), __LINE__, (level), (message));   \
      return fallback;                                           \
    }                                                            \
  } while (0)
#define OS_IMPL_CHECK(impl, level, message, fallback) OS_IMPL_CHECK_AT(__FILE__, impl, level, message, fallback)

// Writes "mem>>> addr:%p  size:%7d  new %s" while logging is on.
void OsTraceNew(const char* file, int line, const void* address, int size, const char* className);
// Writes "mem>>> addr:%p delete-object" while logging is on.
void OsTraceDelete(const char* file, int line, const void* address);

// Creates a zero-initialised T (null when memory is short) and traces it.
template <class T, class... Args>
T* OsNewTraced(const char* file, int line, const char* className, Args&&... args) {
  T* object = new (std::nothrow) T(std::forward<Args>(args)...);
  if (!object) OsPortNoteAllocationFailure();
  OsTraceNew(file, line, object, static_cast<int>(sizeof(T)), className);
  return object;
}

// Traces and deletes object, leaving the pointer null; a null pointer does nothing.
template <class T>
void OsDeleteTraced(const char* file, int line, T*& object) {
  if (!object) return;
  OsTraceDelete(file, line, object);
  delete object;
  object = nullptr;
}

#define OS_NEW(T, ...) OsNewTraced<T>(__FILE__, __LINE__, #T, ##__VA_ARGS__)
#define OS_DELETE(pointer) OsDeleteTraced(__FILE__, __LINE__, pointer)
