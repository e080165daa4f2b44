// Sha256Hex against the published examples and sha256sum; the passphrase text cipher
// against MD5 and RC4 as published, its sizes, and its failures step by step.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/crypto_fake.h"
#include "tests/support/damaged_input.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// Compares digests with fixed values and with an external tool, then runs StrEncrypt and
// StrDecrypt through round trips, refused arguments, failing steps and damaged data. Both cipher
// calls hand back a buffer that the caller owns and releases through Free, and LiveBlocks shows
// whether one is still registered with the fixture's manager. Failures are provoked by an
// OsPortCryptoFake, whose failStep names the step to fail and which also records calls and what is
// still held. The captured log then shows which message a failure produced.
std::string Hex(const void* data, size_t length) {
  char out[65] = {};
  EXPECT_EQ(Sha256Hex(out, sizeof out, data, length), OS_STS_SUCCESS);
  return out;
}

// An empty result means the tool could not be run or printed nothing; it can never equal a
// 64-digit digest, so a missing tool fails the test instead of passing it. The path is wrapped in
// single quotes and must not contain one.
std::string Sha256Sum(const std::string& path) {
  FILE* pipe = popen(("sha256sum '" + path + "'").c_str(), "r");
  if (!pipe) return "";
  char line[256] = {};
  const bool read = fgets(line, sizeof line, pipe) != nullptr;
  (void)pclose(pipe);  // the digest read is what counts
  if (!read) return "";
  std::string digest(line, strnlen(line, 64));
  // The tool prints lower case and Sha256Hex upper case. The cast matters because toupper is
  // undefined for negative char values.
  for (char& c : digest) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return digest;
}

// Null is accepted, so a test can pass an out pointer that a failed call never filled.
void Free(uint8_t* block) {
  if (block) OsMemFree(block, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
}

}  // namespace

TEST(Sha256Test, PublishedExamplesInUpperCase) {
  LogCapture capture(0);
  const std::string million(1000000, 'a');
  struct Case {
    std::string message, digest;
  } cases[] = {
      {"", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
      {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
      {million, "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
  };
  // The label is the message size, so a failure on the last case does not print a million letters.
  for (const Case& c : cases) EXPECT_EQ(Hex(c.message.data(), c.message.size()), c.digest) << c.message.size();
}

TEST(Sha256Test, AgreesWithSha256sumOverBlockBoundaries) {
  LogCapture capture(0);
  TempDir dir;
  std::mt19937 random(51);
  // The lengths sit on both sides of the padding limits. Padding needs at least 9 bytes, one
  // marker and eight for the length: 55 + 9 = 64 fills one block exactly, while 56 needs a second.
  // The same step occurs between 119 and 120.
  for (size_t length : {1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 4097u}) {
    std::string data(length, '\0');
    for (char& c : data) c = static_cast<char>(random());
    const std::string path = dir / "data";
    // The temporary stream is destroyed at the end of this statement, which closes the file, so
    // the tool later reads complete data.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(length));
    // Fed in uneven pieces through the steps, and whole through Sha256Hex.
    OsSha256 sha;
    Sha256Init(&sha);
    // Since 7 does not divide 64, pieces straddle block boundaries. The last one is cut short: 65
    // bytes go in as nine pieces of 7 and one of 2.
    for (size_t at = 0; at < length; at += 7) Sha256Update(&sha, data.data() + at, std::min<size_t>(7, length - at));
    uint8_t digest[32];
    Sha256Final(&sha, digest);
    char pieces[65];
    // Each call writes two digits and a terminator, which the next call overwrites; the last
    // terminator lands in pieces[64].
    for (int i = 0; i < 32; ++i) snprintf(pieces + 2 * i, 3, "%02X", digest[i]);
    EXPECT_EQ(Hex(data.data(), length), Sha256Sum(path)) << length;
    EXPECT_EQ(std::string(pieces), Sha256Sum(path)) << length;
  }
}

TEST(Sha256Test, OutSizeOfSixtyFourIsTooSmall) {
  LogCapture capture(0);
  char out[65];
  memset(out, 'x', sizeof out);
  // 64 digits and the terminator need 65 bytes. A buffer one byte short is refused without being
  // touched, as the x left in front shows.
  EXPECT_EQ(Sha256Hex(out, 64, "abc", 3), OS_STS_NORESOURCE);
  EXPECT_EQ(out[0], 'x');
  EXPECT_EQ(capture.Count("Bad argument..."), 1u);
  EXPECT_EQ(capture.Lines().at(0).level, 64u);
  EXPECT_EQ(Sha256Hex(out, 65, "abc", 3), OS_STS_SUCCESS);
  EXPECT_EQ(strlen(out), 64u);
}

// The capture is declared before the manager and therefore destroyed after it, so it is still
// there while the manager shuts down.
class CipherTest : public ::testing::Test {
 protected:
  LogCapture capture{0};
  COsMem mem{1, true};

  int LiveBlocks() {
    OsMemStatistics stats{};
    EXPECT_EQ(mem.GetStatistics(&stats), OS_STS_SUCCESS);
    return stats.i32CC;
  }
};

TEST_F(CipherTest, HelloUnderPassphraseMatchesPublishedMd5AndRc4) {
  uint8_t* out = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(StrEncrypt(&out, &length, "Hello", "passphrase", 8), OS_STS_SUCCESS);
  // Five characters and the terminator are 6 bytes, which become one block of 8. That is why the
  // comparison after decryption covers 6 bytes and not all 8.
  ASSERT_EQ(length, 8u);
  const std::vector<uint8_t> expected = {0xBA, 0x0F, 0xC6, 0x92, 0x93, 0xC7, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(out, out + length), expected);
  uint8_t* plain = nullptr;
  uint32_t plainLength = 0;
  ASSERT_EQ(StrDecrypt(&plain, &plainLength, out, length, "passphrase", 8), OS_STS_SUCCESS);
  ASSERT_EQ(plainLength, 8u);
  EXPECT_EQ(memcmp(plain, "Hello", 6), 0);
  Free(out);
  Free(plain);
  EXPECT_EQ(LiveBlocks(), 0);
  EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(CipherTest, SizesRoundUpAndDown) {
  // The encrypted size is ((characters + 1) / block + 1) * block in integer division, so it always
  // exceeds the text with its terminator. For 15 and 16 that is (16 / 16 + 1) * 16 = 32, for 14
  // and 16 it is (15 / 16 + 1) * 16 = 16, and for 5 and 1 it is 7.
  struct Case {
    size_t characters;
    uint32_t block, encrypted;
  } cases[] = {{15, 16, 32}, {14, 16, 16}, {1, 16, 16}, {7, 8, 16}, {8, 8, 16}, {5, 1, 7}};
  for (const Case& c : cases) {
    const std::string text(c.characters, 'q');
    uint8_t* out = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(StrEncrypt(&out, &length, text.c_str(), "pw", c.block), OS_STS_SUCCESS) << c.characters;
    EXPECT_EQ(length, c.encrypted) << c.characters << "/" << c.block;
    uint8_t* plain = nullptr;
    uint32_t plainLength = 0;
    ASSERT_EQ(StrDecrypt(&plain, &plainLength, out, length, "pw", c.block), OS_STS_SUCCESS);
    // One more than the text length, so the terminator must survive the round trip; the padding
    // behind it is not compared.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), c.characters + 1),
              std::string(text.c_str(), c.characters + 1));
    Free(out);
    Free(plain);
  }
  std::vector<uint8_t> twenty(20, 0x55);
  uint8_t* plain = nullptr;
  uint32_t plainLength = 0;
  // Decryption rounds down to whole blocks: 20 / 16 * 16 = 16, and the last 4 bytes are left out.
  ASSERT_EQ(StrDecrypt(&plain, &plainLength, twenty.data(), 20, "pw", 16), OS_STS_SUCCESS);
  EXPECT_EQ(plainLength, 16u);
  Free(plain);
  EXPECT_EQ(LiveBlocks(), 0);
}

TEST_F(CipherTest, BadArgumentsAreRefusedBeforeTheService) {
  // No failStep is set; this fake serves to show, through its empty call list, that each refusal
  // came before any service step.
  OsPortCryptoFake fake;
  uint8_t* out = nullptr;
  uint32_t length = 0;
  const uint8_t data[16] = {1};
  EXPECT_EQ(StrEncrypt(&out, &length, "text", "", 8), OS_STS_FAIL);
  EXPECT_EQ(StrEncrypt(&out, &length, "text", nullptr, 8), OS_STS_FAIL);
  EXPECT_EQ(StrEncrypt(&out, &length, "", "pw", 8), OS_STS_FAIL);
  EXPECT_EQ(StrEncrypt(&out, &length, "text", "pw", 0), OS_STS_FAIL);
  EXPECT_EQ(StrEncrypt(nullptr, &length, "text", "pw", 8), OS_STS_FAIL);
  EXPECT_EQ(StrDecrypt(&out, &length, data, 16, "", 8), OS_STS_FAIL);
  EXPECT_EQ(StrDecrypt(&out, &length, data, 0, "pw", 8), OS_STS_FAIL);
  EXPECT_EQ(StrDecrypt(&out, &length, data, 16, "pw", 0), OS_STS_FAIL);
  EXPECT_EQ(StrDecrypt(&out, nullptr, data, 16, "pw", 8), OS_STS_FAIL);
  EXPECT_EQ(capture.Count("Bad argument..."), 9u);
  // Together with the count above, this proves that each of the nine refusals logs one line and
  // nothing else.
  EXPECT_EQ(capture.Lines().size(), 9u);
  for (const LoggedLine& line : capture.Lines()) EXPECT_EQ(line.level, 1u);
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(LiveBlocks(), 0);
}

TEST_F(CipherTest, EachFailingStepGivesItsLineAndReleasesWhatWasAcquired) {
  // EncryptSize and Encrypt log the same text, so handedOver is what separates them: the first
  // fails before the caller has a buffer, the second after.
  struct Case {
    const char* step;
    bool encrypt;
    const char* line;
    bool handedOver;
  } cases[] = {
      {"AcquireContext", true, "CryptAcquireContext failed...", false},
      {"CreateHash", true, "CryptCreateHash failed...", false},
      {"HashData", true, "CryptHashData failed...", false},
      {"DeriveKey", true, "CryptDeriveKey failed...", false},
      {"EncryptSize", true, "CryptEncrypt failed...", false},
      {"Encrypt", true, "CryptEncrypt failed...", true},
      {"AcquireContext", false, "CryptAcquireContext failed...", false},
      {"CreateHash", false, "CryptCreateHash failed...", false},
      {"HashData", false, "CryptHashData failed...", false},
      {"DeriveKey", false, "CryptDeriveKey failed...", false},
      {"Decrypt", false, "CryptDecrypt failed...", true},
  };
  const uint8_t data[16] = {1, 2, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + (c.encrypt ? " encrypt" : " decrypt"));
    capture.Clear();
    // A new fake for each case keeps the held resources of one case out of the next one's count.
    OsPortCryptoFake fake;
    fake.failStep = c.step;
    uint8_t* out = nullptr;
    uint32_t length = 0;
    const EOSSTS result = c.encrypt ? StrEncrypt(&out, &length, "secret text", "pw", 8)
                                    : StrDecrypt(&out, &length, data, sizeof data, "pw", 8);
    EXPECT_EQ(result, OS_STS_FAIL);
    EXPECT_EQ(capture.Count(c.line), 1u);
    EXPECT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(fake.Outstanding(), 0);
    // A buffer handed over before the failing step stays with the caller.
    EXPECT_EQ(out != nullptr, c.handedOver);
    EXPECT_EQ(LiveBlocks(), c.handedOver ? 1 : 0);
    // A buffer left over here would raise LiveBlocks in every case that follows.
    Free(out);
  }
}

TEST_F(CipherTest, NoLineShowsThePassphraseOrTheKey) {
  LogCapture everything;  // every level, the memory manager's trace included
  const char* passphrase = "correct horse";
  // The key is the passphrase's MD5: 16 bytes that a line might show in hex.
  const std::string keyHex = "3CB4E732631F47E6EB961F34554B7CDE";
  uint8_t* out = nullptr;
  uint32_t length = 0;
  // This round trip runs without the fake, so the lines of successful calls are searched as well
  // as those of failures.
  ASSERT_EQ(StrEncrypt(&out, &length, "text", passphrase, 8), OS_STS_SUCCESS);
  uint8_t* plain = nullptr;
  uint32_t plainLength = 0;
  ASSERT_EQ(StrDecrypt(&plain, &plainLength, out, length, passphrase, 8), OS_STS_SUCCESS);
  {
    OsPortCryptoFake fake;
    for (const char* step : {"AcquireContext", "CreateHash", "HashData", "DeriveKey", "Encrypt", "Decrypt"}) {
      fake.failStep = step;
      uint8_t* more = nullptr;
      uint32_t moreLength = 0;
      (void)StrEncrypt(&more, &moreLength, "text", passphrase, 8);  // the lines are what is checked
      Free(more);
      // Free does not clear the pointer. If the decryption failed before setting it, the old value
      // would be freed a second time.
      more = nullptr;
      (void)StrDecrypt(&more, &moreLength, out, length, passphrase, 8);  // likewise
      Free(more);
    }
  }
  Free(out);
  Free(plain);
  // With an empty log the loop below would pass without having checked anything.
  ASSERT_FALSE(everything.Lines().empty());
  for (const LoggedLine& line : everything.Lines()) {
    std::string upper = line.text;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(line.text.find("correct"), std::string::npos) << line.text;
    // Four bytes of the key in hex are enough to fail, and the upper-case copy catches lower-case
    // digits too.
    EXPECT_EQ(upper.find(keyHex.substr(0, 8)), std::string::npos) << line.text;
  }
}

TEST_F(CipherTest, EveryPrefixAndFlippedByteOfEncipheredDataStaysInBounds) {
  uint8_t* out = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(StrEncrypt(&out, &length, "a text of some length", "pw", 8), OS_STS_SUCCESS);
  // The length is given explicitly because enciphered bytes may include zeros. The 21 characters
  // and the terminator give (22 / 8 + 1) * 8 = 24 bytes.
  const std::string valid(reinterpret_cast<char*>(out), length);
  Free(out);
  FeedDamagedInput(valid, DamagedInputEnd::kExact, [](char* data, size_t size) {
    uint8_t* plain = nullptr;
    uint32_t plainLength = 0;
    const EOSSTS status =
        StrDecrypt(&plain, &plainLength, reinterpret_cast<uint8_t*>(data), static_cast<uint32_t>(size), "pw", 8);
    // Only the length decides: a changed byte still decrypts successfully, to different text,
    // while fewer than 8 bytes hold no whole block and are refused. A prefix of 23 bytes yields 23
    // / 8 * 8 = 16.
    ASSERT_EQ(status == OS_STS_SUCCESS, size >= 8);
    if (status == OS_STS_SUCCESS) {
      EXPECT_EQ(plainLength, size / 8 * 8);
    }
    Free(plain);
  });
  EXPECT_EQ(LiveBlocks(), 0);
}
