#pragma once
// Run-time overrides of tuning values: the names a program accepts, each with a 32-bit
// value, filled from an alteration text ("NAME = value" lines). Names that were not
// registered are ignored.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class CParameterMap {
 public:
  CParameterMap() = default;
  ~CParameterMap() = default;

  // Inserts name, or overwrites its value when present.
  void Add(const char* name, int32_t value);
  // 1 when name is present (its value stored), else 0.
  int Set(const char* name, int32_t value);
  // 1 with value set when name is present, else 0 with value untouched. The narrow
  // forms store the low bits.
  int Get(const char* name, int32_t& value) const;
  int Get(const char* name, int16_t& value) const;
  int Get(const char* name, int8_t& value) const;
  // Applies length bytes of an alteration text (need not be terminated); only lines
  // ended by '\n' or '\r' are read.
  void Parse(const char* text, size_t length);

 private:
  std::map<std::string, int32_t> m_values;
};
