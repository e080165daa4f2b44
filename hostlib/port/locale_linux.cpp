/*
 * Reads the user's locale from the environment: the interface language as a name, and the
 * measurement system as a digit. The digit comes from the C library's locale data, or from the
 * territory in the name when that locale cannot be loaded.
 */
#include "hostlib/port/locale.h"

#include <langinfo.h>
#include <locale.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

const char* FirstSet(const char* const* names) {
  for (; *names; ++names) {
    const char* value = getenv(*names);
    if (value && *value) return value;
  }
  return nullptr;
}

// Without the locale's data installed, the territories that measure in U.S. units.
char DigitFromTerritory(const char* name) {
  const char* underscore = strchr(name, '_');
  if (!underscore) return '0';
  const char* territory = underscore + 1;
  for (const char* us : {"US", "LR", "MM"}) {
    // "en_US.UTF-8" matches because a dot follows "US"; the letter test keeps a longer word such
    // as "USA" from matching.
    if (strncmp(territory, us, 2) == 0 && !isalpha(static_cast<unsigned char>(territory[2]))) return '1';
  }
  return '0';
}

}  // namespace

bool OsPortUiLocaleName(char* out, size_t size) {
  static const char* const kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG", nullptr};
  const char* value = FirstSet(kNames);
  // The terminator must fit too: the 11 characters of "de_CH.UTF-8" need a size of at least 12.
  if (!value || !out || size == 0 || strlen(value) >= size) return false;
  strcpy(out, value);
  return true;
}

char OsPortMeasurementDigit() {
  locale_t locale = newlocale(LC_MEASUREMENT_MASK, "", static_cast<locale_t>(nullptr));
  if (locale) {
    // The item is a single byte holding a number, not text, and belongs to the locale, so it is
    // read before the locale is freed.
    int system = nl_langinfo_l(_NL_MEASUREMENT_MEASUREMENT, locale)[0];
    freelocale(locale);
    if (system == 1) return '0';
    if (system == 2) return '1';
    return 0;
  }
  static const char* const kNames[] = {"LC_ALL", "LC_MEASUREMENT", "LANG", nullptr};
  const char* value = FirstSet(kNames);
  return value ? DigitFromTerritory(value) : '0';
}
