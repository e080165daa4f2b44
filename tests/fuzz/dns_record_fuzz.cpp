// Fuzz target of the mDNS record cache: any sequence of records (types, adapters, TTLs,
// names and TXT strings as replies may carry them, terminated or not), passes and time
// steps through Update, every complete entry derived after each step with
// EntryFirst/EntryNext and checked, then released with Unlock or UpdateAndUnlock.
#include <cstdint>
#include <cstdlib>

#include "hostlib/base/os_cosmem.h"
#include "tests/hostlib/scanner/dns_record_sequence.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  if (!dns_record_sequence::Play(data, size)) abort();
  return 0;
}
