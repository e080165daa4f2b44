#pragma once
// The 16-byte header in front of every block on the network lock and data
// connections, in both directions. Fixed-width little-endian fields.
#include <cstddef>
#include <cstdint>

struct BlockHeader {
  uint32_t totalLength;   // the whole block, header included
  uint16_t version;       // 1
  uint16_t headerLength;  // 16
  uint32_t sequence;
  uint32_t lockId;
};
static_assert(sizeof(BlockHeader) == 16, "the block header is 16 bytes");
static_assert(offsetof(BlockHeader, version) == 4 && offsetof(BlockHeader, headerLength) == 6 &&
                  offsetof(BlockHeader, sequence) == 8 && offsetof(BlockHeader, lockId) == 12,
              "block header layout");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the fields travel little-endian");

constexpr uint16_t kBlockHeaderVersion = 1;
constexpr uint16_t kBlockHeaderLength = 16;
// A received block is valid with a payload of at least one byte and at most this total.
constexpr uint32_t kBlockMinTotal = 17;
constexpr uint32_t kBlockMaxTotal = 0x200400;

inline bool BlockHeaderValid(const BlockHeader& header) {
  return header.version == kBlockHeaderVersion && header.headerLength == kBlockHeaderLength &&
         header.totalLength >= kBlockMinTotal && header.totalLength <= kBlockMaxTotal;
}
