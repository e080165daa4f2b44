// Fuzz target of the local-socket framing reader: any bytes as the stream a peer sent
// before it ended, read by the reader kind and capacity the first three bytes pick
// (whole or partial reads; a plain read, a payload taken by the caller, taken with the
// next length prefix read ahead, or the last two in turn). Every read must be the one
// the framing gives, up to the end of the stream and one read after it.
#include <cstdint>
#include <cstdlib>

#include "tests/platform/libsockbridge/framing_reads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 65536 + 3) return 0;
  const bool partial = (data[0] & 1U) != 0;
  const auto reader = static_cast<framing::Reader>((data[0] >> 1U) % 4U);
  const uint32_t capacity = 1U + (static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8U);
  const framing::Bytes stream(data + 3, data + size);
  if (framing::ActualReads(stream, partial, capacity, reader) != framing::ExpectedReads(stream, partial, capacity)) {
    abort();
  }
  return 0;
}
