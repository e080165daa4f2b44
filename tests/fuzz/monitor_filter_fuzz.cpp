// Fuzz target of the client's filter request texts: the input is read as an address
// list (entries converted and checked for the URL) and as the device list of a plain
// write, whose filter the service's reader must take.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosmonitor_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  if (size > 256 * 1024) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  char entries[OS_MONITOR_ADDRESSES][OS_MONITOR_ADDRESS_SIZE];
  const size_t count = OsMonitorAddressList(text.c_str(), entries, OS_MONITOR_ADDRESSES);
  if (count > OS_MONITOR_ADDRESSES) abort();
  for (size_t i = 0; i < count; ++i) {
    const size_t length = strnlen(entries[i], OS_MONITOR_ADDRESS_SIZE);
    if (length == 0 || length >= OS_MONITOR_ADDRESS_SIZE) abort();
    if (OsMonitorAddressUsable(entries[i]) && strpbrk(entries[i], "/?#@ \\%") != nullptr) abort();
  }
  const std::string filter = OsMonitorPlainFilter(text.c_str());
  // Emptying and filtering only ever take bytes away.
  if (filter.size() > strlen(text.c_str())) abort();
  COsDeviceList back;
  (void)back.Load(false, filter.c_str());  // nothing may break the reader
  return 0;
}
