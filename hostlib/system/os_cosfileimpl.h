#pragma once
// Inside of the file unit; its files all log under the unit's name.
#include <atomic>
#include <cstdint>

#include "hostlib/base/os_logline.h"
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


// Block-compressed stream ("NVQCMP01"): this header, then per block of at most
// 65,536 bytes a chunk header and its data. Little-endian, no padding.
constexpr uint32_t kOsCompressBlock = 65536;
#pragma pack(push, 1)
struct OsCompressHeader {
  uint8_t au8Tag[8];
  uint32_t u32HeaderSize;  // 24
  uint32_t u32ChunkSize;   // 16
  uint64_t u64Total;       // input length
};
struct OsCompressChunk {
  uint32_t u32Method;  // EOSCOMPRESS
  uint32_t u32Primary;  // row of the block in its transform (method 2), else 0
  uint32_t u32BlockSize;
  uint32_t u32DataSize;
};
// Split stream ("NVQSPL01"): this header, then the pieces, each a 4-byte length and a
// block-compressed stream of at most 32 MiB of the file.
struct OsSplitHeader {
  uint8_t au8Tag[8];
  uint32_t u32HeaderSize;  // 28
  uint32_t u32PieceHeaderSize;  // 4
  uint64_t u64FileSize;
  uint32_t u32PieceSize;  // 33,554,432; 0 for a file of 0 or 1 byte
};
#pragma pack(pop)
static_assert(sizeof(OsCompressHeader) == 24, "stream header is 24 bytes");
static_assert(sizeof(OsCompressChunk) == 16, "chunk header is 16 bytes");
static_assert(sizeof(OsSplitHeader) == 28, "split header is 28 bytes");

// The transform's arrays for one file, kept by the caller across its blocks and freed
// with OsCompressCacheFree after the file's last block: entry count, sort array and
// initial-order array (n + 1 entries each), and the sort's working ranks.
struct OsCompressCache {
  uint32_t entries = 0;
  uint32_t* sort = nullptr;
  uint32_t* initial = nullptr;
  uint32_t* work = nullptr;  // 4 x (n + 1) entries: ranks, new ranks, order, counts
};
void OsCompressCacheFree(OsCompressCache* cache);

class COsFileImpl {
 public:
  explicit COsFileImpl(COsFile* owner);
  ~COsFileImpl();

  // The block-compressed stream; each returns 0 or 1. *length carries the output's
  // capacity in and the bytes written out. The work buffer holds one block.
  static EOSSTS Compress(uint8_t* output, uint32_t* length, const uint8_t* input, uint32_t inputLength,
                         EOSCOMPRESS method, uint8_t* work, OsCompressCache* cache);
  static EOSSTS Decompress(uint8_t* output, uint32_t* length, const uint8_t* stream, uint32_t streamLength,
                           uint8_t* work);
  static EOSSTS BWTTransform(uint8_t* output, uint32_t capacity, const uint8_t* block, uint32_t n,
                             uint32_t* primary, OsCompressCache* cache);
  static EOSSTS BWTUntransform(uint8_t* output, uint32_t capacity, const uint8_t* block, uint32_t n,
                               uint32_t primary);
  static EOSSTS MoveToFront(uint8_t* output, uint32_t capacity, const uint8_t* input, uint32_t n);
  static EOSSTS UnmoveToFront(uint8_t* output, uint32_t capacity, const uint8_t* input, uint32_t n);
  static EOSSTS PackBits(uint8_t* output, uint32_t capacity, const uint8_t* input, uint32_t n,
                         uint32_t* outputLength);
  static EOSSTS UnpackBits(uint8_t* output, uint32_t capacity, const uint8_t* input, uint32_t m,
                           uint32_t* outputLength);

  // The split stream: appends the file's stream at the output's position, or restores
  // the stream at the input's position into a file.
  static EOSSTS CompressFile(COsFile* output, uint64_t* appended, const char* source, EOSCOMPRESS method,
                             OsFileProgressCallback callback, OsFileProgress* progress);
  static EOSSTS DecompressFile(const char* target, uint64_t* restored, COsFile* input,
                               OsFileProgressCallback callback, OsFileProgress* progress);

  // Packages: made or appended to from a file, a wildcard's matches or a folder tree,
  // and restored below a destination folder.
  static EOSSTS PackageCreate(const char* package, const char* source, uint8_t includeImages, uint32_t mode,
                              uint8_t descend, EOSCOMPRESS method, OsFileProgressCallback callback,
                              const char* prefix);
  static EOSSTS PackageExtract(const char* destination, const char* package, uint8_t merge,
                               OsFileProgressCallback callback, uint8_t dump);

  // The console and the sound player (process-wide state; see COsFile).
  static void ConsolePrint(const char* text);
  static void ConsolePrompt(const char* prefix, const char* prompt, char* buffer, size_t size);
  static EOSSTS SoundPlay(const char* path);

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

  // The change monitor (os_cosfile_monitor.cpp). Flags polled by other threads are atomic.
  void Monitor(COsThread* thread);
  void MonitorEvents(COsThread* thread);
  void MonitorStop();
  bool MonitorRescan(COsFileMonitorEntry** list);
  void MonitorDropDeleted();
  void MonitorReport();  // a watch that cannot go on: status 257 and one callback
  COsThread* monitorThread = nullptr;
  COsThread* eventsThread = nullptr;
  class COsLnk* changes = nullptr;
  std::atomic<bool> eventsReady{false};
  char patternText[256] = {};
  char* patterns[32] = {};
  char watched[512] = {};
  OsFileMonitorCallback callback = nullptr;
  void* callbackArgument = nullptr;
  std::atomic<EOSSTS> monitorStatus{OS_STS_SUCCESS};
  COsFileMonitorEntry* known = nullptr;
  volatile uint32_t knownLock = 0;
  bool folder = false;
  char tag[64] = {};
  std::atomic<bool> initialCall{false};
  std::atomic<bool> ended{true};
  std::atomic<bool> watching{false};  // the monitor thread's watch is in place (or failed)
  struct OsPortEvent* stopEvent = nullptr;
  std::atomic<bool> stopFlag{false};
};

// COsFile::Lock; with forReading a file open only for reading takes a shared lock,
// which keeps every writer out (writers hold exclusive locks) but not other readers.
EOSSTS OsFileLockRegion(COsFile* file, uint32_t offset, uint32_t size, int32_t timeoutMs, const char* name,
                        bool logBusy, bool forReading);

// What a package holds for a file that could not be read, formatted with the status.
extern const char* const kOsPackageReplacement;

// COsFile::Open; with noFollow a last component that is a link is never followed (the
// open fails with 258), for names in folders that others may write.
EOSSTS OsFileOpenWith(COsFile* file, const char* path, EOSFILEOPEN open, EOSFILEACCESS access, EOSFILESHARE share,
                      bool noFollow);

// Forgets (and, when it was loaded here, unloads) the object's library.
void OsFileLibraryRelease(COsFileImpl* impl);

// The sound player, found on demand and forgotten by OsFileSoundCleanup.
struct OsFileSoundLibrary {
  void* module;
  void* play;
};
// The process's one record; the first file object made in the process resets it.
OsFileSoundLibrary* OsFileSoundLibraryState();
void OsFileSoundLibraryResetOnce();
// Under the record's lock: finds the player when none is held yet and starts it on
// path. 0, 1 without a player (*where names the one looked for), or the player's error.
uint32_t OsFileSoundLibraryPlay(const char* path, const char** where);

// The trace lines of a failed file copy; clears the last error.
void OsFileCopyFailed(const char* source, const char* target);

// A path as the platform may take it: at most 511 UTF-16 characters.
bool OsFilePathFits(const char* path);
