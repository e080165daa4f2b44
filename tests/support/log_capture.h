#pragma once
// Installs a process logger for one test and records every line it writes.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "hostlib/runtime/os_coslog.h"

struct LoggedLine {
  std::string source;
  int line;
  uint32_t level;
  std::string text;
};

// A mask under which every level reaches the capture: all bits except those that
// narrow the gate (0x10, 0x40, 0x800), zero the line's fields (0x20) or switch
// themselves off at the first line (4).
constexpr uint32_t kLogEverything = 0xFFFF & ~(0x4u | 0x10u | 0x20u | 0x40u | 0x800u);

// The logger has no file: its sink takes every line that passes the level gate,
// the thread slot and the filter.
class LogCapture {
 public:
  // mask 0 means logging off: only levels 1 and 64 are written by callers.
  explicit LogCapture(uint32_t mask = kLogEverything);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedLine> Lines() const;
  // Lines whose text equals text exactly.
  size_t Count(const std::string& text) const;
  // Lines whose text contains part.
  size_t CountContaining(const std::string& part) const;
  void Clear();
  COsLog& Log() { return *m_log; }

 private:
  static void Record(void* context, const char* source, int line, uint32_t level, const char* text);
  COsLog* m_log;
  COsLog* m_previous;
  mutable std::mutex m_mutex;
  std::vector<LoggedLine> m_lines;
};
