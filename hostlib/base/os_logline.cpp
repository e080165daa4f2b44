// The log entry: the installed writer, read by every line.
#include "hostlib/base/os_logline.h"

#include <atomic>

namespace {

// Null until a logger installs its record. The release store in OsLogSetWriter pairs with the
// acquire loads below, so a thread that sees the pointer also sees the filled record.
std::atomic<const OsLogWriter*> g_writer{nullptr};

}  // namespace

void OsLogSetWriter(const OsLogWriter* writer) { g_writer.store(writer, std::memory_order_release); }

void OsLogMessage(const char* file, int line, uint32_t level, const char* format, ...) {
  // Loaded once, so the tests and the call use one record even if the writer is swapped meanwhile.
  const OsLogWriter* writer = g_writer.load(std::memory_order_acquire);
  if (!writer || !writer->message) return;
  va_list ap;
  va_start(ap, format);
  writer->message(file, line, level, format, ap);
  va_end(ap);
}

bool OsLogPresent() {
  const OsLogWriter* writer = g_writer.load(std::memory_order_acquire);
  return writer && writer->present && writer->present();
}

uint32_t OsLogGetLevel() {
  const OsLogWriter* writer = g_writer.load(std::memory_order_acquire);
  return writer && writer->level ? writer->level() : 0;
}

void OsLogTraceProcessMemory() {
  const OsLogWriter* writer = g_writer.load(std::memory_order_acquire);
  if (writer && writer->traceMemory) writer->traceMemory();
}
