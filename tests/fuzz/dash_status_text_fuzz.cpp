// Fuzz target of the panel's reader of status item texts: the Wi-Fi signal strength, a
// decimal text another process writes into the status folder. Every text gives one of
// the four levels, and a plain number below 1000 gives the level its value calls for.
#include <cstdint>
#include <string>

#include "Dash/gen/src/DashStatusText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const uint32_t level = DashWifiLevel(text);
  if (level < 3U || level > 6U) __builtin_trap();
  if (!text.empty() && text.size() <= 3U && text.find_first_not_of("0123456789") == std::string::npos) {
    const unsigned value = static_cast<unsigned>(std::stoul(text));
    const uint32_t want = value > 76U ? 6U : value > 51U ? 5U : value > 26U ? 4U : 3U;
    if (level != want) __builtin_trap();
  }
  return 0;
}
