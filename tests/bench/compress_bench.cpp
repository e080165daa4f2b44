// Throughput of the block-compressed stream's coders on one 64 KiB block of text,
// random bytes and one repeated byte, for both methods and both directions. The
// slowest kind of block should run at no less than a third of the text block's speed.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/system/os_cosfileimpl.h"

namespace {

// Kinds 0 and 1 fill the block with text lines or random bytes. Any other kind keeps the zeros the
// vector starts with, which is the "equal" case.
std::vector<uint8_t> Block(int kind) {
  std::vector<uint8_t> block(kOsCompressBlock);
  // A fixed seed gives the same bytes on each call, so compression, decompression and separate
  // runs all work on identical blocks.
  std::mt19937 random(3);
  if (kind == 0) {
    std::string text;
    while (text.size() < block.size())
      text += "2026/12/14 19:22:43.517 os_cosfile.cpp  " + std::to_string(random() % 1000) + " trace line\r\n";
    // The loop above stops after a whole line and may overshoot, so the text is cut to exactly
    // kOsCompressBlock bytes.
    block.assign(text.begin(), text.begin() + block.size());
  } else if (kind == 1) {
    for (auto& b : block) b = static_cast<uint8_t>(random());
  }
  return block;
}

// Indexed by the same number that Block takes, so the order here must match its branches.
const char* const kKinds[] = {"text", "random", "equal"};

void BM_Compress(benchmark::State& state) {
  static COsMem memory(OS_MEM_METHOD_MALLOC, true);
  const std::vector<uint8_t> block = Block(static_cast<int>(state.range(0)));
  const EOSCOMPRESS method = static_cast<EOSCOMPRESS>(state.range(1));
  std::vector<uint8_t> out(2 * block.size()), work(kOsCompressBlock);
  // One cache is passed to every call and freed once after the loop, outside the timing.
  OsCompressCache cache;
  for (auto _ : state) {
    // The length goes in as the room in out and comes back as the size produced, so it must be
    // reset on each pass.
    uint32_t length = static_cast<uint32_t>(out.size());
    if (COsFileImpl::Compress(out.data(), &length, block.data(), static_cast<uint32_t>(block.size()), method,
                              work.data(), &cache) != OS_STS_SUCCESS)
      state.SkipWithError("Compress failed");
    benchmark::DoNotOptimize(out.data());
  }
  OsCompressCacheFree(&cache);
  // Uncompressed bytes are counted, so speeds compare across kinds however small the output gets.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
  state.SetLabel(kKinds[state.range(0)]);
}

// The block is packed once before the loop, so only Decompress is timed. Its speed is also given
// in unpacked bytes.
void BM_Decompress(benchmark::State& state) {
  static COsMem memory(OS_MEM_METHOD_MALLOC, true);
  const std::vector<uint8_t> block = Block(static_cast<int>(state.range(0)));
  const EOSCOMPRESS method = static_cast<EOSCOMPRESS>(state.range(1));
  std::vector<uint8_t> packed(2 * block.size()), out(2 * block.size()), work(kOsCompressBlock);
  OsCompressCache cache;
  uint32_t packedLength = static_cast<uint32_t>(packed.size());
  if (COsFileImpl::Compress(packed.data(), &packedLength, block.data(), static_cast<uint32_t>(block.size()), method,
                            work.data(), &cache) != OS_STS_SUCCESS)
    state.SkipWithError("Compress failed");
  // Decompress takes no cache, so this one can go before the loop.
  OsCompressCacheFree(&cache);
  for (auto _ : state) {
    uint32_t length = static_cast<uint32_t>(out.size());
    if (COsFileImpl::Decompress(out.data(), &length, packed.data(), packedLength, work.data()) != OS_STS_SUCCESS)
      state.SkipWithError("Decompress failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
  state.SetLabel(kKinds[state.range(0)]);
}

}  // namespace

// Three kinds times two methods make six runs, with the kind as range(0) and the method as
// range(1).
BENCHMARK(BM_Compress)->ArgsProduct({{0, 1, 2}, {OS_COMPRESS_BWT, OS_COMPRESS_RLE}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decompress)->ArgsProduct({{0, 1, 2}, {OS_COMPRESS_BWT, OS_COMPRESS_RLE}})->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
