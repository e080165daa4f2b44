// Fuzz target of the command-line browsers' line readers: the input is one line (cut at
// its first zero byte), split as the Linux resolver-browser's parseable line with its
// TXT strings read into an entry, and walked as each kind of "dns-sd" line. Every text
// taken out ends inside its field.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/scanner/os_cosdnsbrowser.h"

namespace {

void Check(const char* text, size_t size) {
  if (strnlen(text, size) >= size) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  const std::string line(reinterpret_cast<const char*>(data), size);
  OsDnsBrowserLine split;
  if (OsDnsBrowserSplitLine(line.c_str(), line.size(), &split)) {
    if (split.chEvent != '=' && split.chEvent != '-') abort();
    Check(split.szInterface, sizeof split.szInterface);
    Check(split.szInstance, sizeof split.szInstance);
    Check(split.szHost, sizeof split.szHost);
    Check(split.szTxt, sizeof split.szTxt);
    OsUsbFind entry{};
    OsDnsBrowserTxtQuoted(&entry, split.szTxt);
    Check(entry.szDeviceFriendlyName, sizeof entry.szDeviceFriendlyName);
    Check(entry.szSerialNumber, sizeof entry.szSerialNumber);
    Check(entry.szLockPortIn, sizeof entry.szLockPortIn);
  }
  int32_t index = 0;
  char instance[256];
  (void)OsDnsSdBrowseLine(line.c_str(), &index, instance, sizeof instance);
  Check(instance, sizeof instance);
  char host[256];
  char port[16];
  if (OsDnsSdResolveLine(line.c_str(), "MyScan", "MyScan._scanner._tcp.local", 10, host, sizeof host, port,
                         sizeof port)) {
    Check(host, sizeof host);
    Check(port, sizeof port);
  }
  char ipv4[32];
  if (OsDnsSdAddressLine(line.c_str(), 10, "myscan.local", ipv4, sizeof ipv4)) Check(ipv4, sizeof ipv4);
  uint8_t bytes[1024];
  size_t count = 0;
  if (OsDnsSdTxtLine(line.c_str(), 10, "MyScan._scanner._tcp.local", bytes, sizeof bytes, &count)) {
    if (count > sizeof bytes) abort();
    OsUsbFind entry{};
    OsDnsSdTxtApply(&entry, bytes, count);
    Check(entry.szMdl, sizeof entry.szMdl);
  }
  return 0;
}
