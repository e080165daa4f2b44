// The block-compressed stream: the format's vectors byte for byte, the transform
// against a slow reference, round trips, and damaged streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/system/os_cosfileimpl.h"
#include "tests/support/damaged_input.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Text vectors pass through here so that they share one type with the binary ones. The iterator
// pair copies text.size() bytes, so a zero byte inside the string would be kept.
Bytes FromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Holds what Compress and Decompress need from their caller: a work area of one block and a cache.
// Both belong to the fixture, so the Pack and Unpack calls of one test reuse them in turn.
class CompressTest : public ::testing::Test {
 protected:
  // The cache is released by its own function. The destructor's body runs before the members are
  // destroyed, so m_mem and m_work still exist at this point.
  ~CompressTest() override { OsCompressCacheFree(&m_cache); }

  // The stream of input, or an empty vector when Compress fails.
  Bytes Pack(const Bytes& input, EOSCOMPRESS method) {
    // Compress needs room for growth, not only for the input size. Runs of three grow by a third:
    // 120000 bytes become 160056, and this formula gives 181024. The 1024 covers the headers of
    // tiny inputs, such as 41 bytes of overhead for a single byte.
    Bytes out(input.size() + input.size() / 2 + 1024);
    // length is both input and output: it goes in as the capacity of out and comes back as the
    // number of bytes in the stream, to which out is then cut.
    uint32_t length = static_cast<uint32_t>(out.size());
    if (COsFileImpl::Compress(out.data(), &length, input.data(), static_cast<uint32_t>(input.size()), method,
                              m_work.data(), &m_cache) != OS_STS_SUCCESS)
      return {};
    out.resize(length);
    return out;
  }
  // Restores into a buffer of the given capacity; status and bytes.
  EOSSTS Unpack(const Bytes& stream, Bytes* out, size_t capacity) {
    // The fill makes a byte that Decompress counts but does not write show up in the comparison. A
    // zero fill would hide that for the input of 140000 zero bytes.
    out->assign(capacity, 0xEE);
    uint32_t length = static_cast<uint32_t>(capacity);
    const EOSSTS status = COsFileImpl::Decompress(out->data(), &length, stream.data(),
                                                  static_cast<uint32_t>(stream.size()), m_work.data());
    // The buffer is cut to the length Decompress reports, not to the capacity, so comparing it
    // with the input checks the reported length as well. After a failure it is empty.
    out->resize(status == OS_STS_SUCCESS ? length : 0);
    return status;
  }

  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
  // The parentheses make this kOsCompressBlock zero bytes. With Bytes{...} the number would be
  // taken as the value of a single element.
  Bytes m_work = Bytes(kOsCompressBlock);
  OsCompressCache m_cache;
};

// Reads a 32-bit field in the host's byte order. memcpy is used because a chunk can start at an
// unaligned offset after data of odd length. The caller must make sure that at + 4 lies inside b.
uint32_t Word(const Bytes& b, size_t at) {
  uint32_t v;
  memcpy(&v, b.data() + at, 4);
  return v;
}

// Builds the 24-byte file header: 8 bytes of signature, the header size 24 at offset 8, the chunk
// header size 16 at offset 12, and the 64-bit restored total at offset 16. The first chunk
// therefore starts at offset 24.
Bytes Header(uint64_t total) {
  Bytes h = FromText("NVQCMP01");
  const uint32_t sizes[2] = {24, 16};
  h.insert(h.end(), reinterpret_cast<const uint8_t*>(sizes), reinterpret_cast<const uint8_t*>(sizes) + 8);
  h.insert(h.end(), reinterpret_cast<const uint8_t*>(&total), reinterpret_cast<const uint8_t*>(&total) + 8);
  return h;
}

// Writes the 16-byte chunk header and then the data. Within a chunk the method is at offset 0, the
// primary index at 4, the restored block size at 8 and the coded data size at 12. The size is
// taken from data, so a chunk built here always agrees with its own bytes.
void AppendChunk(Bytes* s, uint32_t method, uint32_t primary, uint32_t block, const Bytes& data) {
  const uint32_t c[4] = {method, primary, block, static_cast<uint32_t>(data.size())};
  s->insert(s->end(), reinterpret_cast<const uint8_t*>(c), reinterpret_cast<const uint8_t*>(c) + 16);
  s->insert(s->end(), data.begin(), data.end());
}

TEST_F(CompressTest, FormatVectorsByteForByte) {
  struct Case {
    const char* name;
    Bytes input;
    EOSCOMPRESS method;
    uint32_t primary;
    Bytes data;
  };
  // For banana the sorted rotations end in n, n, b, a, a, a, and the unrotated text is row 3.
  // Moving each byte to the front of a 256-entry list turns that column into 6E 00 63 63 00 00,
  // and 0x06 announces six literal bytes. Ten A's become a run of nine (0x89) and one literal
  // (0x01).
  const Case cases[] = {
      {"banana", FromText("banana"), OS_COMPRESS_BWT, 3, {0x06, 0x6E, 0x00, 0x63, 0x63, 0x00, 0x00}},
      {"ten A", Bytes(10, 0x41), OS_COMPRESS_RLE, 0, {0x89, 0x41, 0x01, 0x41}},
      {"one byte", FromText("x"), OS_COMPRESS_BWT, 1, {0x01, 'x'}},
      {"ab", FromText("ab"), OS_COMPRESS_RLE, 0, {0x02, 'a', 'b'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes expected = Header(c.input.size());
    AppendChunk(&expected, c.method, c.primary, static_cast<uint32_t>(c.input.size()), c.data);
    const Bytes stream = Pack(c.input, c.method);
    EXPECT_EQ(stream, expected);
    Bytes back;
    ASSERT_EQ(Unpack(stream, &back, c.input.size() + (1 << 20)), OS_STS_SUCCESS);
    EXPECT_EQ(back, c.input);
  }
  // 24 bytes of file header, 16 of chunk header and 7 of data make 47.
  EXPECT_EQ(Pack(FromText("banana"), OS_COMPRESS_BWT).size(), 47u);
}

TEST_F(CompressTest, BlocksAndWorstCaseSizes) {
  // One byte more than a block of 65536, so the stream must hold a second chunk that restores a
  // single byte.
  const Bytes two(65537, 'q');
  const Bytes stream = Pack(two, OS_COMPRESS_RLE);
  ASSERT_FALSE(stream.empty());
  EXPECT_EQ(Word(stream, 24 + 8), 65536u);
  // The second chunk begins after the file header, the first chunk header and the first chunk's
  // data. The last check below shows that nothing follows it.
  const size_t second = 24 + 16 + Word(stream, 24 + 12);
  EXPECT_EQ(Word(stream, second + 8), 1u);
  EXPECT_EQ(second + 16 + Word(stream, second + 12), stream.size());

  // Runs of exactly three equal bytes: the run-length code's worst case, a third more.
  Bytes runs(120000);
  for (size_t i = 0; i < runs.size(); ++i) runs[i] = static_cast<uint8_t>(i / 3 % 2 ? 'b' : 'a');
  const Bytes grown = Pack(runs, OS_COMPRESS_RLE);
  // Each run of three takes four bytes, so 120000 bytes become 160000. The input spans two blocks,
  // which adds 24 + 2 * 16 = 56 bytes of headers.
  EXPECT_EQ(grown.size(), 160056u);
  Bytes back;
  ASSERT_EQ(Unpack(grown, &back, runs.size() + (1 << 20)), OS_STS_SUCCESS);
  EXPECT_EQ(back, runs);

  // A capacity short of the coded form fails with the coder's line.
  LogCapture log;
  // One byte less than the stream just produced, the tightest capacity that must still be refused.
  Bytes out(grown.size() - 1);
  uint32_t length = static_cast<uint32_t>(out.size());
  EXPECT_EQ(COsFileImpl::Compress(out.data(), &length, runs.data(), static_cast<uint32_t>(runs.size()), OS_COMPRESS_RLE,
                                  m_work.data(), &m_cache),
            OS_STS_FAIL);
  EXPECT_EQ(log.Count("PackBits failed..."), 1u);
}

TEST_F(CompressTest, ReaderAcceptsLongerHeadersStoredChunksAndRefusesOthers) {
  LogCapture log;
  // A later version's 32-byte header: the extra bytes are skipped.
  Bytes longer = Header(3);
  // Changes the header size from 24 to 32 by its low byte, which comes first on a little-endian
  // host. The eight bytes appended next make the header really that long, so the chunk starts at
  // offset 32.
  longer[8] = 32;
  longer.insert(longer.end(), 8, 0xAB);
  AppendChunk(&longer, OS_COMPRESS_STORED, 0, 3, FromText("xyz"));
  Bytes back;
  ASSERT_EQ(Unpack(longer, &back, 1 << 20), OS_STS_SUCCESS);
  EXPECT_EQ(back, FromText("xyz"));

  // Everything but the method number is valid here, so the failure can only come from the unknown
  // method 7, which the log line repeats.
  Bytes seven = Header(3);
  AppendChunk(&seven, 7, 0, 3, FromText("xyz"));
  EXPECT_EQ(Unpack(seven, &back, 1 << 20), OS_STS_FAIL);
  EXPECT_EQ(log.Count("Looks like we need to add a new decompression handler...7"), 1u);

  const Bytes good = Pack(FromText("banana"), OS_COMPRESS_BWT);
  // Damages one signature byte at a time, so a reader that compared only part of the eight bytes
  // would be caught. Each refusal logs one line, which gives the count of 8 below.
  for (size_t i = 0; i < 8; ++i) {
    Bytes bad = good;
    bad[i] ^= 0x20;
    EXPECT_EQ(Unpack(bad, &back, 1 << 20), OS_STS_FAIL);
  }
  EXPECT_EQ(log.Count("Not a compression file..."), 8u);
  // A total of zero with no chunk after the header is a complete stream: it restores to nothing
  // and still succeeds.
  Bytes none = Header(0);
  EXPECT_EQ(Unpack(none, &back, 16), OS_STS_SUCCESS);
  EXPECT_TRUE(back.empty());
}

// Sorts every rotation with memcmp: the definition of the transform.
Bytes ReferenceTransform(const Bytes& block, uint32_t* primary) {
  const size_t n = block.size();
  std::vector<Bytes> rotations;
  // Rotation k is the block from byte k to its end, followed by its first k bytes. All n rotations
  // are stored whole, so memory grows with the square of n: about 9 MB for 3000 bytes.
  for (size_t k = 0; k < n; ++k) {
    Bytes r(block.begin() + k, block.end());
    r.insert(r.end(), block.begin(), block.begin() + k);
    rotations.push_back(r);
  }
  std::vector<size_t> order(n);
  for (size_t k = 0; k < n; ++k) order[k] = k;
  // Bytes compare as unsigned values over the full length. std::sort gives equal rotations no
  // fixed order. Their last bytes are the same, so out would not change, but the primary index
  // could.
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return memcmp(rotations[a].data(), rotations[b].data(), n) < 0; });
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) {
    // The output is the last column of the sorted rotations. The primary index is the row where
    // the unrotated block landed, which the inverse needs to know where the text starts.
    out[i] = rotations[order[i]][n - 1];
    if (order[i] == 0) *primary = static_cast<uint32_t>(i);
  }
  return out;
}

TEST_F(CompressTest, TransformMatchesTheSlowDefinition) {
  // The fixed seed gives the same blocks on each run, so a mismatch can be repeated.
  std::mt19937 random(49);
  for (size_t n : {2u, 3u, 17u, 255u, 1000u, 3000u}) {
    // Small alphabets produce long shared prefixes, which make the sort look deep into the
    // rotations before it can order them.
    for (int alphabet : {2, 4, 256}) {
      Bytes block(n);
      for (auto& b : block) b = static_cast<uint8_t>(random() % alphabet);
      block[0] = 0xFF;  // one distinct byte: no period, every rotation differs
      uint32_t expectedPrimary = 0, primary = 0;
      const Bytes expected = ReferenceTransform(block, &expectedPrimary);
      Bytes out(n);
      OsCompressCache cache;
      ASSERT_EQ(COsFileImpl::BWTTransform(out.data(), static_cast<uint32_t>(n), block.data(), static_cast<uint32_t>(n),
                                          &primary, &cache),
                OS_STS_SUCCESS);
      OsCompressCacheFree(&cache);
      EXPECT_EQ(out, expected) << n << " " << alphabet;
      EXPECT_EQ(primary, expectedPrimary);
    }
  }
}

TEST_F(CompressTest, RoundTripsBothMethods) {
  std::mt19937 random(7);
  std::vector<std::pair<std::string, Bytes>> inputs;
  Bytes noise(200000);
  for (auto& b : noise) b = static_cast<uint8_t>(random());
  inputs.emplace_back("random", noise);
  std::string text;
  while (text.size() < 150000)
    text += "2026/12/14 19:22:43 os_cosfile.cpp 123 line " + std::to_string(random() % 97) + "\r\n";
  inputs.emplace_back("text", FromText(text));
  // All rotations of an equal block tie, the case the transform test above leaves out.
  inputs.emplace_back("equal", Bytes(140000, 0));
  // Two full blocks and a third of 5 bytes. The period of 5 does not divide 65536, so the pattern
  // starts at a different phase in each block.
  Bytes periodic(131072 + 5);
  for (size_t i = 0; i < periodic.size(); ++i) periodic[i] = "abcab"[i % 5];
  inputs.emplace_back("periodic", periodic);
  inputs.emplace_back("one", Bytes(1, 9));
  for (const auto& input : inputs) {
    for (EOSCOMPRESS method : {OS_COMPRESS_BWT, OS_COMPRESS_RLE}) {
      SCOPED_TRACE(input.first + " method " + std::to_string(method));
      const Bytes stream = Pack(input.second, method);
      ASSERT_FALSE(stream.empty());
      Bytes back;
      ASSERT_EQ(Unpack(stream, &back, input.second.size() + (1 << 20)), OS_STS_SUCCESS);
      // Compared as a bool so that a failure does not print the contents of large buffers.
      EXPECT_TRUE(back == input.second);
    }
  }
}

TEST_F(CompressTest, DamagedStreamsFailInsideTheirBytes) {
  LogCapture log(0);
  const Bytes banana = Pack(FromText("banana banana banana"), OS_COMPRESS_BWT);
  // 70000 bytes make blocks of 65536 and 4464. The capacity of 65636 tried further down takes the
  // first block and leaves 100 bytes, too few for the second.
  const Bytes runs = Pack(Bytes(70000, 'r'), OS_COMPRESS_RLE);
  struct Case {
    const char* name;
    size_t at;  // offset of a 32-bit field
    uint32_t value;
  };
  // Offsets 8, 12 and 16 lie in the file header, and 24 starts the chunk header. The text has 20
  // bytes, so its valid primary indexes are 0 to 19 and 20 is the first bad one. A total of 3 is
  // less than the block's 20.
  const Case cases[] = {
      {"header size below 24", 8, 23},
      {"chunk header size 0", 12, 0},
      {"chunk header size 15", 12, 15},
      {"block size 0", 24 + 8, 0},
      {"block size above 64 KiB", 24 + 8, 65537},
      {"data size past the end", 24 + 12, 1000},
      {"primary index out of range", 24 + 4, 20},
      {"block larger than the total", 16, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = banana;
    memcpy(bad.data() + c.at, &c.value, 4);
    Bytes back;
    EXPECT_EQ(Unpack(bad, &back, 1 << 20), OS_STS_FAIL);
  }
  Bytes back;
  Bytes cut = banana;
  // The chunk's data size now reaches one byte past the end of the stream.
  cut.pop_back();
  EXPECT_EQ(Unpack(cut, &back, 1 << 20), OS_STS_FAIL);
  // A capacity below the blocks fails before writing past it.
  EXPECT_EQ(Unpack(runs, &back, 65536 + 100), OS_STS_FAIL);

  for (const Bytes* valid : {&banana, &runs}) {
    const std::string text(valid->begin(), valid->end());
    // Damage may still leave a stream that decodes, so either status is accepted. What must hold
    // is that Decompress stays inside its buffers and, on success, reports no more than the
    // capacity.
    FeedDamagedInput(text, DamagedInputEnd::kExact, [&](char* data, size_t size) {
      // The output is a heap block of the capacity given: a write past it is an overflow.
      Bytes out(70000);
      uint32_t length = static_cast<uint32_t>(out.size());
      if (size == 0) return;
      const EOSSTS status = COsFileImpl::Decompress(out.data(), &length, reinterpret_cast<uint8_t*>(data),
                                                    static_cast<uint32_t>(size), m_work.data());
      if (status == OS_STS_SUCCESS) {
        EXPECT_LE(length, out.size());
      }
    });
  }
}

}  // namespace
