#pragma once
// The I2C device layer of the motion program: a one-row device table (id 0: the
// codec, bus 1, address 0x18), one descriptor per bus, and register-address-then-data
// transfers. One instance per process (the I2C actor's); a second is reported.
// Used only from the I2C actor's thread: there is no lock.
#include <cstdint>

class CI2c {
 public:
  enum : uint32_t { kNoDevice = 99U, kBusCount = 10U };

  CI2c();
  ~CI2c();
  CI2c(const CI2c&) = delete;
  CI2c& operator=(const CI2c&) = delete;

  int Init();
  // 0 or -1; the id becomes the current device whatever the result.
  int Open(uint32_t id);
  // 0, or -1 when the open or the transfer failed; ids other than 0 do nothing (0).
  int DevWrite(uint32_t id, int count, const uint8_t* data);
  int DevRead(uint32_t id, int count, uint8_t* buffer);
  // The register bytes, then the data, as two transactions; the status.
  int DevWriteN(uint32_t id, const uint8_t* reg, uint32_t regLength, uint32_t dataLength, const uint8_t* data);
  int DevReadN(uint32_t id, const uint8_t* reg, uint32_t regLength, uint32_t size, uint8_t* buffer);
  int DevReadReg8(uint32_t id, uint8_t reg, uint32_t size, uint8_t* buffer);
  int DevReadReg16(uint32_t id, uint16_t reg, uint32_t size, uint8_t* buffer, bool msbFirst);

  uint32_t currentDevice() const { return m_currentDevice; }
  // Constructions in this process (8 bits, wrapping).
  static uint8_t ctorCount();

 private:
  struct Device {
    uint32_t id;
    uint32_t bus;
    uint32_t address;
  };
  static const Device* Find(uint32_t id);
  // Closes the current device's bus and opens id's when id is not the current device.
  int Select(uint32_t id);

  uint32_t m_currentDevice;
  int m_bus[kBusCount];
};
