// Fuzz target of the block-compressed stream: the reader over any bytes into an output
// of exactly the capacity it is given, and both coders' round trip of the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/system/os_cosfileimpl.h"

#define CHECK(condition)       \
  do {                         \
    if (!(condition)) abort(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  if (size < 2 || size > (1u << 20)) return 0;
  static std::vector<uint8_t> work(kOsCompressBlock);
  // The first two bytes choose the output's capacity; the rest is the stream.
  const uint32_t capacity = (uint32_t{data[0]} << 9 | uint32_t{data[1]} << 1) + 1;
  std::unique_ptr<uint8_t[]> stream(new uint8_t[size - 2 ? size - 2 : 1]);
  memcpy(stream.get(), data + 2, size - 2);
  std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);
  uint32_t length = capacity;
  if (size > 2 && COsFileImpl::Decompress(out.get(), &length, stream.get(), static_cast<uint32_t>(size - 2),
                                          work.data()) == OS_STS_SUCCESS)
    CHECK(length <= capacity);

  // Any bytes round-trip through both methods.
  if (size - 2 == 0) return 0;
  for (EOSCOMPRESS method : {OS_COMPRESS_BWT, OS_COMPRESS_RLE}) {
    OsCompressCache cache;
    const uint32_t n = static_cast<uint32_t>(size - 2);
    std::vector<uint8_t> packed(n + n / 2 + 1024);
    uint32_t packedLength = static_cast<uint32_t>(packed.size());
    CHECK(COsFileImpl::Compress(packed.data(), &packedLength, stream.get(), n, method, work.data(), &cache) ==
          OS_STS_SUCCESS);
    OsCompressCacheFree(&cache);
    std::vector<uint8_t> back(n + 65536);
    uint32_t backLength = static_cast<uint32_t>(back.size());
    CHECK(COsFileImpl::Decompress(back.data(), &backLength, packed.data(), packedLength, work.data()) ==
          OS_STS_SUCCESS);
    CHECK(backLength == n && memcmp(back.data(), stream.get(), n) == 0);
  }
  return 0;
}
