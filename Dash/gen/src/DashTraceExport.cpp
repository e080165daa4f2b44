/*
 * Renders the trace log into memory, then writes it under a temporary name beside the destination
 * and renames that into place. In the write path, ok carries the first failure forward: later
 * steps are skipped, but the descriptor is still closed and the temporary name removed.
 */
#include "Dash/gen/src/DashTraceExport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Shared/common/src/DebugLog.h"
#include "platform/settings/scanner_settings.h"

namespace {
DebugLogModule g_log("ADash.cpp", 0U, false);
}  // namespace

uint32_t DashWriteTraceFile(const std::string& path, const char* text, size_t length) {
  if (length > kDashTraceExportMax) length = kDashTraceExportMax;
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());  // O_EXCL: never opens an existing name or link
  if (fd < 0) return 0U;
  // mkstemp creates the file readable by its owner only; fchmod widens that regardless of the
  // umask.
  bool ok = fchmod(fd, 0644) == 0;
  size_t done = 0U;
  while (ok && done < length) {
    const ssize_t n = write(fd, text + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && fsync(fd) == 0;
  // close stands on the left so that it runs even after a failure; the other order would leak the
  // descriptor.
  ok = (close(fd) == 0) && ok;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    (void)unlink(temp.c_str());  // best effort: a left temporary name harms no reader
    return 0U;
  }
  return static_cast<uint32_t>(done);
}

uint32_t DashExportTrace() {
  char* text = nullptr;
  size_t size = 0U;
  FILE* const stream = open_memstream(&text, &size);
  if (stream == nullptr) return 0U;
  DebugLogDump(stream, 0, 0U);
  (void)std::fputc('\0', stream);  // a failed append shows as a shorter size below
  // The memory stream settles text and size only on a flush or close, so neither is used before
  // this.
  const bool closed = std::fclose(stream) == 0;
  uint32_t written = 0U;
  if (closed && text != nullptr) {
    LogTrace(g_log, __LINE__, "DASH: Trace Log size", static_cast<uint32_t>(size), 0U);
    written = DashWriteTraceFile(ScannerTmpPath("tempLog.txt"), text, size);
  }
  std::free(text);
  return written;
}
