// Fuzz target of the lock reply handling: any bytes (at most 1,023, as the exchange
// reads them into its 1,024-byte buffer) are handled as a lock-in reply, the model
// check and status first, then the inquiry report. Every path must end in a status.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/scanner/os_cosusbimpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  if (size < 1) return 0;
  // The first byte: whether the entry has ids to check.
  const bool ids = data[0] & 1;
  std::unique_ptr<char[]> reply(new char[1024]);
  memset(reply.get(), 0, 1024);
  const size_t length = size - 1 < 1023 ? size - 1 : 1023;
  memcpy(reply.get(), data + 1, length);
  OsUsbInfo info{};
  info.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
  info.osusbfind.lVid = ids ? 0x1a2b : 0;
  info.osusbfind.lPid = ids ? 0x3c4d : 0;
  std::unique_ptr<COsUsbImpl> impl(new COsUsbImpl(nullptr, nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr,
                                                  nullptr, nullptr, 0, nullptr, 0, true));
  impl->m_posusbinfo = &info;
  impl->m_lDeviceLockRef = 1;
  OsUsbLockRetries retries;
  uint16_t vid = 0;
  uint16_t pid = 0;
  bool retry = false;
  const EOSSTS status = impl->HandleReply(reply.get(), &retries, &vid, &pid, &retry);
  if (status == OS_STS_SUCCESS && !retry) impl->ReadReport(reply.get());
  for (int32_t pipe : impl->m_aeosusbpipeOpenOrder)
    if (pipe < 0 || pipe >= OS_USBPIPE_LAST) abort();
  if (status != OS_STS_SUCCESS && impl->m_lDeviceLockRef != 0) abort();
  return 0;
}
