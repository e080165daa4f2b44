#pragma once
// The text pieces of the web-API client's JSON: values written as JSON strings and
// members inserted into the scanner's event object.
#include <cstddef>

// text as the inside of a JSON string (quote, backslash and control characters
// escaped) into out; cut before an escape that does not fit. The control characters are
// those the library's JSON reader refuses raw in a string: below 0x20, DEL, U+0080 to
// U+009F and U+2028/U+2029, each written as "\u" and four hex digits.
void OsWirewebJsonString(char* out, size_t size, const char* text);
// The escape of the character at text as OsWirewebJsonString writes it into piece (at
// least 8 bytes, terminated): the bytes of text it stands for (1 for a character written
// as it is, or for a byte of a longer UTF-8 sequence that needs no escape).
size_t OsWirewebJsonPiece(const char* text, char* piece);
// Inserts members (`"a":"b",...` without braces) right after the opening brace of the
// object in text (the first '{' outside a string), with a comma unless the object is
// empty; false when text has no such brace or the result would not fit size.
bool OsWirewebInsertMembers(char* text, size_t size, const char* members);
