#pragma once
// Text helpers of the hub interface library for the lock task protocol's XML.
#include <cstddef>
#include <cstdint>

// Copies the text between the first openTag and the close tag after it into buffer,
// cut to size - 1 characters and terminated; one <![CDATA[ ... ]]> wrapper around the
// whole text is removed. Empty when a tag is absent. False when a tag is absent or an
// argument is null or size is 0 (the buffer then holds "" when it can).
bool xmlGetContent(const char* text, const char* openTag, const char* closeTag, char* buffer, size_t size);

// The text between the tags as an unsigned decimal number that fits 32 bits, blanks
// around it ignored; false (value untouched) when a tag is absent or the text is not
// such a number.
bool xmlGetContentDecimal(const char* text, const char* openTag, const char* closeTag, uint32_t* value);
