#include "Shared/common/src/DebugLog.h"

#include <cstring>
#include <initializer_list>

DebugLogModule::DebugLogModule(const char* path, unsigned channel, bool fpgaStamp)
    : m_name(), m_recordId(kDebugLogFirstUserRecord + channel), m_fpgaStamp(fpgaStamp) {
  const char* const slash = strrchr(path, '/');
  const char* const base = slash == nullptr ? path : slash + 1;
  size_t const length = strnlen(base, kDebugLogNameLength);
  memcpy(m_name, base, length);
  memset(m_name + length, ' ', kDebugLogNameLength - length);
  m_name[kDebugLogNameLength] = '\0';
}

size_t DebugLogJoinLabels(char* text, const char* label1, const char* label2, const char* label3, const char* label4) {
  size_t p = 0;
  for (const char* label : {label1, label2, label3, label4}) {
    size_t n = strlen(label);
    if (p + n > kDebugLogLabelMax - 1U) n = kDebugLogLabelMax - p;
    memcpy(text + p, label, n);
    p += n;
  }
  text[p] = '\0';
  return p;
}

bool DebugLogRecordEnabled(uint32_t) {
  // The trace buffer is handed over by the trace start, which nothing has called.
  return false;
}

void LogTrace(const DebugLogModule& module, int, uint32_t, const char* label1, uint32_t, const char* label2,
              const char* label3, const char* label4) {
  char text[kDebugLogLabelMax + 1];
  DebugLogJoinLabels(text, label1, label2, label3, label4);
  if (!DebugLogRecordEnabled(module.recordId())) return;
}

void LogTrace(const DebugLogModule& module, int line, const char* label1, uint32_t number1, uint32_t number2) {
  LogTrace(module, line, number1, label1, number2, "", "", "");
}

void LogTrace(const DebugLogModule& module, int line, const char* label1, const char* label2, uint32_t number1,
              uint32_t number2) {
  LogTrace(module, line, number1, label1, number2, label2, "", "");
}

void LogTrace(const DebugLogModule& module, int line, const char* label1, const char* label2, const char* label3,
              uint32_t number1, uint32_t number2) {
  LogTrace(module, line, number1, label1, number2, label2, label3, "");
}

void LogTrace(const DebugLogModule& module, int line, const char* label1, const char* label2, const char* label3,
              const char* label4, uint32_t number1, uint32_t number2) {
  LogTrace(module, line, number1, label1, number2, label2, label3, label4);
}
