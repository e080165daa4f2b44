#pragma once
// The user's locale settings as the environment states them.
#include <cstddef>

// The locale that names the user interface language: the first non-empty of LC_ALL,
// LC_MESSAGES and LANG (for example "de_CH.UTF-8"); false when none is set.
[[nodiscard]] bool OsPortUiLocaleName(char* out, size_t size);

// The user's measurement system as a digit: '0' metric, '1' U.S.; 0 when unknown.
char OsPortMeasurementDigit();
