/*
 * Parses a signal strength text digit by digit in wrapping unsigned arithmetic and maps the number
 * to a level.
 */
#include "Dash/gen/src/DashStatusText.h"

#include <cctype>

uint32_t DashWifiLevel(const std::string& strength) {
  // The value modulo 2^32, as an unsigned comparison of the number sees it.
  uint32_t value = 0U;
  size_t at = 0U;
  const bool negative = !strength.empty() && strength[0] == '-';
  if (negative || (!strength.empty() && strength[0] == '+')) at = 1U;
  bool digits = at < strength.size();
  for (size_t i = at; i < strength.size() && digits; ++i) {
    if (std::isdigit(static_cast<unsigned char>(strength[i])) == 0) {
      digits = false;
    } else {
      // Overflow wraps rather than fails: "4294967297" becomes 1 and gives level 3.
      value = value * 10U + static_cast<uint32_t>(strength[i] - '0');
    }
  }
  if (!digits) value = 0U;
  // "-5" becomes 4294967291 and so level 6, while "-0" stays 0 and gives level 3.
  if (negative) value = 0U - value;
  if (value > 76U) return 6U;
  if (value > 51U) return 5U;
  if (value > 26U) return 4U;
  return 3U;
}
