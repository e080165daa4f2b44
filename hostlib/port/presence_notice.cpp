// The simulation's USB presence notices: reading and writing the uevent-shaped datagram.
#include "hostlib/port/presence_notice.h"

#include <cstring>
#include <initializer_list>

namespace {

constexpr size_t kMaxKey = 64;
constexpr size_t kMaxValue = 4096;

bool Equals(const char* text, size_t length, const char* word) {
  const size_t n = strlen(word);
  // The length is compared first, so memcmp stays inside the field and "usbx" is not "usb".
  return length == n && memcmp(text, word, n) == 0;
}

}  // namespace

// Walks the zero-ended fields once and keeps a verdict for each of the two keys; the order of the
// keys does not matter, and both must hold at the end.
bool OsPortPresenceNoticeIsChange(const char* bytes, size_t size) {
  if (bytes == nullptr) return false;
  bool usb = false;
  bool change = false;
  for (size_t at = 0; at < size;) {
    const void* zero = memchr(bytes + at, '\0', size - at);
    // Without a zero byte the last field runs to size; at then becomes size + 1 and the loop ends.
    const size_t end = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - bytes) : size;
    const char* field = bytes + at;
    const size_t length = end - at;
    at = end + 1;
    // The header ("ACTION@DEVPATH") and anything else without '=' says nothing here.
    const void* equals = memchr(field, '=', length);
    if (equals == nullptr) continue;
    const size_t keyLength = static_cast<size_t>(static_cast<const char*>(equals) - field);
    const char* value = field + keyLength + 1;
    // For "ACTION=add" the length is 10, the key 6 and the value 3.
    const size_t valueLength = length - keyLength - 1;
    if (keyLength > kMaxKey || valueLength > kMaxValue) continue;
    // Assigned rather than or-ed, so a later "SUBSYSTEM=net" takes back an earlier "usb".
    if (Equals(field, keyLength, "SUBSYSTEM")) usb = Equals(value, valueLength, "usb");
    if (Equals(field, keyLength, "ACTION"))
      change = Equals(value, valueLength, "add") || Equals(value, valueLength, "remove");
  }
  return usb && change;
}

size_t OsPortPresenceNoticeMake(char* out, size_t size, const char* action, const char* devpath) {
  if (out == nullptr || action == nullptr || devpath == nullptr || action[0] == '\0' || devpath[0] == '\0') return 0;
  size_t length = 0;
  bool fits = true;
  // One field of up to three pieces, ended by a zero byte.
  auto field = [&](const char* a, const char* b, const char* c) {
    for (const char* piece : {a, b, c}) {
      const size_t n = strlen(piece);
      // The >= leaves room for the zero byte: 8 bytes hold 7 characters. After one failure the
      // later fields write nothing.
      if (!fits || length + n >= size) {
        fits = false;
        return;
      }
      memcpy(out + length, piece, n);
      length += n;
    }
    out[length++] = '\0';
  };
  field(action, "@", devpath);
  field("ACTION=", action, "");
  field("DEVPATH=", devpath, "");
  field("SUBSYSTEM=", "usb", "");
  field("DEVTYPE=", "usb_device", "");
  // On 0, out may already hold the pieces that fitted.
  return fits ? length : 0;
}
