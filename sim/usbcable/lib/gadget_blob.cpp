/*
 * Checks the head of a descriptor blob, then steps through its length-prefixed descriptors to
 * collect the high-speed interface number and endpoints. The lists lie one after another without
 * offsets, so the full-speed one must be walked to find where the high-speed one starts. Every
 * read is preceded by a check of the bytes left. On failure *out may hold what was gathered so
 * far.
 */
#include "sim/usbcable/lib/gadget_blob.h"

namespace usbcable {
namespace {

// The caller makes sure four bytes remain at this offset. Going through uint8_t keeps a byte such
// as 0x80 from being sign-extended over the higher ones.
uint32_t Le32(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

constexpr uint32_t kMagicV2 = 3;
constexpr uint32_t kHasFullSpeed = 1, kHasHighSpeed = 2, kHasSuperSpeed = 4;
constexpr size_t kHead = 12;  // magic, length, flags
constexpr uint8_t kInterfaceType = 4, kEndpointType = 5;

}  // namespace

bool ParseDescriptorBlob(const std::string& blob, GadgetInterface* out, std::string* why) {
  *out = GadgetInterface{};
  if (blob.size() < kHead) {
    *why = "the head is cut short";
    return false;
  }
  if (Le32(blob, 0) != kMagicV2) {
    *why = "not a descriptors blob of version 2";
    return false;
  }
  if (Le32(blob, 4) != blob.size()) {
    *why = "the length field is not the blob's size";
    return false;
  }
  const uint32_t flags = Le32(blob, 8);
  if (!(flags & kHasHighSpeed)) {
    *why = "no high-speed list";
    return false;
  }
  // The counts of the lists present, in speed order; other flags add no field here.
  size_t at = kHead;
  uint32_t counts[3] = {0, 0, 0};
  const uint32_t present[3] = {kHasFullSpeed, kHasHighSpeed, kHasSuperSpeed};
  for (int i = 0; i < 3; ++i) {
    if (!(flags & present[i])) continue;
    // at never passes the blob's size, so this unsigned subtraction cannot wrap.
    if (blob.size() - at < 4) {
      *why = "the counts are cut short";
      return false;
    }
    counts[i] = Le32(blob, at);
    at += 4;
  }
  // Walk the full-speed list to reach the high-speed one, then read that one.
  for (int list = 0; list < 2; ++list) {
    const uint32_t count = counts[list];
    for (uint32_t d = 0; d < count; ++d) {
      if (blob.size() - at < 2) {
        *why = "a descriptor is cut short";
        return false;
      }
      const uint8_t length = static_cast<uint8_t>(blob[at]);
      const uint8_t type = static_cast<uint8_t>(blob[at + 1]);
      // A length below 2 would not cover the two bytes just read, and 0 would leave the walk
      // standing still.
      if (length < 2 || blob.size() - at < length) {
        *why = "a descriptor's length is wrong";
        return false;
      }
      if (list == 1) {
        if (type == kInterfaceType && length >= 9) {
          // The interface descriptor must be the first in the list; one at any later position is
          // refused, an alternate setting included.
          if (!out->endpoints.empty() || d != 0) {
            *why = "more than one interface";
            return false;
          }
          out->number = static_cast<uint8_t>(blob[at + 2]);
        } else if (type == kEndpointType && length >= 7) {
          if (out->endpoints.size() >= static_cast<size_t>(kOsPortUsbMaxEndpoints)) {
            *why = "too many endpoints";
            return false;
          }
          OsPortUsbEndpoint e{};
          e.u8Address = static_cast<uint8_t>(blob[at + 2]);
          e.u32PipeType = static_cast<uint8_t>(blob[at + 3]) & 3u;
          // Little-endian, with only the low 11 bits kept as the size: bytes 00 02 give 0x200,
          // which is 512.
          e.u16MaxPacket = static_cast<uint16_t>(static_cast<uint8_t>(blob[at + 4]) |
                                                 static_cast<uint8_t>(blob[at + 5]) << 8) & 0x7FF;
          e.u8Interval = static_cast<uint8_t>(blob[at + 6]);
          out->endpoints.push_back(e);
        }
      }
      at += length;
    }
    if (list == 1 && (count == 0 || out->endpoints.empty())) {
      *why = "the high-speed list has no endpoint";
      return false;
    }
  }
  return true;
}

}  // namespace usbcable
