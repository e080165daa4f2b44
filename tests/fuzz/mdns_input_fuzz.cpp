// Fuzz target of what the adapter and mDNS code reads from outside: the first byte
// chooses the reader, the rest is its input. 0: a received mDNS datagram's first
// question (the cast bit walk of COsDnsNics::Read); 1: a sysfs text (uevent values,
// attribute line, hardware address); 2: a buffer of routing netlink messages.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hostlib/port/netadapter.h"
#include "hostlib/port/netnotify.h"
#include "hostlib/scanner/os_cosdnsnics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The input in a block of exactly its size, so a read past it is seen.
  std::vector<uint8_t> bytes(data + 1, data + size);
  const uint8_t* in = bytes.empty() ? nullptr : bytes.data();
  const size_t length = bytes.size();
  switch (data[0] % 3) {
    case 0: {
      const uint32_t cast = COsDnsNics::DatagramCast(in, length);
      if (cast != 0 && cast != OS_MDNS_CAST_MULTICAST && cast != OS_MDNS_CAST_UNICAST) abort();
      break;
    }
    case 1: {
      const char* text = reinterpret_cast<const char*>(in);
      char value[64];
      if (OsPortNetUeventValue(text, length, "DRIVER", value, sizeof value) && strlen(value) >= sizeof value) abort();
      char line[32];
      OsPortNetSysfsLine(text, length, line, sizeof line);
      uint8_t mac[6];
      (void)OsPortNetParseMac(text, length, mac);
      break;
    }
    default: {
      OsPortNetNotice notices[8];
      const size_t count = OsPortNetNotifyParse(in, length, notices, 8);
      for (size_t i = 0; i < count && i < 8; ++i)
        if (notices[i] != OS_PORT_NETNOTICE_NEW && notices[i] != OS_PORT_NETNOTICE_REMOVED) abort();
      break;
    }
  }
  return 0;
}
