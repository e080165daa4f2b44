#pragma once
// The simulated GPIO lines: a table of line records in the file
// ScannerDevicePath(GpioLines) of the device folder, shared by every process that
// maps it. pinsim creates it; Gpio (simulation build) and pinsim use it.
//
// The table is guarded by a robust process-shared mutex, so a process killed while
// holding it does not stall the others. Waiters sleep on a futex word that every
// change advances: a waiter killed while asleep leaves nothing behind (a shared
// condition variable would keep a reference of the dead waiter and could stall
// later wakers).
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

constexpr uint32_t kPinTableMagic = 0x4E495047U;  // "GPIN"
constexpr uint32_t kPinTableVersion = 1U;
constexpr uint32_t kPinLineCount = 256U;

// The object operations pinsim's fail switch can make fail on a line (Gpio::get and
// Gpio::set, which name their line, never fail by it).
constexpr uint32_t kPinFailWait = 1U;   // Gpio::waitForChange
constexpr uint32_t kPinFailRead = 2U;   // Gpio::read
constexpr uint32_t kPinFailWrite = 4U;  // Gpio::write
constexpr uint32_t kPinFailAll = kPinFailWait | kPinFailRead | kPinFailWrite;

struct PinLineRecord {
  uint32_t level;      // 0 or 1
  uint32_t type;       // the type configured last (Gpio::kInput ... Gpio::kBoth)
  uint32_t changes;    // level changes so far (wraps); each is one edge
  uint32_t failOps;    // kPinFail* bits: the object operations that fail on this line (pinsim fail)
};
static_assert(sizeof(PinLineRecord) == 16U, "line record layout");

struct PinTable {
  uint32_t magic;
  uint32_t version;
  uint32_t lineCount;
  uint32_t wakeSequence;  // the futex word: advanced and woken on every change
  union {
    pthread_mutex_t mutex;
    uint8_t mutexBytes[64];
  };
  PinLineRecord lines[kPinLineCount];
};
static_assert(sizeof(pthread_mutex_t) <= 64U, "mutex room");
static_assert(sizeof(PinTable) == 16U + 64U + 16U * kPinLineCount, "table layout");

// The table file of this process's device folder.
std::string PinTablePath();

// Creates (or replaces) the table at path with every line low, type 0: written to a
// temporary file beside it and renamed, so a reader never sees half a table.
bool PinTableCreate(const std::string& path);

// A mapping of the table.
class PinTableMap {
 public:
  PinTableMap() = default;
  ~PinTableMap();
  PinTableMap(const PinTableMap&) = delete;
  PinTableMap& operator=(const PinTableMap&) = delete;

  // Maps the table at path: a regular file of the table's size and magic. False
  // when there is none.
  bool Open(const std::string& path);

  // Each operation takes the lock for its whole work; false for a line beyond the
  // table or a lock that cannot be had.
  bool Get(uint32_t line, bool& level);
  bool Set(uint32_t line, bool level);
  bool Pulse(uint32_t line);  // up and down again in one hold: two edges
  bool Configure(uint32_t line, uint32_t type);
  // Switches the failure of the ops (kPinFail* bits) on line on or off; other bits stay.
  bool SetFailOps(uint32_t line, uint32_t ops, bool fail);
  // Get and Set as an opened object does them: false while the line's switch fails them.
  bool ObjectRead(uint32_t line, bool& level);
  bool ObjectWrite(uint32_t line, bool level);
  // The line's change count now (where a new waiter starts).
  bool Changes(uint32_t line, uint32_t& changes);
  // The next change after seen that the line's type reports (see Gpio.h); seen and
  // level are updated. timeoutMs < 0 waits for ever. False on time-out, on a line
  // switched to fail, or on error. delivered (when given) is set to 1 in the same hold
  // of the lock that reports a change, so a probe under the lock sees either the
  // change undelivered or the flag.
  bool Wait(uint32_t line, uint32_t& seen, bool& level, int timeoutMs, std::atomic<uint32_t>* delivered = nullptr);
  // Under the lock: no change after seen is undelivered and delivered is 0.
  bool Settled(uint32_t line, const uint32_t& seen, const std::atomic<uint32_t>& delivered, bool& settled);

  // Takes the lock and keeps it until the process dies (pinsim hold, for tests).
  bool HoldForever();

 private:
  bool Lock();
  void Unlock();
  void Changed();                             // with the lock held
  void SetLocked(uint32_t line, bool level);  // with the lock held

  PinTable* m_table = nullptr;
};
