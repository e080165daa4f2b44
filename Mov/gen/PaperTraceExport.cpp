/*
 * Renders one log kind into a string through an in-memory stream, and separately publishes given
 * text by filling a temporary file and renaming it into place.
 */
#include "Mov/gen/PaperTraceExport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Shared/common/src/DebugLog.h"
#include "platform/settings/scanner_settings.h"

std::string PaperTraceText(uint32_t kind) {
  if (kind != 0U && kind != 2U && kind != 3U) return std::string();
  char* text = nullptr;
  size_t size = 0U;
  FILE* const stream = open_memstream(&text, &size);
  if (stream == nullptr) return std::string();
  DebugLogDump(stream, 0, kind == 0U ? 0U : kind);
  // The stream updates text and size on flush or close, so both are read only after fclose.
  if (fclose(stream) != 0) size = 0U;  // nothing trustworthy was written
  std::string out(text != nullptr ? text : "", size);
  free(text);
  return out;
}

bool PaperWriteTraceFile(const char* text, size_t length, uint32_t* written) {
  *written = 0U;
  const size_t count = length < kPaperTraceLimit ? length : kPaperTraceLimit;
  const std::string path = ScannerTmpPath("tempLog.txt");
  // mkostemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> temp(path.begin(), path.end());
  const std::string suffix = ".XXXXXX";
  temp.insert(temp.end(), suffix.begin(), suffix.end());
  temp.push_back('\0');
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0644) == 0;
  for (size_t done = 0U; ok && done < count;) {
    // A write may be partial: if 60 of 100 bytes go, the next pass sends 40 from text + 60.
    const ssize_t n = write(fd, text + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Synced before the rename, so the final name never points to data not yet on disk.
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (ok && rename(temp.data(), path.c_str()) != 0) ok = false;
  if (!ok) {
    (void)unlink(temp.data());  // our own temporary file; gone already is fine
    return false;
  }
  *written = static_cast<uint32_t>(count);
  return true;
}
