#pragma once
// Feeds a reader of outside bytes every prefix of a valid input and the input with
// each byte flipped. Every piece is in a heap block of exactly its size (plus the
// terminator when asked), so the sanitizers see any read past what was given.
#include <cstddef>
#include <functional>
#include <string>

enum class DamagedInputEnd {
  kExact,           // the reader is told the size; nothing follows the bytes
  kNulTerminated,   // the reader takes a C string; one NUL follows the bytes
};

// read(data, size) gets a writable block (readers that decode in place may change
// it) and is called for every prefix (lengths 0 to size-1, then the whole
// input), then once per byte with that byte's bits inverted. It returns nothing: the
// point is that no piece crashes, hangs or reads out of bounds.
void FeedDamagedInput(const std::string& valid, DamagedInputEnd end,
                      const std::function<void(char* data, size_t size)>& read);
