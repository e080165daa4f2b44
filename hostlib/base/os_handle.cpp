/*
 * Turns the events of the handle pattern into log lines; the two trace functions stay quiet while
 * the level mask reads 0.
 */
#include "hostlib/base/os_handle.h"

void OsHandleMissing(const char* file, int line, uint32_t level, const char* message) {
  // The text goes through "%s" so that a percent sign in it is printed, not taken as a conversion.
  OsLogMessage(file, line, level, "%s", message);
}

void OsTraceNew(const char* file, int line, const void* address, int size, const char* className) {
  if (OsLogGetLevel() != 0) {
    OsLogMessage(file, line, 4, "mem>>> addr:%p  size:%7d  new %s", address, size, className);
  }
}

void OsTraceDelete(const char* file, int line, const void* address) {
  if (OsLogGetLevel() != 0) {
    OsLogMessage(file, line, 4, "mem>>> addr:%p delete-object", address);
  }
}
