// Fuzz target of the packed XML tokens: the input is split into a well-formed
// dictionary (its pieces up to the first two NULs in a row) and an arbitrary stream in
// a block of exactly its size; the stream is unpacked and the text packed again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosxml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  if (size < 1) return 0;
  const int indentation = static_cast<int8_t>(data[0]);
  const auto* body = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  const char* split = static_cast<const char*>(memmem(body, length, "\0\0", 2));
  const bool withDictionary = split != nullptr;
  std::string dictionary;
  size_t streamStart = 0;
  if (withDictionary) {
    // Empty pieces are dropped so the dictionary ends only at its two NULs.
    for (const char* piece = body; piece < split;) {
      const size_t n = strnlen(piece, static_cast<size_t>(split - piece));
      if (n) dictionary.append(piece, n).push_back('\0');
      piece += n + 1;
    }
    dictionary.push_back('\0');
    streamStart = static_cast<size_t>(split - body) + 2;
  }
  const size_t streamLength = length - streamStart;
  std::unique_ptr<uint8_t[]> stream(new uint8_t[streamLength ? streamLength : 1]);
  memcpy(stream.get(), body + streamStart, streamLength);
  const char* words = withDictionary ? dictionary.c_str() : nullptr;
  char* text = nullptr;
  if (OsXmlUnpack(&text, stream.get(), static_cast<uint32_t>(streamLength), words, indentation)) {
    if (!text || strnlen(text, 65536) == 65536) abort();
    uint8_t* packed = nullptr;
    uint32_t packedLength = 0;
    if (!OsXmlPack(&packed, &packedLength, text, words)) abort();
    if (packed) OsMemFree(packed, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
    OsMemFree(text, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  } else if (text) {
    abort();
  }
  return 0;
}
