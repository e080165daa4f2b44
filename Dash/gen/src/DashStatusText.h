#pragma once
// Readers of the status items' texts that the panel shows (the status service's files
// are written by other processes).
#include <cstdint>
#include <string>

// The Wi-Fi level of a signal strength text (a decimal percentage): 6 above 76, 5 above
// 51, 4 above 26, else 3; compared unsigned, so a negative number is 6 and a text that
// is no decimal number (optional sign, digits, nothing else) 3.
uint32_t DashWifiLevel(const std::string& strength);
