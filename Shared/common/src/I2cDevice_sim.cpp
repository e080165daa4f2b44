// The simulated I2C buses: the codec model of I2cCodecModel.h, in this process.
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "Shared/common/src/I2cCodecModel.h"
#include "Shared/common/src/I2cDevice.h"

namespace {

// Handles are well above any real descriptor, so none is ever mistaken for one.
constexpr int kHandleBase = 0x40000000;

// All state of the simulated bus. The functions here take the mutex before touching it; open and
// selected are indexed by bus number, which is the handle minus kHandleBase.
struct Model {
  std::mutex mutex;
  std::condition_variable released;
  unsigned held = 0U;
  uint8_t registers[256] = {};
  uint8_t pointer = 0U;
  i2c_model::Faults faults;
  std::vector<i2c_model::Transfer> transfers;
  bool open[16] = {};
  uint32_t selected[16] = {};
};

Model& TheModel() {
  static Model* const model = new Model();  // never destroyed: used until exit
  return *model;
}

// The range tests come first, so the open array is never indexed outside its 16 entries. The
// caller holds the mutex.
bool Valid(const Model& m, int fd) { return fd >= kHandleBase && fd < kHandleBase + 16 && m.open[fd - kHandleBase]; }

}  // namespace

namespace i2c_model {

// Open handles and their selected addresses survive a reset. Clearing the faults also ends
// holdWrites, so waiting writers must be woken here; each one lowers held itself as it leaves its
// wait.
void Reset() {
  Model& m = TheModel();
  std::lock_guard<std::mutex> lock(m.mutex);
  memset(m.registers, 0, sizeof m.registers);
  m.pointer = 0U;
  m.faults = Faults();
  m.transfers.clear();
  m.released.notify_all();
}

void SetFaults(const Faults& faults) {
  Model& m = TheModel();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.faults = faults;
  // Writers sleep until notified, so a fault set without holdWrites has to wake them.
  if (!faults.holdWrites) m.released.notify_all();
}

unsigned HeldWrites() {
  Model& m = TheModel();
  std::lock_guard<std::mutex> lock(m.mutex);
  return m.held;
}

void ReleaseWrites() {
  Model& m = TheModel();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.faults.holdWrites = false;
  m.released.notify_all();
}

uint8_t Register(uint8_t reg) {
  Model& m = TheModel();
  std::lock_guard<std::mutex> lock(m.mutex);
  return m.registers[reg];
}

void SetRegister(uint8_t reg, uint8_t value) {
  Model& m = TheModel();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.registers[reg] = value;
}

std::vector<Transfer> Transfers() {
  Model& m = TheModel();
  std::lock_guard<std::mutex> lock(m.mutex);
  return m.transfers;
}

unsigned OpenCount() {
  Model& m = TheModel();
  std::lock_guard<std::mutex> lock(m.mutex);
  unsigned n = 0U;
  for (bool o : m.open) n += o ? 1U : 0U;
  return n;
}

}  // namespace i2c_model

int I2cDeviceOpen(unsigned bus) {
  Model& m = TheModel();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (bus != i2c_model::kBus || m.faults.openFails) {
    errno = ENOENT;
    return -1;
  }
  m.open[bus] = true;
  // A new open forgets the address, so I2cDeviceSelect must come before the first transfer; until
  // then reads and writes fail with EREMOTEIO.
  m.selected[bus] = 0U;
  // Bus 1 gives the handle 0x40000001.
  return kHandleBase + static_cast<int>(bus);
}

void I2cDeviceClose(int fd) {
  Model& m = TheModel();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (Valid(m, fd)) m.open[fd - kHandleBase] = false;
}

bool I2cDeviceSelect(int fd, uint32_t address) {
  Model& m = TheModel();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (!Valid(m, fd)) {
    errno = EBADF;
    return false;
  }
  if (m.faults.selectFails) {
    errno = EBUSY;
    return false;
  }
  m.selected[fd - kHandleBase] = address;
  return true;
}

ssize_t I2cDeviceWrite(int fd, const void* data, size_t length) {
  Model& m = TheModel();
  std::unique_lock<std::mutex> lock(m.mutex);
  if (m.faults.holdWrites) {
    // As a bus whose device stretches the clock: the writer waits until the test lets go.
    ++m.held;
    // The wait gives up the mutex, so ReleaseWrites, HeldWrites and the other calls can run
    // meanwhile. The condition is tested again after each wake-up, which covers spurious ones.
    m.released.wait(lock, [&m] { return !m.faults.holdWrites; });
    --m.held;
  }
  // Tested after the wait, because the handle may have been closed while the writer was held.
  if (!Valid(m, fd)) {
    errno = EBADF;
    return -1;
  }
  if (m.selected[fd - kHandleBase] != i2c_model::kCodecAddress) {
    errno = EREMOTEIO;  // nobody answers at that address
    return -1;
  }
  size_t n = length;
  // The test for 0 keeps the unsigned count from wrapping on an empty write.
  if (m.faults.shortWrite && n > 0U) --n;
  const uint8_t* const bytes = static_cast<const uint8_t*>(data);
  // Only the bytes taken are recorded, so a short write shows up shortened in Transfers.
  m.transfers.push_back({true, std::vector<uint8_t>(bytes, bytes + n)});
  for (size_t i = 0U; i < n; ++i) {
    if (i == 0U) {
      m.pointer = bytes[0];
    } else {
      // The 8-bit pointer wraps from 255 to 0 and so stays inside the 256 registers. Writing 0x10,
      // 0xAA, 0xBB puts 0xAA in register 0x10 and 0xBB in 0x11, and leaves the pointer at 0x12.
      m.registers[m.pointer++] = bytes[i];
    }
  }
  return static_cast<ssize_t>(n);
}

ssize_t I2cDeviceRead(int fd, void* buffer, size_t length) {
  Model& m = TheModel();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (!Valid(m, fd)) {
    errno = EBADF;
    return -1;
  }
  if (m.selected[fd - kHandleBase] != i2c_model::kCodecAddress) {
    errno = EREMOTEIO;
    return -1;
  }
  size_t n = length;
  if (m.faults.shortRead && n > 0U) --n;
  uint8_t* const bytes = static_cast<uint8_t*>(buffer);
  // Reading goes on from wherever the last write or read left the pointer, so a caller wanting a
  // certain register first writes its number alone.
  for (size_t i = 0U; i < n; ++i) bytes[i] = m.registers[m.pointer++];
  m.transfers.push_back({false, std::vector<uint8_t>(bytes, bytes + n)});
  return static_cast<ssize_t>(n);
}
