#pragma once
// The SPI device of the FPGA bridge, ScannerDevicePath(Spi) ("/dev/spidev1.0").
// Failures return false or -1 with errno set.
//
// The simulation build reaches the device only by connecting a SOCK_SEQPACKET
// socket at that path, which the FPGA simulator serves; each call is one datagram
// and one answer (layout below, fixed here because the simulator is written apart
// from this code). Anything else at the path is refused, so a simulation build left
// at the folder "/dev" never reaches real hardware.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Opens the device read-write, close-on-exec.
int SpiDeviceOpen();
void SpiDeviceClose(int fd);
// One message of two transfers with chip select held between them: txLength bytes
// out (what comes in meanwhile is ignored), then rxLength bytes clocked in.
bool SpiDeviceTransfer(int fd, const uint8_t* tx, size_t txLength, uint8_t* rx, size_t rxLength);
// SPI mode 0 to 3 and the word size (8 or 32 bits).
bool SpiDeviceSetMode(int fd, uint8_t mode);
bool SpiDeviceSetWordBits(int fd, uint8_t bits);
// A plain write (the configuration stream); the count written or -1.
ssize_t SpiDeviceWrite(int fd, const void* data, size_t length);

// The simulated device's datagrams: a 4-byte tag, a 32-bit little-endian word and
// the bytes. Every request is answered by one datagram: a transfer by exactly the
// requested count of bytes, the others by a 4-byte result (the count written, or
// 0 for a setting; a negative errno on failure).
constexpr uint32_t kSpiSimTransferTag = 0x52465858U;  // "XXFR": word = bytes to clock in
constexpr uint32_t kSpiSimModeTag = 0x45444F4DU;      // "MODE": word = the mode
constexpr uint32_t kSpiSimBitsTag = 0x53544942U;      // "BITS": word = bits per word
constexpr uint32_t kSpiSimWriteTag = 0x54495257U;     // "WRIT": word = 0, then the bytes
constexpr uint32_t kSpiSimStepTag = 0x50455453U;      // "STEP": word = ticks; answered after the move
constexpr size_t kSpiSimMaxDatagram = 8U + 4096U;     // the largest request
