#include <fcntl.h>

#include "wren/UsbFile.h"

int usbFileOpen(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); }
