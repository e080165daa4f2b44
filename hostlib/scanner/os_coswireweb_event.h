#pragma once
// The text pieces of the web-API client's JSON: values written as JSON strings and
// members inserted into the scanner's event object.
#include <cstddef>

// text as the inside of a JSON string (quote, backslash and control characters
// escaped) into out; cut before an escape that does not fit.
void OsWirewebJsonString(char* out, size_t size, const char* text);
// Inserts members (`"a":"b",...` without braces) right after the opening brace of the
// object in text (the first '{' outside a string), with a comma unless the object is
// empty; false when text has no such brace or the result would not fit size.
bool OsWirewebInsertMembers(char* text, size_t size, const char* members);
