#pragma once
// Character classes of UTF-16 units that do not depend on the program's locale: the
// classes of the C library's "C.UTF-8" locale, asked once and kept in a table.
#include <cstdint>

// iswcntrl of the unit (U+0000-U+001F, U+007F-U+009F, U+2028, U+2029 among others).
bool OsPortCharIsControl(char16_t unit);
// iswalnum of the unit (letters beyond ASCII included).
bool OsPortCharIsAlnum(char16_t unit);
