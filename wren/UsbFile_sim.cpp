#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Shared/common/src/SimSocket_sim.h"
#include "wren/UsbFile.h"

namespace {

constexpr char kData = 'D';
constexpr char kZeroLength = 'Z';

}  // namespace

int usbFileOpen(const std::string& path) { return SimSeqpacketConnect(path); }

ssize_t usbFileWrite(int fd, const void* data, size_t size) {
  std::vector<char> message(1 + size);
  message[0] = size == 0 ? kZeroLength : kData;
  if (size != 0) std::memcpy(message.data() + 1, data, size);
  ssize_t sent;
  do {
    sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return -1;
  return static_cast<ssize_t>(size);  // a message goes whole or not at all
}

ssize_t usbFileRead(int fd, void* buffer, size_t size) {
  std::vector<char> message(1 + size);
  ssize_t got;
  do {
    got = ::recv(fd, message.data(), message.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  if (got == 0) {
    errno = ESHUTDOWN;  // as the kernel's file of a function that went away
    return -1;
  }
  if (message[0] == kZeroLength) return 0;
  if (message[0] != kData) {
    errno = EPROTO;
    return -1;
  }
  // A transfer longer than the read is cut to it, as the message was.
  std::memcpy(buffer, message.data() + 1, static_cast<size_t>(got - 1));
  return got - 1;
}
