/*
 * Turns each log call into one binary user record in the framework's trace buffer. The LogTrace
 * overloads only reorder their arguments for the core call, which joins the labels, reads the
 * stamp, checks that the record type is on and writes the record under the framework mutex. The
 * outside logger's callback shares the writer but brings its own name and a zero stamp.
 */
#include "Shared/common/src/DebugLog.h"

#include <atomic>
#include <cstring>
#include <initializer_list>

#include "platform/qp/qpcpp.h"
#include "platform/qp/qs.h"

namespace {

// Atomic because the program may install the reader while other threads log; null means no reader,
// and stamps are then 0.
std::atomic<DebugLogStampSource> g_stampSource{nullptr};

// Packs the field width into the high four bits above the element type, so 15 is the largest
// width: 10 gives 0xA0 | type.
uint8_t Format(unsigned width, uint8_t type) { return static_cast<uint8_t>((width << 4) | type); }

// The elements of a user record after its header; the caller holds the mutex.
void WriteRecord(uint32_t recordId, uint32_t stamp, const char* name, size_t nameLength, int line, uint32_t number1,
                 uint32_t number2, const char* text, size_t textMax) {
  QP::QS::beginRec(recordId);
  QP::QS::u32(Format(8U, QP::QS_HEX32_T), stamp);
  QP::QS::strN(name, nameLength);
  QP::QS::str("(");
  QP::QS::u32(Format(4U, QP::QS_U32_T), static_cast<uint32_t>(line));
  QP::QS::str("):");
  // Each number goes in twice, as 8 hex digits and as 10-wide decimal, so the rendered line shows
  // both forms.
  QP::QS::u32(Format(8U, QP::QS_HEX32_T), number1);
  QP::QS::u32(Format(10U, QP::QS_U32_T), number1);
  QP::QS::u32(Format(8U, QP::QS_HEX32_T), number2);
  QP::QS::u32(Format(10U, QP::QS_U32_T), number2);
  QP::QS::strN(text, textMax);
  QP::QS::endRec();
}

}  // namespace

// The channel picks the record type: channel 2 gives 72. A path "a/b/Motor.cpp" becomes
// "Motor.cpp" and 11 blanks, which keeps the columns of rendered lines aligned.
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
    // With 100 characters joined, a label of 50 is cut to 28; p is then 128 and later labels add
    // nothing. The terminator takes byte 129.
    if (p + n > kDebugLogLabelMax - 1U) n = kDebugLogLabelMax - p;
    memcpy(text + p, label, n);
    p += n;
  }
  text[p] = '\0';
  return p;
}

bool DebugLogRecordEnabled(uint32_t recordId) {
  // The range test comes before the narrowing cast, which would otherwise turn 326 into 70 and
  // test the wrong record's filter.
  return recordId < 255U && QP::QS::isEnabled(static_cast<uint8_t>(recordId)) && QP::QS::apObj() == nullptr;
}

void DebugLogSetStampSource(DebugLogStampSource source) { g_stampSource.store(source); }

uint32_t DebugLogReadStamp(const DebugLogModule& module) {
  if (!module.fpgaStamp()) return 0U;
  // Loaded once, so the pointer tested for null is the one called.
  DebugLogStampSource const source = g_stampSource.load();
  if (source == nullptr) return 0U;
  uint32_t value = 0U;
  return source(&value) ? value : kDebugLogStampFailed;
}

void LogTrace(const DebugLogModule& module, int line, uint32_t number1, const char* label1, uint32_t number2,
              const char* label2, const char* label3, const char* label4) {
  char text[kDebugLogLabelMax + 1];
  DebugLogJoinLabels(text, label1, label2, label3, label4);
  uint32_t const stamp = DebugLogReadStamp(module);  // may wait for the FPGA lock: before the mutex
  if (!DebugLogRecordEnabled(module.recordId())) return;
  QP::QFCritSect cs;
  WriteRecord(module.recordId(), stamp, module.name(), kDebugLogNameLength, line, number1, number2, text,
              kDebugLogLabelMax);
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

void DebugLogCustomLogger(const char* file, int line, const char* text) {
  char name[kDebugLogNameLength + 1];
  // Unlike a module's name, file keeps its folders: only its first 20 characters count.
  size_t const length = strnlen(file, kDebugLogNameLength);
  memcpy(name, file, length);
  memset(name + length, ' ', kDebugLogNameLength - length);
  name[kDebugLogNameLength] = '\0';
  if (!DebugLogRecordEnabled(kDebugLogFirstUserRecord)) return;
  QP::QFCritSect cs;
  WriteRecord(kDebugLogFirstUserRecord, 0U, name, kDebugLogNameLength, line, 0U, 0U, text, kDebugLogCustomTextMax);
}
