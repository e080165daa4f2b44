/*
 * Runs the truncations first, then the inversions, and hands each piece over in a fresh
 * allocation, so what a reader changes in its block cannot reach the next piece.
 */
#include "tests/support/damaged_input.h"

#include <cstring>
#include <memory>

namespace {

void FeedOne(const char* bytes, size_t size, DamagedInputEnd end,
             const std::function<void(char*, size_t)>& read) {
  const size_t extra = end == DamagedInputEnd::kNulTerminated ? 1 : 0;
  // new[] of the exact size: a read one past the end lands in the allocator's redzone.
  std::unique_ptr<char[]> block(new char[size + extra]);
  if (size > 0) memcpy(block.get(), bytes, size);
  if (extra != 0) block[size] = '\0';
  read(block.get(), size);
}

}  // namespace

void FeedDamagedInput(const std::string& valid, DamagedInputEnd end,
                      const std::function<void(char* data, size_t size)>& read) {
  for (size_t n = 0; n <= valid.size(); ++n) FeedOne(valid.data(), n, end, read);
  std::string flipped = valid;
  for (size_t i = 0; i < flipped.size(); ++i) {
    flipped[i] = static_cast<char>(~flipped[i]);
    FeedOne(flipped.data(), flipped.size(), end, read);
    // Undone before the next step, so exactly one byte differs per call: "ab" gives "", "a" and
    // "ab", then two pieces with one inverted byte.
    flipped[i] = valid[i];
  }
}
