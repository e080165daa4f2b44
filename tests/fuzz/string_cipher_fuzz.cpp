// Fuzz target of the passphrase text cipher's reader: the input is a block length
// byte, a passphrase up to its NUL and enciphered data in a block of exactly its size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  if (size < 2) return 0;
  const uint32_t block = data[0];
  const auto* rest = reinterpret_cast<const char*>(data + 1);
  const size_t restLength = size - 1;
  const size_t passphraseLength = strnlen(rest, restLength);
  if (passphraseLength == restLength) return 0;
  const char* passphrase = rest;
  const size_t length = restLength - passphraseLength - 1;
  std::unique_ptr<uint8_t[]> exact(new uint8_t[length ? length : 1]);
  memcpy(exact.get(), rest + passphraseLength + 1, length);
  uint8_t* out = nullptr;
  uint32_t outLength = 0;
  const EOSSTS status = StrDecrypt(&out, &outLength, exact.get(), static_cast<uint32_t>(length), passphrase, block);
  if (status == OS_STS_SUCCESS) {
    if (!out || outLength != length / block * block) abort();
    // Enciphering the deciphered bytes gives the data back.
    uint8_t* again = nullptr;
    uint32_t againLength = 0;
    if (outLength > 0 && out[0] && memchr(out, 0, outLength) &&
        StrEncrypt(&again, &againLength, reinterpret_cast<char*>(out), passphrase, block) == OS_STS_SUCCESS) {
      const size_t n = strlen(reinterpret_cast<char*>(out)) + 1;
      if (memcmp(again, exact.get(), n) != 0) abort();
    }
    if (again) OsMemFree(again, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  }
  if (out) OsMemFree(out, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  return 0;
}
