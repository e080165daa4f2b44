// The bridge's request reader: any bytes as a request file's content, and the PC
// id masking of its dumps.
#include <cstddef>
#include <cstdint>

#include "wireweb/RequestParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const ParsedRequest request = ParseRequest(text, size);
  if (request.hasBody && request.bodyOffset > size) __builtin_trap();
  (void)MaskPcIds(text, size);
  return 0;
}
