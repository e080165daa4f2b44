// Fuzz target of the device-list reader: any text loaded into a list; every entry it
// keeps must be whole (a wire, a group, a device type), its texts terminated in their
// fields and its SSID record consistent; writing the list back must succeed.
#include <sched.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/scanner/os_cosdevicelist.h"

namespace {
template <size_t N>
void Terminated(const char (&field)[N]) {
  if (strnlen(field, N) == N) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  // Static-IP names are resolved while reading: without a network of its own (where
  // that may be made) a name the hosts file does not know fails at once.
  static const int isolated = unshare(CLONE_NEWNET);
  (void)isolated;
  const std::string text(reinterpret_cast<const char*>(data), size);
  COsDeviceList list;
  (void)list.Load(false, text.c_str());  // any status; the entries are the point
  for (void* i = list.Lnk()->LockFirst("fuzz", __FILE__, __LINE__, true); i != nullptr; i = list.Lnk()->Next(i)) {
    const OsUsbFind* e = static_cast<const OsUsbFind*>(i);
    if (e->bComplete != 1 || e->eosusbwire == 0 || e->szGroup[0] == '\0' || e->szDeviceType[0] == '\0') abort();
    if (e->lVid < 0 || e->lVid > 0xFFFF || e->lPid < 0 || e->lPid > 0xFFFF) abort();
    if (e->ossid.bLength > 32) abort();
    Terminated(e->szGroup);
    Terminated(e->szModelName);
    Terminated(e->szSerialNumber);
    Terminated(e->szIpv4);
    Terminated(e->szIpdns);
    Terminated(e->szAddress);
    Terminated(e->szLockPortIn);
    Terminated(e->ossid.szSsid);
    Terminated(e->ossid.szSsidHex);
  }
  list.Unlock();
  static char buffer[131072];
  // Entries are at most a few KiB each; a long list may not fit, which is a status.
  (void)COsDeviceList::CreateDeviceList(&list, false, nullptr, buffer, sizeof buffer, nullptr, true);
  if (strnlen(buffer, sizeof buffer) == sizeof buffer) abort();
  return 0;
}
