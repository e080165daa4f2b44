#pragma once
// The FPGA behind the SPI-slave-to-bus bridge: 32-bit registers reached over the SPI
// device in byte-stuffed packets, every access of every scanner process serialised
// by one named semaphore (ScannerFpgaSemaphoreName(), "/CHwiFpga"), and the
// internal-error line (134) reported once. One object per process (getInstance).
//
// The lock is not recursive: nothing that runs while an operation holds it may
// reach the registers. Stamped trace records made by the holding thread therefore
// carry the failed-read stamp instead of waiting for the lock they hold.
//
// The configuration part (loadImage, setPower, holdInReset) is for the process that
// configures the FPGA; it creates the semaphore (mode 0660, the scanner group) when
// nobody has. Register access only opens an existing one.
#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/libpins/Gpio.h"

class CHwiFpga {
 public:
  static constexpr uint32_t kLockTimeoutMs = 2000U;
  static constexpr uint32_t kSlowLockMs = 60U;
  static constexpr uint32_t kMaxTransfer = 128U;  // bytes of one bridge transaction
  static constexpr uint32_t kMaxRegisters = kMaxTransfer / 4U;
  static constexpr size_t kRequestSize = 276U;
  static constexpr size_t kResponseSize = 2U * (kMaxTransfer + 4U);
  static constexpr size_t kConfigChunk = 4096U;
  static constexpr uint8_t kWriteCode = 0x04U;  // incrementing address
  static constexpr uint8_t kReadCode = 0x14U;

  // GPIO lines.
  static constexpr uint32_t kLineInternalError = 134U;
  static constexpr uint32_t kLineInitDone = 111U;
  static constexpr uint32_t kLineConfDone = 112U;
  static constexpr uint32_t kLineStatus = 108U;
  static constexpr uint32_t kLineConfig = 109U;
  static constexpr uint32_t kLineUserReset = 156U;
  static constexpr uint32_t kSupplyLines[5] = {174U, 167U, 168U, 169U, 176U};

  // The process's object, built on first use; nothing is opened yet.
  static CHwiFpga& getInstance();

  ~CHwiFpga();
  CHwiFpga(const CHwiFpga&) = delete;
  CHwiFpga& operator=(const CHwiFpga&) = delete;

  // Register and memory operations: true on success; false when the lock, the
  // configured check or the transfer failed (out values are then untouched).
  [[nodiscard]] bool readRegister(uint32_t reg, uint32_t& value);
  [[nodiscard]] bool writeRegister(uint32_t reg, uint32_t value);
  // value = (old | setBits) & mask, written back; nothing is written when the read fails.
  [[nodiscard]] bool modifyRegister(uint32_t reg, uint32_t setBits, uint32_t mask, uint32_t& value);
  // count registers from first, as raw little-endian bytes (count * 4), 32 at a time.
  [[nodiscard]] bool readMultipleRegisters(uint32_t first, uint8_t* buffer, uint32_t count);
  [[nodiscard]] bool writeMultipleRegisters(uint32_t first, const uint8_t* buffer, uint32_t count);
  // One transaction of at most 128 bytes at a byte address.
  [[nodiscard]] bool readMemory(uint32_t address, uint8_t* buffer, uint32_t length);
  [[nodiscard]] bool writeMemory(uint32_t address, const uint8_t* buffer, uint32_t length);

  [[nodiscard]] bool getLock(uint32_t timeoutMs);
  [[nodiscard]] bool releaseLock();
  // getLock, then the configured check (line 111); false without the lock.
  [[nodiscard]] bool lockIfConfigured(uint32_t timeoutMs);
  [[nodiscard]] bool open();
  // Reports the internal-error line once: true when this call reported it.
  bool checkInternalError(bool noted, const char* operation, uint32_t number);
  void disableErrorReport();

  [[nodiscard]] bool loadImage(const char* path);
  [[nodiscard]] bool setPower(bool on);
  [[nodiscard]] bool holdInReset(bool hold);

  static void dumpBytes(const char* label, const uint8_t* data, int length);
  // The request packet into out (room bytes); its length.
  static size_t buildRequest(uint8_t code, uint16_t size, uint32_t address, const uint8_t* data, uint8_t* out,
                             size_t room);
  // Encodes length bytes into out (room bytes, never more); the count written.
  static size_t encodeBytes(const uint8_t* in, size_t length, bool endMark, uint8_t* out, size_t room);
  // Decodes at most expected bytes of one packet; the count when the packet
  // completed, else 0.
  static uint32_t decodeBytes(const uint8_t* in, size_t length, uint8_t* out, size_t expected);
  // Each 4-byte group's 32 bits reversed (an ".rbf" image's bit order).
  static void reverseBitsInWords(uint8_t* data, size_t length);

  // Runs transfer with the lock held and reports its internal error once under the
  // operation's name; false without the lock.
  template <typename Transfer>
  bool underLock(const char* operation, uint32_t number, Transfer transfer);

  // With the lock held.
  [[nodiscard]] bool transferWrite(uint32_t address, const uint8_t* data, uint32_t length);
  [[nodiscard]] bool transferRead(uint32_t address, uint8_t* data, uint32_t length);

  // Whether the calling thread holds the lock now.
  static bool heldByThisThread();

  bool configured() const { return m_configured; }
  bool internalErrorReported() const { return m_internalErrorReported.load(); }

 private:
  CHwiFpga();
  bool openSemaphoreForConfiguration();
  void setProcessorClocks(bool on);
  void driveSupply(bool level);
  bool readLine(uint32_t line);
  void driveLine(uint32_t line, bool level);
  void closeAll();

  int m_spi;
  sem_t* m_semaphore;
  bool m_configured;
  bool m_decodeErrorReported;
  std::atomic<bool> m_internalErrorReported;
  Gpio m_errorSignal;
  std::mutex m_openMutex;  // threads of this process that find the device closed
  uint8_t m_request[kRequestSize];
  uint8_t m_response[kResponseSize];
};

// A base register of the FPGA; offsets are register counts.
class CFpgaRegisters {
 public:
  static constexpr uint32_t kFailed = 0xDEADC0DEU;

  explicit CFpgaRegisters(uint32_t base);

  uint32_t read(uint32_t offset = 0U);
  uint32_t readInto(uint32_t offset, uint32_t& out);
  // The read that tells a failure apart from a register holding the marker: true
  // with out set, or false with out untouched.
  [[nodiscard]] bool tryRead(uint32_t offset, uint32_t& out);
  [[nodiscard]] bool write(uint32_t value, uint32_t offset = 0U);
  uint32_t setBits(uint32_t bits);
  uint32_t clearBits(uint32_t bits);
  bool testBits(uint32_t bits);

  uint32_t base() const { return m_base; }

 private:
  CHwiFpga& m_fpga;
  uint32_t m_base;
};

// The distance counter, register 1064, as device logging's stamp source
// (DebugLogSetStampSource); the motion program installs it.
constexpr uint32_t kFpgaStampRegister = 1064U;
bool FpgaStampSource(uint32_t* value);
