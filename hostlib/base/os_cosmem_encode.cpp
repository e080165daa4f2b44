// Base64 (URL-safe alphabet), percent encoding, checksums and pattern search.
#include <cstring>

#include "hostlib/base/os_cosmemimpl.h"

namespace {

// Base64Value is the inverse of this table, so the two must change together. Places 62 and 63 are
// '-' and '_'; '+' and '/' are not in the alphabet and the decoder rejects them.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHex[] = "0123456789ABCDEF";

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Accepts both letter cases, though the encoder writes capitals only through kHex.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Only ASCII letters and digits pass unescaped, so '-', '.', '_' and '~' are percent-encoded too.
bool IsPlain(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Adds the carries above bit 15 back in. The second round is needed because the first can carry
// again: 0x1FFFF gives 0x10000, then 1.
uint32_t Fold(uint32_t sum) {
  sum = (sum & 0xFFFF) + (sum >> 16);
  return (sum & 0xFFFF) + (sum >> 16);
}

}  // namespace

EOSSTS COsMem::Base64Encode(char* dst, uint64_t dstSize, uint64_t* outLength, const void* data, uint64_t dataLength) {
  if (!dst || dstSize == 0 || !outLength || !data) {
    OS_MEM_LOG(1, "bad argument...");
    return OS_STS_FAIL;
  }
  memset(dst, 0, dstSize);
  *outLength = 0;
  const auto* in = static_cast<const unsigned char*>(data);
  // On overflow *outLength stays 0, although dst already holds the groups written before it.
  uint64_t out = 0;
  for (uint64_t i = 0; i < dataLength; i += 3) {
    // The group and a terminator must fit.
    if (out + 4 >= dstSize) {
      OS_MEM_LOG(1, "destination overflow...%d %d", static_cast<int>(dstSize), static_cast<int>(dataLength));
      return OS_STS_FAIL;
    }
    const uint64_t left = dataLength - i;
    // Missing bytes of the last group count as zero. The single byte 0x4D gives 0x4D0000, whose
    // top two sextets are 19 and 16, so the output is "TQ==".
    const uint32_t group = (in[i] << 16) | (left > 1 ? in[i + 1] << 8 : 0) | (left > 2 ? in[i + 2] : 0);
    dst[out] = kBase64[(group >> 18) & 63];
    dst[out + 1] = kBase64[(group >> 12) & 63];
    dst[out + 2] = left > 1 ? kBase64[(group >> 6) & 63] : '=';
    dst[out + 3] = left > 2 ? kBase64[group & 63] : '=';
    out += 4;
  }
  *outLength = out;
  return OS_STS_SUCCESS;
}

EOSSTS OsMemBase64Decode(void* dst, uint64_t dstSize, uint64_t* outLength, const char* text, uint64_t textLength) {
  if (!dst || dstSize == 0 || !outLength || !text) {
    OS_MEM_LOG(1, "bad argument...%p %d %p %p", dst, static_cast<int>(dstSize), static_cast<void*>(outLength), text);
    return OS_STS_FAIL;
  }
  if (textLength % 4 != 0) {
    OS_MEM_LOG(1, "length is not a multiple of 4...%d", static_cast<int>(textLength));
    return OS_STS_FAIL;
  }
  memset(dst, 0, dstSize);
  *outLength = 0;
  auto* out = static_cast<unsigned char*>(dst);
  uint64_t written = 0;
  for (uint64_t i = 0; i < textLength; i += 4) {
    uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      // Padding ends the decoding wherever it stands, and whatever follows it is not looked at.
      // The test must precede Base64Value, which gives -1 for '='.
      if (c == '=') {
        *outLength = written;
        return OS_STS_SUCCESS;
      }
      const int value = Base64Value(c);
      if (value < 0) {
        OS_MEM_LOG(1, "illegal character...Base64-%d", c);
        return OS_STS_FAIL;
      }
      bits = (bits << 6) | static_cast<uint32_t>(value);
      // The first character holds only 6 bits, not yet a whole byte.
      if (k == 0) continue;
      // Characters 2, 3 and 4 of a group each complete one byte.
      if (written >= dstSize) {
        OS_MEM_LOG(1, "destination overflow...%d %d", static_cast<int>(dstSize), static_cast<int>(textLength));
        return OS_STS_FAIL;
      }
      // With k at 1, 2 and 3 the shift is 4, 2 and 0, and the cast drops the bytes already
      // written. For "TQ==" bits is 19 * 64 + 16 = 1232, and 1232 >> 4 is 77, or 0x4D.
      out[written++] = static_cast<unsigned char>(bits >> (2 * (3 - k)));
      *outLength = written;
    }
  }
  *outLength = written;
  return OS_STS_SUCCESS;
}

EOSSTS COsMem::UrlDecode(char* dst, uint64_t dstSize, uint64_t* outCount, const char* text, uint64_t textLength) {
  if (!dst || !text) {
    OS_MEM_LOG(1, "bad argument...");
    return OS_STS_FAIL;
  }
  // Decoding never lengthens the text, so this one check covers every write in the loop. A zero
  // byte follows the result only when dstSize exceeds the decoded length; outCount gives that
  // length.
  if (dstSize < textLength) {
    OS_MEM_LOG(1, "destination is too small...%d %d", static_cast<int>(dstSize), static_cast<int>(textLength));
    return OS_STS_NORESOURCE;
  }
  memset(dst, 0, dstSize);
  if (outCount) *outCount = 0;
  uint64_t out = 0;
  for (uint64_t i = 0; i < textLength;) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Both digits must lie inside the text. A '%' without two hex digits after it is copied as it
    // is, and so is '+'.
    const int high = i + 2 < textLength ? HexValue(static_cast<unsigned char>(text[i + 1])) : -1;
    const int low = i + 2 < textLength ? HexValue(static_cast<unsigned char>(text[i + 2])) : -1;
    if (c == '%' && high >= 0 && low >= 0) {
      dst[out++] = static_cast<char>(high * 16 + low);
      i += 3;
    } else {
      dst[out++] = static_cast<char>(c);
      i += 1;
    }
  }
  if (outCount) *outCount = out;
  return OS_STS_SUCCESS;
}

EOSSTS COsMem::UrlEncode(char* dst, uint64_t dstSize, uint64_t* outCount, const void* data, uint64_t dataLength) {
  if (!dst || !data) {
    OS_MEM_LOG(1, "bad argument...");
    return OS_STS_FAIL;
  }
  // Sized for the worst case, three characters a byte and a terminator, so the loop needs no
  // checks. Ten bytes need 31 even when none is escaped.
  if (dstSize < 3 * dataLength + 1) {
    OS_MEM_LOG(1, "destination is too small...%d %d", static_cast<int>(dstSize), static_cast<int>(dataLength));
    return OS_STS_NORESOURCE;
  }
  memset(dst, 0, dstSize);
  if (outCount) *outCount = 0;
  const auto* in = static_cast<const unsigned char*>(data);
  uint64_t out = 0;
  for (uint64_t i = 0; i < dataLength; ++i) {
    if (IsPlain(in[i])) {
      dst[out++] = static_cast<char>(in[i]);
    } else {
      // High nibble first: 0x2F becomes "%2F".
      dst[out++] = '%';
      dst[out++] = kHex[in[i] >> 4];
      dst[out++] = kHex[in[i] & 15];
    }
  }
  if (outCount) *outCount = out;
  return OS_STS_SUCCESS;
}

uint16_t COsMem::InternetChecksum(const void* data, int32_t length) {
  if (!data || length < 1) return 0;
  const auto* in = static_cast<const unsigned char*>(data);
  uint32_t sum = 0;
  int32_t i = 0;
  // Pairs are read low byte first whatever the host's byte order, and an odd last byte counts as a
  // low half. Bytes 01 02 03 sum to 0x0201 + 0x03 = 0x0204, and the complement returned is 0xFDFB.
  for (; i + 1 < length; i += 2) sum += static_cast<uint32_t>(in[i] | (in[i + 1] << 8));
  if (i < length) sum += in[i];
  return static_cast<uint16_t>(~Fold(sum) & 0xFFFF);
}

// Adds single bytes, not pairs, and does not complement, so data may be split at any point between
// calls. *sum carries the unfolded total and must be set before the first call; null data adds
// nothing.
uint16_t OsMemChecksumAdd(const void* data, uint32_t length, uint32_t* sum) {
  uint32_t total = sum ? *sum : 0;
  const auto* in = static_cast<const unsigned char*>(data);
  for (uint32_t i = 0; in && i < length; ++i) total += in[i];
  if (sum) *sum = total;
  return static_cast<uint16_t>(Fold(total));
}

// Both start and the result are offsets from the beginning of buffer, and length is the whole
// buffer's size. No match gives all ones, since 0 is a valid position.
uint64_t OsMemFind(const void* buffer, uint64_t start, uint64_t length, const void* pattern, uint64_t patternLength) {
  const uint64_t none = ~0ull;
  // The order matters: start is checked before it is subtracted, and the last test keeps length -
  // patternLength below from wrapping.
  if (!buffer || !pattern || start >= length || patternLength == 0 || length - start < patternLength) return none;
  const auto* in = static_cast<const unsigned char*>(buffer);
  // The last position tried still holds a whole pattern: 6 for length 10 and pattern length 4.
  for (uint64_t at = start; at <= length - patternLength; ++at) {
    if (memcmp(in + at, pattern, patternLength) == 0) return at;
  }
  return none;
}
