#include "wren/ConsoleLine.h"

#include <climits>
#include <cstdlib>

ConsoleLine ParseConsoleLine(const char* line) {
  ConsoleLine parsed;
  if (line == nullptr || line[0] == '\0') return parsed;
  parsed.command = line[0];
  // Out of range levels are held to int; they set nothing sensible but never overflow.
  const long level = std::strtol(line + 1, nullptr, 10);
  parsed.level = level > INT_MAX ? INT_MAX : level < INT_MIN ? INT_MIN : static_cast<int>(level);
  if (line[1] != '\0') parsed.targets = line + 2;
  return parsed;
}
