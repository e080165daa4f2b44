/*
 * Simulates GPIO lines in a table file that several processes map at once. One process-shared
 * mutex guards the line records, and the methods hold it while they work on them. Level changes,
 * pulses and new failure settings advance wakeSequence and wake all waiters, who then look at
 * their own line again. Each line counts its changes, and a waiter compares that count with its
 * own seen count to replay edges it slept through. PinTableCreate has to put the file in place
 * before Open can succeed, and the other methods need an opened map.
 */
#include "platform/libpins/pin_table_sim.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/libpins/Gpio.h"
#include "platform/settings/scanner_settings.h"

namespace {

bool WriteAll(int fd, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size > 0U) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Neither operation used here carries the private flag, because waiter and waker may be in
// different processes. FUTEX_WAIT_BITSET takes an absolute monotonic deadline; a plain wake
// ignores the mask.
long Futex(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, word, op, value, timeout, nullptr, FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

std::string PinTablePath() { return ScannerDevicePath(ScannerDevice::GpioLines); }

// The table is written aside, flushed and renamed, so Open finds a whole table or none. A process
// that mapped an earlier table at this path goes on using that one.
bool PinTableCreate(const std::string& path) {
  PinTable* table = new PinTable();
  memset(static_cast<void*>(table), 0, sizeof *table);
  table->magic = kPinTableMagic;
  table->version = kPinTableVersion;
  table->lineCount = kPinLineCount;
  pthread_mutexattr_t attr;
  bool ok = pthread_mutexattr_init(&attr) == 0;
  ok = ok && pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0;
  // Without the robust attribute a holder that died would block the others for ever; with it the
  // next locker gets EOWNERDEAD, which Lock handles.
  ok = ok && pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0;
  ok = ok && pthread_mutex_init(&table->mutex, &attr) == 0;
  (void)pthread_mutexattr_destroy(&attr);  // nothing to release on failure
  const std::string temp = path + ".new";
  int fd = -1;
  if (ok) {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0660);
    ok = fd >= 0;
  }
  // The mutex is plain memory until mapped; its bytes are copied into the file.
  ok = ok && WriteAll(fd, table, sizeof *table) && fsync(fd) == 0;
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok && fd >= 0) (void)unlink(temp.c_str());  // best effort; the failure is reported
  delete table;
  return ok;
}

PinTableMap::~PinTableMap() {
  if (m_table != nullptr) (void)munmap(m_table, sizeof *m_table);  // our own mapping
}

bool PinTableMap::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  void* mapped = MAP_FAILED;
  // The exact size is required before mapping, since touching a page beyond the end of a shorter
  // file raises SIGBUS.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(sizeof(PinTable))) {
    mapped = mmap(nullptr, sizeof(PinTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  (void)::close(fd);  // the mapping keeps the file
  if (mapped == MAP_FAILED) return false;
  PinTable* table = static_cast<PinTable*>(mapped);
  if (table->magic != kPinTableMagic || table->version != kPinTableVersion || table->lineCount != kPinLineCount) {
    (void)munmap(mapped, sizeof(PinTable));  // not a table of ours
    return false;
  }
  m_table = table;
  return true;
}

// True means the mutex is held and the caller must unlock it. A map that was never opened gives
// false, so methods that lock first fail instead of using a null table.
bool PinTableMap::Lock() {
  if (m_table == nullptr) return false;
  const int rc = pthread_mutex_lock(&m_table->mutex);
  if (rc == EOWNERDEAD) {
    // The holder died; every change is a few word stores, so the table is whole.
    return pthread_mutex_consistent(&m_table->mutex) == 0;
  }
  return rc == 0;
}

void PinTableMap::Unlock() { (void)pthread_mutex_unlock(&m_table->mutex); }  // held by this thread

void PinTableMap::Changed() {
  __atomic_add_fetch(&m_table->wakeSequence, 1U, __ATOMIC_SEQ_CST);
  (void)Futex(&m_table->wakeSequence, FUTEX_WAKE, INT_MAX, nullptr);  // wakes all; none may be waiting
}

bool PinTableMap::Get(uint32_t line, bool& level) {
  if (line >= kPinLineCount || !Lock()) return false;
  level = m_table->lines[line].level != 0U;
  Unlock();
  return true;
}

// The caller holds the mutex and has checked the line. Storing the level the line already has
// counts no change and wakes nobody.
void PinTableMap::SetLocked(uint32_t line, bool level) {
  PinLineRecord& rec = m_table->lines[line];
  if ((rec.level != 0U) != level) {
    rec.level = level ? 1U : 0U;
    ++rec.changes;
    Changed();
  }
}

bool PinTableMap::Set(uint32_t line, bool level) {
  if (line >= kPinLineCount || !Lock()) return false;
  SetLocked(line, level);
  Unlock();
  return true;
}

bool PinTableMap::Pulse(uint32_t line) {
  if (line >= kPinLineCount || !Lock()) return false;
  PinLineRecord& rec = m_table->lines[line];
  // An even step keeps the count in line with the unchanged level. A waiter for both edges gets
  // two reports, one for a single direction gets one, and a plain level waiter finds no
  // difference.
  rec.changes += 2U;  // away from the level and back
  Changed();
  Unlock();
  return true;
}

bool PinTableMap::Configure(uint32_t line, uint32_t type) {
  if (line >= kPinLineCount || type > Gpio::kBoth || !Lock()) return false;
  m_table->lines[line].type = type;
  Unlock();
  return true;
}

bool PinTableMap::SetFailOps(uint32_t line, uint32_t ops, bool fail) {
  if (line >= kPinLineCount || (ops & ~kPinFailAll) != 0U || !Lock()) return false;
  uint32_t& failing = m_table->lines[line].failOps;
  failing = fail ? (failing | ops) : (failing & ~ops);
  Changed();  // a waiter looks again and fails
  Unlock();
  return true;
}

// Unlike Get, this obeys the failures set by SetFailOps; ObjectWrite differs from Set in the same
// way.
bool PinTableMap::ObjectRead(uint32_t line, bool& level) {
  if (line >= kPinLineCount || !Lock()) return false;
  const PinLineRecord& rec = m_table->lines[line];
  const bool ok = (rec.failOps & kPinFailRead) == 0U;
  if (ok) level = rec.level != 0U;
  Unlock();
  return ok;
}

bool PinTableMap::ObjectWrite(uint32_t line, bool level) {
  if (line >= kPinLineCount || !Lock()) return false;
  const bool ok = (m_table->lines[line].failOps & kPinFailWrite) == 0U;
  if (ok) SetLocked(line, level);
  Unlock();
  return ok;
}

bool PinTableMap::Changes(uint32_t line, uint32_t& changes) {
  if (line >= kPinLineCount || !Lock()) return false;
  changes = m_table->lines[line].changes;
  Unlock();
  return true;
}

// The caller owns seen and passes it again at the next call, so edges not yet reported stay due.
// On a plain line, level is the value to differ from. False stands for a timeout as well as a
// failure.
bool PinTableMap::Wait(uint32_t line, uint32_t& seen, bool& level, int timeoutMs, std::atomic<uint32_t>* delivered) {
  if (line >= kPinLineCount) return false;
  timespec deadline{};
  if (timeoutMs >= 0) {
    (void)clock_gettime(CLOCK_MONOTONIC, &deadline);  // cannot fail for this clock
    deadline.tv_sec += timeoutMs / 1000;
    // Example: 1500 ms from 10.7 s gives 11 s and 1200000000 ns, carried to 12.2 s. Being
    // absolute, the deadline does not move when the loop waits again.
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  for (;;) {
    if (!Lock()) return false;
    const PinLineRecord& rec = m_table->lines[line];
    if ((rec.failOps & kPinFailWait) != 0U) {
      Unlock();
      return false;
    }
    const uint32_t type = rec.type;
    if (type == Gpio::kRising || type == Gpio::kFalling || type == Gpio::kBoth) {
      // Edges are reported in order; levels alternate, so the level after edge k
      // follows from the level now and the edges since.
      while (rec.changes != seen) {
        const uint32_t k = seen + 1U;
        // Example: level 1, changes 7, seen 4. Edge 5 has two changes after it, so it ended at 1;
        // edge 6 has one, so it ended at 0. A falling-edge waiter skips 5 and returns with seen at
        // 6, leaving 7 for the next call. Unsigned subtraction keeps this right when the count
        // wraps.
        const bool after = ((rec.level ^ ((rec.changes - k) & 1U)) & 1U) != 0U;
        seen = k;
        if (type == Gpio::kBoth || (type == Gpio::kRising) == after) {
          level = after;
          // Set under the same lock as seen, so Settled cannot find the count caught up while the
          // report is still unmarked.
          if (delivered != nullptr) delivered->store(1U);
          Unlock();
          return true;
        }
      }
    } else {
      // Here only the level decides; the count is caught up for Settled. A level that went away
      // and came back between two looks is not reported.
      seen = rec.changes;
      if ((rec.level != 0U) != level) {
        level = rec.level != 0U;
        if (delivered != nullptr) delivered->store(1U);
        Unlock();
        return true;
      }
    }
    // Read before the unlock, so it belongs to the state just examined; read later, it could
    // already include a change this pass missed, and the wait would sleep through it.
    const uint32_t sequence = __atomic_load_n(&m_table->wakeSequence, __ATOMIC_SEQ_CST);
    Unlock();
    // A change after the unlock advances the word, so the wait returns at once.
    const long rc = Futex(&m_table->wakeSequence, FUTEX_WAIT_BITSET, sequence, timeoutMs >= 0 ? &deadline : nullptr);
    if (rc != 0 && errno == ETIMEDOUT) return false;
    if (rc != 0 && errno != EAGAIN && errno != EINTR) return false;
  }
}

// The return value says whether the line could be examined; the answer itself is in settled. The
// lock matters because Wait moves seen while holding it.
bool PinTableMap::Settled(uint32_t line, const uint32_t& seen, const std::atomic<uint32_t>& delivered,
                          bool& settled) {
  if (line >= kPinLineCount || !Lock()) return false;
  settled = delivered.load() == 0U && m_table->lines[line].changes == seen;
  Unlock();
  return true;
}

// Returns only when the lock fails. Otherwise other users of the table block until this process
// ends, and the next locker then takes the EOWNERDEAD path in Lock.
bool PinTableMap::HoldForever() {
  if (!Lock()) return false;
  for (;;) pause();
}
