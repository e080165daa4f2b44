// The resolver of scanner names: dotted addresses, then the system resolver.
#include "hostlib/scanner/os_cosdnsresolver.h"

#include <cstdint>

#include "hostlib/port/socket.h"

EOSSTS COsDnsResolver::QueryA(const char* name, char* out, size_t size) {
  if (out == nullptr || size == 0) return OS_STS_FAIL;
  out[0] = 0;
  if (name == nullptr || name[0] == 0) return OS_STS_FAIL;
  uint32_t address = 0;
  // A dotted address is answered without a query, so it works with no resolver at all.
  if (!OsPortSocketParseIPv4(name, &address) && !OsPortSocketResolveIPv4(name, &address)) return OS_STS_FAIL;
  if (!OsPortSocketFormatIPv4(address, out, size)) return OS_STS_FAIL;
  return OS_STS_SUCCESS;
}
