// The block-compressed stream: blocks of 64 KiB, each coded by the block transform,
// move-to-front and the run-length code, or by the run-length code alone.
#include <cstring>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/system/os_cosfileimpl.h"

namespace {

// Eight bytes with no terminator, so they are copied and compared by sizeof. Changing one makes
// Decompress refuse streams written earlier.
constexpr uint8_t kStreamTag[8] = {'N', 'V', 'Q', 'C', 'M', 'P', '0', '1'};

// The count stays 64-bit through the multiplication, so n + 1 and the byte size cannot wrap in
// 32-bit arithmetic first.
uint32_t* AllocateEntries(uint64_t entries) {
  return static_cast<uint32_t*>(
      OsMemAlloc(static_cast<size_t>(entries * sizeof(uint32_t)), OS_FILE_SOURCE, __LINE__, 0x1100, true, nullptr));
}

// Takes the pointer by reference and nulls it, so freeing a cache twice, or one only partly
// allocated, does nothing the second time.
void FreeEntries(uint32_t*& entries) {
  if (entries) OsMemFree(entries, OS_FILE_SOURCE, __LINE__, 0x1100, true);
  entries = nullptr;
}

// Entries of the sort's working array for blocks of up to n bytes: ranks, new ranks and
// order (n + 1 each) and the counts (at least one per byte value).
uint64_t WorkEntries(uint32_t n) { return 3 * (uint64_t{n} + 1) + (n + 1 > 256 ? n + 1 : 256); }

// Takes (or reuses) the arrays for a block of n bytes and sets the sort array to the
// initial order 0, n - 1, ..., 1.
bool PrepareCache(OsCompressCache* cache, uint32_t n) {
  // The cache only grows: a block no larger than entries reuses the arrays. The first use also
  // passes through OsCompressCacheFree, so a new cache must come in with null pointers.
  if (!cache->sort || !cache->initial || !cache->work || n > cache->entries) {
    OsCompressCacheFree(cache);
    cache->sort = AllocateEntries(uint64_t{n} + 1);
    cache->initial = AllocateEntries(uint64_t{n} + 1);
    cache->work = AllocateEntries(WorkEntries(n));
    if (!cache->sort || !cache->initial || !cache->work) {
      // A partial set is released and entries returns to 0, so a later block starts with fresh
      // allocations.
      OsCompressCacheFree(cache);
      return false;
    }
    cache->entries = n;
    cache->initial[0] = 0;
    for (uint32_t i = 1; i < n; ++i) cache->initial[i] = n - i;
    memcpy(cache->sort, cache->initial, sizeof(uint32_t) * n);
    return true;
  }
  // The saved order holds n - i for the size it was built for. A shorter block has other values,
  // so its order is computed here instead of copied.
  if (n < cache->entries) {
    cache->sort[0] = 0;
    for (uint32_t i = 1; i < n; ++i) cache->sort[i] = n - i;
  } else {
    memcpy(cache->sort, cache->initial, sizeof(uint32_t) * n);
  }
  return true;
}

// Sorts the n cyclic rotations of block into order (their start positions) by prefix
// doubling: after round h the rotations are ordered by their first 2^h bytes, each
// round one stable counting sort by the rank of the first half. O(n log n) in every
// case; equal rotations of a periodic block keep some order, which any reader accepts.
void SortRotations(const uint8_t* block, uint32_t n, uint32_t* order, uint32_t* work) {
  // One allocation is cut into four parts placed n + 1 apart. WorkEntries must follow any change
  // to this layout.
  uint32_t* rank = work;
  uint32_t* next = rank + n + 1;
  uint32_t* shifted = next + n + 1;
  uint32_t* count = shifted + n + 1;
  memset(count, 0, 256 * sizeof(uint32_t));
  for (uint32_t i = 0; i < n; ++i) ++count[block[i]];
  for (uint32_t b = 1; b < 256; ++b) count[b] += count[b - 1];
  // Walking backwards while decrementing the counts puts equal bytes in ascending position. For
  // "banana" this gives the order 1, 3, 5, 0, 2, 4.
  for (uint32_t i = n; i-- > 0;) order[--count[block[i]]] = i;
  uint32_t classes = 1;
  rank[order[0]] = 0;
  for (uint32_t i = 1; i < n; ++i) {
    if (block[order[i]] != block[order[i - 1]]) ++classes;
    rank[order[i]] = classes - 1;
  }
  // Stops as soon as every rotation has its own rank. A periodic block such as "abab" never gets
  // there (it stays at 2 classes), so half < n ends it. The 64-bit counter cannot wrap when
  // doubled.
  for (uint64_t half = 1; half < n && classes < n; half <<= 1) {
    const uint32_t h = static_cast<uint32_t>(half);
    // Ordered by the second half already: each rotation's start moved back by h.
    for (uint32_t i = 0; i < n; ++i) shifted[i] = order[i] >= h ? order[i] - h : order[i] + n - h;
    memset(count, 0, classes * sizeof(uint32_t));
    for (uint32_t i = 0; i < n; ++i) ++count[rank[shifted[i]]];
    for (uint32_t c = 1; c < classes; ++c) count[c] += count[c - 1];
    // Going backwards keeps the sort stable: rotations with the same first half stay in the order
    // of their second halves, which shifted already holds. With "banana" and h = 1, shifted is 0,
    // 2, 4, 5, 1, 3 and the new order is 5, 1, 3, 0, 2, 4.
    for (uint32_t i = n; i-- > 0;) order[--count[rank[shifted[i]]]] = shifted[i];
    uint32_t fresh = 1;
    next[order[0]] = 0;
    for (uint32_t i = 1; i < n; ++i) {
      const uint32_t a = order[i], b = order[i - 1];
      const uint32_t a2 = a + h < n ? a + h : a + h - n, b2 = b + h < n ? b + h : b + h - n;
      // A new class starts when either half differs. Both comparisons need the ranks of the
      // previous round, so the new ones collect in next and are copied over only after the pass.
      if (rank[a] != rank[b] || rank[a2] != rank[b2]) ++fresh;
      next[a] = fresh - 1;
    }
    memcpy(rank, next, sizeof(uint32_t) * n);
    classes = fresh;
  }
}

}  // namespace

void OsCompressCacheFree(OsCompressCache* cache) {
  if (!cache) return;
  FreeEntries(cache->sort);
  FreeEntries(cache->initial);
  FreeEntries(cache->work);
  cache->entries = 0;
}

// Writes the byte before each sorted rotation, which is the last column of the sorted table, and
// stores in *primary the row of the unrotated block. "banana" sorts to the starts 5, 3, 1, 0, 4, 2
// and gives "nnbaaa" with primary 3. The block is read out of order while output is written, so
// the two must not overlap.
EOSSTS COsFileImpl::BWTTransform(uint8_t* output, uint32_t capacity, const uint8_t* block, uint32_t n,
                                 uint32_t* primary, OsCompressCache* cache) {
  if (n > capacity) {
    OS_FILE_LOG(64, "a_szOutput buffer is too small...");
    return OS_STS_FAIL;
  }
  // The sort arrays hold n + 1 entries, and n + 1 would wrap to 0 for this length.
  if (n == UINT32_MAX) {
    OS_FILE_LOG(64, "Buffer overflow, need a bigger uNumber_t...");
    return OS_STS_FAIL;
  }
  *primary = 0;
  if (n == 0) return OS_STS_SUCCESS;
  // A single byte is its own transform. It is marked with primary 1, an index outside the block,
  // which BWTUntransform and Decompress both accept for this length only.
  if (n == 1) {
    output[0] = block[0];
    *primary = 1;
    return OS_STS_SUCCESS;
  }
  // The arrays stay in the cache after the call so the next block can use them; the owner of the
  // cache releases them with OsCompressCacheFree.
  if (!PrepareCache(cache, n)) {
    OS_FILE_LOG(64, "OsMemAlloc failed...");
    return OS_STS_FAIL;
  }
  uint32_t* order = cache->sort;
  SortRotations(block, n, order, cache->work);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t k = order[i];
    output[i] = block[k == 0 ? n - 1 : k - 1];
    if (k == 0) *primary = i;
  }
  return OS_STS_SUCCESS;
}

// Rebuilds the block by following links from the sorted first column to the last column. For
// "nnbaaa" with primary 3, next is 3, 4, 5, 2, 0, 1; the walk visits 2, 5, 1, 4, 0, 3 and spells
// "banana". Output must not overlap block, which is read until the last step.
EOSSTS COsFileImpl::BWTUntransform(uint8_t* output, uint32_t capacity, const uint8_t* block, uint32_t n,
                                   uint32_t primary) {
  if (n > capacity) {
    OS_FILE_LOG(64, "Output buffer is too small...");
    return OS_STS_FAIL;
  }
  if (n == 0) return OS_STS_SUCCESS;
  if (n == 1 && (primary == 1 || primary == 0)) {
    output[0] = block[0];
    return OS_STS_SUCCESS;
  }
  // primary indexes next below, so a value from a damaged stream has to be refused before the
  // walk.
  if (primary >= n) return OS_STS_FAIL;
  uint32_t* next = AllocateEntries(uint64_t{n} + 1);
  if (!next) {
    OS_FILE_LOG(64, "OsMemAlloc failed...");
    return OS_STS_FAIL;
  }
  // Positions of the block by byte value, equal bytes in ascending position.
  uint32_t start[256] = {};
  for (uint32_t i = 0; i < n; ++i) ++start[block[i]];
  uint32_t sum = 0;
  for (uint32_t b = 0; b < 256; ++b) {
    const uint32_t c = start[b];
    start[b] = sum;
    sum += c;
  }
  // start[b] moves on with each use, so the k-th occurrence of a byte in the block is linked to
  // its k-th place in sorted order. The walk depends on this pairing.
  for (uint32_t i = 0; i < n; ++i) next[start[block[i]]++] = i;
  uint32_t q = next[primary];
  for (uint32_t k = 0; k < n; ++k) {
    output[k] = block[q];
    q = next[q];
  }
  OsMemFree(next, OS_FILE_SOURCE, __LINE__, 0x1100, true);
  return OS_STS_SUCCESS;
}

// Replaces each byte by its place in a table of recently used bytes, so repeats become 0 and suit
// PackBits. "nnbaaa" becomes 110, 0, 99, 99, 0, 0: 'b' is 98, but moving 'n' to the front pushed
// it back by one.
EOSSTS COsFileImpl::MoveToFront(uint8_t* output, uint32_t capacity, const uint8_t* input, uint32_t n) {
  if (n > capacity) {
    OS_FILE_LOG(64, "Output buffer is too small...");
    return OS_STS_FAIL;
  }
  uint8_t table[256];
  for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t b = input[i];
    uint32_t at = 0;
    while (table[at] != b) ++at;
    output[i] = static_cast<uint8_t>(at);
    memmove(table + 1, table, at);
    table[0] = b;
  }
  return OS_STS_SUCCESS;
}

// Mirrors MoveToFront: the table starts the same and changes the same way after each byte, so the
// indexes mean the same places. An input byte cannot exceed 255 and so stays inside the table.
EOSSTS COsFileImpl::UnmoveToFront(uint8_t* output, uint32_t capacity, const uint8_t* input, uint32_t n) {
  if (n > capacity) {
    OS_FILE_LOG(64, "Output buffer is too small...");
    return OS_STS_FAIL;
  }
  uint8_t table[256];
  for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t at = input[i];
    const uint8_t b = table[at];
    output[i] = b;
    memmove(table + 1, table, at);
    table[0] = b;
  }
  return OS_STS_SUCCESS;
}

// Codes groups behind a control byte: 1 to 127 announces that many literal bytes, 129 to 255 one
// byte to be repeated control - 128 times. A control byte still 0 at the end is left out of
// *outputLength.
EOSSTS COsFileImpl::PackBits(uint8_t* output, uint32_t capacity, const uint8_t* input, uint32_t n,
                             uint32_t* outputLength) {
  *outputLength = 0;
  // Room for n bytes is required up front, even when the packed form would be much shorter.
  if (n > capacity || capacity == 0) {
    OS_FILE_LOG(64, "Output buffer is too small...");
    return OS_STS_FAIL;
  }
  uint32_t control = 0;  // the open control byte
  uint32_t end = 1;
  output[0] = 0;
#define PACK_APPEND(value)                              \
  do {                                                  \
    if (end >= capacity) {                              \
      OS_FILE_LOG(64, "Output buffer is too small..."); \
      return OS_STS_FAIL;                               \
    }                                                   \
    output[end++] = static_cast<uint8_t>(value);        \
  } while (0)
  uint32_t i = 0;
  while (i < n) {
    if (uint64_t{i} + 2 < n && input[i] == input[i + 1] && input[i + 1] == input[i + 2]) {
      // A run needs a control byte of its own. An open literal group is closed first, while an
      // untouched control byte is reused.
      if (output[control] != 0) {
        control = end;
        PACK_APPEND(0);
      }
      output[control] = 129;
      PACK_APPEND(input[i]);
      ++i;
      // Counts up to the last equal byte but leaves that one to the next pass. "aaab" becomes 130
      // a, 2 a b: two copies, then two literals. At 255, which means 127 copies, a longer run
      // continues in a new group.
      while (i < n - 1 && output[control] < 255 && input[i] == input[i + 1]) {
        ++output[control];
        ++i;
      }
      control = end;
      PACK_APPEND(0);
    } else {
      PACK_APPEND(input[i]);
      ++i;
      // A literal group closes at 127, because UnpackBits reads larger control values differently.
      if (++output[control] == 127) {
        control = end;
        PACK_APPEND(0);
      }
    }
  }
#undef PACK_APPEND
  *outputLength = output[control] == 0 ? end - 1 : end;
  return OS_STS_SUCCESS;
}

// Returns success even when a group does not fit and the output ends early. The caller has to
// compare *outputLength with the size it expects, as Decompress does.
EOSSTS COsFileImpl::UnpackBits(uint8_t* output, uint32_t capacity, const uint8_t* input, uint32_t m,
                               uint32_t* outputLength) {
  *outputLength = 0;
  // The capacity bounds what is written, not the input: a block's coded form may be a
  // third longer than the block, and the reader gives only the room the block needs.
  if (m <= 1) return OS_STS_SUCCESS;
  uint64_t at = 0;  // the control byte
  uint64_t produced = 0;
  for (;;) {
    const uint32_t c = input[at];
    const uint64_t data = at + 1;
    uint64_t next = data;
    if (c >= 1 && c <= 127) {
      // A group that runs past the input or the capacity ends the output here.
      if (data + c > m || produced + c > capacity) break;
      memcpy(output + produced, input + data, c);
      produced += c;
      next = data + c;
    } else if (c == 128) {
      next = data + 1;
    } else if (c > 128) {
      const uint32_t copies = c - 128;
      if (data >= m || produced + copies > capacity) break;
      memset(output + produced, input[data], copies);
      produced += copies;
      next = data + 1;
    }
    // A group needs a control byte and at least one byte after it, so a single leftover byte is
    // ignored. This also keeps the read of input[at] in bounds.
    if (next + 1 >= m) break;
    at = next;
  }
  *outputLength = static_cast<uint32_t>(produced);
  return OS_STS_SUCCESS;
}

// *length is the capacity on entry and the bytes used on success; a failure leaves it unchanged
// though output may be partly written. 150000 bytes make blocks of 65536, 65536 and 18928. work
// must hold a full block; it and cache are used only by the BWT method.
EOSSTS COsFileImpl::Compress(uint8_t* output, uint32_t* length, const uint8_t* input, uint32_t inputLength,
                             EOSCOMPRESS method, uint8_t* work, OsCompressCache* cache) {
  const uint32_t capacity = *length;
  if (inputLength == 0) {
    OS_FILE_LOG(64, "Programmer goofed...");
    return OS_STS_FAIL;
  }
  uint64_t at = sizeof(OsCompressHeader);
  for (uint64_t offset = 0; offset < inputLength; offset += kOsCompressBlock) {
    const uint32_t n =
        static_cast<uint32_t>(inputLength - offset < kOsCompressBlock ? inputLength - offset : kOsCompressBlock);
    const uint8_t* block = input + offset;
    // No room for the chunk header: the block cannot be coded within the capacity.
    if (at + sizeof(OsCompressChunk) > capacity) {
      OS_FILE_LOG(1, "PackBits failed...");
      return OS_STS_FAIL;
    }
    // The coded data goes straight to its final place, leaving a gap for the chunk header, whose
    // data size and primary are known only after coding.
    uint8_t* data = output + at + sizeof(OsCompressChunk);
    const uint32_t room = static_cast<uint32_t>(capacity - at - sizeof(OsCompressChunk));
    OsCompressChunk chunk = {static_cast<uint32_t>(method), 0, n, 0};
    if (method == OS_COMPRESS_BWT) {
      if (BWTTransform(data, room, block, n, &chunk.u32Primary, cache) != OS_STS_SUCCESS) {
        OS_FILE_LOG(1, "BWTTransform failed...");
        return OS_STS_FAIL;
      }
      // The block moves from data to work and back to data, since the transform and PackBits share
      // the output space and need a separate input.
      if (MoveToFront(work, kOsCompressBlock, data, n) != OS_STS_SUCCESS) {
        OS_FILE_LOG(1, "MoveToFront failed...");
        return OS_STS_FAIL;
      }
      if (PackBits(data, room, work, n, &chunk.u32DataSize) != OS_STS_SUCCESS) {
        OS_FILE_LOG(1, "PackBits failed...");
        return OS_STS_FAIL;
      }
    } else if (method == OS_COMPRESS_RLE) {
      if (PackBits(data, room, block, n, &chunk.u32DataSize) != OS_STS_SUCCESS) {
        OS_FILE_LOG(1, "PackBits failed...");
        return OS_STS_FAIL;
      }
    } else {
      // OS_COMPRESS_STORED ends up here as well: Decompress reads stored blocks, but this coder
      // does not make them.
      OS_FILE_LOG(64, "Looks like we need to add a new compression handler...");
      return OS_STS_FAIL;
    }
    // Written once, after the first block is coded. The room check at the top of the loop started
    // behind this header, so it already counted its bytes.
    if (offset == 0) {
      OsCompressHeader header;
      memcpy(header.au8Tag, kStreamTag, sizeof kStreamTag);
      header.u32HeaderSize = sizeof(OsCompressHeader);
      header.u32ChunkSize = sizeof(OsCompressChunk);
      header.u64Total = inputLength;
      memcpy(output, &header, sizeof header);
    }
    memcpy(output + at, &chunk, sizeof chunk);
    at += sizeof chunk + chunk.u32DataSize;
  }
  *length = static_cast<uint32_t>(at);
  return OS_STS_SUCCESS;
}

// Checks the tag and headers, then undoes each chunk in reverse order of Compress: unpack, unmove,
// untransform. *length is 0 from the start and set only on success, so after a failure the bytes
// already in output do not count.
EOSSTS COsFileImpl::Decompress(uint8_t* output, uint32_t* length, const uint8_t* stream, uint32_t streamLength,
                               uint8_t* work) {
  const uint32_t capacity = *length;
  *length = 0;
  if (streamLength == 0) {
    OS_FILE_LOG(64, "Programmer goofed...");
    return OS_STS_FAIL;
  }
  if (streamLength < sizeof kStreamTag || memcmp(stream, kStreamTag, sizeof kStreamTag) != 0) {
    OS_FILE_LOG(1, "Not a compression file...");
    return OS_STS_FAIL;
  }
  // A later version may write a longer header or chunk header; shorter ones are damaged.
  OsCompressHeader header = {};
  if (streamLength < sizeof header) {
    OS_FILE_LOG(1, "Error reading chunk...");
    return OS_STS_FAIL;
  }
  memcpy(&header, stream, sizeof header);
  if (header.u32HeaderSize < sizeof(OsCompressHeader) || header.u32ChunkSize < sizeof(OsCompressChunk)) {
    OS_FILE_LOG(1, "Error reading chunk...");
    return OS_STS_FAIL;
  }
  if (header.u64Total == 0) return OS_STS_SUCCESS;
  // The smaller of the announced total and the caller's buffer bounds the output, so produced
  // never passes limit and room cannot go below zero.
  const uint64_t limit = header.u64Total < capacity ? header.u64Total : capacity;
  uint64_t produced = 0;
  // Steps by the sizes given in the stream header, so extra fields in longer headers are skipped.
  // The 64-bit position keeps the sums with 32-bit sizes from wrapping.
  for (uint64_t at = header.u32HeaderSize; at < streamLength;) {
    if (at + header.u32ChunkSize > streamLength) {
      OS_FILE_LOG(1, "Error reading chunk...");
      return OS_STS_FAIL;
    }
    OsCompressChunk chunk;
    memcpy(&chunk, stream + at, sizeof chunk);
    const uint64_t dataAt = at + header.u32ChunkSize;
    const uint8_t* data = stream + dataAt;
    const uint64_t room = limit - produced;
    // Sizes are checked before any data of the chunk is read or written. The block limit also
    // ensures the unpacked bytes fit into work.
    if (dataAt + chunk.u32DataSize > streamLength || chunk.u32BlockSize == 0 || chunk.u32BlockSize > kOsCompressBlock ||
        chunk.u32BlockSize > room) {
      OS_FILE_LOG(1, "Error reading chunk...");
      return OS_STS_FAIL;
    }
    uint8_t* end = output + produced;
    const uint32_t roomLeft = static_cast<uint32_t>(room);
    uint32_t made = 0;
    switch (chunk.u32Method) {
      case OS_COMPRESS_STORED:
        if (chunk.u32DataSize > room) {
          OS_FILE_LOG(1, "Error reading chunk...");
          return OS_STS_FAIL;
        }
        memcpy(end, data, chunk.u32DataSize);
        made = chunk.u32DataSize;
        break;
      case OS_COMPRESS_BWT:
      case OS_COMPRESS_RLE:
        if (UnpackBits(end, roomLeft, data, chunk.u32DataSize, &made) != OS_STS_SUCCESS) {
          OS_FILE_LOG(1, "PackBits failed...");
          return OS_STS_FAIL;
        }
        // Catches a group that UnpackBits dropped without an error, and data that unpacks to more
        // than the chunk announced.
        if (made != chunk.u32BlockSize) {
          OS_FILE_LOG(1, "PackBits failed: error unpacking...");
          return OS_STS_FAIL;
        }
        if (chunk.u32Method == OS_COMPRESS_RLE) break;
        // Goes through work because BWTUntransform writes its result back to end and needs its
        // input elsewhere.
        if (UnmoveToFront(work, kOsCompressBlock, end, made) != OS_STS_SUCCESS) {
          OS_FILE_LOG(1, "UnmoveToFront failed...");
          return OS_STS_FAIL;
        }
        if ((chunk.u32Primary >= made && !(made == 1 && chunk.u32Primary == 1)) ||
            BWTUntransform(end, roomLeft, work, made, chunk.u32Primary) != OS_STS_SUCCESS) {
          OS_FILE_LOG(1, "BWTUntransform failed...");
          return OS_STS_FAIL;
        }
        break;
      default:
        OS_FILE_LOG(64, "Looks like we need to add a new decompression handler...%d", chunk.u32Method);
        return OS_STS_FAIL;
    }
    produced += made;
    at = dataAt + chunk.u32DataSize;
  }
  *length = static_cast<uint32_t>(produced);
  return OS_STS_SUCCESS;
}
