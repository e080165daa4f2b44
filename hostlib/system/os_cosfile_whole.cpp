// Whole files under the cross-process lock of byte 0, and single-file copy and move.
#include <cstdint>
#include <cstring>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/filesystem.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/replace.h"
#include "hostlib/system/os_cosfileimpl.h"

namespace {

// "quiet" turns a failure's error line into a trace.
#define QUIET_LOG(quiet, ...)      \
  do {                             \
    if (quiet) {                   \
      OS_FILE_TRACE(__VA_ARGS__);  \
    } else {                       \
      OS_FILE_LOG(1, __VA_ARGS__); \
    }                              \
  } while (0)

// Locks byte 0 unless the time-out is negative: 0, 5 time-out, or the lock's failure.
// A reader of a file it may not write holds byte 0 shared, which still keeps writers out.
EOSSTS LockByteZero(COsFile* file, const char* path, int32_t timeoutMs, bool forReading) {
  if (timeoutMs < 0) return OS_STS_SUCCESS;
  const EOSSTS status = OsFileLockRegion(file, 0, 1, timeoutMs, nullptr, true, forReading);
  if (status == OS_STS_BUSY) {
    OS_FILE_TRACE("Lock timeout...<%s>", path);
    return OS_STS_TIMEOUT;
  }
  if (status != OS_STS_SUCCESS) OS_FILE_LOG(1, "Lock failed...<%s> %d", path, status);
  return status;
}

void UnlockByteZero(COsFile* file, int32_t timeoutMs) {
  if (timeoutMs >= 0) (void)file->Unlock(0, 1);  // the close that follows drops the lock anyway
}

char* AllocateText(uint32_t bytes) {
  char* text = static_cast<char*>(OsMemAlloc(bytes, OS_FILE_SOURCE, __LINE__, 0x100, true, nullptr));
  if (!text) OS_FILE_LOG(1, "OsMemAlloc failed...");
  return text;
}

// The largest file handed out in a buffer of its own: the text and its terminator must
// fit one block of the memory manager and the count a 32-bit number.
constexpr uint64_t kLargestWholeFile = UINT32_MAX - 1;

// Reads the open, locked file into the output; the caller unlocks and closes.
EOSSTS ReadOpenFile(COsFile* file, const char* path, char** output, bool quiet, uint32_t bufferSize, uint32_t* count) {
  uint64_t size = 0;
  if (file->Size64(&size) != OS_STS_SUCCESS) {
    QUIET_LOG(quiet, "Size failed...<%s>", path);
    return OS_STS_FAIL;
  }
  if (bufferSize == 0 && size > kLargestWholeFile) {
    OS_FILE_LOG(1, "File too large...<%s> %I64u", path, size);
    return OS_STS_NORESOURCE;
  }
  // A caller's buffer keeps its last byte for the terminator: a larger file reads short.
  const bool short_ = bufferSize != 0 && size >= bufferSize;
  const uint32_t wanted = short_ ? bufferSize - 1 : static_cast<uint32_t>(size);
  if (bufferSize == 0) {
    *output = AllocateText(wanted + 1);
    if (!*output) return OS_STS_FAIL;
  }
  if (wanted == 0) return short_ ? OS_STS_NORESOURCE : OS_STS_SUCCESS;
  uint32_t read = 0;
  if (file->Read(*output, wanted, &read) != OS_STS_SUCCESS) {
    QUIET_LOG(quiet, "Read failed...<%s>", path);
    if (bufferSize == 0) {
      OsMemFree(*output, OS_FILE_SOURCE, __LINE__, 0x100, true);
      *output = nullptr;
    }
    return OS_STS_FAIL;
  }
  if (count) *count = read;
  return short_ ? OS_STS_NORESOURCE : OS_STS_SUCCESS;
}

// A temporary file object opened for a whole-file call; null after a logged failure.
COsFile* OpenTemporary(const char* path, EOSFILEOPEN mode, EOSFILEACCESS access, bool quiet) {
  COsFile* file = OS_NEW(COsFile);
  if (!file) {
    OS_FILE_LOG(1, "OsMemNew failed...");
    return nullptr;
  }
  if (file->Open(path, mode, access, OS_FILESHARE_READWRITE) != OS_STS_SUCCESS) {
    QUIET_LOG(quiet, "Open failed...<%s>", path);
    OS_DELETE(file);
  }
  return file;
}

EOSSTS WriteOpenFile(COsFile* file, const char* path, const char* text, bool quiet, bool flush) {
  const size_t length = strlen(text);
  if (length > UINT32_MAX) {
    OS_FILE_LOG(1, "Text too large...<%s> %I64u", path, static_cast<uint64_t>(length));
    return OS_STS_NORESOURCE;
  }
  // Seeking to the beginning of an open file cannot fail; its status is always 0.
  (void)file->SetFilePointer64(OS_FILEPOINTER_BEGIN, 0);
  if (file->SetEndOfFile() != OS_STS_SUCCESS) {
    QUIET_LOG(quiet, "SetEndOfFile failed...<%s>", path);
    return OS_STS_FAIL;
  }
  if (length > 0 && file->Write(text, static_cast<uint32_t>(length), nullptr) != OS_STS_SUCCESS) {
    QUIET_LOG(quiet, "Write failed...<%s>", path);
    return OS_STS_FAIL;
  }
  if (flush && file->Flush() != OS_STS_SUCCESS) {
    QUIET_LOG(quiet, "Flush failed...<%s>", path);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

}  // namespace

EOSSTS OsFileReadFile(const char* path, char** output, bool quiet, uint32_t bufferSize, uint32_t* count,
                      int32_t timeoutMs) {
  OS_FILE_TRACE("OsLogReadFile(%s)", path ? path : "(null)");
  if (!path || !output || (bufferSize != 0 && !*output)) {
    OS_FILE_LOG(1, "null argument...");
    return OS_STS_FAIL;
  }
  if (bufferSize != 0) {
    memset(*output, 0, bufferSize);
  } else {
    *output = nullptr;
  }
  if (count) *count = 0;
  COsFile* file = OpenTemporary(path, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, quiet);
  if (!file) return OS_STS_FAIL;
  EOSSTS status = LockByteZero(file, path, timeoutMs, true);
  if (status == OS_STS_SUCCESS) {
    status = ReadOpenFile(file, path, output, quiet, bufferSize, count);
    UnlockByteZero(file, timeoutMs);
  }
  (void)file->Close();
  OS_DELETE(file);
  return status;
}

EOSSTS OsFileWriteFile(const char* path, const char* text, bool quiet, bool flush, int32_t timeoutMs) {
  OS_FILE_TRACE("OsLogWriteFile(%s)", path ? path : "(null)");
  if (!path || !text) {
    OS_FILE_LOG(1, "null argument...");
    return OS_STS_FAIL;
  }
  COsFile* file = OpenTemporary(path, OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_WRITE, quiet);
  if (!file) return OS_STS_FAIL;
  EOSSTS status = LockByteZero(file, path, timeoutMs, false);
  if (status == OS_STS_SUCCESS) {
    status = WriteOpenFile(file, path, text, quiet, flush);
    UnlockByteZero(file, timeoutMs);
  }
  (void)file->Close();
  OS_DELETE(file);
  return status;
}

EOSSTS OsFileWriteShared(const char* path, const char* text, bool quiet, int32_t timeoutMs) {
  OS_FILE_TRACE("OsFileWriteShared(%s)", path ? path : "(null)");
  if (!path || !text) {
    OS_FILE_LOG(1, "null argument...");
    return OS_STS_FAIL;
  }
  COsFile* file = OS_NEW(COsFile);
  if (!file) {
    OS_FILE_LOG(1, "OsMemNew failed...");
    return OS_STS_FAIL;
  }
  // Writers and readers of the name meet at byte 0 of the file it holds. A link, a name
  // without a file or one this process may not open has no lock to take here: the new
  // file replaces the name all the same.
  const bool held =
      OsFileOpenWith(file, path, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE, true) ==
          OS_STS_SUCCESS ||
      OsFileOpenWith(file, path, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE, true) ==
          OS_STS_SUCCESS;
  EOSSTS status = held ? LockByteZero(file, path, timeoutMs, true) : OS_STS_SUCCESS;
  if (status == OS_STS_SUCCESS) {
    const OsPortBytes bytes{text, strlen(text)};
    if (!OsPortReplaceEntry(path, &bytes, 1, nullptr)) {
      QUIET_LOG(quiet, "Replace failed...<%s> %u", path, static_cast<unsigned>(OsGetLastError()));
      status = OS_STS_FAIL;
    }
    if (held) UnlockByteZero(file, timeoutMs);
  }
  (void)file->Close();  // nothing was written through it
  OS_DELETE(file);
  return status;
}

EOSSTS OsFileCopy(const char* a_szFilename, const char* a_szNewFilename) {
  if (!a_szFilename || !a_szNewFilename) {
    OS_FILE_LOG(1, !a_szFilename ? "a_szFilename is null..." : "a_szNewFilename is NULL...");
    return OS_STS_INVALID;
  }
  if (OsFilePathFits(a_szFilename) && OsFilePathFits(a_szNewFilename) &&
      OsPortCopyFile(a_szFilename, a_szNewFilename)) {
    return OS_STS_SUCCESS;
  }
  OsFileCopyFailed(a_szFilename, a_szNewFilename);
  return OS_STS_FAIL;
}

void OsFileCopyFailed(const char* source, const char* target) {
  OS_FILE_TRACE("CopyFile failed...");
  OS_FILE_TRACE("src: %s", source);
  OS_FILE_TRACE("dst: %s", target);
  OsSetLastError(OS_ERROR_SUCCESS);
}

EOSSTS OsFileMove(const char* a_szFilename, const char* a_szNewFilename) {
  if (!a_szFilename || !a_szNewFilename) {
    OS_FILE_LOG(1, !a_szFilename ? "a_szFilename is null..." : "a_szNewFilename is NULL...");
    return OS_STS_INVALID;
  }
  if (OsFilePathFits(a_szFilename) && OsFilePathFits(a_szNewFilename) &&
      OsPortMoveFile(a_szFilename, a_szNewFilename)) {
    return OS_STS_SUCCESS;
  }
  OS_FILE_LOG(1, "MoveFileW failed...");
  OsSetLastError(OS_ERROR_SUCCESS);
  return OS_STS_FAIL;
}
