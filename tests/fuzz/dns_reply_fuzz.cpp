// Fuzz target of the discovery monitor's reply processing: a sequence of datagrams, each
// as [adapter index byte][length, 2 bytes big-endian][bytes], through
// FilterResourceRecords and LogRecordResources of one monitor whose cache starts empty
// for every input. Every kept record and every cache entry ends its texts inside their
// fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosdnsmonitor.h"

namespace {

void CheckEntry(const OsUsbFind* e) {
  if (strnlen(e->szMdnsName, sizeof e->szMdnsName) >= sizeof e->szMdnsName ||
      strnlen(e->szHost, sizeof e->szHost) >= sizeof e->szHost ||
      strnlen(e->szService, sizeof e->szService) >= sizeof e->szService ||
      strnlen(e->szLockPortOut, sizeof e->szLockPortOut) >= sizeof e->szLockPortOut ||
      strnlen(e->szIpv4, sizeof e->szIpv4) >= sizeof e->szIpv4)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  static COsDnsMonitor* monitor = new COsDnsMonitor(nullptr, nullptr);
  (void)memory;
  if (monitor->Cache() == nullptr || monitor->Cache()->Lnk() == nullptr) return 0;
  monitor->Cache()->Lnk()->Remove(nullptr, true, true);
  (void)monitor->ServiceNameAdd("_scanner._tcp.local");
  size_t at = 0;
  while (at + 3 <= size) {
    OsMdnsDatagram datagram{};
    datagram.osnicaddress.ulFamily = OS_INET_FAMILY_IPV4;
    datagram.osnicaddress.ulAdapterIndex = data[at] % 3;
    datagram.osnicaddress.eosusbwire = OS_USBWIRE_ETHER;
    size_t length = static_cast<size_t>((data[at + 1] << 8) | data[at + 2]);
    at += 3;
    if (length > size - at) length = size - at;
    // The datagram in a block of exactly its size, so a read past it is seen.
    std::vector<uint8_t> bytes(data + at, data + at + length);
    at += length;
    const uint8_t* in = bytes.empty() ? nullptr : bytes.data();
    if (monitor->FilterResourceRecords(&datagram, in, length)) monitor->LogRecordResources(&datagram, in, length);
    if (monitor->RecordCount() > OS_DNSMONITOR_RECORDS) abort();
    COsLnk* cache = monitor->Cache()->Lnk();
    for (void* i = cache->LockFirst("fuzz", __FILE__, __LINE__, true); i != nullptr; i = cache->Next(i))
      CheckEntry(static_cast<const OsUsbFind*>(i));
    cache->Unlock();
  }
  return 0;
}
