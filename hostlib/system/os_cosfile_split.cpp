// The split stream: one file as a header and pieces of 32 MiB, each piece a
// block-compressed stream, with progress reports and cancel through a callback.
#include <cctype>
#include <cstring>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/base/os_status.h"
#include "hostlib/port/filesystem.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/replace.h"
#include "hostlib/system/os_cosfileimpl.h"

namespace {

// Packs one file into a split stream and restores it. CompressFile reads the source piece by
// piece, codes each piece and appends its length and coded bytes behind one header. DecompressFile
// takes SplitReader through a fixed order: header, temporary file, buffers, contents, replacement
// of the target. SplitWriter and SplitReader own the buffers and the files they open, so an early
// return cleans up through their destructors. Both directions report through the caller's
// OsFileProgress, and a non-zero answer from the callback becomes the returned status.
constexpr uint8_t kSplitTag[8] = {'N', 'V', 'Q', 'S', 'P', 'L', '0', '1'};
constexpr uint32_t kPieceSize = 33554432;
// Room for coding overhead. Writer and reader both add it to the piece size, so a full piece may
// take up to 33554432 + 1048576 = 34603008 bytes in coded form.
constexpr uint32_t kPieceSlack = 1048576;
// The largest text file, 128 MiB, that ChooseMethod gives to BWT by its extension. Trace logs are
// decided before this limit is looked at.
constexpr uint64_t kTextLimit = 134217728;

uint8_t* AllocateBuffer(uint64_t size) {
  return static_cast<uint8_t*>(OsMemAlloc(static_cast<size_t>(size), OS_FILE_SOURCE, __LINE__, 0x1100, true, nullptr));
}

// Takes the pointer by reference and nulls it, so a second call does nothing.
void FreeBuffer(uint8_t*& buffer) {
  if (buffer) OsMemFree(buffer, OS_FILE_SOURCE, __LINE__, 0x1100, true);
  buffer = nullptr;
}

// Reads count bytes unless the file ends first: the read's status and the bytes got.
EOSSTS ReadFull(COsFile* file, void* buffer, uint32_t count, uint32_t* got) {
  *got = 0;
  // A read may return less than was asked, so it is repeated until the count is reached or a read
  // gives 0 bytes. Success therefore does not mean a full buffer: callers must compare got with
  // what they need.
  while (*got < count) {
    uint32_t done = 0;
    const EOSSTS status = file->Read(static_cast<uint8_t*>(buffer) + *got, count - *got, &done);
    if (status != OS_STS_SUCCESS) return status;
    if (done == 0) break;
    *got += done;
  }
  return OS_STS_SUCCESS;
}

// Writes all count bytes: 0, or the write's status (1 for a short write).
EOSSTS WriteFull(COsFile* file, const void* buffer, uint32_t count) {
  uint32_t done = 0;
  const EOSSTS status = file->Write(buffer, count, &done);
  if (status != OS_STS_SUCCESS) return status;
  return done == count ? OS_STS_SUCCESS : OS_STS_FAIL;
}

// Reports to the callback; its non-zero answer ends the operation.
int Report(OsFileProgressCallback callback, OsFileProgress* progress, const char* name) {
  if (!callback) return 0;
  const int answer = callback(progress);
  if (answer != 0) OS_FILE_TRACE("Cancel requested...<%s>", name);
  return answer;
}

// Method 1 resolved from the path and, for trace logs, the first bytes.
EOSCOMPRESS ChooseMethod(COsFile* source, const char* path, uint64_t size) {
  char lowered[OS_FILE_PATH_SIZE];
  SStrCpy(lowered, sizeof lowered, path);
  for (char* c = lowered; *c; ++c)
    if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
  // The last dot of the whole path is taken: "/a.b/file" gives ".b/file", which matches no entry
  // and so ends in RLE.
  const char* extension = strrchr(lowered, '.');
  if (!extension) return OS_COMPRESS_RLE;
  static const char* const kText[] = {".hst", ".snd", ".inf", ".ini", ".list", ".log", ".profile", ".txt", ".xml"};
  bool text = false;
  for (const char* candidate : kText) text = text || strcmp(extension, candidate) == 0;
  if (!text) return OS_COMPRESS_RLE;
  // Both words are sought in the whole lowered path, so a folder name counts as well.
  if (strcmp(extension, ".log") == 0 && (strstr(lowered, "trace_") || strstr(lowered, "dsp"))) {
    // Too short for a full sample, so the method is settled without reading.
    if (size < 32) return OS_COMPRESS_BWT;
    uint8_t head[32];
    uint32_t got = 0;
    EOSCOMPRESS method = OS_COMPRESS_RLE;
    if (ReadFull(source, head, sizeof head, &got) == OS_STS_SUCCESS && got == sizeof head) {
      method = OS_COMPRESS_BWT;
      // The first three bytes are not judged, so a UTF-8 byte order mark does not count against a
      // text. A single unprintable byte from index 3 on is enough for RLE, and no later byte turns
      // the method back.
      for (int i = 3; i < 32; ++i)
        if (head[i] >= 0x80 || (!isprint(head[i]) && !isspace(head[i]))) method = OS_COMPRESS_RLE;
    }
    // A failed rewind shows as a failed read of the first piece.
    (void)source->SetFilePointer64(OS_FILEPOINTER_BEGIN, 0);
    return method;
  }
  return size <= kTextLimit ? OS_COMPRESS_BWT : OS_COMPRESS_RLE;
}

// The piece as a stream of stored blocks (method 0): for a piece whose coded form does
// not fit the buffer, such as grey image data at the run-length code's worst case.
uint32_t StoreBlocks(uint8_t* output, const uint8_t* input, uint32_t n) {
  // Nothing below checks the room in output. CompressFile works out the worst case before it
  // calls, and any new caller must do the same.
  OsCompressHeader header;
  memcpy(header.au8Tag, "NVQCMP01", 8);
  header.u32HeaderSize = sizeof header;
  header.u32ChunkSize = sizeof(OsCompressChunk);
  header.u64Total = n;
  memcpy(output, &header, sizeof header);
  uint32_t at = sizeof header;
  for (uint32_t offset = 0; offset < n; offset += kOsCompressBlock) {
    // The last block takes what is left: two and a half blocks of input give two full blocks and
    // one half block, each behind its own chunk header.
    const uint32_t block = n - offset < kOsCompressBlock ? n - offset : kOsCompressBlock;
    const OsCompressChunk chunk = {OS_COMPRESS_STORED, 0, block, block};
    memcpy(output + at, &chunk, sizeof chunk);
    memcpy(output + at + sizeof chunk, input + offset, block);
    at += sizeof chunk + block;
  }
  return at;
}

// Holds what CompressFile must release on each way out. The output file and the appended counter
// belong to the caller and are not released here.
struct SplitWriter {
  SplitWriter(COsFile* output_, uint64_t* appended_, const char* path_)
      : output(output_), appended(appended_), path(path_) {}
  SplitWriter(const SplitWriter&) = delete;
  SplitWriter& operator=(const SplitWriter&) = delete;
  COsFile* output;
  uint64_t* appended;
  const char* path;
  COsFile* source = nullptr;
  uint8_t* input = nullptr;
  uint8_t* packed = nullptr;
  uint8_t* work = nullptr;
  OsCompressCache cache;

  ~SplitWriter() {
    if (source) (void)source->Close();  // read only: nothing to lose
    OS_DELETE(source);
    FreeBuffer(input);
    FreeBuffer(packed);
    FreeBuffer(work);
    OsCompressCacheFree(&cache);
  }

  // Counts the bytes only after a full write, so after a failure *appended leaves out whatever
  // part of the last write reached the output.
  EOSSTS Append(const void* bytes, uint32_t count) {
    const EOSSTS status = WriteFull(output, bytes, count);
    if (status != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "Write failed...<%s>", path);
      return status;
    }
    *appended += count;
    return OS_STS_SUCCESS;
  }

  EOSSTS Header(uint64_t size, uint32_t pieceSize) {
    OsSplitHeader header;
    memcpy(header.au8Tag, kSplitTag, sizeof kSplitTag);
    header.u32HeaderSize = sizeof header;
    // The size of the length field before each piece; ReadHeader refuses any other value.
    header.u32PieceHeaderSize = 4;
    header.u64FileSize = size;
    // A piece size of 0 marks the form for files of 0 or 1 bytes, and DecompressFile tells the two
    // forms apart by it.
    header.u32PieceSize = pieceSize;
    return Append(&header, sizeof header);
  }
};

// Restores into a new file beside the target, put in its place only when complete.
struct SplitReader {
  SplitReader(const char* target_, COsFile* input_, OsFileProgressCallback callback_, OsFileProgress* progress_)
      : target(target_), input(input_), callback(callback_), progress(progress_) {}
  SplitReader(const SplitReader&) = delete;
  SplitReader& operator=(const SplitReader&) = delete;
  const char* target;
  COsFile* input;
  OsFileProgressCallback callback;
  OsFileProgress* progress;
  OsSplitHeader header = {};
  uint64_t buffer = 0;  // the size of each piece buffer
  COsFile* output = nullptr;
  // Holds a name as long as the destructor has a file to remove. PutInPlace empties it once the
  // file has become the target.
  std::string temporary;
  uint8_t* packed = nullptr;
  uint8_t* restored = nullptr;
  uint8_t* work = nullptr;

  ~SplitReader() {
    FreeBuffer(packed);
    FreeBuffer(restored);
    FreeBuffer(work);
    // Closed before the deletion below, because some platforms refuse to delete an open file.
    if (output) (void)output->Close();  // the file is removed anyway on the failure paths
    OS_DELETE(output);
    if (!temporary.empty() && !OsPortDeleteFile(temporary.c_str())) OsSetLastError(OS_ERROR_SUCCESS);
  }

  // The steps of a restore, in their order.

  // The tag and the header's own size from the first 16 bytes.
  EOSSTS ReadTag(uint32_t* headerSize) {
    uint8_t tag[16];
    uint32_t got = 0;
    const EOSSTS status = ReadFull(input, tag, sizeof tag, &got);
    if (status != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "Read failed...");
      return status;
    }
    if (got < sizeof kSplitTag || memcmp(tag, kSplitTag, sizeof kSplitTag) != 0) {
      OS_FILE_LOG(1, "Not a split file...");
      return OS_STS_FAIL;
    }
    // An input of 8 to 15 bytes can carry the tag without filling the 16. headerSize then keeps
    // the caller's 0, and the next test refuses it as damaged.
    if (got == sizeof tag) memcpy(headerSize, tag + 8, 4);
    if (*headerSize < sizeof header) {
      OS_FILE_LOG(1, "Error reading chunk...");
      return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
  }

  // The split header: its tag, then the header itself; a later version's longer header
  // is skipped, a shorter one is damaged.
  EOSSTS ReadHeader() {
    uint32_t headerSize = 0;
    EOSSTS status = ReadTag(&headerSize);
    if (status != OS_STS_SUCCESS) return status;
    uint32_t got = 0;
    // Goes back over the 16 bytes that ReadTag took, so the header can be read whole. The move is
    // relative, so the stream may begin anywhere in input.
    if (input->SetFilePointer64(OS_FILEPOINTER_CURRENT, -16) != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "SetFilePointer64 failed...");
      return OS_STS_FAIL;
    }
    if ((status = ReadFull(input, &header, sizeof header, &got)) != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "Read failed...");
      return status;
    }
    // The limit on the piece size also bounds the three buffers allocated from it, and keeps their
    // size within the 32 bits that RestorePiece uses.
    if (got != sizeof header || header.u32PieceHeaderSize != 4 || header.u32PieceSize > kPieceSize) {
      OS_FILE_LOG(1, "Error reading chunk...");
      return OS_STS_FAIL;
    }
    // Skips only the surplus: a header 8 bytes longer than this struct moves the position on by 8,
    // to the first length field.
    if (headerSize > sizeof header &&
        input->SetFilePointer64(OS_FILEPOINTER_CURRENT, headerSize - sizeof header) != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "SetFilePointer64 failed...");
      return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
  }

  // The new file beside the target, opened for writing. The folder is taken whole from
  // the target, however long: never the working folder for a name that is too long.
  EOSSTS OpenTemporary() {
    std::string folder = target;
    const size_t slash = folder.rfind('/');
    // "/data/a" gives "/data", "/a" keeps the root as "/", and a plain "a" gives ".". Being in the
    // target's own folder lets the file take the target's place without crossing folders.
    folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash == 0 ? 1 : slash);
    if (!OsPortTempFileName(folder.c_str(), "pkg", &temporary)) {
      // Taken before the log call, which might change the last error. The name is emptied because
      // there is no file for the destructor to remove.
      const EOSSTS status = OsStatusFromLastError();
      temporary.clear();
      OS_FILE_LOG(1, "Open failed...");
      return status == OS_STS_SUCCESS ? OS_STS_FAIL : status;
    }
    output = OS_NEW(COsFile);
    if (!output) {
      OS_FILE_LOG(1, "Open failed...");
      return OS_STS_FAIL;
    }
    // Opened as an existing file, so OsPortTempFileName must already have created it.
    const EOSSTS status =
        output->Open(temporary.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_WRITE, OS_FILESHARE_WRITE);
    if (status != OS_STS_SUCCESS) OS_FILE_LOG(1, "Open failed...");
    return status;
  }

  // Three buffers of one piece and its slack, sized by the header.
  EOSSTS AllocateBuffers() {
    buffer = uint64_t{header.u32PieceSize} + kPieceSlack;
    packed = AllocateBuffer(buffer);
    restored = AllocateBuffer(buffer);
    work = AllocateBuffer(buffer);
    // Buffers that were allocated before one failed are left to the destructor.
    if (!packed || !restored || !work) {
      OS_FILE_LOG(1, "OsMemAlloc failed...");
      return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
  }

  // A file of 0 or 1 bytes: its length field and the byte itself, no pieces.
  EOSSTS RestoreTiny(uint64_t size) {
    uint32_t field = 0;
    uint32_t got = 0;
    // Read to step over the field; the size from the header decides whether a byte follows.
    EOSSTS status = ReadFull(input, &field, 4, &got);
    if (status != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "Read failed...");
      return status;
    }
    if (got != 4) {
      OS_FILE_LOG(1, "Error reading chunk...");
      return OS_STS_FAIL;
    }
    if (size == 1) {
      uint8_t byte = 0;
      if ((status = ReadFull(input, &byte, 1, &got)) != OS_STS_SUCCESS || got != 1) {
        OS_FILE_LOG(1, "Read failed...");
        // A read that succeeds but finds the end of the input still has to come back as a failure.
        return status == OS_STS_SUCCESS ? OS_STS_FAIL : status;
      }
      if ((status = WriteFull(output, &byte, 1)) != OS_STS_SUCCESS) {
        OS_FILE_LOG(1, "Write failed...");
        return status;
      }
    }
    progress->u64CurrentSize = progress->u64CurrentDone = size;
    progress->u64TotalDone += size;
    // A cancel at this report still prevents the replacement, since DecompressFile goes on to
    // PutInPlace only after success.
    return static_cast<EOSSTS>(Report(callback, progress, target));
  }

  // One piece: its length, its coded bytes, decoded and written; *made the bytes written.
  EOSSTS RestorePiece(uint32_t* made) {
    uint32_t length = 0;
    uint32_t got = 0;
    EOSSTS status = ReadFull(input, &length, 4, &got);
    if (status != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "Read failed...");
      return status;
    }
    // Must come before the next read, which puts length bytes into packed, a buffer of exactly
    // this size.
    if (got != 4 || length > buffer) {
      OS_FILE_LOG(1, "Error reading chunk...");
      return OS_STS_FAIL;
    }
    if ((status = ReadFull(input, packed, length, &got)) != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "Read failed...");
      return status;
    }
    if (got != length) {
      OS_FILE_LOG(1, "Error reading chunk...");
      return OS_STS_FAIL;
    }
    *made = static_cast<uint32_t>(buffer);
    // made goes in as the room in restored and comes back as the number of bytes decoded.
    if (length == 0 || COsFileImpl::Decompress(restored, made, packed, length, work) != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "Decompress failed...");
      return OS_STS_FAIL;
    }
    if ((status = WriteFull(output, restored, *made)) != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "Write failed...");
      return status;
    }
    return OS_STS_SUCCESS;
  }

  // Piece after piece until the file's size, with a report before each and at the end.
  EOSSTS RestorePieces(uint64_t size) {
    uint64_t written = 0, reported = 0;
    progress->u64CurrentSize = size;
    // The running total gets only what was added since the last report. For 40000000 bytes in
    // full-size pieces the reports come at 0, 33554432 and 40000000, and add 0, 33554432 and
    // 6445568.
    while (written < size) {
      progress->u64CurrentDone = written;
      progress->u64TotalDone += written - reported;
      reported = written;
      if (const int answer = Report(callback, progress, target)) return static_cast<EOSSTS>(answer);
      uint32_t made = 0;
      const EOSSTS status = RestorePiece(&made);
      if (status != OS_STS_SUCCESS) return status;
      written += made;
    }
    // A piece is not held to what is left, so the sum can pass size. The target is still untouched
    // at this point.
    if (written != size) {
      OS_FILE_LOG(1, "Decompressed size doesn't match original size (%llu != %llu)...",
                  static_cast<unsigned long long>(written), static_cast<unsigned long long>(size));
      return OS_STS_FAIL;
    }
    progress->u64CurrentDone = size;
    progress->u64TotalDone += written - reported;
    return static_cast<EOSSTS>(Report(callback, progress, target));
  }

  // The complete file written out and put in the target's place.
  EOSSTS PutInPlace() {
    EOSSTS status = OS_STS_SUCCESS;
    // Both come before the replacement, so a write error that shows only on flushing or closing
    // keeps the old target.
    if ((status = output->Flush()) != OS_STS_SUCCESS || (status = output->Close()) != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "Write failed...");
      return status;
    }
    // If this fails, temporary still holds the name and the destructor removes the file.
    if (!OsPortReplaceFile(temporary.c_str(), target)) {
      status = OsStatusFromLastError();
      OS_FILE_LOG(1, "Open failed...");
      return status == OS_STS_SUCCESS ? OS_STS_FAIL : status;
    }
    temporary.clear();
    return OS_STS_SUCCESS;
  }
};

}  // namespace

// On failure, bytes already appended stay in output, and undoing them is left to the caller.
// progress must not be null even without a callback, because it is filled in either way.
EOSSTS COsFileImpl::CompressFile(COsFile* output, uint64_t* appended, const char* path, EOSCOMPRESS method,
                                 OsFileProgressCallback callback, OsFileProgress* progress) {
  *appended = 0;
  SplitWriter writer(output, appended, path);
  writer.source = OS_NEW(COsFile);
  if (!writer.source) {
    OS_FILE_LOG(1, "OsMemNew failed...<%s>", path);
    return OS_STS_FAIL;
  }
  EOSSTS status = writer.source->Open(path, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ);
  if (status != OS_STS_SUCCESS) {
    OS_FILE_LOG(1, "Open failed...<%s>", path);
    return status;
  }
  uint64_t size = 0;
  status = writer.source->Size64(&size);
  if (status != OS_STS_SUCCESS) {
    OS_FILE_LOG(1, "Size64 failed...<%s>", path);
    return status;
  }
  if (method == OS_COMPRESS_AUTO) method = ChooseMethod(writer.source, path, size);
  writer.input = AllocateBuffer(kPieceSize);
  writer.packed = AllocateBuffer(kPieceSize + kPieceSlack);
  writer.work = AllocateBuffer(kPieceSize + kPieceSlack);
  // input is not tested here but where it is read into, so an empty file gets through without it.
  if (!writer.packed || !writer.work) {
    OS_FILE_LOG(1, "OsMemAlloc failed...");
    return OS_STS_FAIL;
  }
  SStrCpy(progress->szName, sizeof progress->szName, path);
  if (size <= 1) {
    if ((status = writer.Header(size, 0)) != OS_STS_SUCCESS) return status;
    const uint32_t field = static_cast<uint32_t>(size);
    if ((status = writer.Append(&field, 4)) != OS_STS_SUCCESS) return status;
    if (size == 1) {
      uint32_t got = 0;
      if (!writer.input || ReadFull(writer.source, writer.input, 1, &got) != OS_STS_SUCCESS || got != 1) {
        OS_FILE_LOG(1, "Read failed...<%s>", path);
        return OS_STS_FAIL;
      }
      if ((status = writer.Append(writer.input, 1)) != OS_STS_SUCCESS) return status;
    }
    progress->u64CurrentSize = progress->u64CurrentDone = size;
    progress->u64TotalDone += size;
    return static_cast<EOSSTS>(Report(callback, progress, path));
  }
  progress->u64CurrentSize = size;
  progress->u64CurrentDone = 0;
  // An opening report with nothing done yet; a cancel here leaves output untouched.
  if (const int answer = Report(callback, progress, path)) return static_cast<EOSSTS>(answer);
  for (uint64_t offset = 0; offset < size; offset += kPieceSize) {
    const uint32_t piece = static_cast<uint32_t>(size - offset < kPieceSize ? size - offset : kPieceSize);
    // The piece is counted before it is read, so the last report already shows the full size while
    // that piece still has to be coded.
    progress->u64CurrentDone = offset + piece;
    progress->u64TotalDone += piece;
    if (const int answer = Report(callback, progress, path)) return static_cast<EOSSTS>(answer);
    uint32_t got = 0;
    // A short read means the file has shrunk since its size was taken, and the header would then
    // promise too much.
    if (!writer.input || ReadFull(writer.source, writer.input, piece, &got) != OS_STS_SUCCESS || got != piece) {
      OS_FILE_LOG(1, "Read failed...<%s>", path);
      return OS_STS_FAIL;
    }
    // Goes in as the room in packed and comes back as the coded length. It must be set anew for
    // each piece.
    uint32_t length = kPieceSize + kPieceSlack;
    if (Compress(writer.packed, &length, writer.input, piece, method, writer.work, &writer.cache) != OS_STS_SUCCESS) {
      // Beyond the buffer (the run-length code's worst case): every block stored instead.
      // A method without a coder is the caller's mistake and is never stored over.
      const bool coded = method == OS_COMPRESS_BWT || method == OS_COMPRESS_RLE;
      // The division rounds down, so one chunk header is added for a partial last block. A piece
      // of exactly three blocks is reckoned with four, which errs on the large side.
      if (!coded ||
          uint64_t{piece} + sizeof(OsCompressHeader) + (piece / kOsCompressBlock + 1) * sizeof(OsCompressChunk) >
              kPieceSize + kPieceSlack) {
        OS_FILE_LOG(1, "Compress failed...<%s>", path);
        return OS_STS_FAIL;
      }
      OS_FILE_TRACE("Compress stored the piece's blocks as they are...<%s>", path);
      length = StoreBlocks(writer.packed, writer.input, piece);
    }
    // Written only once the first piece is coded, so a failed first read or compression adds
    // nothing to output.
    if (offset == 0 && (status = writer.Header(size, kPieceSize)) != OS_STS_SUCCESS) return status;
    if ((status = writer.Append(&length, 4)) != OS_STS_SUCCESS) return status;
    if ((status = writer.Append(writer.packed, length)) != OS_STS_SUCCESS) return status;
  }
  return OS_STS_SUCCESS;
}

EOSSTS COsFileImpl::DecompressFile(const char* target, uint64_t* restored, COsFile* input,
                                   OsFileProgressCallback callback, OsFileProgress* progress) {
  *restored = 0;
  SplitReader reader(target, input, callback, progress);
  EOSSTS status = OS_STS_SUCCESS;
  // The header comes first, so an input that is no split stream creates no temporary file, and the
  // buffers need the piece size it holds.
  if ((status = reader.ReadHeader()) != OS_STS_SUCCESS || (status = reader.OpenTemporary()) != OS_STS_SUCCESS ||
      (status = reader.AllocateBuffers()) != OS_STS_SUCCESS) {
    return status;
  }
  SStrCpy(progress->szName, sizeof progress->szName, target);
  const uint64_t size = reader.header.u64FileSize;
  // Both conditions are needed: a size of 0 or 1 with a real piece size goes to RestorePieces,
  // where size 0 reads no piece and leaves an empty file.
  status = size <= 1 && reader.header.u32PieceSize == 0 ? reader.RestoreTiny(size) : reader.RestorePieces(size);
  if (status != OS_STS_SUCCESS || (status = reader.PutInPlace()) != OS_STS_SUCCESS) return status;
  *restored = size;
  return OS_STS_SUCCESS;
}
