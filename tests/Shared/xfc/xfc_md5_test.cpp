/*
 * Checks the MD5 functions against known digests, against the system's md5sum and against
 * themselves under threads. Most tests go through DigestOf, which returns lower-case hex so that a
 * mismatch prints readably and can be compared with md5sum's output. Md5Verify is tested on raw
 * digests and must return 1 for a match and 0 for a mismatch.
 */
#include "Shared/xfc/src/xfc_md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/support/scanner_test_settings.h"

namespace {

std::string Hex(const uint8_t digest[kMd5DigestSize]) {
  char text[2 * kMd5DigestSize + 1];
  // Each step writes two digits and a terminator, and the next step overwrites that terminator.
  // The last one lands in the extra byte of the buffer.
  for (size_t i = 0; i < kMd5DigestSize; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return text;
}

std::string DigestOf(const std::string& data) {
  uint8_t digest[kMd5DigestSize];
  Md5Digest(digest, data.data(), data.size());
  return Hex(digest);
}

struct Vector {
  const char* input;
  const char* digest;
};
// These are the test inputs of RFC 1321. The last two, 62 and 80 bytes long, need a second 64-byte
// block once padded. The verify test picks row 3 by index, so the order matters.
const Vector kRfcSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

std::string RandomBytes(std::mt19937& random, size_t length) {
  std::string data(length, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

// md5sum's digest of the file.
std::string Md5sumOf(const std::string& path) {
  FILE* const pipe = popen(("md5sum '" + path + "'").c_str(), "r");
  if (pipe == nullptr) return "";
  char line[256] = {};
  if (std::fgets(line, sizeof line, pipe) == nullptr) line[0] = '\0';
  pclose(pipe);
  // md5sum prints the 32 hex digits first and the file name after them. If the tool gives no
  // output the result is empty and matches no digest, so the test fails instead of passing
  // unnoticed.
  return std::string(line).substr(0, 32);
}

}  // namespace

TEST(Md5Test, RfcSuiteDigests) {
  for (const Vector& row : kRfcSuite) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(DigestOf(row.input), row.digest);
  }
}

TEST(Md5Test, EmptyInputWithoutABufferGivesTheEmptyDigest) {
  uint8_t digest[kMd5DigestSize];
  Md5Digest(digest, nullptr, 0U);
  EXPECT_EQ(Hex(digest), "d41d8cd98f00b204e9800998ecf8427e");
  static const uint8_t kEmpty[kMd5DigestSize] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                                 0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
  // The digest is written out as bytes here, so Md5Verify is checked without relying on Md5Digest.
  EXPECT_EQ(Md5Verify(nullptr, 0U, kEmpty), 1);
  const std::vector<uint8_t> none;
  Md5Digest(digest, none.data(), none.size());  // an empty vector's data() may be null
  EXPECT_EQ(Hex(digest), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5Test, VerifyAcceptsTheDigestAndRejectsEveryChangedByte) {
  const std::string data = kRfcSuite[3].input;
  uint8_t digest[kMd5DigestSize];
  Md5Digest(digest, data.data(), data.size());
  EXPECT_EQ(Md5Verify(data.data(), data.size(), digest), 1);
  for (size_t i = 0; i < kMd5DigestSize; ++i) {
    SCOPED_TRACE(i);
    uint8_t changed[kMd5DigestSize];
    std::memcpy(changed, digest, sizeof changed);
    // Flipping one bit guarantees a different byte, and doing it at each position in turn shows
    // that the comparison covers the whole digest.
    changed[i] ^= 0x01U;
    EXPECT_EQ(Md5Verify(data.data(), data.size(), changed), 0);
  }
}

TEST(Md5Test, RandomFilesAgreeWithMd5sum) {
  ScannerTestSettings settings;
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(1321U);
  // Lengths around the 56- and 64-byte padding edges and a few larger ones.
  for (size_t length : {1U, 55U, 56U, 57U, 63U, 64U, 65U, 119U, 120U, 1000U, 65536U + 7U}) {
    SCOPED_TRACE(length);
    const std::string data = RandomBytes(random, length);
    const std::string path = settings.Root() + "/random.bin";
    // The temporary stream closes at the end of this statement, so the whole file is written
    // before md5sum reads it.
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    EXPECT_EQ(DigestOf(data), Md5sumOf(path));
  }
}

TEST(Md5Test, FourThreadsAtOnceAllGetTheirOwnDigest) {
  std::mt19937 random(4U);
  std::vector<std::string> inputs;
  std::vector<std::string> expected;
  for (int i = 0; i < 4; ++i) {
    inputs.push_back(RandomBytes(random, 4096U + static_cast<size_t>(i)));
    // The reference digests are computed before the threads start, while nothing else is running.
    expected.push_back(DigestOf(inputs.back()));
  }
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Each thread adds to its own element, so the counters need no lock. State shared between
      // digests would show up as mismatches over the 500 rounds.
      for (int round = 0; round < 500; ++round) wrong[i] += DigestOf(inputs[i]) != expected[i];
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}
