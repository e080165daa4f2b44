/*
 * Holds a table of named 32-bit values and lets lines of text change the values already in it. Add
 * is the only way a name gets in, so it has to run before Set or Parse can affect that name. Parse
 * cuts each line into a name and a number and passes both to Set, and the Get forms read the
 * result. Nothing here takes a lock, so callers on several threads must order their own calls.
 */
#include "Shared/common/src/CParameterMap.h"

#include <cerrno>
#include <cstdlib>

#include "Shared/common/src/DebugLog.h"

namespace {

DebugLogModule g_log("../Shared/common/src/CParameterMap", 0U, true);

}  // namespace

void CParameterMap::Add(const char* name, int32_t value) { m_values[name] = value; }

int CParameterMap::Set(const char* name, int32_t value) {
  const auto it = m_values.find(name);
  if (it == m_values.end()) return 0;
  it->second = value;
  return 1;
}

int CParameterMap::Get(const char* name, int32_t& value) const {
  const auto it = m_values.find(name);
  if (it == m_values.end()) return 0;
  value = it->second;
  return 1;
}

int CParameterMap::Get(const char* name, int16_t& value) const {
  int32_t wide = 0;
  if (Get(name, wide) == 0) return 0;
  // Going through unsigned keeps just the low 16 bits, with no range check: a stored 65535 reads
  // as -1 and 65536 as 0.
  value = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(wide) & 0xFFFFU));
  return 1;
}

int CParameterMap::Get(const char* name, int8_t& value) const {
  int32_t wide = 0;
  if (Get(name, wide) == 0) return 0;
  value = static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint32_t>(wide) & 0xFFU));
  return 1;
}

void CParameterMap::Parse(const char* text, size_t length) {
  if (text == nullptr) return;
  const std::string all(text, length);
  size_t position = 0U;
  for (;;) {
    const size_t end = all.find_first_of("\n\r", position);
    if (end == std::string::npos) return;  // text after the last line end is not read
    std::string line = all.substr(position, end - position);
    position = end + 1U;
    const size_t comment = line.find_first_of("/;#");
    if (comment != std::string::npos) line.resize(comment);
    const size_t separator = line.find_first_of("\t =");
    // A line that begins with a separator, such as an indented one, is skipped because its name
    // would be empty.
    if (separator == std::string::npos || separator == 0U) continue;
    // Any run of tabs, blanks and '=' counts as one separator: in "GAIN = 0x10" the name ends at
    // 4, the value starts at 7 and 16 is stored.
    const size_t valueStart = line.find_first_not_of("\t =", separator);
    if (valueStart == std::string::npos) continue;
    const std::string name = line.substr(0U, separator);
    // strtoul's reading of the number (base 0, optional sign), kept as 32 bits; an
    // embedded zero byte ends the text like any other non-digit.
    const std::string valueText = line.substr(valueStart);
    // Base 0 makes "010" octal 8; a value without digits gives 0 and is still stored.
    const uint32_t value = static_cast<uint32_t>(strtoul(valueText.c_str(), nullptr, 0));
    if (Set(name.c_str(), static_cast<int32_t>(value)) != 0) {
      LogTrace(g_log, __LINE__, "AltParam ", name.c_str(), value, 0U);
    }
  }
}
