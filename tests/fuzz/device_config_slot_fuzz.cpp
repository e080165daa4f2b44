// Fuzz target of the connection's slot step: any "DEVICECONFIG" bytes (the first byte
// chooses the friendly name asked for) are read in a block with exactly the room the
// step gives itself; the entry's texts must stay terminated inside their fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hostlib/core/os_cosmem.h"
#include "hostlib/scanner/os_cosusbimpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  if (size < 1) return 0;
  static const char* const kNames[] = {"Scanner One", "", "x"};
  const char* friendly = kNames[data[0] % 3];
  std::vector<char> config(size);  // size - 1 bytes and the room for the terminator
  memcpy(config.data(), data + 1, size - 1);
  OsUsbFind entry;
  (void)OsUsbSlotEntryFromConfig(config.data(), size - 1, friendly, "/dev/usbscan0", "SN", &entry);
  for (const char* field : {entry.szGroup, entry.szModelName, entry.szDeviceType, entry.szMfg, entry.szMdl})
    if (memchr(field, 0, 16) == nullptr) abort();
  if (memchr(entry.szDeviceFriendlyName, 0, sizeof entry.szDeviceFriendlyName) == nullptr) abort();
  return 0;
}
