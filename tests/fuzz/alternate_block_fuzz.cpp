// Fuzz target of the alternate-data block's reader: any bytes are a block another process
// wrote (the mapped size is the input's); the first byte picks the caller's buffer size.
// The copy must stay within both the mapping and the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hostlib/scanner/os_cosusb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t bufferSize = data[0] * 7u;
  std::vector<uint8_t> block(data + 1, data + size);
  std::vector<uint8_t> buffer(bufferSize);
  OsUsbAlternateTaken taken;
  const bool read = OsUsbAlternateRead(block.data(), block.size(), buffer.data(), bufferSize, &taken);
  if (!read && block.size() >= OS_USBALTERNATE_HEAD) abort();
  if (taken.u32Copied > bufferSize) abort();
  if (read && taken.u32Copied > block.size() - OS_USBALTERNATE_HEAD) abort();
  if (strlen(taken.szSerialNumber) >= sizeof taken.szSerialNumber) abort();
  return 0;
}
