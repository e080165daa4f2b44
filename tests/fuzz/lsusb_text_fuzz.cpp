// Fuzz target of the USB lister's text reader: the first byte picks whether a reference
// list (one known device, 1a2b:3c4d) is consulted, the rest is the lister's output, fed
// line by line as the lister's reads hand it over (at most 511 bytes a line), the end of
// the text ending an open device. A finished record has both ids, a version the packet
// sizes give, and its serial ends inside its field.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_coslinuxenum.h"

namespace {

constexpr size_t kLineSize = 512;

void Check(const OsUsbOpen& record) {
  const OsUsbFind& e = record.osusbfind;
  if (e.lVid == 0 || e.lPid == 0 || e.lVid > 0xFFFF || e.lPid > 0xFFFF) abort();
  if (e.eosusbwire != OS_USBWIRE_USB || e.ulPnpState != OS_USBPNP_ADDED) abort();
  if (e.eosusbversion != 0 && e.eosusbversion != 0x101 && e.eosusbversion != 0x200 && e.eosusbversion != 0x300)
    abort();
  if (strnlen(e.szSerialNumber, sizeof e.szSerialNumber) >= sizeof e.szSerialNumber) abort();
  if (strcmp(e.szSerialNumber, e.szUsbSerialNumber) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  static COsDeviceList* reference = [] {
    auto* list = new COsDeviceList;
    OsUsbFind known{};
    known.eosusbwire = OS_USBWIRE_USB;
    known.lVid = 0x1a2b;
    known.lPid = 0x3c4d;
    if (!list->Lnk()->Add(&known, nullptr, false)) abort();
    return list;
  }();
  if (size == 0) return 0;
  COsLinuxLsUsb lsusb((data[0] & 1) != 0 ? reference : nullptr);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  OsUsbOpen record{};
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (end - at > kLineSize - 1) end = at + kLineSize - 1;
    const std::string line = text.substr(at, end - at);
    at = end;
    if (!lsusb.ParseLine(&record, line.c_str())) continue;
    Check(record);
    memset(&record, 0, sizeof record);
  }
  if (lsusb.InDevice()) {
    if (!lsusb.ParseLine(&record, "")) abort();
    Check(record);
  }
  return 0;
}
