// Fuzz target of the callback texts a device driver library hands the monitor caches:
// the text is read into its fields, which must end inside them; a missing user argument
// reads as 0.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/scanner/os_cosmonitorcache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  OsMonitorCacheCallbackText read;
  memset(&read, 0x5a, sizeof read);
  OsMonitorCacheReadCallback(text.c_str(), &read);
  if (strnlen(read.szCallbackName, sizeof read.szCallbackName) >= sizeof read.szCallbackName) abort();
  if (strnlen(read.szUserArgument, sizeof read.szUserArgument) >= sizeof read.szUserArgument) abort();
  if (strnlen(read.szButtonNumber, sizeof read.szButtonNumber) >= sizeof read.szButtonNumber) abort();
  if (read.szUserArgument[0] == '\0' && read.u64UserArgument != 0) abort();
  if (read.bDeviceOffline > 1) abort();
  return 0;
}
