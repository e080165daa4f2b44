#pragma once
// The logger's implementation object: one allocation of fixed size that holds the
// configuration, the 64 thread slots and the line buffer, so writing a line never
// allocates.
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "hostlib/runtime/os_coslog.h"
#include "hostlib/port/access.h"
#include "hostlib/system/os_costime.h"

constexpr size_t OS_LOG_SLOTS = 64;
constexpr size_t OS_LOG_PATH = 512;
constexpr size_t OS_LOG_FILTER = 128;
constexpr size_t OS_LOG_WORDS = 32;  // pointers, the last one always null
constexpr size_t OS_LOG_NAME = 64;
constexpr size_t OS_LOG_SLOT_TEXT = 4096;
constexpr size_t OS_LOG_LINE_BUFFER = 1048576;
constexpr size_t OS_LOG_PATH_PARTS = 32;
// The tag cell's value while nobody changed it.
constexpr uint8_t OS_LOG_TAG_DEFAULT = 9;
// The library version the header shows.
constexpr const char* OS_LOG_VERSION = "8.62.0.0";
// Every line of the logger itself names this source.
constexpr const char* OS_LOG_SOURCE = "os_coslog.cpp";

// Mask bits with a meaning of their own.
enum : uint32_t {
  OS_LOG_MASK_CONFIGURE_ONLY = 0x2,
  OS_LOG_MASK_FLUSH = 0x4,
  OS_LOG_MASK_ONLY_DETAIL = 0x10,
  OS_LOG_MASK_ZERO_FIELDS = 0x20,
  OS_LOG_MASK_ONLY_MEMORY = 0x40,
  OS_LOG_MASK_FLAG100 = 0x100,
  OS_LOG_MASK_LEVEL32 = 0x400,
  OS_LOG_MASK_RESTRICTED = 0x800,
  OS_LOG_MASK_MDNS = 0x2000,
  OS_LOG_MASK_USB = 0x4000,
};

// The working space of one logging thread; only its owner uses it.
struct OsLogSlot {
  uint32_t u32LastError;
  char szSource[OS_LOG_PATH];
  int32_t i32Line;
  OsTimeRecord time;
  uint32_t u32Micro;
  char szPath[OS_LOG_PATH];
  char szPath2[OS_LOG_PATH];
  char szText[OS_LOG_SLOT_TEXT];
  std::atomic<uint64_t> threadId;  // 0 = free
  // Set while the owner writes a line. Cleared with release and read with acquire: a
  // thread taking over the slot of an owner that ended (or reused its thread id) then
  // sees every write that owner made to the slot.
  std::atomic<uint8_t> busy;
  char kind;
  int fd;
  uint32_t u32Written;
};

// Keeps other threads' lines out while a step that may log itself runs.
class OsLogHold {
 public:
  explicit OsLogHold(std::atomic<int>& count) : m_count(count) { ++m_count; }
  ~OsLogHold() { --m_count; }
  OsLogHold(const OsLogHold&) = delete;
  OsLogHold& operator=(const OsLogHold&) = delete;

 private:
  std::atomic<int>& m_count;
};

class COsLogImpl {
 public:
  COsLogImpl(const char* name, const char* path, uint32_t mask, const char* filter);
  COsLogImpl(const COsLogImpl&) = delete;
  COsLogImpl& operator=(const COsLogImpl&) = delete;

  void Configure(const char* path, uint32_t mask, const char* filter, uint8_t* tagCell);
  void Write(const char* file, int line, uint32_t level, const char* format, va_list ap);
  void TraceProcessMemory();
  // A line of the logger itself.
  void Log(int line, uint32_t level, const char* format, ...);
  void Flush();

  uint32_t GetLevel() const { return m_mask.load(std::memory_order_relaxed); }
  uint32_t SetLevel(uint32_t mask) { return m_mask.store(mask, std::memory_order_relaxed), mask; }
  int GetMdnsTrace() const { return m_mdnsTrace ? 1 : 0; }
  int GetUsbTrace() const { return m_usbTrace ? 1 : 0; }
  void SetUsbTrace(int value) { m_usbTrace = value != 0; }
  int GetLevel32() const { return m_level32.load(std::memory_order_relaxed); }
  int GetFlag100() const { return m_flag100; }
  bool GetFlushEachLine() const { return m_flushEachLine.load(std::memory_order_relaxed) != 0; }
  int GetTag() const { return m_tagCell ? *m_tagCell : 1; }
  void SetTag(int value) {
    if (m_tagCell) *m_tagCell = static_cast<uint8_t>(value);
  }
  int GetTagIfSet() const;
  EOSSTS GetPath(char* dest, size_t size) const;
  void GetFilename(char* dest, size_t size) const;
  void SetAssert(uint32_t bits) { m_assertBits = bits; }
  int SetSuspended(int state) { return m_suspended.exchange(state); }
  void SetSink(OsLogSink sink, void* context) {
    m_sinkContext = context;
    m_sink = sink;
  }

 private:
  // Configuration (os_coslog_config.cpp).
  void TakeSwitches(uint32_t mask);
  void ResolveInitialPath(const char* path);
  void ResolveConfiguredPath(const char* path);
  bool AtSignPath(const char* path, bool initial);
  void ApplyLogDir();
  void ExpandFilter(const char* filter);
  void SplitWords();

  // Writing (os_coslog_write.cpp).
  void WriteLine(OsLogSlot** marked, const char* file, int line, uint32_t level, const char* format, va_list ap,
                 uint32_t savedError);
  bool PassesGate(uint32_t level) const;
  OsLogSlot* TakeSlot();
  bool PassesFilter(const char* source) const;
  [[nodiscard]] bool FolderReady(OsLogSlot* slot);
  void DebugDirStep(OsLogSlot* slot);
  [[nodiscard]] bool OpenFile(OsLogSlot* slot);
  void MakeFolders(char* path, const OsPortAccessProfile* profile);
  void CopyPath(char* out);
  void SetPath(const char* path);
  [[nodiscard]] bool OpenFallback(OsLogSlot* slot);
  void Emit(OsLogSlot* slot, uint32_t level, bool header, const char* text, const char* format, va_list* ap);
  size_t FormatPrefix(OsLogSlot* slot, bool zeroed);
  void ToSink(OsLogSlot* slot, uint32_t level, const char* format, va_list ap);
  void ResetCounter();
  void AssertStep(const char* file, int line, const char* format);
  bool Suspended() const { return m_suspended.load() != 0 || m_holds.load() != 0; }

  // The header (os_coslog_header.cpp).
  void WriteHeader(OsLogSlot* slot, uint32_t level);

  volatile uint32_t m_slotLock = 0;
  volatile uint32_t m_writeLock = 0;
  std::atomic<uint32_t> m_mask{0};
  uint8_t* m_tagCell = nullptr;
  uint32_t m_assertBits = 0;
  std::atomic<uint8_t> m_reconfigured{0};
  const char* m_apszWords[OS_LOG_WORDS] = {};
  char m_szWords[OS_LOG_FILTER] = {};  // the filter text split at its spaces
  char m_szFilter[OS_LOG_FILTER] = {};
  char m_szPath[OS_LOG_PATH] = {};  // changed only under the write lock once lines flow
  std::atomic<bool> m_hasPath{false};
  uint32_t m_configuredMask = 0;
  char m_szShownFilter[OS_LOG_FILTER] = {};
  uint32_t m_flag100 = 0;
  char m_szName[OS_LOG_NAME] = {};
  bool m_mdnsTrace = false;
  bool m_usbTrace = false;
  std::atomic<uint32_t> m_headerDue{0};
  int32_t m_counter = -1;  // under the write lock
  std::atomic<uint32_t> m_flushEachLine{0};
  std::atomic<int> m_suspended{0};
  // Steps that may log themselves (folder check, debug folder, header) hold this
  // count above 0 while they run; it suspends like the flag without touching it.
  std::atomic<int> m_holds{0};
  std::atomic<uint32_t> m_level32{0};
  std::atomic<uint8_t> m_folderSeen{0};
  bool m_restricted = false;
  OsLogSlot m_slots[OS_LOG_SLOTS] = {};
  std::atomic<OsLogSink> m_sink{nullptr};
  void* m_sinkContext = nullptr;
  uint8_t m_ownTag = OS_LOG_TAG_DEFAULT;
  char m_line[OS_LOG_LINE_BUFFER];  // under the write lock
};

// Splits text at the separators in seps into at most max - 1 words (the list ends
// with a null pointer), writing terminators into text; returns the word count.
size_t OsLogSplit(char* text, const char* seps, const char** words, size_t max);
