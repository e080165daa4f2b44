// The kernel's spidev device.
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Shared/common/src/SpiDevice.h"
#include "platform/settings/scanner_settings.h"

int SpiDeviceOpen() { return ::open(ScannerDevicePath(ScannerDevice::Spi).c_str(), O_RDWR | O_CLOEXEC); }

void SpiDeviceClose(int fd) {
  if (fd >= 0) (void)::close(fd);  // nothing is pending on a closed device
}

bool SpiDeviceTransfer(int fd, const uint8_t* tx, size_t txLength, uint8_t* rx, size_t rxLength) {
  spi_ioc_transfer transfers[2];
  // Fields left at zero have a meaning to spidev: speed and word size fall back to the device's
  // own settings, the null rx_buf of the first transfer drops what comes in, and the null tx_buf
  // of the second shifts out zeros.
  memset(transfers, 0, sizeof transfers);
  transfers[0].tx_buf = reinterpret_cast<uintptr_t>(tx);
  transfers[0].len = static_cast<uint32_t>(txLength);
  transfers[0].cs_change = 0;  // chip select stays active into the second transfer
  transfers[1].rx_buf = reinterpret_cast<uintptr_t>(rx);
  transfers[1].len = static_cast<uint32_t>(rxLength);
  // On success the driver returns the count of bytes moved, so only a negative result is a
  // failure.
  return ioctl(fd, SPI_IOC_MESSAGE(2), transfers) >= 0;
}

bool SpiDeviceSetMode(int fd, uint8_t mode) { return ioctl(fd, SPI_IOC_WR_MODE, &mode) >= 0; }

bool SpiDeviceSetWordBits(int fd, uint8_t bits) { return ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) >= 0; }

ssize_t SpiDeviceWrite(int fd, const void* data, size_t length) {
  ssize_t n;
  // Only an interrupted write is repeated; a short count goes back to the caller as it is.
  do {
    n = ::write(fd, data, length);
  } while (n < 0 && errno == EINTR);
  return n;
}
