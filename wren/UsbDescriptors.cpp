/*
 * Fills the descriptor and strings blobs for a FunctionFS ep0 file, picks the USB product to
 * present and cuts the bytes read from ep0 into whole events. The three blob functions share one
 * template, so they differ only in endpoint count. Blobs and products are built afresh from
 * constants at each call. Only the event assembler keeps state: a caller reads into its free room,
 * then passes it the byte count.
 */
#include "wren/UsbDescriptors.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace usbffs {

namespace {

constexpr uint8_t kInterfaceType = 4;
constexpr uint8_t kEndpointType = 5;
constexpr uint8_t kCompanionType = 0x30;
constexpr uint8_t kBulk = 2;
constexpr uint8_t kVendorSpecific = 0xFF;
constexpr uint16_t kHighSpeedPacket = 512;
constexpr uint16_t kSuperSpeedPacket = 1024;

InterfaceDescriptor Interface(size_t endpoints) {
  return InterfaceDescriptor{9, kInterfaceType, 0, 0, static_cast<uint8_t>(endpoints), kVendorSpecific, kVendorSpecific,
                             kVendorSpecific, 1};
}

// Endpoints alternate IN and OUT from 0x81 on: 0x81, 0x02, 0x83, 0x04, ...
uint8_t Address(size_t index) {
  const auto number = static_cast<uint8_t>(index + 1);
  return (index % 2 == 0) ? static_cast<uint8_t>(number | kEndpointIn) : number;
}

template <size_t N>
DescriptorBlob<N> Build() {
  DescriptorBlob<N> blob{};
  blob.head.magic = LeU32::of(kDescriptorsMagic);
  // The length covers the whole blob, head included: 24 + 3 * 9 + 27 * N bytes, so 213 for N = 6.
  blob.head.length = LeU32::of(sizeof(blob));
  blob.head.flags = LeU32::of(kAllSpeeds);
  blob.head.fullSpeedCount = LeU32::of(1 + N);
  blob.head.highSpeedCount = LeU32::of(1 + N);
  // Each companion counts as a descriptor of its own here: N = 2 gives 5, against 3 at the other
  // speeds.
  blob.head.superSpeedCount = LeU32::of(1 + 2 * N);
  blob.fullSpeedInterface = Interface(N);
  blob.highSpeedInterface = Interface(N);
  blob.superSpeedInterface = Interface(N);
  for (size_t i = 0; i < N; ++i) {
    const uint8_t address = Address(i);
    const bool in = (address & kEndpointIn) != 0;
    blob.fullSpeed[i] = EndpointDescriptor{7, kEndpointType, address, kBulk, LeU16::of(0), 0};
    blob.highSpeed[i] =
        EndpointDescriptor{7, kEndpointType, address, kBulk, LeU16::of(kHighSpeedPacket), static_cast<uint8_t>(in ? 1 : 0)};
    blob.superSpeed[i].endpoint = EndpointDescriptor{7, kEndpointType, address, kBulk, LeU16::of(kSuperSpeedPacket), 0};
    blob.superSpeed[i].companion = SuperSpeedCompanion{6, kCompanionType, 0, 0, LeU16::of(0)};
  }
  return blob;
}

struct ProductRow {
  uint16_t id;
  const char* name;
};
// The first row must stay the one for kDefaultProductId, since the fallback takes its name from
// here.
constexpr ProductRow kProducts[] = {
    {0x1019, "Quillon V7020 Scanner"},  {0x101A, "Quillon V7040 Scanner"}, {0x101B, "Quillon V7030w Scanner"},
    {0x101C, "Quillon V7050w Scanner"}, {0x1026, "Quillon V7010 Scanner"},
};

}  // namespace

const char* eventTypeName(uint8_t type) {
  // Indexed by the event type, so the order must follow EventType.
  static const char* const kNames[] = {"BIND", "UNBIND", "ENABLE", "DISABLE", "SETUP", "SUSPEND", "RESUME"};
  return type < sizeof(kNames) / sizeof(kNames[0]) ? kNames[type] : "UNKNOWN";
}

Cfg1Intf0Descriptors cfg1Intf0Descriptors() { return Build<6>(); }
Cfg2Intf0Descriptors cfg2Intf0Descriptors() { return Build<4>(); }
Cfg2Intf1Descriptors cfg2Intf1Descriptors() { return Build<2>(); }

StringsBlob stringsBlob(const char* name) {
  // Zero-filling supplies the terminator, as the copy below stops at 12 characters; a longer name
  // is cut.
  StringsBlob blob{};
  blob.magic = LeU32::of(kStringsMagic);
  blob.length = LeU32::of(sizeof(blob));
  blob.stringCount = LeU32::of(1);
  blob.languageCount = LeU32::of(1);
  blob.language = LeU16::of(kLanguageEnUs);
  // The last byte stays the terminator whatever the name's length.
  std::strncpy(blob.interfaceName, name, sizeof(blob.interfaceName) - 1);
  return blob;
}

UsbProduct usbProductFor(const std::string* storedText) {
  UsbProduct product{kDefaultProductId, kProducts[0].name, false, 0};
  if (storedText == nullptr) return product;
  const char* text = storedText->c_str();
  char* end = nullptr;
  // Cleared first because strtoul sets errno on overflow but leaves it alone on success.
  errno = 0;
  // Base 0 takes "0x101A" and "4122" as the same id; text after the number is ignored.
  const unsigned long value = std::strtoul(text, &end, 0);
  if (end == text) return product;
  // A number beyond 32 bits reads as the largest one: it is no product id either way.
  product.read = (errno == ERANGE || value > UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(value);
  for (const ProductRow& row : kProducts) {
    if (row.id == product.read) return UsbProduct{row.id, row.name, true, product.read};
  }
  // An unlisted number still returns in `read`: 0x1020 gives id 0x1019, known false, read 0x1020.
  return product;
}

// With 5 bytes kept and 20 read, the total of 25 gives 2 events and leaves 1 byte for the next
// call. Since the total is capped at 60, fewer than 12 bytes stay behind, so the next read has
// room for at least 49. `out` needs space for kMaxEvents.
size_t EventAssembler::add(size_t bytesRead, Event* out) {
  const size_t total = m_kept + (bytesRead > room() ? room() : bytesRead);
  size_t events = total / sizeof(Event);
  if (events > kMaxEvents) events = kMaxEvents;
  std::memcpy(out, m_buffer, events * sizeof(Event));
  const size_t used = events * sizeof(Event);
  m_kept = total - used;
  std::memmove(m_buffer, m_buffer + used, m_kept);
  return events;
}

}  // namespace usbffs
