// SHA-256 and the passphrase text cipher of the string unit.
#include <cstring>

#include "hostlib/base/os_logline.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/crypto.h"

// Lines and blocks carry the string unit's name.
#define OS_STRING_SOURCE "os_cosstring.cpp"
#define OS_STRING_LOG(level, ...) OS_LOG_AT(OS_STRING_SOURCE, level, __VA_ARGS__)

namespace {

// One constant per round, indexed by the round number in Sha256Transform; changing a value or the
// order changes every digest.
constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Rotates right by n, which has to stay within 1 to 31: with n = 0 the left shift would be by 32,
// undefined for a 32-bit value. The calls here use 2 to 25.
uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Everything the cipher acquired from the service, given back on every path.
struct CipherSession {
  // The handles start out null so that the destructor can tell the service about a session whose
  // Open stopped halfway. A session must not be copied, since both copies would release the same
  // handles.
  OsPortCrypto* crypto = OsPortCryptoGet();
  OsPortCryptoContext* context = nullptr;
  OsPortCryptoHash* hash = nullptr;
  OsPortCryptoKey* key = nullptr;

  // Releases in the reverse order of Open: the key came from the hash and the context, the hash
  // from the context. Handles that were not acquired are passed on as null.
  ~CipherSession() {
    crypto->DestroyKey(key);
    crypto->DestroyHash(hash);
    crypto->ReleaseContext(context);
  }

  // The key of the passphrase; false after its line.
  bool Open(const char* passphrase) {
    if (!crypto->AcquireContext(&context)) {
      // The platform's second attempt makes a new key set; a private library context
      // has no key sets, so the second attempt is the first one again.
      if (!crypto->AcquireContext(&context)) {
        OS_STRING_LOG(1, "CryptAcquireContext failed...");
        return false;
      }
    }
    if (!crypto->CreateHash(context, &hash)) {
      OS_STRING_LOG(1, "CryptCreateHash failed...");
      return false;
    }
    // Only the characters are hashed, not the terminator. Including it would give another key, and
    // texts enciphered earlier would no longer decipher.
    if (!crypto->HashData(hash, passphrase, strlen(passphrase))) {
      OS_STRING_LOG(1, "CryptHashData failed...");
      return false;
    }
    if (!crypto->DeriveKey(context, hash, &key)) {
      OS_STRING_LOG(1, "CryptDeriveKey failed...");
      return false;
    }
    return true;
  }
};

}  // namespace

// Has to run before the first Sha256Update and again before a used object takes a new message. The
// block needs no clearing because fill says how many of its bytes count.
void Sha256Init(OsSha256* sha) {
  static constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(sha->state, kInitial, sizeof kInitial);
  sha->bitCount = 0;
  sha->fill = 0;
}

// Mixes one 64-byte block into the state: the block becomes 16 words, these are stretched to 64,
// and 64 rounds work on a copy of the state that is finally added back.
void Sha256Transform(OsSha256* sha, const uint8_t block[64]) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    // Words are read big-endian whatever the machine's own order. The casts come before the shifts
    // because a byte of 0x80 or more, promoted to int and shifted by 24, would run into the sign
    // bit.
    w[i] = static_cast<uint32_t>(block[4 * i]) << 24 | static_cast<uint32_t>(block[4 * i + 1]) << 16 |
           static_cast<uint32_t>(block[4 * i + 2]) << 8 | block[4 * i + 3];
  }
  // Each further word depends on those 2, 7, 15 and 16 places before it, so the loop has to run
  // upwards.
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = sha->state[0], b = sha->state[1], c = sha->state[2], d = sha->state[3];
  uint32_t e = sha->state[4], f = sha->state[5], g = sha->state[6], h = sha->state[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
    const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The variables move down one place, last one first, so that each value is read before it is
    // overwritten; e takes d + t1 before d itself changes.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  sha->state[0] += a;
  sha->state[1] += b;
  sha->state[2] += c;
  sha->state[3] += d;
  sha->state[4] += e;
  sha->state[5] += f;
  sha->state[6] += g;
  sha->state[7] += h;
}

// Collects input in block and transforms whenever 64 bytes are there, so the digest does not
// depend on how the message is split. For example 100 bytes give one transform and leave fill at
// 36; a next call with 40 takes 28 to complete the block and leaves 12.
void Sha256Update(OsSha256* sha, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  sha->bitCount += static_cast<uint64_t>(length) * 8;
  while (length > 0) {
    const size_t take = length < 64 - sha->fill ? length : 64 - sha->fill;
    memcpy(sha->block + sha->fill, bytes, take);
    sha->fill += static_cast<uint32_t>(take);
    bytes += take;
    length -= take;
    if (sha->fill == 64) {
      Sha256Transform(sha, sha->block);
      sha->fill = 0;
    }
  }
}

// Pads the message, appends its length in bits and writes the state out big-endian. It uses up the
// object: fill and state are not reset afterwards.
void Sha256Final(OsSha256* sha, uint8_t digest[32]) {
  const uint64_t bits = sha->bitCount;
  // There is room for this byte because Sha256Update never returns with a full block; fill is at
  // most 63 here.
  sha->block[sha->fill++] = 0x80;
  // The last 8 bytes of the final block are for the length. With 55 bytes pending, the marker
  // brings fill to 56 and the length still fits; with 56 it becomes 57, so this block is filled
  // with zeros and a further one carries the length.
  if (sha->fill > 56) {
    memset(sha->block + sha->fill, 0, 64 - sha->fill);
    Sha256Transform(sha, sha->block);
    sha->fill = 0;
  }
  memset(sha->block + sha->fill, 0, 56 - sha->fill);
  for (int i = 0; i < 8; ++i) sha->block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  Sha256Transform(sha, sha->block);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(sha->state[i] >> (24 - 8 * j));
  }
}

EOSSTS Sha256Hex(char* out, size_t size, const void* data, size_t length) {
  if (!out || size <= 64 || (!data && length)) {
    OS_STRING_LOG(64, "Bad argument...");
    return OS_STS_NORESOURCE;
  }
  OsSha256 sha;
  Sha256Init(&sha);
  // Skipping the update lets null data with length 0 through without handing memcpy a null
  // pointer; the result is the digest of the empty message.
  if (length) Sha256Update(&sha, data, length);
  uint8_t digest[32];
  Sha256Final(&sha, digest);
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 32; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  out[64] = '\0';
  return OS_STS_SUCCESS;
}

EOSSTS StrEncrypt(uint8_t** out, uint32_t* outLength, const char* text, const char* passphrase, uint32_t blockLength) {
  // A block length of 0 would divide by zero; the size must fit the 32-bit out length.
  const size_t textLength = text ? strlen(text) : 0;
  if (!out || !outLength || !text || !*text || !passphrase || !*passphrase || blockLength == 0 ||
      textLength >= UINT32_MAX - 2 * static_cast<uint64_t>(blockLength)) {
    OS_STRING_LOG(1, "Bad argument...");
    return OS_STS_FAIL;
  }
  const uint64_t n = textLength + 1;
  // Always adds a block, even to an exact multiple. With blockLength 8, a text of 5 characters has
  // n = 6 and gives 8, while one of 7 characters has n = 8 and gives 16.
  const uint64_t rounded = (n / blockLength + 1) * blockLength;
  CipherSession session;
  if (!session.Open(passphrase)) return OS_STS_FAIL;
  size_t needed = 0;
  if (!session.crypto->EncryptSize(session.key, rounded, &needed) || needed > UINT32_MAX) {
    OS_STRING_LOG(1, "CryptEncrypt failed...");
    return OS_STS_FAIL;
  }
  if (needed < n) needed = n;  // the text is enciphered in place, so the buffer holds it whole
  auto* buffer = static_cast<uint8_t*>(OsMemAlloc(needed, OS_STRING_SOURCE, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
  if (!buffer) {
    OS_STRING_LOG(1, "OsMemAlloc failed...");
    return OS_STS_FAIL;
  }
  *out = buffer;
  *outLength = static_cast<uint32_t>(needed);
  // n counts the terminator, so it is enciphered with the text and StrDecrypt gets it back.
  memcpy(buffer, text, n);
  if (!session.crypto->Encrypt(session.key, buffer, n)) {
    OS_STRING_LOG(1, "CryptEncrypt failed...");
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

EOSSTS StrDecrypt(uint8_t** out, uint32_t* outLength, const uint8_t* data, uint32_t length, const char* passphrase,
                  uint32_t blockLength) {
  // Nothing to decipher when the data is shorter than one block.
  if (!out || !outLength || !data || length == 0 || !passphrase || !*passphrase || blockLength == 0 ||
      length < blockLength) {
    OS_STRING_LOG(1, "Bad argument...");
    return OS_STS_FAIL;
  }
  // Bytes after the last whole block are ignored: length 20 with blockLength 8 gives 16.
  const uint32_t m = length / blockLength * blockLength;
  CipherSession session;
  if (!session.Open(passphrase)) return OS_STS_FAIL;
  auto* buffer = static_cast<uint8_t*>(OsMemAlloc(m, OS_STRING_SOURCE, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
  if (!buffer) {
    OS_STRING_LOG(1, "OsMemAlloc failed...");
    return OS_STS_FAIL;
  }
  *out = buffer;
  *outLength = m;
  memcpy(buffer, data, m);
  // All m bytes are deciphered, including any padding that StrEncrypt left as plain zeros, and
  // these need not come back as zeros. The text therefore ends at its terminator, not at
  // outLength.
  if (!session.crypto->Decrypt(session.key, buffer, m)) {
    OS_STRING_LOG(1, "CryptDecrypt failed...");
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}
