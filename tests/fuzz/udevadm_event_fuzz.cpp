// Fuzz target of the device manager's monitor text reader: the first byte picks the kind
// (odd: USB events, even: network-adapter events), the rest is the monitor's output fed
// line by line (at most 511 bytes a line). A finished event has its kind's identity, and
// every text it keeps ends inside its field. With bit 1 of the first byte set the lines
// are the wireless tools' instead: a network name taken ends inside its buffer (of a size
// the first byte's high bits pick) and holds no line end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/scanner/os_coslinuxenum.h"

namespace {

constexpr size_t kLineSize = 512;

template <size_t N>
void Terminated(const char (&field)[N]) {
  if (strnlen(field, N) >= N) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  OsUdevadmEvent event{};
  event.lKind = (data[0] & 1) != 0 ? 1 : 2;
  const bool essid = (data[0] & 2) != 0;
  const size_t essidSize = 1 + (data[0] >> 2);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (end - at > kLineSize - 1) end = at + kLineSize - 1;
    const std::string line = text.substr(at, end - at);
    at = end;
    if (essid) {
      char name[64 + 1];
      memset(name, 'x', sizeof name);
      if (OsLinuxEssid(line.c_str(), name, essidSize) &&
          (strnlen(name, essidSize) >= essidSize || strchr(name, '\n') != nullptr || name[essidSize] != 'x'))
        abort();
      continue;
    }
    if (!OsUdevadmParseLine(&event, line.c_str())) continue;
    const OsUsbFind& e = event.osusbfind;
    if (event.lKind == 1) {
      if (e.eosusbwire != OS_USBWIRE_USB || e.lVid == 0 || e.lPid == 0 || e.lVid > 0xFFFF || e.lPid > 0xFFFF) abort();
    } else if (e.eosusbwire != OS_USBWIRE_ETHER && e.eosusbwire != OS_USBWIRE_WIFI) {
      abort();
    }
    if (e.ulPnpState > OS_USBPNP_REMOVED) abort();
    Terminated(e.szSerialNumber);
    Terminated(e.szUsbSerialNumber);
    Terminated(e.szAdapterDescription);
    Terminated(e.szNicFriendlyName);
    Terminated(e.szNicGuid);
  }
  return 0;
}
