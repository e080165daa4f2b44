// The simulated devices: a regular memory file and mailbox sockets.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Shared/common/src/DebugLog.h"
#include "Shared/common/src/DeviceFiles.h"
#include "Shared/common/src/SimSocket_sim.h"
#include "platform/settings/scanner_settings.h"

namespace {

DebugLogModule g_log("../Shared/common/src/DeviceFiles", 0U, true);

}  // namespace

int DeviceMemoryOpen(unsigned mode) {
  const std::string path = ScannerDevicePath(mode == 1U ? ScannerDevice::NqMem : ScannerDevice::Mem);
  const int fd = ::open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    (void)::close(fd);  // not the simulated kind: never touched
    errno = ENODEV;
    return -1;
  }
  return fd;
}

bool DeviceMemoryExists(unsigned mode) {
  return access(ScannerDevicePath(mode == 1U ? ScannerDevice::NqMem : ScannerDevice::Mem).c_str(), F_OK) == 0;
}

void* DeviceMemoryMap(int fd, uint32_t pageBase, size_t length) {
  // A file that ends inside the window would map, and the first touch past its end
  // would kill the process (SIGBUS): it fails here as a mapping that cannot be made.
  struct stat st;
  if (fstat(fd, &st) != 0) return nullptr;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) < static_cast<uint64_t>(pageBase) + length) {
    errno = ENXIO;
    return nullptr;
  }
  void* const p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(pageBase));
  return p == MAP_FAILED ? nullptr : p;
}

void DeviceMemoryUnmap(void* mapping, size_t length) {
  if (mapping != nullptr) (void)munmap(mapping, length);  // our own mapping
}

bool DeviceMemoryCache(int, unsigned long, uint32_t, uint32_t) {
  return true;  // a shared file mapping is coherent between processes
}

int DeviceMailboxOpen(unsigned number) {
  return SimSeqpacketConnect(ScannerDevicePath(ScannerDevice::Mailbox, number));
}

bool DeviceMailboxConfigure(int fd, uint32_t word1, uint32_t word2) {
  const uint32_t datagram[3] = {kDeviceMailboxConfigureTag, word1, word2};
  ssize_t n;
  do {
    n = send(fd, datagram, sizeof datagram, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof datagram);
}

bool DeviceMailboxRead(int fd, uint32_t* word) {
  for (;;) {
    uint8_t datagram[16];
    const ssize_t n = recv(fd, datagram, sizeof datagram, MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ECONNRESET;
      return false;
    }
    if (n == static_cast<ssize_t>(sizeof *word)) {
      memcpy(word, datagram, sizeof *word);
      return true;
    }
    LogTrace(g_log, __LINE__, "Bad mailbox datagram (fd,len)", static_cast<uint32_t>(fd), static_cast<uint32_t>(n));
  }
}

bool DeviceMailboxWrite(int fd, uint32_t word) {
  ssize_t n;
  do {
    n = send(fd, &word, sizeof word, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof word);
}

void DeviceClose(int fd) {
  if (fd >= 0) (void)::close(fd);  // nothing to do about a failed close
}
