// Fuzz target of the USB watcher's readers of device-tree attribute texts: the first
// byte picks the reader (speed, an id, an interface class, a node number), the rest is
// the text as the system would hand it over (NUL-terminated). A text a reader takes
// must give a value of its range.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hostlib/scanner/os_cosusbmonitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  uint32_t value = 0;
  switch (data[0] % 4) {
    case 0:
      if (OsUsbAttrSpeedAlignment(text.c_str(), &value) && value != 64 && value != 512 && value != 1024) abort();
      break;
    case 1:
      if (OsUsbAttrHex16(text.c_str(), &value) && value > 0xFFFF) abort();
      break;
    case 2:
      if (OsUsbAttrClass(text.c_str(), &value) && value > 0xFF) abort();
      break;
    default:
      if (OsUsbAttrNodeNumber(text.c_str(), &value) && (value == 0 || value > 999)) abort();
      break;
  }
  return 0;
}
