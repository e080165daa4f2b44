#pragma once
// Simulation build only: the in-process model behind the simulated I2C buses. Bus 1
// holds the codec at 7-bit address 0x18 with 256 byte registers: the first byte of
// a write sets the register pointer, further bytes are written from it with
// auto-increment, reads return bytes from the pointer on. Tests switch faults on
// and read what the bus carried.
#include <cstdint>
#include <vector>

namespace i2c_model {

constexpr unsigned kBus = 1U;
constexpr uint32_t kCodecAddress = 0x18U;

struct Faults {
  bool openFails = false;    // the bus cannot be opened (ENOENT)
  bool selectFails = false;  // the address request fails (EBUSY)
  bool shortRead = false;    // a read gives one byte less than asked
  bool shortWrite = false;   // a write takes one byte less than given
  bool holdWrites = false;   // a write waits, unperformed, until ReleaseWrites
};

struct Transfer {
  bool write;
  std::vector<uint8_t> bytes;  // written, or read
};

// Every register 0, pointer 0, no faults, no transfers recorded.
void Reset();
void SetFaults(const Faults& faults);
uint8_t Register(uint8_t reg);
void SetRegister(uint8_t reg, uint8_t value);
std::vector<Transfer> Transfers();
// Descriptors open now.
unsigned OpenCount();
// Writes waiting under holdWrites now.
unsigned HeldWrites();
// Lets the held writes and every later one through (holdWrites off).
void ReleaseWrites();

}  // namespace i2c_model
