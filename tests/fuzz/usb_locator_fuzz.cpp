// Fuzz target of the libusb back end's device locator: any text (as the device entry's
// file name carries it, NUL-terminated) is read as a locator; a text it takes must give
// a serial number that fits and is terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/port/usbpipe_libusb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  OsLibusbLocator locator;
  if (OsLibusbParseLocator(text.c_str(), &locator)) {
    if (memchr(locator.szSerial, '\0', sizeof locator.szSerial) == nullptr) abort();
  }
  return 0;
}
