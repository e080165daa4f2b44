// Fuzz target of the pnp.list probe's reader of device texts: the input is the read
// buffer (the device texts of every slot, as other processes wrote them); every
// <device> element is read as the probe reads it, and each text it keeps must end inside
// its field. Names are not resolved here.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/scanner/os_cosusbprobe.h"

namespace {
template <size_t N>
void Terminated(const char (&field)[N]) {
  if (strnlen(field, N) >= N) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  // The probe's buffer holds at most this much.
  if (size >= OS_USBPROBE_READBUFFER) return 0;
  const std::string buffer(reinterpret_cast<const char*>(data), size);
  const char* text = buffer.c_str();
  for (const char* at = strstr(text, "<device>"); at != nullptr; at = strstr(at + 1, "<device>")) {
    const char* body = at + strlen("<device>");
    const char* end = strstr(body, "</device>");
    if (end == nullptr) break;
    OsUsbFind entry;
    if (!COsUsbProbePnpList::ParseDevice(body, static_cast<size_t>(end - body), text, &entry, false)) continue;
    Terminated(entry.szModelName);
    Terminated(entry.szDeviceFriendlyName);
    Terminated(entry.szDeviceType);
    Terminated(entry.szDevicefilename);
    Terminated(entry.szMdnsName);
    Terminated(entry.szIpdns);
    Terminated(entry.szSerialNumber);
    Terminated(entry.szDirectory);
    Terminated(entry.szAddress);
    Terminated(entry.szIpv4);
    Terminated(entry.szLockPortIn);
    Terminated(entry.szLockPortOut);
    Terminated(entry.szEventPortIn);
    Terminated(entry.szResourceModelName);
    Terminated(entry.szResourceDeviceType);
    Terminated(entry.szResourceDevicefilename);
    Terminated(entry.ossid.szSsid);
    Terminated(entry.ossid.szSsidHex);
    if (entry.lVid == 0 || entry.lPid == 0) abort();  // a kept device has both ids
  }
  return 0;
}
