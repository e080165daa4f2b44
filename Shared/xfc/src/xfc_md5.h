#pragma once
// MD5 digests as RFC 1321 specifies them. Each call has its own context, so
// digests may be computed in several threads at once.
#include <cstddef>
#include <cstdint>

constexpr size_t kMd5DigestSize = 16U;

void Md5Digest(uint8_t digest[kMd5DigestSize], const void* data, size_t length);
// 1 when the digest of data equals all 16 expected bytes, else 0.
int Md5Verify(const void* data, size_t length, const uint8_t expected[kMd5DigestSize]);
