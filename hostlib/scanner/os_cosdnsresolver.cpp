// The resolver of scanner names: dotted addresses, then the discovery monitor's
// net.list, then the system resolver; and the library's address conversions.
#include "hostlib/scanner/os_cosdnsresolver.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/socket.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosdnsnics.h"
#include "hostlib/system/os_cosfile.h"

namespace {

constexpr size_t kDeviceBody = 4096;
constexpr size_t kNameText = 256;

const char* Setting(uint32_t tag) {
  const char* value = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, tag) : nullptr;
  return value != nullptr ? value : "";
}

// The discovery monitor's list of the network scanners it has seen.
bool NetListPath(char* path, size_t size) {
  const char* root = Setting(OS_CFGTAG_ROOTCOMMONDIRECTORY);
  // Without a configured folder there is no list (never one below the file system's root).
  if (root[0] == 0) return false;
  // A path that does not fit would name another file.
  if (strlen(root) + sizeof "/vudaduzidevaziro/lists/net.list" > size) return false;
  SStrCpy(path, size, root);
  (void)OsFilePathAppend(path, size, "vudaduzidevaziro");  // the lengths: fit, checked above
  (void)OsFilePathAppend(path, size, "lists");
  (void)OsFilePathAppend(path, size, "net.list");
  return true;
}

// Takes every "._scanner._tcp" out of an mDNS name, in any letter case: a DNS name is
// the same name in every case, and a scanner may announce its service type in another.
void TakeOutService(char* name) {
  static const char kService[] = "._scanner._tcp";
  const size_t n = sizeof kService - 1;
  for (char* at = name; *at != 0;) {
    if (strncasecmp(at, kService, n) == 0) {
      memmove(at, at + n, strlen(at + n) + 1);
    } else {
      ++at;
    }
  }
}

// Walks the list's <device> elements; copies the <ipv4> of the first network device
// (ether or wifi) whose mDNS name, with "._scanner._tcp" taken out (any case), is name or
// name + ".local" in any letter case. out stays empty when none matches.
void FindInNetList(const char* text, const char* name, char* out, size_t size) {
  char local[kNameText] = "";
  // Only a bare name gets the ".local" form; one that does not fit has none.
  if (strchr(name, '.') == nullptr && strlen(name) + 6 < sizeof local) {
    SStrCpy(local, sizeof local, name);
    SStrCat(local, sizeof local, ".local");
  }
  char* body = static_cast<char*>(OsMemAlloc(kDeviceBody, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
  if (body == nullptr) {
    OS_LOG(1, "OsMemAlloc failed...");
    return;
  }
  for (const char* at = strstr(text, "<device>"); at != nullptr; at = strstr(at + 1, "<device>")) {
    // A body that does not fit is no device of the discovery monitor's.
    if (!OsXmlGetTagValue(at, "<device>", "</device>", body, kDeviceBody, true)) continue;
    if (strstr(body, "<ether>") == nullptr && strstr(body, "<wifi>") == nullptr) continue;
    char mdns[kNameText];
    if (!OsXmlGetTagValue(body, "<mdnsname>", "</mdnsname>", mdns, sizeof mdns, true)) continue;
    TakeOutService(mdns);
    if (strcasecmp(mdns, name) != 0 && (local[0] == 0 || strcasecmp(mdns, local) != 0)) continue;
    // An <ipv4> that is missing, empty or too long leaves out empty: the query follows.
    (void)OsXmlGetTagValue(body, "<ipv4>", "</ipv4>", out, size, true);
    break;
  }
  OsMemFree(body, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
}

}  // namespace

char* OsInetNtop(uint32_t family, const void* address, char* text, size_t size) {
  if (text == nullptr || size == 0 || address == nullptr) return nullptr;
  text[0] = 0;
  if (family == OS_INET_FAMILY_IPV4) {
    uint32_t value = 0;
    memcpy(&value, address, sizeof value);
    return OsPortSocketFormatIPv4(value, text, size) ? text : nullptr;
  }
  if (family == OS_INET_FAMILY_IPV6) {
    return OsPortSocketFormatIPv6(static_cast<const uint8_t*>(address), text, size) ? text : nullptr;
  }
  return nullptr;
}

int OsInetPton(uint32_t family, const char* text, void* address) {
  if (address == nullptr) return 0;
  if (family == OS_INET_FAMILY_IPV4) {
    uint32_t value = 0;
    const bool ok = OsPortSocketParseIPv4(text, &value);
    if (!ok) value = 0;
    memcpy(address, &value, sizeof value);
    return ok ? 1 : 0;
  }
  if (family == OS_INET_FAMILY_IPV6) {
    uint8_t value[16] = {};
    const bool ok = OsPortSocketParseIPv6(text, value);
    if (!ok) memset(value, 0, sizeof value);
    memcpy(address, value, sizeof value);
    return ok ? 1 : 0;
  }
  return 0;
}

EOSSTS COsDnsResolver::QueryA(const char* name, char* out, size_t size) {
  if (out != nullptr && size != 0) out[0] = 0;
  // An empty name would match every list entry without an mDNS name.
  if (name == nullptr || name[0] == 0 || out == nullptr || size == 0) {
    OS_LOG(1, "null argument...");
    return OS_STS_FAIL;
  }

  // A dotted address is its own answer when it reads back unchanged.
  uint8_t address[4];
  char dotted[64];
  (void)OsInetPton(OS_INET_FAMILY_IPV4, name, address);  // 0: zeroed, and the compare below fails
  if (OsInetNtop(OS_INET_FAMILY_IPV4, address, dotted, sizeof dotted) != nullptr && strcmp(dotted, name) == 0) {
    if (strlen(name) >= size) return OS_STS_FAIL;  // a cut address would be another one
    SStrCpy(out, size, name);
    return OS_STS_SUCCESS;
  }

  // Names the discovery monitor has seen; a list that is missing or unreadable is no error.
  char path[OS_FILE_PATH_SIZE];
  if (NetListPath(path, sizeof path)) {
    char* text = nullptr;
    uint32_t count = 0;
    if (OsFileReadFile(path, &text, true, 0, &count, 10000) == OS_STS_SUCCESS && text != nullptr && text[0] != 0) {
      FindInNetList(text, name, out, size);
    }
    if (text != nullptr) OsMemFree(text, __FILE__, __LINE__, 0, true);
  }
  if (out[0] != 0) return OS_STS_SUCCESS;

  // The query options of the other platform's DNS API mean nothing to the system resolver.
  (void)strtol(Setting(OS_CFGTAG_FORCENETDNSQUERY), OsCfgEndPtr(), 0);
  uint32_t found = 0;
  if (!OsPortSocketResolveIPv4(name, &found)) {
    OS_LOG(4, "DnsQuery_UTF8 failed...<%s> %d", name, static_cast<int>(OsGetLastError()));
    return OS_STS_FAIL;
  }
  if (OsInetNtop(OS_INET_FAMILY_IPV4, &found, out, size) == nullptr) {
    OS_LOG(4, "DnsQuery_UTF8 failed...<%s> %d", name, static_cast<int>(OS_ERROR_INSUFFICIENT_BUFFER));
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}
