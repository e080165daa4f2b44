// The SSID record: one wireless network name as text, raw bytes and hex text at once.
// Every record these functions fill is zero past its content.
#include <cstring>

#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosusb.h"

namespace {

constexpr size_t kSsidBytes = sizeof(OsUsbSsid::abSsid);

// Fills a zeroed record from count bytes (at most 32).
void Fill(OsUsbSsid* record, const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  memset(record, 0, sizeof *record);
  record->bLength = static_cast<uint8_t>(count);
  for (size_t i = 0; i < count; ++i) {
    record->szSsid[i] = static_cast<char>(bytes[i]);
    record->abSsid[i] = bytes[i];
    record->szSsidHex[2 * i] = kDigits[bytes[i] >> 4];
    record->szSsidHex[2 * i + 1] = kDigits[bytes[i] & 15];
  }
}

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two characters as hex text: reading stops at the first non-digit ("1z" is 1, "zz" 0).
uint8_t PairValue(const char* pair) {
  const int high = Digit(pair[0]);
  if (high < 0) return 0;
  const int low = Digit(pair[1]);
  return static_cast<uint8_t>(low < 0 ? high : high * 16 + low);
}

}  // namespace

bool OsUsbSsidClear(OsUsbSsid* record) {
  if (record == nullptr) return false;
  memset(record, 0, sizeof *record);
  return true;
}

bool OsUsbSsidCopy(OsUsbSsid* dest, const OsUsbSsid* src) {
  if (dest == nullptr || src == nullptr) return false;
  memmove(dest, src, sizeof *dest);
  return true;
}

bool OsUsbSsidFromHex(OsUsbSsid* record, const char* hex) {
  if (record == nullptr || hex == nullptr) return false;
  const size_t length = strnlen(hex, 2 * kSsidBytes + 1);
  if (length > 2 * kSsidBytes) {
    OS_LOG(1, "usb>>> ssid is too big...<%s>", hex);
    return false;
  }
  if (length % 2 != 0) {
    OS_LOG(1, "usb>>> odd number of hexits, that can't be right...<%s> %d", hex, static_cast<int>(length));
    return false;
  }
  // The text may be the record's own hex field.
  char digits[2 * kSsidBytes + 1] = {};
  memcpy(digits, hex, length);
  memset(record, 0, sizeof *record);
  record->bLength = static_cast<uint8_t>(length / 2);
  for (size_t i = 0; i < length / 2; ++i) {
    // The digits are kept as given; the byte is their value, up to the first non-digit.
    record->szSsidHex[2 * i] = digits[2 * i];
    record->szSsidHex[2 * i + 1] = digits[2 * i + 1];
    const uint8_t byte = PairValue(digits + 2 * i);
    record->szSsid[i] = static_cast<char>(byte);
    record->abSsid[i] = byte;
  }
  return true;
}

bool OsUsbSsidToHex(OsUsbSsid* record, const char* text) {
  if (record == nullptr || text == nullptr) return false;
  const size_t length = strnlen(text, kSsidBytes + 1);
  if (length > kSsidBytes) {
    OS_LOG(1, "usb>>> ssid is too big...<%s>", text);
    return false;
  }
  // The text may be the record's own text field.
  uint8_t copy[kSsidBytes] = {};
  memcpy(copy, text, length);
  Fill(record, copy, length);
  return true;
}

bool OsUsbSsidBytesToHex(OsUsbSsid* record, const void* bytes, size_t count) {
  if (record == nullptr || bytes == nullptr || count == 0) return false;
  if (count > kSsidBytes) {
    // The bytes need not hold a zero: no more than count of them are shown.
    const size_t shown = strnlen(static_cast<const char*>(bytes), count);
    OS_LOG(1, "usb>>> ssid is too big...<%.*s>", static_cast<int>(shown), static_cast<const char*>(bytes));
    return false;
  }
  uint8_t copy[kSsidBytes] = {};
  memcpy(copy, bytes, count);
  Fill(record, copy, count);
  return true;
}
