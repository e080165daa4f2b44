// The kernel's i2c-dev buses.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "Shared/common/src/I2cDevice.h"
#include "platform/settings/scanner_settings.h"

int I2cDeviceOpen(unsigned bus) {
  const int fd = ::open(ScannerDevicePath(ScannerDevice::I2c, bus).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  // The flags are read first so that adding O_NONBLOCK keeps the others.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    // close may overwrite errno, and the caller needs the reason fcntl failed.
    const int error = errno;
    (void)::close(fd);  // never used
    errno = error;
    return -1;
  }
  return fd;
}

void I2cDeviceClose(int fd) {
  if (fd >= 0) (void)::close(fd);  // nothing is pending on a bus descriptor
}

bool I2cDeviceSelect(int fd, uint32_t address) {
  // The request's argument is passed by value, not through a pointer.
  return ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address)) >= 0;
}

ssize_t I2cDeviceWrite(int fd, const void* data, size_t length) {
  ssize_t n;
  // Only an interrupted call is repeated; other errors, EAGAIN on this non-blocking descriptor
  // among them, and short counts go to the caller.
  do {
    n = ::write(fd, data, length);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t I2cDeviceRead(int fd, void* buffer, size_t length) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, length);
  } while (n < 0 && errno == EINTR);
  return n;
}
