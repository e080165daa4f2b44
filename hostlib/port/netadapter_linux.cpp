// Network adapters from getifaddrs (flags, hardware address, IPv4 and IPv6 addresses),
// the MTU by ioctl, and the driver and wireless facts from the interface's sysfs
// entries. sysfs shows the interfaces of the namespace it was mounted in: an entry is
// used only when its "ifindex" is the interface's own, otherwise the same facts come
// from the ethtool and wireless ioctls, which always speak for the caller's namespace.
#include "hostlib/port/netadapter.h"

// net/if.h before the kernel headers, which then leave its definitions alone.
#include <net/if.h>
// clang-format off
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <linux/wireless.h>
// clang-format on
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostlib/port/lasterror.h"

namespace {

std::atomic<OsPortNetAdapterListFn> g_list{nullptr};

// An empty text may come without bytes (a null pointer): nothing is copied then.
void CopyCut(char* dest, size_t size, const char* text, size_t length) {
  if (size == 0) return;
  const size_t n = length < size ? length : size - 1;
  if (n != 0) memcpy(dest, text, n);
  dest[n] = 0;
}

// A small sysfs attribute of the interface; false when it cannot be read.
bool ReadAttribute(const char* name, const char* attribute, char* text, size_t size, size_t* length) {
  char path[256];
  if (snprintf(path, sizeof path, "/sys/class/net/%s/%s", name, attribute) >= static_cast<int>(sizeof path))
    return false;
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const ssize_t n = read(fd, text, size);
  close(fd);
  if (n < 0) return false;
  *length = static_cast<size_t>(n);
  return true;
}

bool AttributeExists(const char* name, const char* attribute) {
  char path[256];
  if (snprintf(path, sizeof path, "/sys/class/net/%s/%s", name, attribute) >= static_cast<int>(sizeof path))
    return false;
  struct stat st {};
  return stat(path, &st) == 0;
}

// True when the sysfs entry of this name is this very interface.
bool SysfsIsOurs(const char* name, uint32_t index) {
  char text[32];
  size_t length = 0;
  if (!ReadAttribute(name, "ifindex", text, sizeof text, &length)) return false;
  char line[32];
  OsPortNetSysfsLine(text, length, line, sizeof line);
  char* end = nullptr;
  const unsigned long value = strtoul(line, &end, 10);
  return end != line && *end == 0 && value == index;
}

void Describe(int fd, OsPortNetAdapter* adapter) {
  bool wireless = false;
  bool described = false;
  if (SysfsIsOurs(adapter->name, adapter->index)) {
    wireless = AttributeExists(adapter->name, "wireless") || AttributeExists(adapter->name, "phy80211");
    char text[4096];
    size_t length = 0;
    if (ReadAttribute(adapter->name, "device/uevent", text, sizeof text, &length))
      described = OsPortNetUeventValue(text, length, "DRIVER", adapter->description, sizeof adapter->description) &&
                  adapter->description[0] != 0;
  } else if (fd >= 0) {
    iwreq wireless_request{};
    CopyCut(wireless_request.ifr_name, sizeof wireless_request.ifr_name, adapter->name, strlen(adapter->name));
    wireless = ioctl(fd, SIOCGIWNAME, &wireless_request) == 0;  // any failure: not wireless
  }
  if (!described && fd >= 0) {
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq request{};
    CopyCut(request.ifr_name, sizeof request.ifr_name, adapter->name, strlen(adapter->name));
    request.ifr_data = reinterpret_cast<char*>(&info);
    if (ioctl(fd, SIOCETHTOOL, &request) == 0 && info.driver[0] != 0) {
      CopyCut(adapter->description, sizeof adapter->description, info.driver, strnlen(info.driver, sizeof info.driver));
      described = true;
    }
  }
  if (!described) CopyCut(adapter->description, sizeof adapter->description, adapter->name, strlen(adapter->name));
  adapter->type = wireless ? OS_PORT_NETADAPTER_WIRELESS : OS_PORT_NETADAPTER_ETHERNET;
  if (fd >= 0) {
    ifreq request{};
    CopyCut(request.ifr_name, sizeof request.ifr_name, adapter->name, strlen(adapter->name));
    if (ioctl(fd, SIOCGIFMTU, &request) == 0 && request.ifr_mtu > 0) adapter->mtu = static_cast<uint32_t>(request.ifr_mtu);
  }
}

// One interface being gathered: its adapter record and what getifaddrs told of it.
struct Gathered {
  OsPortNetAdapter adapter;
  uint8_t mac[6];
  bool hasMac;
  bool wanted;
};

bool ListSystem(OsPortNetAdapter* adapters, size_t capacity, size_t* count) {
  *count = 0;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) {
    (void)OsSetLastErrorFromErrno(errno);
    return false;
  }
  // Interfaces are few; one pass per interface keeps the code plain.
  size_t interfaces = 0;
  for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) ++interfaces;
  auto* gathered = static_cast<Gathered*>(calloc(interfaces == 0 ? 1 : interfaces, sizeof(Gathered)));
  if (gathered == nullptr) {
    freeifaddrs(all);
    OsSetLastError(OS_ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  size_t used = 0;
  for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    const unsigned index = if_nametoindex(a->ifa_name);
    if (index == 0) continue;  // gone since the list was taken
    Gathered* g = nullptr;
    for (size_t i = 0; i < used; ++i)
      if (gathered[i].adapter.index == index) g = &gathered[i];
    if (g == nullptr) {
      g = &gathered[used++];
      g->adapter.index = index;
      CopyCut(g->adapter.name, sizeof g->adapter.name, a->ifa_name, strlen(a->ifa_name));
      const unsigned flags = a->ifa_flags;
      g->wanted = (flags & IFF_UP) != 0 && (flags & IFF_MULTICAST) != 0 && (flags & IFF_LOOPBACK) == 0;
      g->adapter.up = (flags & IFF_RUNNING) != 0;
    }
    if (a->ifa_addr == nullptr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      static const uint8_t kZero[6] = {};
      if (link->sll_halen == 6 && memcmp(link->sll_addr, kZero, 6) != 0) {
        memcpy(g->mac, link->sll_addr, 6);
        g->hasMac = true;
      }
    } else if (family == AF_INET && g->adapter.ipv4Count < OS_PORT_NETADAPTER_ADDRESSES) {
      memcpy(g->adapter.ipv4[g->adapter.ipv4Count++], &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
    } else if (family == AF_INET6 && g->adapter.ipv6Count < OS_PORT_NETADAPTER_ADDRESSES) {
      memcpy(g->adapter.ipv6[g->adapter.ipv6Count++], &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr,
             16);
    }
  }
  freeifaddrs(all);

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // for the ioctls; -1 leaves them out
  size_t n = 0;
  for (size_t i = 0; i < used; ++i) {
    Gathered& g = gathered[i];
    if (!g.wanted || !g.hasMac) continue;  // no hardware address: no GUID, not listed
    if (n < capacity) {
      OsPortNetAdapterGuid(g.mac, g.adapter.name, g.adapter.guid);
      Describe(fd, &g.adapter);
      adapters[n] = g.adapter;
    }
    ++n;
  }
  if (fd >= 0) close(fd);
  free(gathered);
  *count = n;
  if (n > capacity) {
    OsSetLastError(OS_ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  return true;
}

}  // namespace

bool OsPortNetUeventValue(const char* text, size_t length, const char* key, char* value, size_t size) {
  if (size != 0) value[0] = 0;
  const size_t keyLength = strlen(key);
  size_t at = 0;
  while (at < length) {
    size_t end = at;
    while (end < length && text[end] != '\n' && text[end] != 0) ++end;
    if (end - at > keyLength && memcmp(text + at, key, keyLength) == 0 && text[at + keyLength] == '=') {
      CopyCut(value, size, text + at + keyLength + 1, end - at - keyLength - 1);
      return true;
    }
    if (end < length && text[end] == 0) break;
    at = end + 1;
  }
  return false;
}

void OsPortNetSysfsLine(const char* text, size_t length, char* line, size_t size) {
  size_t end = 0;
  while (end < length && text[end] != '\n' && text[end] != '\r' && text[end] != 0) ++end;
  CopyCut(line, size, text, end);
}

bool OsPortNetParseMac(const char* text, size_t length, uint8_t mac[6]) {
  char line[32];
  OsPortNetSysfsLine(text, length, line, sizeof line);
  if (strlen(line) != 17) return false;
  uint8_t bytes[6];
  for (int i = 0; i < 6; ++i) {
    uint8_t b = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = line[3 * i + k];
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return false;
      b = static_cast<uint8_t>(b * 16 + digit);
    }
    if (i < 5 && line[3 * i + 2] != ':') return false;
    bytes[i] = b;
  }
  static const uint8_t kZero[6] = {};
  if (memcmp(bytes, kZero, 6) == 0) return false;
  memcpy(mac, bytes, 6);
  return true;
}

void OsPortNetAdapterGuid(const uint8_t mac[6], const char* name, uint8_t guid[16]) {
  // A fixed name space of this library's own, then the hardware address and the name.
  static const uint8_t kSpace[16] = {0x5b, 0x0e, 0x61, 0x3d, 0x27, 0x90, 0x4c, 0x2a,
                                     0x9f, 0x43, 0x1d, 0x7c, 0x55, 0xa8, 0x06, 0xe1};
  uint8_t input[16 + 6 + 64];
  const size_t nameLength = strnlen(name, 64);
  memcpy(input, kSpace, 16);
  memcpy(input + 16, mac, 6);
  memcpy(input + 22, name, nameLength);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(input, 22 + nameLength, digest, &digestLength, EVP_sha1(), nullptr) != 1 || digestLength < 16) {
    // The digest cannot fail for lack of anything but memory; the plain bytes still
    // tell adapters apart.
    memset(digest, 0, sizeof digest);
    memcpy(digest, mac, 6);
    memcpy(digest + 6, name, nameLength < 10 ? nameLength : 10);
  }
  memcpy(guid, digest, 16);
  guid[6] = static_cast<uint8_t>((guid[6] & 0x0F) | 0x50);  // version 5
  guid[8] = static_cast<uint8_t>((guid[8] & 0x3F) | 0x80);  // variant 1
}

bool OsPortNetAdapterList(OsPortNetAdapter* adapters, size_t capacity, size_t* count) {
  if (count == nullptr || (adapters == nullptr && capacity != 0)) {
    OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    return false;
  }
  const OsPortNetAdapterListFn list = g_list.load();
  return list != nullptr ? list(adapters, capacity, count) : ListSystem(adapters, capacity, count);
}

void OsPortNetAdapterSetList(OsPortNetAdapterListFn list) { g_list.store(list); }

uint32_t OsPortNetIndexOf(const char* name) {
  if (name == nullptr || name[0] == '\0') return 0;
  return if_nametoindex(name);
}
