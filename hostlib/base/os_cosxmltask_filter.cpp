// Outside text bound for an XML value. The readers of these texts (the library's
// reader, the hub's substring search) decode no entity reference and take a CDATA
// section as it stands, so escaping would change the value they see: a value is
// filtered instead, and ordinary values pass byte for byte. A plain value loses every
// '<', '&' and '>', so the document stays well-formed for any XML reader too (a '>'
// alone would be allowed, but not in "]]>").
#include <cstring>

#include "hostlib/base/os_logline.h"
#include "hostlib/base/os_cosxmltask.h"

size_t OsXmlTaskFilterValue(char* dest, size_t size, const char* value, bool cdata) {
  if (dest == nullptr || size == 0) return 0;
  dest[0] = '\0';
  if (value == nullptr) return 0;
  size_t out = 0;
  size_t removed = 0;
  for (size_t in = 0; value[in] != '\0';) {
    const unsigned char c = static_cast<unsigned char>(value[in]);
    if (cdata && strncmp(value + in, "]]>", 3) == 0) {
      in += 3;
      removed += 3;
      continue;
    }
    if (c < 0x20 || c == 0x7F || (!cdata && (c == '<' || c == '&' || c == '>'))) {
      ++in;
      ++removed;
      continue;
    }
    if (out + 1 >= size) {
      // What does not fit is cut, as every bounded copy of the library cuts.
      removed += strlen(value + in);
      break;
    }
    dest[out++] = static_cast<char>(c);
    ++in;
  }
  dest[out] = '\0';
  // A removal may join the bytes around it into a new end of section ("]]]]>>", or a
  // control character inside one): take those out too, until none is left.
  for (char* end = cdata ? strstr(dest, "]]>") : nullptr; end != nullptr; end = strstr(dest, "]]>")) {
    memmove(end, end + 3, strlen(end + 3) + 1);
    removed += 3;
  }
  if (removed != 0) OS_TRACE("xml>>> value filtered, %u bytes removed...<%s>", static_cast<unsigned>(removed), dest);
  return removed;
}
