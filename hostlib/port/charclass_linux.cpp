// One locale object for "C.UTF-8" (built into Debian's C library), asked for every
// UTF-16 unit once; the answers are two bit tables, so a lookup takes no lock and no
// call into the C library.
#include <locale.h>
#include <wctype.h>

#include "hostlib/port/charclass.h"

namespace {

struct Tables {
  uint64_t control[65536 / 64] = {};
  uint64_t alnum[65536 / 64] = {};
};

Tables* Build() {
  static Tables tables;
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  for (uint32_t unit = 0; unit < 65536; ++unit) {
    bool control;
    bool alnum;
    if (utf8 != static_cast<locale_t>(0)) {
      control = iswcntrl_l(static_cast<wint_t>(unit), utf8) != 0;
      alnum = iswalnum_l(static_cast<wint_t>(unit), utf8) != 0;
    } else {
      // Without the locale (never on Debian 12) the ASCII classes still hold.
      control = unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) || unit == 0x2028 || unit == 0x2029;
      alnum = (unit >= '0' && unit <= '9') || (unit >= 'a' && unit <= 'z') || (unit >= 'A' && unit <= 'Z');
    }
    if (control) tables.control[unit / 64] |= uint64_t{1} << (unit % 64);
    if (alnum) tables.alnum[unit / 64] |= uint64_t{1} << (unit % 64);
  }
  if (utf8 != static_cast<locale_t>(0)) freelocale(utf8);
  return &tables;
}

// Built once, on first use, by the thread-safe initialisation of a local static.
const Tables& Classes() {
  static const Tables* const tables = Build();
  return *tables;
}

}  // namespace

bool OsPortCharIsControl(char16_t unit) { return (Classes().control[unit / 64] >> (unit % 64)) & 1; }

bool OsPortCharIsAlnum(char16_t unit) { return (Classes().alnum[unit / 64] >> (unit % 64)) & 1; }
