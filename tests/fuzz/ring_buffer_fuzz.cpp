// Fuzz target of the shared-memory ring: the input becomes the whole block (header,
// record headers, payloads) as another process might have left it, with the ring bounded
// to exactly its length and everything after it poisoned. Read, Write and PendingBytes
// must never touch memory outside those bytes, whatever status they return.
#include <sanitizer/asan_interface.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/system/os_cosringbuffer.h"
#include "tests/hostlib/system/ring_probe.h"

namespace {

constexpr int32_t kCapacity = 8192;
constexpr size_t kTotal = 88 + kCapacity + 16;

struct Rings {
  Rings() {
    new COsMem(OS_MEM_METHOD_MALLOC, true);  // the process manager, for the whole run
    char pattern[] = "/tmp/nvq-ringfuzz-XXXXXX";
    const char* folder = mkdtemp(pattern);
    if (!folder) abort();
    name = std::string(folder) + "/ring";
    if (writer.Create(name.c_str(), true, kCapacity) != OS_STS_SUCCESS) abort();
    if (reader.Connect(name.c_str(), false) != OS_STS_SUCCESS) abort();
  }
  std::string name;
  COsRingBuffer writer;
  COsRingBuffer reader;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rings* rings = new Rings;
  // A mapping always holds the header; the first input byte picks the call sizes.
  if (size < 88 + 1 || size - 1 > kTotal) return 0;
  const uint8_t pick = data[0];
  ++data;
  --size;
  uint8_t* writerBlock = COsRingBufferProbe::Block(rings->writer);
  uint8_t* readerBlock = COsRingBufferProbe::Block(rings->reader);
  memcpy(writerBlock, data, size);  // both map the same file
  COsRingBufferProbe::SetBound(rings->writer, size);
  COsRingBufferProbe::SetBound(rings->reader, size);
  ASAN_POISON_MEMORY_REGION(writerBlock + size, kTotal - size);
  ASAN_POISON_MEMORY_REGION(readerBlock + size, kTotal - size);
  static uint8_t buffer[kTotal];
  int32_t count = 0;
  int32_t remaining = 0;
  for (int i = 0; i < 4; ++i) {
    (void)rings->reader.PendingBytes();  // any count: only what it touches matters
    const int32_t want = 1 + ((pick >> (2 * i)) & 3) * 1500;
    // Any status: only what the calls touch matters.
    (void)rings->reader.Read(buffer, 0, want, &count, &remaining);
    (void)rings->writer.Write(buffer, 0, want, &count);
  }
  ASAN_UNPOISON_MEMORY_REGION(writerBlock + size, kTotal - size);
  ASAN_UNPOISON_MEMORY_REGION(readerBlock + size, kTotal - size);
  return 0;
}
