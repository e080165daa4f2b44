/*
 * Reaches the FPGA's registers over SPI and also loads its configuration image. A register
 * operation goes through underLock, which takes the cross-process semaphore, checks that the FPGA
 * is configured, runs one or more packet transactions, looks at the internal-error line and
 * releases the semaphore. The first getLock opens the device, so no separate start call is needed.
 * Holding the lock also protects the request and response buffers and the configured flag, which
 * the threads of a process share. The configuration methods take the same lock but skip the
 * configured check, since they are what makes it true.
 */
#include "Shared/common/src/CHwiFpga.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "Shared/common/src/CSharedMemory.h"
#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/common/src/SpiDevice.h"
#include "platform/libclock/StopWatch.h"
#include "platform/qp/qpcpp.h"
#include "platform/settings/scanner_settings.h"

namespace {

// Stamp clear: the stamp read would need the lock these records are written under.
DebugLogModule g_log("../Shared/common/src/CHwiFpga", 0U, false);

// Set by getLock once the wait succeeds and cleared by releaseLock. A semaphore does not record
// its owner, so this flag is how FpgaStampSource finds out that waiting would mean waiting for its
// own thread.
thread_local bool t_holdsLock = false;

// An image larger than this is refused before anything is allocated for it.
constexpr uint64_t kMaxImageSize = 64U * 1024U * 1024U;

// Simulation build only: how long the configuration status line may lag.
constexpr int kSimStatusWaitMs = 500;

// The kernel's thread id, which equals the process id only in the main thread; the lock messages
// therefore name the waiting thread.
uint32_t ThreadId() { return static_cast<uint32_t>(gettid()); }

void SleepUs(long us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

// The file of a named semaphore (glibc keeps them in /dev/shm as "sem.<name>").
std::string SemaphoreFile(const std::string& name) {
  // The leading slash is dropped: "/CHwiFpga" becomes "/dev/shm/sem.CHwiFpga".
  return "/dev/shm/sem." + (name.empty() || name[0] != '/' ? name : name.substr(1));
}

// The semaphore this process just created gets mode 0660 and the scanner group,
// whatever the umask, so only the scanner's users can hold it.
void RestrictSemaphore(const std::string& name) {
  // Working through one descriptor makes both changes below hit the same file, and O_NOFOLLOW
  // refuses a symbolic link in its place. Read-only access is enough, because fchown and fchmod
  // check ownership and not the open mode.
  const int fd = ::open(SemaphoreFile(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;  // not where glibc keeps it: the umask-reduced mode stays
  gid_t gid = 0;
  // The user id -1 leaves the owner unchanged. The group is set before fchmod widens the mode.
  if (ScannerGroupId(&gid)) (void)fchown(fd, static_cast<uid_t>(-1), gid);  // not a member: stays ours
  (void)fchmod(fd, 0660);  // our own file: cannot fail but for a lost race we cannot mend
  (void)::close(fd);       // read-only, nothing to flush
}

}  // namespace

// The range-for loops use this array by reference, so before C++17 the linker needs this
// definition beside the one in the class.
constexpr uint32_t CHwiFpga::kSupplyLines[5];

CHwiFpga& CHwiFpga::getInstance() {
  static CHwiFpga instance;  // built once, thread-safe
  return instance;
}

// A descriptor of -1 and a null semaphore mean closed; getLock tests the descriptor to decide
// whether to open.
CHwiFpga::CHwiFpga()
    : m_spi(-1),
      m_semaphore(nullptr),
      m_configured(false),
      m_decodeErrorReported(false),
      m_internalErrorReported(false),
      m_errorSignal(),
      m_openMutex(),
      m_request(),
      m_response() {}

CHwiFpga::~CHwiFpga() { closeAll(); }

// Closes only this process's handle. The named semaphore is not unlinked and stays for the other
// processes. Resetting both members lets a later getLock open everything again.
void CHwiFpga::closeAll() {
  if (m_semaphore != nullptr) (void)sem_close(m_semaphore);  // only fails for a bad handle
  m_semaphore = nullptr;
  SpiDeviceClose(m_spi);
  m_spi = -1;
}

bool CHwiFpga::heldByThisThread() { return t_holdsLock; }

// Opens the SPI device, the semaphore and the error line, in that order. A failure at any step
// leaves m_spi at -1, so the next getLock starts over instead of working with a half-open object.
// getLock calls it with m_openMutex held.
bool CHwiFpga::open() {
  int fd = SpiDeviceOpen();
  if (fd < 0) {
    LogTrace(g_log, __LINE__, "WARN: ", "spi_open() retry (errno)", static_cast<uint32_t>(errno), 0U);
    // One retry after a second. When getLock is the caller, other threads that want the lock wait
    // here too, because m_openMutex is held.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    fd = SpiDeviceOpen();
    if (fd < 0) {
      LogTrace(g_log, __LINE__, "ERROR: ", "spi_open() (errno)", static_cast<uint32_t>(errno), 0U);
      return false;
    }
  }
  m_spi = fd;
  // openSemaphoreForConfiguration may have set the semaphore already; that handle is then kept.
  if (m_semaphore == nullptr) {
    sem_t* const semaphore = sem_open(ScannerFpgaSemaphoreName().c_str(), O_RDWR);
    if (semaphore == SEM_FAILED) {
      // Saved first, because closing the device may change errno before it is logged.
      const int error = errno;
      SpiDeviceClose(m_spi);
      m_spi = -1;
      LogTrace(g_log, __LINE__, "ERROR: ", "sem_open() (errno)", static_cast<uint32_t>(error), 0U);
      return false;
    }
    m_semaphore = semaphore;
  }
  // configure's result is not looked at: open tells whether the line can be read.
  (void)m_errorSignal.configure(kLineInternalError, 0U);
  if (!m_errorSignal.open(kLineInternalError, true)) {
    LogTrace(g_log, __LINE__, "ERROR: ", "m_errorSignal.open() failed", 0U, 0U);
    closeAll();
    return false;
  }
  return true;
}

// Opens the device when needed, then waits for the semaphore until the deadline. The timeout
// starts after the opening, so a first call can take longer than timeoutMs. After true the caller
// must call releaseLock on every path.
bool CHwiFpga::getLock(uint32_t timeoutMs) {
  sem_t* semaphore;
  {
    // The mutex covers only the opening and the copy of the pointer. The wait itself runs without
    // it, so a thread waiting for the semaphore does not block others here.
    std::lock_guard<std::mutex> guard(m_openMutex);
    if (m_spi < 0 && !open()) return false;
    semaphore = m_semaphore;
  }
  if (semaphore == nullptr) return false;
  StopWatch watch;
  watch.start();
  // A monotonic deadline: a step of the wall clock neither stretches nor ends the wait.
  timespec deadline{};
  (void)clock_gettime(CLOCK_MONOTONIC, &deadline);  // cannot fail for this clock
  deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000U);
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000U) * 1000000L;
  // tv_nsec must stay below one second or the wait is rejected as invalid. Both parts are below a
  // second, so one carry is enough: 2500 ms added to a clock at 700000000 ns gives 2 s and
  // 1200000000 ns, which becomes 3 s and 200000000 ns.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int rc;
  do {
    // A signal may interrupt the wait. The deadline is absolute, so repeating the call does not
    // lengthen it.
    rc = sem_clockwait(semaphore, CLOCK_MONOTONIC, &deadline);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    if (error == ETIMEDOUT) {
      LogTrace(g_log, __LINE__, "ERROR: ", "getLock() timed out (ms,pid)", timeoutMs, ThreadId());
    } else {
      LogTrace(g_log, __LINE__, "ERROR: ", "sem_timedwait() (errno,pid)", static_cast<uint32_t>(error), ThreadId());
    }
    return false;
  }
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not intercept sem_clockwait: the wait acquires what the holder's
  // sem_post released, which it would otherwise not see.
  __tsan_acquire(semaphore);
#endif
  t_holdsLock = true;
  const uint32_t elapsed = watch.elapsedTime();
  // A slow wait is only reported; the lock has been obtained and the call still succeeds.
  if (elapsed > kSlowLockMs) {
    LogTrace(g_log, __LINE__, "WARN: ", "getLock() is slow (ms,pid)", elapsed, ThreadId());
    QP::QFCritSect cs;
    ConsolePrintf("WARN CHwiFpga::getLock() took %u ms in PID %u\n", elapsed, ThreadId());
  }
  return true;
}

// Call it only after a successful getLock. The semaphore counts and does not check who posts, so
// an extra post would raise the count to 2 and admit two holders at once.
bool CHwiFpga::releaseLock() {
  t_holdsLock = false;
  if (m_semaphore != nullptr) (void)sem_post(m_semaphore);  // fails only at the count's maximum
  return true;
}

// A line that cannot be read counts as low, so callers cannot tell it from a line that is really
// low.
bool CHwiFpga::readLine(uint32_t line) {
  Gpio gpio;
  bool level = false;
  return gpio.get(line, level) && level;
}

void CHwiFpga::driveLine(uint32_t line, bool level) {
  Gpio gpio;
  (void)gpio.set(line, level);  // a line that cannot be driven shows in the lines read back
}

// On true the lock is still held and the caller must release it; on false it is not held. The pin
// is read only until it has been seen high once. After that m_configured answers, until loadImage,
// setPower(false) or holdInReset(true) clears it.
bool CHwiFpga::lockIfConfigured(uint32_t timeoutMs) {
  if (!getLock(timeoutMs)) return false;
  if (!m_configured) m_configured = readLine(kLineInitDone);
  if (!m_configured) {
    (void)releaseLock();  // always true
    return false;
  }
  return true;
}

// The noted argument is the reported flag as it was before the operation. A line that stays high
// is thus reported by the first operation that sees it and not by those that follow.
bool CHwiFpga::checkInternalError(bool noted, const char* operation, uint32_t number) {
  bool level = false;
  if (!m_errorSignal.read(level)) level = false;  // an unreadable line reports nothing
  if (noted || !level) return false;
  LogTrace(g_log, __LINE__, "ERROR: ", operation, number, 0U);
  {
    QP::QFCritSect cs;
    ConsolePrintf("%s Internal ERROR %s(0x%08x)\n", "CHwiFpga:", operation, number);
  }
  m_internalErrorReported = true;
  return true;
}

// Uses the already-reported flag as an off switch. loadImage clears that flag when it restarts the
// FPGA, which turns reporting on again.
void CHwiFpga::disableErrorReport() { m_internalErrorReported = true; }

namespace {

// Lowest byte first: 78 56 34 12 becomes 0x12345678. The cast on the last byte keeps a value of
// 0x80 or more from being shifted into the sign bit of an int.
uint32_t WordFromBytes(const uint8_t* bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void WordToBytes(uint32_t value, uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// The transfer runs with the lock held and must not call a public register operation, which would
// wait for the same lock. The error line is checked after a failed transfer too, but the result is
// the transfer's alone: an internal error is reported and does not turn success into failure.
template <typename Transfer>
bool CHwiFpga::underLock(const char* operation, uint32_t number, Transfer transfer) {
  if (!lockIfConfigured(kLockTimeoutMs)) return false;
  // Read after the lock is obtained, so an error that another thread's operation has just reported
  // counts as noted.
  const bool noted = m_internalErrorReported;
  const bool ok = transfer();
  (void)checkInternalError(noted, operation, number);  // reports by itself
  (void)releaseLock();                                 // always true
  return ok;
}

bool CHwiFpga::readRegister(uint32_t reg, uint32_t& value) {
  return underLock("readRegister", reg, [&] {
    uint8_t bytes[4];
    // Register numbers count 32-bit words while the bridge takes byte addresses: register 1064 is
    // at 4256, or 0x10A0.
    if (!transferRead(reg * 4U, bytes, 4U)) return false;
    value = WordFromBytes(bytes);
    return true;
  });
}

bool CHwiFpga::writeRegister(uint32_t reg, uint32_t value) {
  return underLock("writeRegister", reg, [&] {
    uint8_t bytes[4];
    WordToBytes(value, bytes);
    return transferWrite(reg * 4U, bytes, 4U);
  });
}

// The read and the write-back share one lock, so no other user of the lock can change the register
// between them. Separate readRegister and writeRegister calls would not give that.
bool CHwiFpga::modifyRegister(uint32_t reg, uint32_t setBits, uint32_t mask, uint32_t& value) {
  return underLock("modifyRegister", reg, [&] {
    uint8_t bytes[4];
    if (!transferRead(reg * 4U, bytes, 4U)) return false;
    // The mask is applied last, so a bit in setBits but not in mask ends up clear.
    // CFpgaRegisters::clearBits(0x05) passes no set bits and the mask ~0x05, which turns 0x0F into
    // 0x0A.
    const uint32_t now = (WordFromBytes(bytes) | setBits) & mask;
    value = now;
    WordToBytes(now, bytes);
    return transferWrite(reg * 4U, bytes, 4U);
  });
}

// The whole block is read under one lock. A count of 70 takes transactions of 32, 32 and 6
// registers, stored at byte offsets 0, 128 and 256. A count of 0 transfers nothing and succeeds if
// the lock and the configured check do.
bool CHwiFpga::readMultipleRegisters(uint32_t first, uint8_t* buffer, uint32_t count) {
  return underLock("readMultipleRegisters", first, [&] {
    bool ok = true;
    for (uint32_t done = 0U; ok && done < count;) {
      const uint32_t n = count - done < kMaxRegisters ? count - done : kMaxRegisters;
      ok = transferRead((first + done) * 4U, buffer + done * 4U, n * 4U);
      done += n;
    }
    return ok;
  });
}

// Splits like readMultipleRegisters. When a transaction fails the loop ends, and the registers of
// the earlier transactions keep their new values.
bool CHwiFpga::writeMultipleRegisters(uint32_t first, const uint8_t* buffer, uint32_t count) {
  return underLock("writeMultipleRegisters", first, [&] {
    bool ok = true;
    for (uint32_t done = 0U; ok && done < count;) {
      const uint32_t n = count - done < kMaxRegisters ? count - done : kMaxRegisters;
      ok = transferWrite((first + done) * 4U, buffer + done * 4U, n * 4U);
      done += n;
    }
    return ok;
  });
}

// The address goes to the bridge as it is, without the factor of 4 used for registers.
// transferRead refuses more than 128 bytes.
bool CHwiFpga::readMemory(uint32_t address, uint8_t* buffer, uint32_t length) {
  return underLock("readMemory", address, [&] { return transferRead(address, buffer, length); });
}

bool CHwiFpga::writeMemory(uint32_t address, const uint8_t* buffer, uint32_t length) {
  return underLock("writeMemory", address, [&] { return transferWrite(address, buffer, length); });
}

// Applies two layers of byte stuffing in one pass. 0x4A and 0x4D are special to the SPI layer and
// are escaped with 0x4D; 0x7A to 0x7D are packet marks and are escaped with 0x7D. The escaped byte
// is XORed with 0x20, so 0x4A becomes 4D 6A and 0x7B becomes 7D 5B. None of the XORed values is
// special in either layer, which is why one pass is enough.
size_t CHwiFpga::encodeBytes(const uint8_t* in, size_t length, bool endMark, uint8_t* out, size_t room) {
  size_t n = 0U;
  for (size_t i = 0U; i < length; ++i) {
    uint8_t piece[3];
    size_t count = 0U;
    // The end mark stands before the last byte and before that byte's escape, so a final 0x7A
    // becomes 7B 7D 5A. That is the longest piece, three bytes.
    if (endMark && i + 1U == length) piece[count++] = 0x7BU;
    const uint8_t b = in[i];
    if (b == 0x4AU || b == 0x4DU) {
      piece[count++] = 0x4DU;
      piece[count++] = static_cast<uint8_t>(b ^ 0x20U);
    } else if (b >= 0x7AU && b <= 0x7DU) {
      piece[count++] = 0x7DU;
      piece[count++] = static_cast<uint8_t>(b ^ 0x20U);
    } else {
      piece[count++] = b;
    }
    // Pieces are written whole or not at all, so an escape is never separated from its byte. n
    // never exceeds room, so the subtraction cannot wrap.
    if (count > room - n) break;  // never beyond the room left
    memcpy(out + n, piece, count);
    n += count;
  }
  return n;
}

// Builds start mark, channel 0, an eight-byte header with size and address high byte first, then
// any data. Reading 4 bytes at 0x10A0 gives 7A 7C 00 14 00 00 04 00 00 10 7B A0. The longest
// request is 3 + 2 * 8 + 2 * 128 + 1 = 276 bytes, exactly kRequestSize; raising kMaxTransfer means
// raising that too.
size_t CHwiFpga::buildRequest(uint8_t code, uint16_t size, uint32_t address, const uint8_t* data, uint8_t* out,
                              size_t room) {
  if (room < 3U) return 0U;
  // These marks go out raw; encodeBytes would escape them and they would lose their meaning.
  out[0] = 0x7AU;
  out[1] = 0x7CU;
  out[2] = 0x00U;
  size_t n = 3U;
  const uint8_t header[8] = {code,
                             0x00U,
                             static_cast<uint8_t>(size >> 8),
                             static_cast<uint8_t>(size),
                             static_cast<uint8_t>(address >> 24),
                             static_cast<uint8_t>(address >> 16),
                             static_cast<uint8_t>(address >> 8),
                             static_cast<uint8_t>(address)};
  // Without data the header is the end of the packet, so the end mark goes before its last byte.
  const bool withData = code == kWriteCode && data != nullptr && size != 0U;
  n += encodeBytes(header, sizeof header, !withData, out + n, room - n);
  if (withData) n += encodeBytes(data, size, true, out + n, room - n);
  return n;
}

// Undoes both stuffing layers and returns as soon as the byte after the end mark is stored. The
// bytes 7C 00 7A 78 56 34 7B 12 give 78 56 34 12 and a count of 4: the first two lie outside the
// packet and are skipped. A packet that is cut off or longer than expected gives 0; a shorter one
// gives its own count, so callers must compare.
uint32_t CHwiFpga::decodeBytes(const uint8_t* in, size_t length, uint8_t* out, size_t expected) {
  uint32_t stored = 0U;
  bool inPacket = false;
  bool lastNext = false;
  bool escapeNext = false;
  for (size_t i = 0U; i < length; ++i) {
    uint8_t b = in[i];
    // Filler of the SPI layer, dropped even inside a packet. A data byte of this value arrives
    // escaped.
    if (b == 0x4AU) continue;
    if (b == 0x4DU) {
      // An escape with nothing after it ends the input, and the packet counts as incomplete.
      if (++i == length) break;
      b = static_cast<uint8_t>(in[i] ^ 0x20U);
    }
    // A new start mark discards what was collected, so an unfinished packet cannot run into the
    // next one.
    if (b == 0x7AU) {
      stored = 0U;
      inPacket = true;
      lastNext = escapeNext = false;
    } else if (!inPacket || b == 0x7CU) {
      // outside a packet, and the channel mark, mean nothing here
    } else if (b == 0x7BU) {
      lastNext = true;
    } else if (b == 0x7DU) {
      // lastNext stays set across the escape, so 7B 7D 5A ends the packet with the byte 0x7A.
      escapeNext = true;
    } else {
      if (stored == expected) return 0U;  // more than asked for: never stored
      out[stored++] = escapeNext ? static_cast<uint8_t>(b ^ 0x20U) : b;
      escapeNext = false;
      if (lastNext) return stored;
    }
  }
  return 0U;
}

// Sends one write packet and takes it as done only if the answer confirms the length. The lock is
// needed because m_request and m_response belong to the whole object.
bool CHwiFpga::transferWrite(uint32_t address, const uint8_t* data, uint32_t length) {
  if (length > kMaxTransfer) {
    LogTrace(g_log, __LINE__, "ERROR: ", "Too much data", length, 0U);
    return false;
  }
  const size_t requestLength =
      buildRequest(kWriteCode, static_cast<uint16_t>(length), address, data, m_request, sizeof m_request);
  // Four answer bytes and four for framing, doubled in case each is escaped. With 128 data bytes
  // the same formula in transferRead gives 264, which is kResponseSize.
  const size_t responseLength = 2U * (4U + 4U);
  if (!SpiDeviceTransfer(m_spi, m_request, requestLength, m_response, responseLength)) {
    LogTrace(g_log, __LINE__, "ERROR: ", "ioctl() failed (errno)", static_cast<uint32_t>(errno), 0U);
    return false;
  }
  uint8_t answer[4];
  const uint32_t count = decodeBytes(m_response, responseLength, answer, sizeof answer);
  if (count != 4U) {
    LogTrace(g_log, __LINE__, "ERROR: ", "incorrect response size", count, 0U);
    return false;
  }
  // The last two answer bytes hold the size, high byte first: 00 80 confirms 128 bytes.
  const uint32_t size = static_cast<uint32_t>(answer[2]) << 8 | answer[3];
  if (size != length) {
    LogTrace(g_log, __LINE__, "ERROR: ", "incorrect transfer size", size, 0U);
    return false;
  }
  return true;
}

// Decodes the answer straight into data. readRegister and modifyRegister pass a local array and
// set their out value only after the read succeeded.
bool CHwiFpga::transferRead(uint32_t address, uint8_t* data, uint32_t length) {
  if (length > kMaxTransfer) {
    LogTrace(g_log, __LINE__, "ERROR: ", "Too much data", length, 0U);
    return false;
  }
  const size_t requestLength =
      buildRequest(kReadCode, static_cast<uint16_t>(length), address, nullptr, m_request, sizeof m_request);
  const size_t responseLength = 2U * (length + 4U);
  if (!SpiDeviceTransfer(m_spi, m_request, requestLength, m_response, responseLength)) {
    LogTrace(g_log, __LINE__, "ERROR: ", "ioctl() failed", static_cast<uint32_t>(errno), 0U);
    return false;
  }
  const uint32_t count = decodeBytes(m_response, responseLength, data, length);
  if (count == length) {
    m_decodeErrorReported = false;
    return true;
  }
  // Logs only the first of a run of decode failures. A good read clears the flag, so a later run
  // is logged again.
  if (!m_decodeErrorReported) {
    LogTrace(g_log, __LINE__, "ERROR: ", "defluff failed", count, 0U);
    m_decodeErrorReported = true;
  }
  return false;
}

// Each print has its own short critical section, so a long dump does not hold it throughout and
// other output may appear in between.
void CHwiFpga::dumpBytes(const char* label, const uint8_t* data, int length) {
  {
    QP::QFCritSect cs;
    ConsolePrintf("%10s[%d]: ", label, length);
  }
  for (int i = 0; i < length; ++i) {
    QP::QFCritSect cs;
    ConsolePrintf("%02X ", data[i]);
  }
  QP::QFCritSect cs;
  ConsolePrintf("\n");
}

// Reverses across the whole word, so byte order changes as well: 01 00 00 00 becomes 00 00 00 80.
// A tail shorter than four bytes stays as it is; loadImage pads its buffer so that there is none.
void CHwiFpga::reverseBitsInWords(uint8_t* data, size_t length) {
  for (size_t i = 0U; i + 4U <= length; i += 4U) {
    uint32_t word = data[i] | data[i + 1U] << 8 | data[i + 2U] << 16 | static_cast<uint32_t>(data[i + 3U]) << 24;
    uint32_t reversed = 0U;
    for (int bit = 0; bit < 32; ++bit) {
      reversed = (reversed << 1) | (word & 1U);
      word >>= 1;
    }
    for (size_t k = 0U; k < 4U; ++k) data[i + k] = static_cast<uint8_t>(reversed >> (8U * k));
  }
}

// Runs before getLock, whose open does not create a semaphore. It takes m_openMutex itself, so it
// must not be called with that mutex held.
bool CHwiFpga::openSemaphoreForConfiguration() {
  std::lock_guard<std::mutex> guard(m_openMutex);
  if (m_semaphore != nullptr) return true;
  const std::string name = ScannerFpgaSemaphoreName();
  // The initial count of 1 means the lock is free. O_EXCL shows whether this process made the
  // semaphore, and only its maker sets the mode and group.
  sem_t* semaphore = sem_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660, 1U);
  if (semaphore != SEM_FAILED) {
    RestrictSemaphore(name);
  } else if (errno == EEXIST) {
    semaphore = sem_open(name.c_str(), O_RDWR);  // made by another process: used as it is
  }
  if (semaphore == SEM_FAILED) {
    LogTrace(g_log, __LINE__, "ERROR: ", "sem_create() (errno)", static_cast<uint32_t>(errno), 0U);
    return false;
  }
  m_semaphore = semaphore;
  return true;
}

// The lines are switched in array order, both on and off.
void CHwiFpga::driveSupply(bool level) {
  for (uint32_t line : kSupplyLines) driveLine(line, level);
}

// Turning off does nothing, so the clocks stay on once set. For on, three registers are written
// through two mapped windows, followed by 20 ms of settling time.
void CHwiFpga::setProcessorClocks(bool on) {
  if (!on) return;
  CSharedMemory control(0x4AE06000U, 512U, 0U);
  CSharedMemory clocks(0x4A008000U, 1792U, 0U);
  const struct {
    CSharedMemory* window;
    uint32_t address;
    uint32_t value;
  } writes[] = {{&control, 0x4AE061ACU, 4U}, {&control, 0x4AE0615CU, 14U}, {&clocks, 0x4A0086A0U, 256U}};
  for (const auto& w : writes) {
    // A window that cannot be mapped has reported itself; its register stays as it is.
    if (w.window->GetVirtual() == 0U) continue;
    void* const p = w.window->PhysToVirt(w.address);
    // volatile makes the store reach the register instead of being dropped as unused.
    if (p != nullptr) *static_cast<volatile uint32_t*>(p) = w.value;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Holds the lock from the SPI mode change to the end, so no register access can fall between the
// steps or meet the SPI settings used for loading. Failures after the lock is taken share the exit
// at the bottom, which restores the SPI settings and switches the supplies off, even when only the
// file could not be read.
bool CHwiFpga::loadImage(const char* path) {
  (void)openSemaphoreForConfiguration();  // reported; getLock fails without it
  if (!getLock(kLockTimeoutMs)) return false;
  bool result = false;
  if (!SpiDeviceSetMode(m_spi, 0U))
    LogTrace(g_log, __LINE__, "ERROR: ", "setting mode", static_cast<uint32_t>(errno), 0U);
  if (!SpiDeviceSetWordBits(m_spi, 32U)) {
    LogTrace(g_log, __LINE__, "ERROR: ", "setting 32bit transfer", static_cast<uint32_t>(errno), 0U);
  }
  struct stat st;
  FILE* file = nullptr;
  // Only a regular file has a meaningful size, and opening a pipe could block with the lock held.
  // The e in the mode closes the file on exec.
  if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) file = fopen(path, "rbe");
  if (file == nullptr) {
    LogTrace(g_log, __LINE__, "ERROR: ", "fopen() failed", static_cast<uint32_t>(errno), 0U);
  } else if (static_cast<uint64_t>(st.st_size) > kMaxImageSize) {
    LogTrace(g_log, __LINE__, "ERROR: ", "Image too large (size)", static_cast<uint32_t>(st.st_size), 0U);
  } else {
    const size_t size = static_cast<size_t>(st.st_size);
    // Rounds up to whole 32-bit words with at least one zero byte after the image: 5 bytes become
    // 8, and 8 become 12.
    std::vector<uint8_t> buffer((size + 4U) & ~static_cast<size_t>(3U), 0U);
    if (size != 0U && fread(buffer.data(), 1U, size, file) != size) {
      LogTrace(g_log, __LINE__, "ERROR: ", "fread() failed", static_cast<uint32_t>(errno), 0U);
    } else {
      if (strstr(path, ".rbf") != nullptr) reverseBitsInWords(buffer.data(), buffer.size());
      driveLine(kLineConfig, true);
      driveLine(kLineUserReset, false);
      setProcessorClocks(true);
      bool powered = true;
      // After the first low line the && skips the remaining reads, but each line is still
      // configured as an output, which driveSupply relies on being useful for.
      for (uint32_t line : kSupplyLines) {
        Gpio gpio;
        bool level = false;
        (void)gpio.configure(line, Gpio::kOutput);  // the read below tells
        powered = powered && gpio.get(line, level) && level;
      }
      if (!powered) {
        driveSupply(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
      }
      driveLine(kLineConfig, false);
      SleepUs(1500);
      // From here the old configuration is gone, so both flags start afresh and a new internal
      // error will be reported again.
      m_configured = false;
      m_internalErrorReported = false;
      bool status = false;
      const bool confDone = readLine(kLineConfDone);
      const bool statusLine = readLine(kLineStatus);
      // With the configuration line low both lines must read low. If either is high the FPGA did
      // not react, and no data is sent.
      if (confDone || statusLine) {
        LogTrace(g_log, __LINE__, "ERROR: ", "Cannot start programming", confDone ? 1U : 0U, statusLine ? 1U : 0U);
      } else {
        driveLine(kLineConfig, true);
        SleepUs(1500);
        status = readLine(kLineStatus);
        // The simulated FPGA is a process that may not have run within 1.5 ms; it
        // gets a bounded while longer. The real FPGA answers within the 1.5 ms.
        for (int waited = 0; kScannerSimulationBuild && !status && waited < kSimStatusWaitMs; ++waited) {
          SleepUs(1000);
          status = readLine(kLineStatus);
        }
      }
      // Also reached when programming could not start, because status is then still false; that
      // case leaves two log records.
      if (!status) {
        LogTrace(g_log, __LINE__, "ERROR: ", "Programming Failed", static_cast<uint32_t>(__LINE__), 0U);
      } else {
        // The chunk size is a multiple of four, so words are not split. An image of 9999 bytes is
        // padded to 10000 and goes out as 4096, 4096 and 1808.
        for (size_t sent = 0U; sent < buffer.size();) {
          const size_t chunk = buffer.size() - sent < kConfigChunk ? buffer.size() - sent : kConfigChunk;
          const ssize_t n = SpiDeviceWrite(m_spi, buffer.data() + sent, chunk);
          // A short write counts as an error, logged with errno 0. It only ends the sending; the
          // two done lines read below decide the result.
          if (n < 0 || static_cast<size_t>(n) != chunk) {
            LogTrace(g_log, __LINE__, "ERROR: ", "SPI Xfer error", static_cast<uint32_t>(n < 0 ? errno : 0), 0U);
            break;
          }
          sent += chunk;
        }
        SleepUs(7500);
        if (!readLine(kLineConfDone) || !readLine(kLineInitDone)) {
          LogTrace(g_log, __LINE__, "ERROR: ", "Programming Failed", static_cast<uint32_t>(__LINE__), 0U);
        } else {
          // The reset works at low level, as holdInReset shows: this gives one low pulse and
          // leaves the line high, so the design runs.
          driveLine(kLineUserReset, true);
          driveLine(kLineUserReset, false);
          driveLine(kLineUserReset, true);
          SleepUs(1500);
          result = true;
          m_configured = true;
          m_decodeErrorReported = false;
          LogTrace(g_log, __LINE__, "Success ", "FPGA programmed", static_cast<uint32_t>(size), 0U);
        }
      }
    }
  }
  if (file != nullptr) (void)fclose(file);  // read only
  // Loading uses mode 0 with 32-bit words, while the bridge packets use mode 1 with 8-bit words.
  // Without this step the register operations after a load would use the wrong settings.
  if (!SpiDeviceSetMode(m_spi, 1U))
    LogTrace(g_log, __LINE__, "ERROR: ", "setting mode", static_cast<uint32_t>(errno), 0U);
  if (!SpiDeviceSetWordBits(m_spi, 8U)) {
    LogTrace(g_log, __LINE__, "ERROR: ", "setting 8bit transfer", static_cast<uint32_t>(errno), 0U);
  }
  if (!result) {
    driveSupply(false);
    SleepUs(1500);
  }
  (void)releaseLock();  // always true
  return result;
}

// Waits for the supplies to settle before releasing the lock, so the next holder does not meet
// them halfway. The result tells only whether the lock was obtained.
bool CHwiFpga::setPower(bool on) {
  (void)openSemaphoreForConfiguration();  // reported; getLock fails without it
  if (!getLock(kLockTimeoutMs)) return false;
  driveSupply(on);
  if (on) {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  } else {
    SleepUs(1500);
    m_configured = false;
  }
  (void)releaseLock();  // always true
  return true;
}

bool CHwiFpga::holdInReset(bool hold) {
  if (!getLock(kLockTimeoutMs)) return false;
  driveLine(kLineUserReset, !hold);
  m_configured = hold ? false : readLine(kLineConfDone);
  (void)releaseLock();  // always true
  return true;
}

CFpgaRegisters::CFpgaRegisters(uint32_t base) : m_fpga(CHwiFpga::getInstance()), m_base(base) {}

uint32_t CFpgaRegisters::read(uint32_t offset) {
  uint32_t value = kFailed;
  if (!m_fpga.readRegister(m_base + offset, value)) value = kFailed;
  return value;
}

bool CFpgaRegisters::tryRead(uint32_t offset, uint32_t& out) { return m_fpga.readRegister(m_base + offset, out); }

// On failure out receives kFailed, unlike tryRead, which leaves it alone.
uint32_t CFpgaRegisters::readInto(uint32_t offset, uint32_t& out) {
  out = read(offset);
  return out;
}

bool CFpgaRegisters::write(uint32_t value, uint32_t offset) { return m_fpga.writeRegister(m_base + offset, value); }

// Returns the value written back, or kFailed when the read or the write failed.
uint32_t CFpgaRegisters::setBits(uint32_t bits) {
  uint32_t value = kFailed;
  return m_fpga.modifyRegister(m_base, bits, 0xFFFFFFFFU, value) ? value : kFailed;
}

uint32_t CFpgaRegisters::clearBits(uint32_t bits) {
  uint32_t value = kFailed;
  return m_fpga.modifyRegister(m_base, 0U, ~bits, value) ? value : kFailed;
}

// One matching bit is enough: testing 0x3 against a register holding 0x1 gives true.
bool CFpgaRegisters::testBits(uint32_t bits) { return (read() & bits) != 0U; }

// Goes through readRegister, so it may wait for the lock like any other access. This module's own
// log records carry no stamp and do not lead back here.
bool FpgaStampSource(uint32_t* value) {
  // The thread that holds the lock would wait for itself.
  if (CHwiFpga::heldByThisThread()) return false;
  return CHwiFpga::getInstance().readRegister(kFpgaStampRegister, *value);
}
