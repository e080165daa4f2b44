#include <fcntl.h>
#include <unistd.h>

#include "wren/UsbFile.h"

int usbFileOpen(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); }

ssize_t usbFileWrite(int fd, const void* data, size_t size) { return ::write(fd, data, size); }

ssize_t usbFileRead(int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); }
