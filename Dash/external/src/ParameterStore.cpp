/*
 * Keeps a fixed table of named integers, filled from kDefaults by the constructor. LoadAltParams
 * parses a small text file and passes each usable line to SetParam, so file values follow the same
 * rule as callers: only names already in the table can change.
 */
#include "Dash/external/src/ParameterStore.h"

#include <vector>

#include "Shared/common/src/Console.h"
#include "Shared/common/src/FsHelpers.h"
#include "Shared/xfc/src/xfc_assert.h"

namespace {

// Passed to AssertFailed as fixed text and numbers, so the reported place does not move when this
// code is edited.
const char kAssertFile[] = "../Dash/external/src/ParameterStore";
const char kAssertText[] = "itr_pos != m_DashParams.end()";
constexpr int kGetAssertLine = 69;
constexpr int kSetAssertLine = 248;

struct Default {
  const char* name;
  int32_t value;
};

// A new parameter has to be added here, since GetParam and SetParam reject names that the table
// lacks.
const Default kDefaults[] = {
    {"ADF_AUTO_START", 0},
    {"ADF_HANDLING", 0},
    {"ADF_TIMEOUT_RESPONSE", 0},
    {"CAL_TYPE", 255},
    {"INTELLIGENT_DOCUMENT_PROTECTION", 0},
    {"LANGUAGE", 0},
    {"MULTIFEED_LENGTH_ENABLED", 0},
    {"MULTIFEED_RESPONSE", 0},
    {"MULTIFEED_UDDS_SENSITIVITY", 0},
    {"PAPER_SOURCE", 0},
    {"SCAN_SOURCE", 0},
    {"MISFEED_DETECTION_DISABLED", 0},
    {"QUICK_FORM_SCAN", 0},
    {"OVERRIDE_CONTROLS_VISIBLE", 0},
    {"SCAN_COUNT_DISPLAY_TIMEOUT", 5},
    {"RESET_ALL_BUTTON_VISIBILITY", 1},
};

bool IsSeparator(char c) { return c == ' ' || c == '='; }

// Optional sign, then decimal digits up to the first other character; no digit
// gives 0. Values beyond 32 bits keep their last representable value.
int32_t ReadDecimal(const std::string& text, size_t at) {
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  int64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + (text[at] - '0');
    // Clamping at each digit keeps the 64-bit product from overflowing on long input. For example
    // 4294967296 is held at 2147483648, which ends as 2147483647, or as -2147483648 after a minus
    // sign.
    if (value > INT32_MAX) value = static_cast<int64_t>(INT32_MAX) + 1;  // room for the sign
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(value);
}

}  // namespace

ParameterStore::ParameterStore() {
  // Built in place because an atomic can be neither copied nor moved.
  for (const Default& d : kDefaults) m_DashParams.emplace(d.name, d.value);
}

int32_t ParameterStore::GetParam(const std::string& name) const {
  auto const itr_pos = m_DashParams.find(name);
  if (itr_pos == m_DashParams.end()) {
    ConsolePrintf("Parameter %s not in parameter store\n", name.c_str());
    (void)AssertFailed(kAssertText, kAssertFile, kGetAssertLine);  // reported; the caller gets 0
    return 0;
  }
  return itr_pos->second.load();
}

void ParameterStore::SetParam(const std::string& name, int32_t value) {
  auto const itr_pos = m_DashParams.find(name);
  if (itr_pos == m_DashParams.end()) {
    ConsolePrintf("Parameter %s not in parameter store\n", name.c_str());
    (void)AssertFailed(kAssertText, kAssertFile, kSetAssertLine);  // reported; nothing changes
    return;
  }
  itr_pos->second.store(value);
}

int ParameterStore::LoadAltParams(const std::string& fileName) {
  uint64_t const size = FsFileSize(fileName.c_str());
  // Checked before the buffer is allocated, so the file's size cannot force a large allocation.
  if (size == 0U || size > kDashAltParamsMax) return 0;
  std::vector<char> bytes(size);
  size_t count = 0U;
  if (FsReadFile(fileName.c_str(), bytes.data(), bytes.size(), &count) != 0) return 0;
  std::string const text(bytes.data(), count);
  int applied = 0;
  size_t begin = 0U;
  // Each line ends at a line feed or a carriage return; text after the last end is
  // not a line.
  for (size_t end = text.find_first_of("\r\n"); end != std::string::npos;
       begin = end + 1U, end = text.find_first_of("\r\n", begin)) {
    // For "LANGUAGE = 3" the separator is at 8, the value starts at 11, and LANGUAGE becomes 3.
    std::string const line = text.substr(begin, end - begin);
    size_t const separator = line.find_first_of(" =");
    // Skips lines with no separator or a leading one. The empty line between the two characters of
    // a CR LF pair is dropped here too.
    if (separator == std::string::npos || separator == 0U) continue;
    size_t value = separator;
    while (value < line.size() && IsSeparator(line[value])) ++value;
    // A name followed only by separators keeps its present value.
    if (value == line.size()) continue;
    // Text that is not a number reads as 0, so "LANGUAGE=abc" sets 0 and counts as applied.
    SetParam(line.substr(0U, separator), ReadDecimal(line, value));
    ++applied;
  }
  return applied;
}

ParameterStore& ParameterStoreInstance() {
  static ParameterStore store;
  return store;
}
