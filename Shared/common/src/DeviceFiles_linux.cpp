// The real devices.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "Shared/common/src/DeviceFiles.h"
#include "platform/settings/scanner_settings.h"

namespace {

// Turns a transfer count into success or failure. A negative count keeps the errno of the failed
// call; a short one, such as 2 of 4 bytes or 0, has none and gets EIO.
bool Exact(ssize_t n, size_t want) {
  if (n == static_cast<ssize_t>(want)) return true;
  if (n >= 0) errno = EIO;  // the driver moves whole words
  return false;
}

}  // namespace

// Any mode other than 1 selects the plain memory device.
int DeviceMemoryOpen(unsigned mode) {
  const std::string path = ScannerDevicePath(mode == 1U ? ScannerDevice::NqMem : ScannerDevice::Mem);
  return ::open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
}

bool DeviceMemoryExists(unsigned mode) {
  return access(ScannerDevicePath(mode == 1U ? ScannerDevice::NqMem : ScannerDevice::Mem).c_str(), F_OK) == 0;
}

// mmap reports failure as MAP_FAILED, not null, so it is converted here. The offset must be a
// multiple of the page size.
void* DeviceMemoryMap(int fd, uint32_t pageBase, size_t length) {
  void* const p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(pageBase));
  return p == MAP_FAILED ? nullptr : p;
}

// Null is accepted, so the result of a failed map can be passed; length must be the mapped one.
void DeviceMemoryUnmap(void* mapping, size_t length) {
  if (mapping != nullptr) (void)munmap(mapping, length);  // our own mapping
}

bool DeviceMemoryCache(int fd, unsigned long request, uint32_t address, uint32_t length) {
  uint32_t words[2] = {address, length};
  return ioctl(fd, request, words) == 0;
}

int DeviceMailboxOpen(unsigned number) {
  return ::open(ScannerDevicePath(ScannerDevice::Mailbox, number).c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
}

bool DeviceMailboxConfigure(int fd, uint32_t word1, uint32_t word2) {
  uint32_t words[2] = {word1, word2};
  return ioctl(fd, 1UL, words) == 0;
}

// A signal that interrupts the wait before data arrives restarts the read, so callers don't see
// EINTR.
bool DeviceMailboxRead(int fd, uint32_t* word) {
  ssize_t n;
  do {
    n = ::read(fd, word, sizeof *word);
  } while (n < 0 && errno == EINTR);
  return Exact(n, sizeof *word);
}

bool DeviceMailboxWrite(int fd, uint32_t word) {
  ssize_t n;
  do {
    n = ::write(fd, &word, sizeof word);
  } while (n < 0 && errno == EINTR);
  return Exact(n, sizeof word);
}

// A negative descriptor is ignored, so the result of a failed open can be passed.
void DeviceClose(int fd) {
  if (fd >= 0) (void)::close(fd);  // nothing to do about a failed close of a device
}
