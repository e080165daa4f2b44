#pragma once
// The process-wide memory manager. Every working buffer of the library comes
// from OsMemAlloc and goes back through OsMemFree; the manager registers each
// live block in a table of 2,048 slots, keeps the statistics (AC allocations,
// FC releases, CC blocks alive, CB bytes alive, PB peak bytes) and traces every
// allocation and release. Objects are not allocated here: they are made with
// OS_NEW (hostlib/base/os_handle.h) and never enter the table.
#include <cstddef>
#include <cstdint>

#include "hostlib/base/os_types.h"

class COsMemImpl;
class COsLnk;

enum EOSMEMMETHOD : uint32_t {
  OS_MEM_METHOD_MALLOC = 1,       // C run time: calloc/free
  OS_MEM_METHOD_GLOBALALLOC = 2,  // the global heap: fixed or movable blocks
};

enum EOSMEMTYPE : uint32_t {
  OS_MEMTYPE_UNDEFINED = 0,
  OS_MEMTYPE_MALLOC = 1,
  OS_MEMTYPE_GLOBALALLOC = 2,
  OS_MEMTYPE_VIRTUAL = 3,
  OS_MEMTYPE_MEMORYMAP = 4,
  OS_MEMTYPE_EXTERNAL = 5,
  OS_MEMTYPE_DSM = 6,
  OS_MEMTYPE_LAST = 7,
};

enum EOSMEMACCESS : uint32_t {
  OS_MEMACCESS_READONLY = 1,
  OS_MEMACCESS_READWRITE = 2,
};

// Flags of OsMemAlloc. Bits 0-15 are the level of the allocation line; bits
// 0-14 equal to OS_MEMFLAG_VIRTUAL ask for committed virtual memory.
enum : uint32_t {
  OS_MEMFLAG_LOG = 0x100,           // ordinary blocks
  OS_MEMFLAG_VIRTUAL = 0x1100,      // committed virtual memory
  OS_MEMFLAG_MOVABLE = 0x200,       // a movable block (handle) under the global-heap method
  OS_MEMFLAG_EXTERNAL = 0x8000,     // handed to another module, which releases it
  OS_MEMFLAG_MOVABLE_HIGH = 0x10000,
};

constexpr uint32_t OS_MEM_SLOTS = 2048;

// What COsMem::SharedAlloc does with the backing file.
enum EOSSHAREDALLOC : uint32_t {
  OS_SHAREDALLOC_CREATE = 1,      // create, or truncate an existing file
  OS_SHAREDALLOC_CREATETEMP = 2,  // as 1; the file goes when its last holder releases it
  OS_SHAREDALLOC_OPEN = 3,        // an existing file; size and view may be 0 or less (all of it)
  OS_SHAREDALLOC_OPENALWAYS = 4,  // open, or create when missing
};

// The lock on byte 0 of the backing file, taken without waiting.
enum EOSSHAREDLOCK : uint32_t {
  OS_SHAREDLOCK_NONE = 1,
  OS_SHAREDLOCK_LOCK = 2,
  OS_SHAREDLOCK_IFCREATED = 3,  // only when this call created the file (an open always tries)
};

// The mapping policy, one per process: "ALL" maps whole sections, "ASNEEDED" the asked
// view; "PAGEFILE" puts temporary blocks into page-file sections published by a link.
enum EOSSHAREDMODE : uint32_t {
  OS_SHAREDMODE_UNDEFINED = 0,
  OS_SHAREDMODE_MAPFILEASNEEDED = 1,
  OS_SHAREDMODE_MAPFILEALL = 2,
  OS_SHAREDMODE_MAPPAGEFILEASNEEDED = 3,
  OS_SHAREDMODE_MAPPAGEFILEALL = 4,
  OS_SHAREDMODE_LAST = 5,
};

// Flags of COsMem::SharedAlloc.
enum : uint32_t {
  OS_SHAREDFLAG_WHOLE = 0x1,        // map the whole section (set by the manager)
  OS_SHAREDFLAG_LINK = 0x2,         // a page-file section published by a link (set by the manager)
  OS_SHAREDFLAG_FILEONLY = 0x4,     // always map the backing file itself
  OS_SHAREDFLAG_NOLINK = 0x8,       // on open, never read a small file as a link
  OS_SHAREDFLAG_READONLY = 0x10,    // with OS_SHAREDALLOC_OPEN: read only
  OS_SHAREDFLAG_SETSIZE = 0x20,     // with OS_SHAREDALLOC_OPEN: set the file's length as creation does
  OS_SHAREDFLAG_COPYONWRITE = 0x40, // writes stay private to the process
  OS_SHAREDFLAG_TRUNCATE = 0x80,    // at release cut the file to the block's size
  OS_SHAREDFLAG_SEQUENTIAL = 0x100, // the file is read front to back
  OS_SHAREDFLAG_FLUSHFILE = 0x400,  // at release flush the file's buffers
};

struct OsMemSettings {
  uint32_t u32Slot;
  void* pvAddress;
  EOSMEMTYPE eosmemtype;
  uint32_t u32Size;  // UINT32_MAX for a block of 4 GiB or more
  uint32_t u32Offset;
  uint32_t u32View;
  char szName[512];
};

struct OsMemStatistics {
  int32_t i32AC;
  int32_t i32CC;
  uint64_t u64CB;
  uint64_t u64PB;
  int32_t i32FC;
};

// The memory functions of a TWAIN data source manager.
typedef void* (*OsMemDsmAlloc)(uint32_t size);
typedef void (*OsMemDsmFree)(void* handle);
typedef void* (*OsMemDsmLock)(void* handle);
typedef void (*OsMemDsmUnlock)(void* handle);

// Destroy function of a named global; receives the global's value.
typedef void (*OsMemGlobalDestroy)(void* value);

class COsMem {
 public:
  // Becomes the process-wide manager (g_posmem) before anything else happens.
  COsMem(uint32_t method, bool owner);
  // Releases no block; the process-wide pointer becomes null.
  ~COsMem();
  COsMem(const COsMem&) = delete;
  // False when the implementation could not be made.
  bool Ready() const { return m_posmemimpl != nullptr; }
  COsMem& operator=(const COsMem&) = delete;

  // Registers a block of another origin as external: 0, or 1 when the table is full.
  EOSSTS Manage(void* address, uint32_t size);
  // Gives a block back to the module that made it; the table is not touched.
  void FreeExternal(void* block, const char* file, int line, uint32_t flags, bool lock);
  // The bytes of a movable or DSM handle, null on failure.
  void* Lock(void* handle);
  void Unlock(void* handle);
  // Read-only or read-write for a registered virtual block: 0 done, 1 not.
  EOSSTS SetAccess(void* address, EOSMEMACCESS access);
  // 0 and the block's record, or 1 when it is not registered.
  EOSSTS GetSettings(const void* address, OsMemSettings* settings, bool quiet);
  EOSSTS GetSettingsByName(const char* name, OsMemSettings* settings, bool quiet);
  EOSSTS GetStatistics(OsMemStatistics* statistics);
  uint32_t GetGranularity();
  // Installs (ForceUseGlobalAlloc 1) or clears (any other value) the four functions.
  EOSSTS SetDsm(OsMemDsmAlloc alloc, OsMemDsmFree free, OsMemDsmLock lock, OsMemDsmUnlock unlock);
  // Writes the table's rows for address (all rows for null) into the log.
  void Dump(const void* address);

  // Thread-safe named blocks: the calling thread's own block of that name (log
  // flag 0x100 or 0x1100), made on its first use and grown with its content kept
  // when asked for more; null on failure. Names carry no colon.
  void* ThreadSafeAlloc(const char* name, uint64_t size, const char* file, int line, uint32_t logFlag);
  // Releases every thread's block of the name (null or empty: none), then the
  // blocks of threads that have ended.
  void ThreadSafeFree(const char* name, const char* file, int line, uint32_t logFlag);

  // Shared blocks: a view of size bytes at offset of a backing file (or of a page-file
  // section published through it); null on failure, which also writes the crash dumps.
  // Released with OsMemFree.
  void* SharedAlloc(EOSSHAREDALLOC kind, const char* path, int32_t size, int32_t offset, int32_t view,
                    EOSSHAREDLOCK lock, uint32_t flags, const char* file, int line);
  // The block's lock on byte 0 of its file: OS_STS_LOCKED or OS_STS_UNLOCKED (never waits);
  // 1 for a null pointer.
  EOSSTS SharedLock(void* block, const char* file, int line);
  EOSSTS SharedUnlock(void* block, const char* file, int line);
  EOSSTS SharedIsLocked(void* block, const char* file, int line);
  // Moves the block's window; the new pointer, or null (the block then can only be released).
  void* SharedRemap(void* block, uint32_t offset, uint32_t view, const char* file, int line, bool lock,
                    int64_t fileSize);
  EOSSTS SharedFlush(void* block);
  EOSSTS SharedCheck(void* block);
  EOSSTS SharedModeSet(EOSSHAREDMODE mode, const char* file, int line);
  EOSSHAREDMODE SharedModeExchange(EOSSHAREDMODE mode);
  // Writes the system dump file named after name (null: "NvqMem") into the log folder.
  // Runs with the lock word held: it never allocates through the manager.
  void DumpSystem(const char* name);

  // Named globals: a process-wide directory of pointers with destroy functions.
  EOSSTS GlobalsCreate();  // 0, or 1 when the list cannot be made
  void GlobalsDestroy();
  [[nodiscard]] bool GlobalSet(const char* name, void* value, OsMemGlobalDestroy destroy);
  void* GlobalGet(const char* name);

  // Encoding helpers that use no state of the manager.
  EOSSTS Base64Encode(char* dst, uint64_t dstSize, uint64_t* outLength, const void* data, uint64_t dataLength);
  EOSSTS UrlDecode(char* dst, uint64_t dstSize, uint64_t* outCount, const char* text, uint64_t textLength);
  EOSSTS UrlEncode(char* dst, uint64_t dstSize, uint64_t* outCount, const void* data, uint64_t dataLength);
  uint16_t InternetChecksum(const void* data, int32_t length);

 private:
  friend void* OsMemAlloc(size_t, const char*, int, uint32_t, bool, const char*);
  friend void OsMemFree(void*, const char*, int, uint32_t, bool);
  friend void OsMemDump(const void*);
  COsMemImpl* m_posmemimpl;
};

// The process-wide manager; null before the library starts and after it stops.
extern COsMem* g_posmem;

// A block of at least size bytes, zero-filled (or a movable handle); null on
// failure. Callers log their own "OsMemAlloc failed..." for a null result. Sizes are
// size_t end to end: a block of more than 4 GiB is registered and counted whole.
void* OsMemAlloc(size_t size, const char* file, int line, uint32_t flags, bool lock, const char* label);
// The same as OsMemAlloc.
void* OsMemQuickAlloc(size_t size, const char* file, int line, uint32_t flags, bool lock, const char* label);
// Releases a registered block; bits 0-11 of flags are the level of the release line.
void OsMemFree(void* block, const char* file, int line, uint32_t flags, bool lock);
// A named shared block as the system's processes exchange them: a plain mapping of the
// file name (OS_SHAREDALLOC_CREATE, _CREATETEMP or _OPENALWAYS with size bytes, or
// OS_SHAREDALLOC_OPEN; size 0 opens all of it). *mapped (may be null) gets the bytes the
// view holds, so a reader can bound what it reads. Null on failure; released with OsMemFree.
void* OsMemSharedAlloc(const char* name, int32_t size, EOSSHAREDALLOC mode, uint64_t* mapped = nullptr);
// The rows of the process manager's table (takes no lock).
void OsMemDump(const void* address);

// The sizes of the 16 largest free stretches between resident pages, largest first.
struct OsMemList {
  uint32_t u32Count;  // 16 after success
  uint64_t au64Size[16];
};
// 0; 1 for a null list or when the resident pages cannot be read.
EOSSTS OsMemFreeChunks(OsMemList* list);
// Writes every volume's buffers out and trims the process's heap, logging the free
// memory before and after.
void OsMemCleanRam();
// With log mask bit 0x200: when a process heap fails validation, logs it and the
// caller's place.
void OsMemHeapValidate(const char* file, int line);

// Address space reserved with no access; null for size 0 or on failure.
void* OsMemReserve(uint64_t size);
void OsMemRelease(void* address);

// Byte helpers (no allocation, no lock). Bit 0 of a buffer is the most
// significant bit of its first byte.
EOSSTS OsMemBase64Decode(void* dst, uint64_t dstSize, uint64_t* outLength, const char* text, uint64_t textLength);
uint16_t OsMemChecksumAdd(const void* data, uint32_t length, uint32_t* sum);
// Position of the first match at or after start, or -1 (all bits set).
uint64_t OsMemFind(const void* buffer, uint64_t start, uint64_t length, const void* pattern, uint64_t patternLength);
EOSSTS OsMemSetBits(void* buffer, uint64_t size, uint64_t offset, uint64_t count, bool value);
EOSSTS OsMemCpyBits(void* dst, uint64_t dstSize, uint64_t dstOffset, const void* src, uint64_t srcSize,
                    uint64_t srcOffset, uint64_t count);
EOSSTS OsMemDspBits(const void* buffer, uint64_t size, uint64_t offset, uint64_t count, bool rulers);
void OsMemSwapBytes(void* dst, const void* src, int64_t length);
// Makes a text that ends in two zero bytes free of zero bytes: a mask byte in
// front, every byte up to the first terminator xor the mask. size is the whole
// buffer; it needs the text, its two zeros and one more byte. 1 when it does not
// fit or every non-zero byte value occurs in the text (no mask is free).
EOSSTS OsMemZeroFreeEncode(char* text, uint64_t size);
// Undoes OsMemZeroFreeEncode in place; returns the encoded length (mask included),
// 0 for an empty text (nothing past its terminator is touched).
uint64_t OsMemZeroFreeDecode(char* text);
