/*
 * Passes USB file operations straight to Linux system calls, leaving results, short transfers and
 * errno as the kernel gives them.
 */
#include <fcntl.h>
#include <unistd.h>

#include "wren/UsbFile.h"

int usbFileOpen(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); }

ssize_t usbFileWrite(int fd, const void* data, size_t size) { return ::write(fd, data, size); }

ssize_t usbFileRead(int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); }

int usbEp0ZeroLength(int fd, bool read) {
  char none = 0;
  // The zero-length call still reaches FunctionFS, which takes it as an acknowledgement or a stall
  // by its direction.
  const ssize_t result = read ? ::read(fd, &none, 0) : ::write(fd, &none, 0);
  return result < 0 ? -1 : 0;
}

int usbFilePoll(pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }

int usbFileClose(int fd) { return ::close(fd); }

int usbFileShutdown(int fd) {
  (void)fd;  // the controller's DISABLE ends the waits on a real endpoint
  return 0;
}
