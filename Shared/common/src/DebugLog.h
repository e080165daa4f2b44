#pragma once
// Device logging: every source file logs through LogTrace with its own module
// record, a line number, up to four labels and two numbers. A call becomes one
// binary record of the framework's trace when the module's record type is enabled.
#include <cstddef>
#include <cstdint>

constexpr uint32_t kDebugLogFirstUserRecord = 70U;  // the framework's first user record
constexpr size_t kDebugLogNameLength = 20U;
constexpr size_t kDebugLogLabelMax = 128U;  // the joined labels are cut here

// One per source file, for the life of the process.
class DebugLogModule {
 public:
  // name: path without its folders, padded with blanks or cut to 20 characters.
  DebugLogModule(const char* path, unsigned channel, bool fpgaStamp);

  const char* name() const { return m_name; }
  uint32_t recordId() const { return m_recordId; }
  bool fpgaStamp() const { return m_fpgaStamp; }

 private:
  char m_name[kDebugLogNameLength + 1];
  uint32_t m_recordId;
  bool m_fpgaStamp;
};

// The core call; labels are never null (an unused label is "").
void LogTrace(const DebugLogModule& module, int line, uint32_t number1, const char* label1, uint32_t number2,
              const char* label2, const char* label3, const char* label4);
void LogTrace(const DebugLogModule& module, int line, const char* label1, uint32_t number1, uint32_t number2);
void LogTrace(const DebugLogModule& module, int line, const char* label1, const char* label2, uint32_t number1,
              uint32_t number2);
void LogTrace(const DebugLogModule& module, int line, const char* label1, const char* label2, const char* label3,
              uint32_t number1, uint32_t number2);
void LogTrace(const DebugLogModule& module, int line, const char* label1, const char* label2, const char* label3,
              const char* label4, uint32_t number1, uint32_t number2);

// Joins the labels into text (kDebugLogLabelMax + 1 bytes): each label is appended
// in turn and the text is cut at 128 characters. Returns the length.
size_t DebugLogJoinLabels(char* text, const char* label1, const char* label2, const char* label3, const char* label4);

// True when records of recordId are written. Until the trace has its buffer no
// record type is enabled.
bool DebugLogRecordEnabled(uint32_t recordId);
