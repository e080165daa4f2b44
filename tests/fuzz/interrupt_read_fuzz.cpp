// Fuzz target of the network interrupt reader: the first byte chooses the output size
// (1 to 64), the rest arrives on the interrupt socket, whose peer then ends it. The reader
// must end, never write past the caller's buffer (exactly its size) and never hand more
// bytes than that to the callback; after a final callback with the ended flag nothing
// follows.
#include <cstdint>
#include <cstdlib>

#include "hostlib/base/os_cosmem.h"
#include "tests/hostlib/scanner_net/interrupt_reader_rig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  if (size < 1 || size > 65536) return 0;
  const uint32_t output = data[0] % 64 + 1;
  const InterruptReaderRun run = RunInterruptReader(data + 1, size - 1, output, 1000, 30000);
  if (!run.ended) abort();
  for (size_t i = 0; i + 1 < run.records.size(); ++i)
    if (run.records[i].lEnded != 0) abort();
  return 0;
}
