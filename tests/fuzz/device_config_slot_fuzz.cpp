// Fuzz target of the connection's slot step: any "DEVICECONFIG" bytes (the first byte
// chooses the friendly name asked for) are read in a block with exactly the room the
// step gives itself; the entry's texts must stay terminated inside their fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hostlib/base/os_cosmem.h"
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
  struct Field {
    const char* text;
    size_t size;
  };
  const Field fields[] = {{entry.szGroup, sizeof entry.szGroup},
                          {entry.szModelName, sizeof entry.szModelName},
                          {entry.szDeviceType, sizeof entry.szDeviceType},
                          {entry.szDeviceFriendlyName, sizeof entry.szDeviceFriendlyName},
                          {entry.szFolder, sizeof entry.szFolder},
                          {entry.szMfg, sizeof entry.szMfg},
                          {entry.szMdl, sizeof entry.szMdl}};
  for (const Field& f : fields)
    if (memchr(f.text, 0, f.size) == nullptr) abort();
  return 0;
}
