// Bit fields, byte swapping and the zero-free text encoding.
#include <cstring>
#include <string>

#include "hostlib/base/os_cosmemimpl.h"

namespace {

// Works on single bits, byte pairs and double-zero-ended texts in buffers the caller owns. The bit
// routines check their ranges first, then go through one bit reader and one bit writer, or use a
// block operation where whole bytes allow it. The display routine turns the same reader's bits
// into log rows. The text encoder and decoder are a pair: the mask byte put in front by the first
// is what the second needs.
bool GetBit(const unsigned char* buffer, uint64_t position) {
  return (buffer[position / 8] & (0x80u >> (position % 8))) != 0;
}

void PutBit(unsigned char* buffer, uint64_t position, bool value) {
  const unsigned char mask = static_cast<unsigned char>(0x80u >> (position % 8));
  if (value) {
    buffer[position / 8] |= mask;
  } else {
    buffer[position / 8] &= static_cast<unsigned char>(~mask);
  }
}

// offset + count fits in size bytes, without overflowing.
bool Fits(uint64_t size, uint64_t offset, uint64_t count) {
  // size * 8 would wrap for sizes above 2^61 - 1, so the bit count saturates instead.
  const uint64_t bits = size > (~0ull >> 3) ? ~0ull : size * 8;
  // Subtracting avoids the overflow that offset + count could have. With size 2 and offset 10, 6
  // bits are left: count 6 passes, 7 does not.
  return offset <= bits && count <= bits - offset;
}

int Low(uint64_t value) { return static_cast<int>(static_cast<uint32_t>(value)); }
int High(uint64_t value) { return static_cast<int>(static_cast<uint32_t>(value >> 32)); }

// One row of the bit display, limited like the fixed 1,024-character buffer.
class Row {
 public:
  // Drops characters once 1,023 are held. With a space after each eight that is 113 groups and 6
  // more, so a row shows at most 910 positions.
  void Put(char c) {
    if (m_text.size() + 1 >= 1024) return;
    m_text += c;
    if (++m_count % 8 == 0 && m_text.size() + 1 < 1024) m_text += ' ';
  }
  void Write() const { OS_MEM_LOG(1, "dspbits>>> %s", m_text.c_str()); }

 private:
  std::string m_text;
  uint64_t m_count = 0;
};

}  // namespace

EOSSTS OsMemSetBits(void* buffer, uint64_t size, uint64_t offset, uint64_t count, bool value) {
  if (!buffer || size == 0 || count == 0 || !Fits(size, offset, count)) {
    OS_MEM_LOG(0x40, "OsMemCpyBits failed...%p %d %d %d %d", buffer, Low(size), High(size), Low(offset), High(offset));
    return OS_STS_FAIL;
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  if (offset % 8 == 0 && count % 8 == 0) {
    memset(bytes + offset / 8, value ? 0xFF : 0x00, count / 8);
  } else {
    // Offset 6 with count 4 changes the last two bits of byte 0 and the first two of byte 1; their
    // neighbours keep their values.
    for (uint64_t i = 0; i < count; ++i) PutBit(bytes, offset + i, value);
  }
  return OS_STS_SUCCESS;
}

EOSSTS OsMemCpyBits(void* dst, uint64_t dstSize, uint64_t dstOffset, const void* src, uint64_t srcSize,
                    uint64_t srcOffset, uint64_t count) {
  if (!dst || !src || dstSize == 0 || srcSize == 0 || count == 0 || !Fits(dstSize, dstOffset, count) ||
      !Fits(srcSize, srcOffset, count)) {
    OS_MEM_LOG(0x40, "OsMemCpyBits failed...%p %d %d %p %d %d %d %d %d", dst, Low(dstSize), High(dstSize), src,
               Low(srcSize), High(srcSize), Low(dstOffset), Low(srcOffset), Low(count));
    return OS_STS_FAIL;
  }
  auto* out = static_cast<unsigned char*>(dst);
  const auto* in = static_cast<const unsigned char*>(src);
  if (dstOffset % 8 == 0 && srcOffset % 8 == 0 && count % 8 == 0) {
    memmove(out + dstOffset / 8, in + srcOffset / 8, count / 8);
  } else {
    for (uint64_t i = 0; i < count; ++i) PutBit(out, dstOffset + i, GetBit(in, srcOffset + i));
  }
  return OS_STS_SUCCESS;
}

EOSSTS OsMemDspBits(const void* buffer, uint64_t size, uint64_t offset, uint64_t count, bool rulers) {
  if (!buffer || size == 0 || !Fits(size, offset, count)) {
    OS_MEM_LOG(0x40, "OsMemDspBits failed...%p %llu %llu %llu", buffer, static_cast<unsigned long long>(size),
               static_cast<unsigned long long>(offset), static_cast<unsigned long long>(count));
    return OS_STS_FAIL;
  }
  // Count 0 means everything from offset on: size 4 and offset 10 give 22 bits.
  if (count == 0) count = size * 8 - offset;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  if (rulers) {
    // Ruler rows for hundreds, tens and units, read downwards: position 123, counted from offset,
    // shows 1, 2, 3.
    const uint64_t divisors[] = {100, 10, 1};
    for (uint64_t divisor : divisors) {
      if (count < divisor) continue;
      Row row;
      for (uint64_t k = 0; k < count; ++k) row.Put(static_cast<char>('0' + (k / divisor) % 10));
      row.Write();
    }
    Row tildes;
    for (uint64_t k = 0; k < count; ++k) tildes.Put('~');
    tildes.Write();
  }
  Row bits;
  for (uint64_t k = 0; k < count; ++k) bits.Put(GetBit(bytes, offset + k) ? '1' : '0');
  bits.Write();
  return OS_STS_SUCCESS;
}

void OsMemSwapBytes(void* dst, const void* src, int64_t length) {
  if (!dst || !src || length <= 0) return;
  auto* out = static_cast<unsigned char*>(dst);
  const auto* in = static_cast<const unsigned char*>(src);
  // An odd last byte has no partner and is copied as it is.
  for (int64_t i = 0; i + 1 < length; i += 2) {
    // Saved first so that dst may be the same buffer as src.
    const unsigned char first = in[i];
    out[i] = in[i + 1];
    out[i + 1] = first;
  }
  if (length % 2) out[length - 1] = in[length - 1];
}

EOSSTS OsMemZeroFreeEncode(char* text, uint64_t size) {
  auto* bytes = reinterpret_cast<unsigned char*>(text);
  // n: the bytes that are encoded, up to and including the first of the two zeros.
  uint64_t n = 0;
  while (bytes && n + 1 < size && !(bytes[n] == 0 && bytes[n + 1] == 0)) ++n;
  // Fails when the two zeros are not found or no byte is left for the mask: "ab" and its two zeros
  // need size 5.
  if (!bytes || n + 1 >= size || n + 2 >= size) {
    OS_MEM_LOG(0x40, "OsMemZeroFreeEncode failed...no room %p %llu", text, static_cast<unsigned long long>(size));
    return OS_STS_FAIL;
  }
  ++n;
  // A byte xor the mask is zero only when both are equal, so a value absent from the text is a
  // usable mask.
  bool used[256] = {};
  for (uint64_t i = 0; i < n; ++i) used[bytes[i]] = true;
  unsigned mask = 1;
  while (mask < 256 && used[mask]) ++mask;
  if (mask == 256) {
    OS_MEM_LOG(0x40, "OsMemZeroFreeEncode failed...no free mask");
    return OS_STS_FAIL;
  }
  memmove(bytes + 1, bytes, n);
  bytes[0] = static_cast<unsigned char>(mask);
  // "ab" with mask 1 becomes 01 60 63 01 00 in hex; the text's first zero turns into the mask
  // value.
  for (uint64_t i = 1; i <= n; ++i) bytes[i] ^= static_cast<unsigned char>(mask);
  bytes[n + 1] = 0;
  if (n + 2 < 56 && n + 2 < size) bytes[n + 2] = 0;
  return OS_STS_SUCCESS;
}

uint64_t OsMemZeroFreeDecode(char* text) {
  if (!text) return 0;
  auto* bytes = reinterpret_cast<unsigned char*>(text);
  const unsigned char mask = bytes[0];
  if (mask == 0) return 0;  // an empty text holds nothing encoded; its end is its only byte
  if (bytes[1] == 0) {
    bytes[0] = 0;
    return 1;
  }
  uint64_t length = 1;
  // Each byte moves one place down as it is decoded, which overwrites the mask: 01 60 63 01 00
  // gives "ab", a zero and length 4.
  for (; bytes[length] != 0; ++length) bytes[length - 1] = bytes[length] ^ mask;
  // This slot still holds an encoded byte; clearing it restores the second of the two closing
  // zeros.
  bytes[length - 1] = 0;
  bytes[length] = 0;
  return length;
}
