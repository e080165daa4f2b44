// The FPGA bridge's packet bytes, without a device: requests as the bridge must see
// them, answers as the decoder takes them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Shared/common/src/CHwiFpga.h"
#include "tests/support/damaged_input.h"

namespace {

// Builds a request in a buffer of the full request size and cuts it to the length buildRequest
// returns, so comparing the result checks that length too. Empty data is passed as a null pointer,
// as in the read row below.
std::vector<uint8_t> Request(uint8_t code, uint16_t size, uint32_t address, std::vector<uint8_t> data) {
  std::vector<uint8_t> out(CHwiFpga::kRequestSize);
  const size_t n =
      CHwiFpga::buildRequest(code, size, address, data.empty() ? nullptr : data.data(), out.data(), out.size());
  out.resize(n);
  return out;
}

// After 7A 7C 00 the header holds the code, a zero, the size and the address, high bytes first:
// 4256 is 0x10A0, sent as 00 00 10 A0. The end mark 0x7B stands before the last byte, not after
// it. Bytes 0x7A to 0x7D go out as 0x7D and the byte XOR 0x20; 0x4A and 0x4D go out as 0x4D and
// the byte XOR 0x20, so 0x4A becomes 4D 6A.
TEST(BridgePacketTest, RequestsByTable) {
  const struct {
    const char* name;
    uint8_t code;
    uint16_t size;
    uint32_t address;
    std::vector<uint8_t> data;
    std::vector<uint8_t> expected;
  } rows[] = {
      {"write 1 to register 1064",
       0x04U,
       4U,
       4256U,
       {1U, 0U, 0U, 0U},
       {0x7A, 0x7C, 0x00, 0x04, 0x00, 0x00, 0x04, 0x00, 0x00, 0x10, 0xA0, 0x01, 0x00, 0x00, 0x7B, 0x00}},
      {"read 4 bytes: the header carries the end mark",
       0x14U,
       4U,
       4U,
       {},
       {0x7A, 0x7C, 0x00, 0x14, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x7B, 0x04}},
      {"0x7D in the data, 0x4A last",
       0x04U,
       2U,
       0U,
       {0x7DU, 0x4AU},
       {0x7A, 0x7C, 0x00, 0x04, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x7D, 0x5D, 0x7B, 0x4D, 0x6A}},
      {"escapes in the address and 0x4D data",
       0x04U,
       1U,
       0x7A4D7B7CU,
       {0x4DU},
       {0x7A, 0x7C, 0x00, 0x04, 0x00, 0x00, 0x01, 0x7D, 0x5A, 0x4D, 0x6D, 0x7D, 0x5B, 0x7D, 0x5C, 0x7B, 0x4D, 0x6D}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Request(row.code, row.size, row.address, row.data), row.expected);
  }
}

TEST(BridgePacketTest, TheLargestRequestFitsItsBufferAndEncodingNeverPassesTheRoom) {
  std::vector<uint8_t> worst(CHwiFpga::kMaxTransfer, 0x7DU);
  const std::vector<uint8_t> request = Request(0x04U, 128U, 0x7D7D7D7DU, worst);
  // 3 + a header of 12 (its address escaped) + 128 escaped bytes and the end mark.
  EXPECT_EQ(request.size(), 272U);
  EXPECT_LE(request.size(), CHwiFpga::kRequestSize);
  // The end mark precedes the whole escape pair of the last byte.
  EXPECT_EQ(std::vector<uint8_t>(request.end() - 3, request.end()), (std::vector<uint8_t>{0x7B, 0x7D, 0x5D}));
  // Larger than the room of 3 passed below, so the argument sets the limit, not the array.
  uint8_t small[5] = {};
  const uint8_t in[4] = {0x7AU, 0x01U, 0x02U, 0x7BU};
  EXPECT_EQ(CHwiFpga::encodeBytes(in, 4U, false, small, 3U), 3U);  // 7D 5A 01, then no room
}

// Decoding starts at 0x7A, drops the idle 0x4A and ends with the byte after 0x7B, once unescaped:
// 7B 4D 6D ends in 4D. Four bytes against an expected two give 0, not a cut result.
TEST(BridgePacketTest, AnswersByTable) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t expected;
    std::vector<uint8_t> result;  // empty: the decode fails (0)
  } rows[] = {
      {"write answer with idle padding",
       {0x4A, 0x7A, 0x84, 0x00, 0x00, 0x7B, 0x04, 0x4A, 0x4A},
       4U,
       {0x84, 0x00, 0x00, 0x04}},
      {"both escapes", {0x7A, 0x7D, 0x5D, 0x4D, 0x6A, 0x7B, 0x4D, 0x6D}, 3U, {0x7D, 0x4A, 0x4D}},
      {"a new start forgets what came before", {0x7A, 0x01, 0x02, 0x7A, 0x03, 0x7B, 0x04}, 2U, {0x03, 0x04}},
      {"no end mark", {0x7A, 0x01, 0x02, 0x03, 0x04, 0x4A, 0x4A}, 4U, {}},
      {"bytes outside a packet", {0x01, 0x02, 0x7B, 0x03}, 4U, {}},
      {"more than expected", {0x7A, 0x01, 0x02, 0x03, 0x7B, 0x04}, 2U, {}},
      {"escape at the very end", {0x7A, 0x01, 0x4D}, 2U, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The 0xEE fill exposes a byte that was counted but not written.
    std::vector<uint8_t> out(row.expected + 1U, 0xEEU);
    const uint32_t n = CHwiFpga::decodeBytes(row.bytes.data(), row.bytes.size(), out.data(), row.expected);
    EXPECT_EQ(n, row.result.size());
    out.resize(n);
    EXPECT_EQ(out, row.result);
  }
}

TEST(BridgePacketTest, EveryPieceOfAnAnswerDecodesWithinItsBounds) {
  const std::string valid("\x4A\x7A\x7D\x5D\x11\x4D\x6A\x22\x7B\x33\x4A", 11);
  for (size_t expected : {0U, 1U, 4U, 128U}) {
    // One byte over the limit, so data() points at real storage even when expected is 0.
    std::vector<uint8_t> out(expected + 1U);
    FeedDamagedInput(valid, DamagedInputEnd::kExact, [&](char* data, size_t size) {
      const uint32_t n = CHwiFpga::decodeBytes(reinterpret_cast<const uint8_t*>(data), size, out.data(), expected);
      EXPECT_LE(n, expected);
    });
  }
  // The sound answer still reads right.
  uint8_t out[5];
  EXPECT_EQ(CHwiFpga::decodeBytes(reinterpret_cast<const uint8_t*>(valid.data()), valid.size(), out, 5U), 5U);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{0x7D, 0x11, 0x4A, 0x22, 0x33}));
  // The bit reversal of configuration images.
  uint8_t image[6] = {0x01, 0x00, 0x00, 0x80, 0xAA, 0xBB};
  // Reversal works on whole 4-byte words: the first word here reads the same reversed, and the two
  // bytes left over stay as they are.
  CHwiFpga::reverseBitsInWords(image, sizeof image);
  EXPECT_EQ(std::vector<uint8_t>(image, image + 6), (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x80, 0xAA, 0xBB}));
  uint8_t image2[4] = {0x01, 0x02, 0x04, 0x08};
  // The word is mirrored as a whole, not byte by byte in place: 01 moves to the end as 80, and 08
  // to the front as 10.
  CHwiFpga::reverseBitsInWords(image2, sizeof image2);
  EXPECT_EQ(std::vector<uint8_t>(image2, image2 + 4), (std::vector<uint8_t>{0x10, 0x20, 0x40, 0x80}));
}

}  // namespace
