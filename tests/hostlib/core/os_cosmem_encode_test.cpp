// Encoding helpers: Base64 (URL-safe), percent encoding, checksums, bits and zero-free text.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "tests/support/log_capture.h"

namespace {

class EncodeTest : public ::testing::Test {
 protected:
  // Returns the encoded text, or "<fail>", which no valid result can equal because angle brackets
  // are not in the Base64 alphabet. The length check shows that the reported length leaves out the
  // terminator.
  std::string Encode(const std::string& data, uint64_t size = 256) {
    std::vector<char> out(size);
    uint64_t length = 0;
    if (m_mem.Base64Encode(out.data(), size, &length, data.data(), data.size()) != OS_STS_SUCCESS) return "<fail>";
    EXPECT_EQ(strlen(out.data()), length);
    return std::string(out.data(), length);
  }
  LogCapture m_capture{kLogEverything};
  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
};

// Escapes every byte but ASCII letters and digits.
std::string PercentReference(const std::string& data) {
  std::string out;
  for (unsigned char c : data) {
    // isalnum follows the locale and might accept bytes from 0x80 up, so the second test holds it
    // to ASCII.
    if (isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Three characters and the terminator: 0x2F becomes "%2F".
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Writes an address as the failure messages do, with 16 upper case digits, so that a whole message
// can be compared.
std::string Hex(const void* p) {
  char text[32];
  snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

std::string RunBasenc(const std::string& path) {
  // -w0 turns off the line breaks that basenc would otherwise put into long output.
  std::string command = "basenc --base64url -w0 '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "<no pipe>";
  std::string out;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The last row reaches both characters that differ from plain Base64: the bits of FB FF split into
// 62, 63 and 60, which are -, _ and 8.
TEST_F(EncodeTest, Base64MatchesTheStandardVectors) {
  const struct {
    const char* data;
    const char* text;
  } rows[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
              {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "-_8="}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(Encode(row.data), row.text);
    unsigned char out[16];
    // Starts with a wrong value, so the empty row proves that the decoder sets the length to 0.
    uint64_t length = 99;
    ASSERT_EQ(OsMemBase64Decode(out, sizeof out, &length, row.text, strlen(row.text)), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), row.data);
  }
}

TEST_F(EncodeTest, Base64NeedsRoomForTheTerminator) {
  // Three bytes give four characters, and the terminator makes five. With room for four the call
  // fails and logs the room and the input size, "4 3".
  EXPECT_EQ(Encode("abc", 5), "YWJj");
  EXPECT_EQ(Encode("abc", 4), "<fail>");
  EXPECT_EQ(m_capture.Count("destination overflow...4 3"), 1u);
  uint64_t length = 0;
  EXPECT_EQ(m_mem.Base64Encode(nullptr, 4, &length, "a", 1), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("bad argument..."), 1u);
}

TEST_F(EncodeTest, Base64DecodeRefusesBadText) {
  unsigned char out[8];
  uint64_t length = 0;
  EXPECT_EQ(OsMemBase64Decode(out, sizeof out, &length, "YQ==", 4), OS_STS_SUCCESS);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(out[0], 0x61);
  // Text whose length is no multiple of four is refused, so the padding cannot be left out.
  EXPECT_EQ(OsMemBase64Decode(out, sizeof out, &length, "YWJ", 3), OS_STS_FAIL);
  EXPECT_EQ(OsMemBase64Decode(out, sizeof out, &length, "YW*j", 4), OS_STS_FAIL);
  // The message carries the code of the refused character, 42 for the asterisk.
  EXPECT_EQ(m_capture.Count("illegal character...Base64-42"), 1u);
  EXPECT_EQ(OsMemBase64Decode(out, sizeof out, &length, "Zm9v+mFy", 8), OS_STS_FAIL);  // '+' is not URL-safe
  // Four characters without padding decode to three bytes, one more than the room given.
  EXPECT_EQ(OsMemBase64Decode(out, 2, &length, "Zm9v", 4), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("destination overflow...2 4"), 1u);
}

TEST_F(EncodeTest, Base64AgreesWithBasencOnRandomData) {
  // Produced once by basenc --base64url over 45 random bytes.
  const unsigned char sample[] = {0x05, 0x7F, 0x8C, 0x64, 0x2F, 0xF9, 0x78, 0xC4, 0x9F, 0xB3, 0x5C, 0xF0, 0xD1, 0x10, 0xA6,
                                  0x89, 0x70, 0x31, 0x2A, 0x27, 0x99, 0x77, 0xEE, 0xFD, 0x72, 0xDB, 0xD5, 0xEF, 0xA0, 0xCB,
                                  0xFB, 0x17, 0xC3, 0xC0, 0xD3, 0xC8, 0xC2, 0xF9, 0x8B, 0x0A, 0x2A, 0x8C, 0xF9, 0xF3, 0xF9};
  // This fixed pair is checked before the possible skip, so the encoder is compared with outside
  // output even where basenc is not installed.
  EXPECT_EQ(Encode(std::string(reinterpret_cast<const char*>(sample), sizeof sample)),
            "BX-MZC_5eMSfs1zw0RCmiXAxKieZd-79ctvV76DL-xfDwNPIwvmLCiqM-fP5");
  if (system("basenc --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "basenc is not installed";
  char dir[] = "/tmp/nvq_base64_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/data.bin";
  // The fixed seed gives the same bytes on each run, so a mismatch can be repeated.
  std::mt19937 random(4648);
  // Sizes 1, 2 and 3 cover the three padding cases. The largest, 257, needs 86 groups or 344
  // characters and fits the 512 passed below.
  for (int size : {1, 2, 3, 31, 64, 100, 257}) {
    SCOPED_TRACE(size);
    std::string data(static_cast<size_t>(size), '\0');
    for (char& c : data) c = static_cast<char>(random());
    // The stream is a temporary that closes at the end of this statement, so the data is in the
    // file before basenc reads it.
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    EXPECT_EQ(Encode(data, 512), RunBasenc(path));
  }
  // The file goes first, because rmdir removes only an empty folder.
  unlink(path.c_str());
  rmdir(dir);
}

TEST_F(EncodeTest, UrlEncodeEscapesAllButLettersAndDigits) {
  std::string every;
  for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
  // Room for the worst case, three characters for each byte and the terminator: 769 for 256 bytes.
  std::vector<char> out(3 * every.size() + 1);
  uint64_t count = 0;
  ASSERT_EQ(m_mem.UrlEncode(out.data(), out.size(), &count, every.data(), every.size()), OS_STS_SUCCESS);
  EXPECT_EQ(std::string(out.data(), count), PercentReference(every));
  std::vector<char> back(out.size());
  ASSERT_EQ(m_mem.UrlDecode(back.data(), back.size(), &count, out.data(), strlen(out.data())), OS_STS_SUCCESS);
  EXPECT_EQ(std::string(back.data(), count), every);

  // UrlEncode asks for the worst case and not for what the text needs. Four characters call for 4
  // * 3 + 1 = 13 bytes although "a%20b%2F" takes nine with its terminator, so a size of 12 is
  // refused.
  char small[13];
  // The count may be null when the caller does not want it.
  ASSERT_EQ(m_mem.UrlEncode(small, sizeof small, nullptr, "a b/", 4), OS_STS_SUCCESS);
  EXPECT_STREQ(small, "a%20b%2F");
  EXPECT_EQ(m_mem.UrlEncode(small, 12, &count, "a b/", 4), OS_STS_NORESOURCE);
  EXPECT_EQ(m_capture.Count("destination is too small...12 4"), 1u);
}

// An escape that is broken or cut off is copied as it stands and is no error. Hex digits count in
// either case, and a plus sign stays a plus sign instead of becoming a blank.
TEST_F(EncodeTest, UrlDecodeCopiesWhatIsNoEscape) {
  const struct {
    const char* text;
    const char* decoded;
  } rows[] = {{"a%20b", "a b"}, {"%zz1", "%zz1"}, {"ab%", "ab%"}, {"a%4", "a%4"}, {"%4a%4A+", "JJ+"}, {"x%41", "xA"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    char out[16];
    uint64_t count = 0;
    ASSERT_EQ(m_mem.UrlDecode(out, sizeof out, &count, row.text, strlen(row.text)), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(out, count), row.decoded);
  }
  char out[2];
  EXPECT_EQ(m_mem.UrlDecode(out, sizeof out, nullptr, "abc", 3), OS_STS_NORESOURCE);
}

TEST_F(EncodeTest, InternetChecksumFollowsTheStandardExample) {
  // The example of the standard: the sum of these words is 0x220D in network order.
  const unsigned char example[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
  // The words add up to 0x2DDF0, the carry folds in to 0xDDF2, and the complement is 0x220D.
  const uint16_t checksum = m_mem.InternetChecksum(example, sizeof example);
  EXPECT_EQ(checksum, 0x0D22);  // 0x220D with its bytes as memory holds them
  unsigned char withSum[10];
  memcpy(withSum, example, sizeof example);
  memcpy(withSum + 8, &checksum, 2);
  // Data that carries its own checksum sums to 0, which is how a receiver checks it.
  EXPECT_EQ(m_mem.InternetChecksum(withSum, sizeof withSum), 0);
  const unsigned char pair[] = {0x01, 0x02};
  // The bytes 01 02 are read as 0x0201, whose complement is 0xFDFE. An odd last byte counts as a
  // word with a zero high byte: 0x0001 gives 0xFFFE. No data gives 0 and not the complement of an
  // empty sum.
  EXPECT_EQ(m_mem.InternetChecksum(pair, 2), 0xFDFE);
  EXPECT_EQ(m_mem.InternetChecksum(pair, 1), 0xFFFE);
  EXPECT_EQ(m_mem.InternetChecksum(pair, 0), 0);
  EXPECT_EQ(m_mem.InternetChecksum(nullptr, 2), 0);
}

TEST(EncodeHelpersTest, ChecksumAddSumsBytesAndFolds) {
  uint32_t sum = 0xFFFF;
  const unsigned char bytes[] = {0xFF, 0x02};
  // The running sum is 0xFFFF + 0xFF + 0x02 = 0x10100. The result folds its carry, 0x0100 + 1 =
  // 0x0101, while sum itself keeps the unfolded value for the next call.
  EXPECT_EQ(OsMemChecksumAdd(bytes, 2, &sum), 0x0101 + 0x0001 - 0x0001 + 0x0000);
  EXPECT_EQ(sum, 0xFFFFu + 0x101u);
}

TEST(EncodeHelpersTest, FindReturnsFirstMatchAtOrAfterStart) {
  const char buffer[] = "abcab";
  const uint64_t none = ~0ull;
  EXPECT_EQ(OsMemFind(buffer, 0, 5, "ab", 2), 0u);
  EXPECT_EQ(OsMemFind(buffer, 1, 5, "ab", 2), 3u);
  EXPECT_EQ(OsMemFind(buffer, 3, 5, "ab", 2), 3u);
  // From index 4 a single byte is left, too short for the pair. A start at the end, an empty
  // search text and a null buffer also give the value for no match.
  EXPECT_EQ(OsMemFind(buffer, 4, 5, "ab", 2), none);
  EXPECT_EQ(OsMemFind(buffer, 5, 5, "a", 1), none);
  EXPECT_EQ(OsMemFind(buffer, 0, 5, "a", 0), none);
  EXPECT_EQ(OsMemFind(nullptr, 0, 5, "a", 1), none);
}

TEST_F(EncodeTest, BitsAreSetCopiedAndShownFromTheMostSignificantBit) {
  unsigned char byte = 0;
  // Bit 0 is the highest of the first byte, so bits 3 and 4 are 0x10 and 0x08, together 0x18.
  EXPECT_EQ(OsMemSetBits(&byte, 1, 3, 2, true), OS_STS_SUCCESS);
  EXPECT_EQ(byte, 0x18);
  unsigned char bytes[3] = {};
  EXPECT_EQ(OsMemSetBits(bytes, 3, 8, 16, true), OS_STS_SUCCESS);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[2], 0xFF);
  // Bits 20 to 24 would run past the 24 bits of the buffer. The logged name is OsMemCpyBits
  // because setting bits goes through the copying function, with 0 in place of a source.
  EXPECT_EQ(OsMemSetBits(bytes, 3, 20, 5, true), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count(std::string("OsMemCpyBits failed...") + Hex(bytes) + " 3 0 20 0"), 1u);
  const unsigned char source[] = {0xA5};
  unsigned char target[2] = {};
  // The copy starts in the middle of a byte, so A5 is spread over two: 0A and 50.
  EXPECT_EQ(OsMemCpyBits(target, 2, 4, source, 1, 0, 8), OS_STS_SUCCESS);
  EXPECT_EQ(target[0], 0x0A);
  EXPECT_EQ(target[1], 0x50);
  EXPECT_EQ(OsMemCpyBits(target, 2, 12, source, 1, 0, 8), OS_STS_FAIL);
  m_capture.Clear();
  // A count of 0 shows the bits up to the end of the buffer. A blank follows a full group of
  // eight, also at the end.
  EXPECT_EQ(OsMemDspBits(source, 1, 0, 0, false), OS_STS_SUCCESS);
  ASSERT_EQ(m_capture.Lines().size(), 1u);
  EXPECT_EQ(m_capture.Lines()[0].text, "dspbits>>> 10100101 ");
  EXPECT_EQ(m_capture.Lines()[0].level, 1u);
}

TEST_F(EncodeTest, DspBitsRulersCountTheShownBits) {
  const unsigned char bytes[] = {0xFF, 0x00};
  m_capture.Clear();
  // Ten bits from bit 4 on are four ones of the first byte and six zeros of the second. The two
  // rulers give tens and units counted from the first bit shown, not from the start of the buffer.
  EXPECT_EQ(OsMemDspBits(bytes, 2, 4, 10, true), OS_STS_SUCCESS);
  std::vector<std::string> texts;
  for (const auto& line : m_capture.Lines()) texts.push_back(line.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"dspbits>>> 00000000 00", "dspbits>>> 01234567 89",
                                             "dspbits>>> ~~~~~~~~ ~~", "dspbits>>> 11110000 00"}));
}

TEST(EncodeHelpersTest, SwapBytesExchangesPairs) {
  const unsigned char source[] = {1, 2, 3, 4, 5};
  unsigned char target[5] = {};
  // Only four of the five bytes are handed over, so the last one in target stays 0.
  OsMemSwapBytes(target, source, 4);
  EXPECT_EQ(std::vector<unsigned char>(target, target + 5), (std::vector<unsigned char>{2, 1, 4, 3, 0}));
  OsMemSwapBytes(target, source, 0);
  EXPECT_EQ(target[0], 2);
}

TEST_F(EncodeTest, ZeroFreeEncodingRoundTrips) {
  // The literal is split because c is a hex digit: in one piece, \x02c would be read as a single
  // escape.
  char text[64] = "ab\0\x01\x02" "c";  // strings "ab" and "\x01\x02c", then two zeros
  const char original[8] = {'a', 'b', 0, 1, 2, 'c', 0, 0};
  ASSERT_EQ(OsMemZeroFreeEncode(text, sizeof text), OS_STS_SUCCESS);
  // The lowest byte value not found in the text becomes the mask and is stored in front.
  EXPECT_EQ(text[0], 3);  // 1 and 2 occur in the text
  // One mask byte and seven encoded ones: the six of "ab", zero, 1, 2, "c" and the first closing
  // zero. Decoding counts both closing zeros and so returns 8 as well.
  EXPECT_EQ(strlen(text), 8u);
  EXPECT_EQ(OsMemZeroFreeDecode(text), 8u);
  EXPECT_EQ(memcmp(text, original, sizeof original), 0);
}

TEST_F(EncodeTest, ZeroFreeEncodingRefusesWhatDoesNotFit) {
  char exact[4] = {'a', 0, 0, 'x'};
  EXPECT_EQ(OsMemZeroFreeEncode(exact, 3), OS_STS_FAIL);  // no room for the mask byte
  // A refused buffer keeps its old content.
  EXPECT_EQ(exact[0], 'a');
  EXPECT_EQ(OsMemZeroFreeEncode(exact, 4), OS_STS_SUCCESS);
  // The five zeros after the 255 values leave room enough, so only the lack of an unused value can
  // make this fail.
  std::vector<char> every(260, 0);
  for (int i = 0; i < 255; ++i) every[static_cast<size_t>(i)] = static_cast<char>(i + 1);
  EXPECT_EQ(OsMemZeroFreeEncode(every.data(), every.size()), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("OsMemZeroFreeEncode failed...no free mask"), 1u);
  char empty[4] = {0, 0, 0, 0};
  ASSERT_EQ(OsMemZeroFreeEncode(empty, sizeof empty), OS_STS_SUCCESS);
  // An empty text gets the lowest mask, 1, and decodes to its two closing zeros.
  EXPECT_EQ(empty[0], 1);
  EXPECT_EQ(OsMemZeroFreeDecode(empty), 2u);
}

}  // namespace
