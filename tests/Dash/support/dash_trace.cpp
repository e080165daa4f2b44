/*
 * Dumps the debug log into a memory stream to obtain it as a string, and counts a substring in
 * such text.
 */
#include "tests/Dash/support/dash_trace.h"

#include <cstdio>
#include <cstdlib>

#include "Shared/common/src/DebugLog.h"

std::string DashTraceText() {
  char* text = nullptr;
  size_t size = 0U;
  FILE* const stream = open_memstream(&text, &size);
  if (stream == nullptr) return std::string();
  DebugLogDump(stream, 0, 0U);
  // Closing flushes the stream and settles text and size, so it precedes reading them.
  std::fclose(stream);
  std::string const all(text != nullptr ? text : "", size);
  std::free(text);
  return all;
}

size_t DashTraceCount(const std::string& all, const std::string& text) {
  size_t count = 0U;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++count;
  return count;
}
