// The decoders of outside text over every prefix and every flipped byte of valid input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "tests/support/damaged_input.h"
#include "tests/support/log_capture.h"

namespace {

class DamagedEncodingTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the capture is there before the
  // memory manager and outlives it.
  LogCapture m_capture{kLogEverything};
  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
};

TEST_F(DamagedEncodingTest, Base64DecodeStaysInsideItsInputAndOutput) {
  const std::string valid = "SGVsbG8sIHNjYW5uZXIgd29ybGQhIC0_w6k-AAEC";
  FeedDamagedInput(valid, DamagedInputEnd::kExact, [](char* data, size_t size) {
    // Four characters decode to at most three bytes, so a buffer as large as the input is enough.
    std::vector<unsigned char> out(size);  // exact room for what any input can decode to
    uint64_t length = 0;
    const EOSSTS sts = OsMemBase64Decode(out.data(), out.size(), &length, data, size);
    if (sts == OS_STS_SUCCESS) {
      EXPECT_LE(length, out.size());
    }
  });
}

TEST_F(DamagedEncodingTest, PercentDecodeStaysInsideItsInputAndOutput) {
  const std::string valid = "a%20b%2Fc%3D%C3%A9+d%25";
  FeedDamagedInput(valid, DamagedInputEnd::kExact, [this](char* data, size_t size) {
    // Decoding does not lengthen text, as an escape turns three characters into one. The extra
    // byte leaves room for a terminator and keeps the buffer from being empty for an empty prefix.
    std::vector<char> out(size + 1);
    uint64_t count = 0;
    const EOSSTS sts = m_mem.UrlDecode(out.data(), out.size(), &count, data, size);
    if (sts == OS_STS_SUCCESS) {
      EXPECT_LE(count, out.size());
    }
  });
}

TEST_F(DamagedEncodingTest, ZeroFreeDecodeStopsAtTheTerminator) {
  std::vector<char> buffer(64, '\0');
  const std::string text = "zero-free text";
  std::copy(text.begin(), text.end(), buffer.begin());
  ASSERT_EQ(OsMemZeroFreeEncode(buffer.data(), buffer.size()), OS_STS_SUCCESS);
  // The encoded text holds no zero byte, so this constructor copies it whole.
  const std::string valid(buffer.data());
  // The decoder is given no size and finds its end by the zero byte alone, so the damaged input
  // must be terminated.
  FeedDamagedInput(valid, DamagedInputEnd::kNulTerminated, [](char* data, size_t size) {
    EXPECT_LE(OsMemZeroFreeDecode(data), size);
  });
}

}  // namespace
