#pragma once
// Inside of the file unit; its files all log under the unit's name.
#include <cstdint>

#include "hostlib/core/os_coslog.h"
#include "hostlib/system/os_cosfile.h"

struct OsPortFile;

#define OS_FILE_SOURCE "os_cosfile.cpp"
#define OS_FILE_LOG(level, ...) OS_LOG_AT(OS_FILE_SOURCE, level, __VA_ARGS__)
#define OS_FILE_TRACE(...)                                 \
  do {                                                     \
    if (OsLogGetLevel() != 0) OS_FILE_LOG(4, __VA_ARGS__); \
  } while (0)

constexpr int kOsFileRegions = 64;
constexpr uint32_t kOsFilePrintfSize = 65536;

struct OsFileRegion {
  uint32_t offset;
  uint32_t size;  // 0: free
};

class COsFileImpl {
 public:
  explicit COsFileImpl(COsFile* owner);
  ~COsFileImpl();

  bool IsOpen() const { return handle != nullptr; }
  // Closes the handle and the printf buffer and forgets the regions.
  void Close();

  char name[512] = {};
  OsFileRegion regions[kOsFileRegions] = {};
  uint32_t printfSize = kOsFilePrintfSize;
  char* printfBuffer = nullptr;
  COsFile* owner = nullptr;
  OsPortFile* handle = nullptr;
  void* module = nullptr;   // the library held; null when none
  bool loadedHere = false;  // this object loaded it and must unload it
};

// COsFile::Lock; with forReading a file open only for reading takes a shared lock,
// which keeps every writer out (writers hold exclusive locks) but not other readers.
EOSSTS OsFileLockRegion(COsFile* file, uint32_t offset, uint32_t size, int32_t timeoutMs, const char* name,
                        bool logBusy, bool forReading);

// Forgets (and, when it was loaded here, unloads) the object's library.
void OsFileLibraryRelease(COsFileImpl* impl);

// The sound player's library, loaded on demand and released by OsFileSoundCleanup.
struct OsFileSoundLibrary {
  void* module;
  void* play;
};
// The process's one record; the first file object made in the process resets it.
OsFileSoundLibrary* OsFileSoundLibraryState();
void OsFileSoundLibraryResetOnce();

// The trace lines of a failed file copy; clears the last error.
void OsFileCopyFailed(const char* source, const char* target);

// A path as the platform may take it: at most 511 UTF-16 characters.
bool OsFilePathFits(const char* path);
