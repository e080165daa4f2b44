#pragma once
// The I2C buses, ScannerDevicePath(I2c, bus) ("/dev/i2c-%u"). Failures return false
// or -1 with errno set.
//
// The simulation build has no bus device: it serves the one device the programs
// use, the codec at 7-bit address 0x18 on bus 1, from an in-process model
// (I2cCodecModel.h); other buses do not exist there.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Opens the bus read-write, then switches it to non-blocking; the descriptor or -1.
int I2cDeviceOpen(unsigned bus);
void I2cDeviceClose(int fd);
// The I2C_SLAVE request: the 7-bit address the following reads and writes reach.
bool I2cDeviceSelect(int fd, uint32_t address);
ssize_t I2cDeviceWrite(int fd, const void* data, size_t length);
ssize_t I2cDeviceRead(int fd, void* buffer, size_t length);
