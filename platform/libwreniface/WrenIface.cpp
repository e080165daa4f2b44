/*
 * Pulls single values out of XML text by plain substring search, without parsing it: tags are
 * matched literally and entities are not decoded. Both public functions get a view into the
 * caller's text from Between, then either copy it into a buffer or convert it to a number. No
 * state is kept between calls.
 */
#include "platform/libwreniface/WrenIface.h"

#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kCdataOpen = "<![CDATA[";
constexpr std::string_view kCdataClose = "]]>";

// The text between the tags; false when either tag is missing.
bool Between(const char* text, const char* openTag, const char* closeTag, std::string_view* content) {
  if (text == nullptr || openTag == nullptr || closeTag == nullptr || *openTag == '\0' || *closeTag == '\0') {
    return false;
  }
  const char* open = std::strstr(text, openTag);
  if (open == nullptr) return false;
  const char* begin = open + std::strlen(openTag);
  // The search starts behind the opening tag, so a closing tag that stands earlier in the text is
  // passed over.
  const char* end = std::strstr(begin, closeTag);
  if (end == nullptr) return false;
  std::string_view found(begin, static_cast<size_t>(end - begin));
  // Only content that starts and ends with the markers is unwrapped; a blank outside them keeps
  // the wrapper. A wrapped 7 has 13 characters: 9 go in front, 3 behind, and one is left.
  if (found.size() >= kCdataOpen.size() + kCdataClose.size() && found.substr(0, kCdataOpen.size()) == kCdataOpen &&
      found.substr(found.size() - kCdataClose.size()) == kCdataClose) {
    found = found.substr(kCdataOpen.size(), found.size() - kCdataOpen.size() - kCdataClose.size());
  }
  *content = found;
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool xmlGetContent(const char* text, const char* openTag, const char* closeTag, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return false;
  buffer[0] = '\0';
  std::string_view content;
  if (!Between(text, openTag, closeTag, &content)) return false;
  // One byte is kept for the terminator: with size 4, "12345" becomes "123", and the result is
  // still true.
  const size_t length = content.size() < size - 1 ? content.size() : size - 1;
  std::memcpy(buffer, content.data(), length);
  buffer[length] = '\0';
  return true;
}

bool xmlGetContentDecimal(const char* text, const char* openTag, const char* closeTag, uint32_t* value) {
  std::string_view content;
  if (value == nullptr || !Between(text, openTag, closeTag, &content)) return false;
  while (!content.empty() && IsBlank(content.front())) content.remove_prefix(1);
  while (!content.empty() && IsBlank(content.back())) content.remove_suffix(1);
  if (content.empty()) return false;
  uint64_t number = 0;
  for (const char c : content) {
    if (c < '0' || c > '9') return false;
    number = number * 10U + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit sum from overflowing; 4294967296 is refused at
    // its tenth digit.
    if (number > UINT32_MAX) return false;
  }
  *value = static_cast<uint32_t>(number);
  return true;
}
