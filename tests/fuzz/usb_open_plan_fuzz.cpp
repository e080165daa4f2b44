// Fuzz target of the USB open's checks and pipe mapping: arbitrary channel information,
// device descriptor, endpoint list and request table (with arbitrary scanner-service
// mode, wire and still-image flag) go through the open's order. Every path ends in a
// status, and no pipe is mapped to an endpoint outside the list kept.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/scanner/os_cosusbopen_usb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  constexpr size_t kHead = 4 + 12 + 18 + sizeof(OsPortUsbPipeConfig) + sizeof(OsUsbOpenPipe) * OS_USBOPEN_PIPES;
  if (size < 4) return 0;
  uint8_t whole[kHead] = {};
  memcpy(whole, data, size < kHead ? size : kHead);
  const uint8_t* at = whole;
  const int32_t mode = at[0] & 3;
  const int32_t wire = at[1] & 0x1F;
  const bool stillImage = at[2] & 1;
  const uint32_t lengths = at[3];
  at += 4;
  uint32_t alignment = 0;
  if (OsUsbCheckChannelInfo(OS_STS_SUCCESS, at, 12 - (lengths & 1), &alignment) == OS_STS_SUCCESS)
    (void)OsUsbVersionFromAlignment(alignment);  // any alignment gives a version
  at += 12;
  (void)OsUsbCheckDeviceDescriptor(OS_STS_SUCCESS, at, 18 - ((lengths >> 1) & 1));  // a status either way
  at += 18;
  // The answer in a block of exactly its size, so a read past it is seen.
  const uint32_t listLength = sizeof(OsPortUsbPipeConfig) - ((lengths >> 2) & 0x3F);
  std::unique_ptr<uint8_t[]> answer(new uint8_t[listLength]);
  memcpy(answer.get(), at, listLength);
  at += sizeof(OsPortUsbPipeConfig);
  OsPortUsbEndpoint list[kOsPortUsbMaxEndpoints];
  const uint32_t kept = OsUsbEndpointList(answer.get(), listLength, list);
  if (kept > static_cast<uint32_t>(kOsPortUsbMaxEndpoints)) abort();
  std::unique_ptr<OsUsbOpen> request(new OsUsbOpen{});
  memcpy(request->pipe, at, sizeof request->pipe);
  request->osusbfind.eosusbwire = wire;
  request->bStillImage = stillImage ? 1 : 0;
  OsUsbOpenPipe table[OS_USBOPEN_PIPES];
  (void)OsUsbUsbFilterTable(*request, mode, 1, table);  // the flag only steers the lock
  int32_t endpoint[OS_USBOPEN_PIPES];
  OsUsbMapPipes(table, list, kept, endpoint);
  for (int p = 0; p < OS_USBOPEN_PIPES; ++p)
    if (endpoint[p] >= static_cast<int32_t>(kept)) abort();
  return 0;
}
