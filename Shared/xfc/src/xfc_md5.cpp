/*
 * Computes a 16-byte MD5 digest in one call and can compare it with an expected one. Md5Digest
 * runs Init, Update and Final, in that order, on a context on its own stack. Update hands full
 * 64-byte blocks to Transform and buffers the rest; Final pads through Update. Words are read and
 * written low byte first by shifts, so the result does not depend on the host's byte order.
 */
#include "Shared/xfc/src/xfc_md5.h"

#include <string.h>

#include <cstring>

namespace {

struct Md5Context {
  uint32_t state[4];
  uint32_t count[2];  // bits, low word first
  // Holds the bytes not yet transformed, (count / 8) % 64 of them; Update never leaves it full.
  uint8_t buffer[64];
};

constexpr uint32_t kSines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr unsigned kShifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must be 1 to 31, since a shift by 32 is undefined; kShifts stays within 4 to 23.
uint32_t RotateLeft(uint32_t x, unsigned n) { return (x << n) | (x >> (32U - n)); }

void Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (unsigned i = 0; i < 16U; ++i) {
    x[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
           static_cast<uint32_t>(block[4 * i + 2]) << 16 | static_cast<uint32_t>(block[4 * i + 3]) << 24;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (unsigned i = 0; i < 64U; ++i) {
    unsigned const round = i / 16U;
    uint32_t f;
    unsigned g;
    if (round == 0U) {
      f = (b & c) | (~b & d), g = i;
    } else if (round == 1U) {
      // g picks the message word of the step: step 16 reads word 81 % 16 = 1, step 17 word 86 % 16
      // = 6.
      f = (b & d) | (c & ~d), g = (5U * i + 1U) % 16U;
    } else if (round == 2U) {
      f = b ^ c ^ d, g = (3U * i + 5U) % 16U;
    } else {
      f = c ^ (b | ~d), g = (7U * i) % 16U;
    }
    // The sums rely on unsigned 32-bit wrap-around. next must be computed before the variables
    // move along, because it reads their old values.
    uint32_t const next = b + RotateLeft(a + f + kSines[i] + x[g], kShifts[round][i % 4U]);
    a = d, d = c, c = b, b = next;
  }
  state[0] += a, state[1] += b, state[2] += c, state[3] += d;
}

void Init(Md5Context& ctx) {
  std::memset(&ctx, 0, sizeof ctx);
  ctx.state[0] = 0x67452301U, ctx.state[1] = 0xefcdab89U, ctx.state[2] = 0x98badcfeU, ctx.state[3] = 0x10325476U;
}

void Update(Md5Context& ctx, const uint8_t* input, size_t length) {
  if (length == 0U) return;  // input may be null then
  // The fill level of the buffer, taken before count advances.
  size_t index = (ctx.count[0] >> 3) & 0x3FU;
  uint64_t const bits =
      (static_cast<uint64_t>(ctx.count[1]) << 32 | ctx.count[0]) + (static_cast<uint64_t>(length) << 3);
  ctx.count[0] = static_cast<uint32_t>(bits), ctx.count[1] = static_cast<uint32_t>(bits >> 32);
  size_t done = 0;
  // With 60 bytes buffered and 10 new ones, 4 complete the block, Transform runs once, and the
  // last 6 go to the start of the buffer.
  if (index + length >= 64U) {
    done = 64U - index;
    std::memcpy(ctx.buffer + index, input, done);
    Transform(ctx.state, ctx.buffer);
    for (; done + 64U <= length; done += 64U) Transform(ctx.state, input + done);
    index = 0;
  }
  std::memcpy(ctx.buffer + index, input + done, length - done);
}

void Final(Md5Context& ctx, uint8_t digest[kMd5DigestSize]) {
  uint8_t bits[8];
  // The length must be captured before the padding goes through Update, which would count the
  // padding too.
  for (unsigned i = 0; i < 8U; ++i) bits[i] = static_cast<uint8_t>(ctx.count[i / 4U] >> (8U * (i % 4U)));
  size_t const index = (ctx.count[0] >> 3) & 0x3FU;
  // Padding ends at 56 bytes of a block so that the 8 length bytes fill it. With 3 bytes buffered
  // it is 53; with 56 it is 64, which spills into one more block.
  size_t const padding = index < 56U ? 56U - index : 120U - index;
  static const uint8_t kPadding[64] = {0x80};
  Update(ctx, kPadding, padding);
  Update(ctx, bits, sizeof bits);
  for (unsigned i = 0; i < kMd5DigestSize; ++i) digest[i] = static_cast<uint8_t>(ctx.state[i / 4U] >> (8U * (i % 4U)));
  explicit_bzero(&ctx, sizeof ctx);  // nothing of the data stays behind; kept by the optimiser
}

}  // namespace

void Md5Digest(uint8_t digest[kMd5DigestSize], const void* data, size_t length) {
  Md5Context ctx;
  Init(ctx);
  Update(ctx, static_cast<const uint8_t*>(data), length);
  Final(ctx, digest);
}

int Md5Verify(const void* data, size_t length, const uint8_t expected[kMd5DigestSize]) {
  uint8_t digest[kMd5DigestSize];
  Md5Digest(digest, data, length);
  return std::memcmp(digest, expected, kMd5DigestSize) == 0 ? 1 : 0;
}
