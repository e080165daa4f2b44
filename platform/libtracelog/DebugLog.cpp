#include "platform/libtracelog/DebugLog.h"

#include <syslog.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {

std::atomic<int> g_location{DebugLog::LOCATION_CONSOLE};
std::atomic<DebugLog::CustomLogger> g_custom{nullptr};
std::atomic<DebugLog::SystemLogSink> g_sink{nullptr};

const char* const kLevelNames[] = {"CRIT", "ERROR", "WARN", "NOTICE", "INFO", "DEBUG"};
const int kPriorities[] = {LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG};

int LevelIndex(int level) { return level < 0 ? 0 : (level > 5 ? 5 : level); }

std::string Format(const char* format, va_list args) {
  char small[512];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace

DebugLog::DebugLog(const char* module, int level) : m_module(module != nullptr ? module : ""), m_level(level) {}

DebugLog::~DebugLog() {}

void DebugLog::logString(int level, int line, const char* format, ...) {
  if (level > getLogLevel() || format == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  write(level, line, text.c_str());
}

void DebugLog::logData(int level, int line, const void* data, size_t count) {
  if (level > getLogLevel() || data == nullptr) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Each row is at most what is left, so the offset never passes the count (no wrap).
  for (size_t offset = 0; offset < count;) {
    const size_t row = std::min<size_t>(kDataRowBytes, count - offset);
    char text[kDataLineSize];
    formatDataLine(text, sizeof text, offset, bytes + offset, row);
    write(level, line, text);
    offset += row;
  }
}

void DebugLog::formatDataLine(char* text, size_t size, size_t offset, const unsigned char* row, size_t rowBytes) {
  if (text == nullptr || size == 0) return;
  text[0] = '\0';
  int used = std::snprintf(text, size, "%04zX:", offset);
  for (size_t i = 0; i < rowBytes && i < kDataRowBytes && used > 0 && static_cast<size_t>(used) < size; ++i) {
    used += std::snprintf(text + used, size - static_cast<size_t>(used), " %02X", row[i]);
  }
}

void DebugLog::write(int level, int line, const char* text) const {
  const int location = g_location.load();
  const CustomLogger custom = g_custom.load();
  if (location == LOCATION_CUSTOM && custom != nullptr) {
    custom(m_module.c_str(), line, text);
    return;
  }
  const char* levelName = kLevelNames[LevelIndex(level)];
  if (location == LOCATION_SYSLOG) {
    const std::string entry = m_module + ":" + std::to_string(line) + " " + levelName + ": " + text;
    const SystemLogSink sink = g_sink.load();
    const int priority = kPriorities[LevelIndex(level)];
    if (sink != nullptr) {
      sink(priority, entry.c_str());
    } else {
      syslog(priority, "%s", entry.c_str());
    }
    return;
  }
  std::fprintf(stderr, "%s:%d %s: %s\n", m_module.c_str(), line, levelName, text);
}

void DebugLog::setLogLocation(int location) {
  if (location >= LOCATION_SYSLOG && location <= LOCATION_CUSTOM) g_location.store(location);
}

int DebugLog::getLogLocation() { return g_location.load(); }

void DebugLog::setCustomLogger(CustomLogger logger) { g_custom.store(logger); }

void DebugLog::setSystemLogSink(SystemLogSink sink) { g_sink.store(sink); }
