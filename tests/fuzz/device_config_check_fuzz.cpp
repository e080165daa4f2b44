// Fuzz target of the open's device-configuration check: any "DEVICECONFIG" bytes are read
// in a copy with exactly its size plus the terminator; the first two bytes choose the
// entry's ids and, bit by bit, the verifier's answers (pass or fail, scanning disabled),
// and the verifier reads the whole element it is handed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/scanner/os_cosusbimpl.h"

namespace {

uint8_t g_answers = 0;
int g_calls = 0;

EOSSTS Verify(const char* file, const char* items, uint8_t* disableScanning) {
  if (file == nullptr || items == nullptr || disableScanning == nullptr) abort();
  // The element must be terminated inside the copy: strlen walks it.
  volatile size_t length = strlen(items);
  (void)length;
  const uint8_t bits = static_cast<uint8_t>(g_answers >> (2 * (g_calls++ % 4)));
  if (bits & 2) *disableScanning = 1;
  return (bits & 1) ? OS_STS_FAIL : OS_STS_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  if (size < 2) return 0;
  static const int32_t kIds[][2] = {{0x1a2b, 0x3c4d}, {0, 0}, {0xffff, 0x1}, {0x10000, -1}};
  OsUsbFind entry{};
  entry.lVid = kIds[data[0] % 4][0];
  entry.lPid = kIds[(data[0] >> 2) % 4][1];
  g_answers = data[1];
  g_calls = 0;
  std::vector<char> list(size - 1);  // size - 2 bytes and the terminator
  memcpy(list.data(), data + 2, size - 2);
  list[size - 2] = '\0';
  const bool cut = (data[0] & 0x10) != 0;
  const bool passed = OsUsbDeviceConfigCheckList(list.data(), cut, &entry, Verify);
  // At most one element is verified; only a failed verification refuses.
  if (g_calls > 1) abort();
  if (!passed && g_calls == 0) abort();
  if ((entry.ulFlags & ~OS_USBFIND_FLAG_SCANNINGDISABLED) != 0) abort();
  return 0;
}
