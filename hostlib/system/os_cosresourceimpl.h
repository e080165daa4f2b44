#pragma once
// Inside of the resource unit; its files all log under the unit's name.
#include <cstdint>
#include <string>
#include <vector>

#include "hostlib/base/os_logline.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cosresource.h"

#define OS_RES_SOURCE "os_cosresource.cpp"
#define OS_RES_LOG(level, ...) OS_LOG_AT(OS_RES_SOURCE, level, __VA_ARGS__)
#define OS_RES_TRACE(...)                                 \
  do {                                                    \
    if (OsLogGetLevel() != 0) OS_RES_LOG(4, __VA_ARGS__); \
  } while (0)

class COsResourceImpl {
 public:
  COsResourceImpl() = default;
  ~COsResourceImpl();
  COsResourceImpl(const COsResourceImpl&) = delete;
  COsResourceImpl& operator=(const COsResourceImpl&) = delete;
  void Close();

  const void* data = nullptr;
  uint32_t size = 0;
  char* nameList = nullptr;
  char* cursor = nullptr;
  void* resource = nullptr;        // the entry's own copy of a file's resource (owned)
  void* loadedResource = nullptr;  // unused here: resources need no locking
  void* module = nullptr;
  uint32_t moduleOwned = 0;
};

// True when module names the running program (null, OS_RESOURCE_LOCAL or its path).
bool OsResourceIsProgram(const char* module);

// One file's trailer, read whole: the entries in slot order 62 down.
struct OsResourceTrailerEntry {
  std::string name;
  uint64_t offset;
  uint64_t size;
};
// Opens path in file and reads its entries into entries: 0 (no trailer is no entry);
// 257 the file cannot be read; 1 a damaged trailer. Only the trailer is read: a
// program's file is megabytes, its table a few kilobytes at the end. The file stays
// open for OsResourceReadEntry, which reads the bytes of the file read here even when
// the path is replaced meanwhile.
EOSSTS OsResourceReadTrailer(const char* path, COsFile* file, std::vector<OsResourceTrailerEntry>* entries);
// One entry's bytes (entry.size of them) into out: 0, or 257 when they cannot be read.
EOSSTS OsResourceReadEntry(COsFile* file, const OsResourceTrailerEntry& entry, void* out);
// Checks a trailer image against the file it came from: its entries in order, false
// when an entry lies outside the host and data bytes or slot 62 is free.
[[nodiscard]] bool OsResourceTrailerEntries(const unsigned char* image, uint64_t fileSize,
                                            std::vector<OsResourceTrailerEntry>* entries);
