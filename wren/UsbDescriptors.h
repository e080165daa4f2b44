#pragma once
// What the gadget writes to and reads from a FunctionFS ep0 file: the descriptor blob of
// each function (full-, high- and super-speed lists), its strings blob and the 12-byte
// event. Every record is fixed-width and little-endian whatever the host's byte order,
// so the kernel reads the bytes it expects; the sizes are checked at compile time.
#include <cstddef>
#include <cstdint>
#include <string>

namespace usbffs {

// A little-endian 16- or 32-bit field of a wire record.
template <typename T>
struct Le {
  uint8_t bytes[sizeof(T)];
  static constexpr Le of(T value) {
    Le out{};
    for (size_t i = 0; i < sizeof(T); ++i) out.bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return out;
  }
  constexpr T value() const {
    T out = 0;
    for (size_t i = 0; i < sizeof(T); ++i) out = static_cast<T>(out | static_cast<T>(bytes[i]) << (8 * i));
    return out;
  }
};
using LeU16 = Le<uint16_t>;
using LeU32 = Le<uint32_t>;

constexpr uint32_t kDescriptorsMagic = 3;  // descriptors, version 2
constexpr uint32_t kStringsMagic = 2;
constexpr uint32_t kAllSpeeds = 7;  // full-, high- and super-speed lists present
constexpr uint16_t kLanguageEnUs = 0x0409;
constexpr uint8_t kEndpointIn = 0x80;

struct DescriptorsHead {
  LeU32 magic;
  LeU32 length;
  LeU32 flags;
  LeU32 fullSpeedCount;
  LeU32 highSpeedCount;
  LeU32 superSpeedCount;
};
static_assert(sizeof(DescriptorsHead) == 24, "FunctionFS descriptors head");

struct InterfaceDescriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bInterfaceNumber;
  uint8_t bAlternateSetting;
  uint8_t bNumEndpoints;
  uint8_t bInterfaceClass;
  uint8_t bInterfaceSubClass;
  uint8_t bInterfaceProtocol;
  uint8_t iInterface;
};
static_assert(sizeof(InterfaceDescriptor) == 9, "USB interface descriptor");

struct EndpointDescriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bEndpointAddress;
  uint8_t bmAttributes;
  LeU16 wMaxPacketSize;
  uint8_t bInterval;
};
static_assert(sizeof(EndpointDescriptor) == 7, "USB endpoint descriptor");

struct SuperSpeedCompanion {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bMaxBurst;
  uint8_t bmAttributes;
  LeU16 wBytesPerInterval;
};
static_assert(sizeof(SuperSpeedCompanion) == 6, "USB super-speed endpoint companion");

struct SuperSpeedEndpoint {
  EndpointDescriptor endpoint;
  SuperSpeedCompanion companion;
};
static_assert(sizeof(SuperSpeedEndpoint) == 13, "super-speed endpoint with its companion");

// One function's descriptors: an interface with N bulk endpoints at each speed.
template <size_t N>
struct DescriptorBlob {
  DescriptorsHead head;
  InterfaceDescriptor fullSpeedInterface;
  EndpointDescriptor fullSpeed[N];
  InterfaceDescriptor highSpeedInterface;
  EndpointDescriptor highSpeed[N];
  InterfaceDescriptor superSpeedInterface;
  SuperSpeedEndpoint superSpeed[N];
};
using Cfg1Intf0Descriptors = DescriptorBlob<6>;
using Cfg2Intf0Descriptors = DescriptorBlob<4>;
using Cfg2Intf1Descriptors = DescriptorBlob<2>;
static_assert(sizeof(Cfg1Intf0Descriptors) == 213, "configuration 1 interface 0 descriptors");
static_assert(sizeof(Cfg2Intf0Descriptors) == 159, "configuration 2 interface 0 descriptors");
static_assert(sizeof(Cfg2Intf1Descriptors) == 105, "configuration 2 interface 1 descriptors");

// One function's strings: one English string, the interface's name with its NUL.
struct StringsBlob {
  LeU32 magic;
  LeU32 length;
  LeU32 stringCount;
  LeU32 languageCount;
  LeU16 language;
  char interfaceName[13];
};
static_assert(sizeof(StringsBlob) == 31, "FunctionFS strings blob");

// One event as read from ep0: the setup packet, the type and alignment.
struct Event {
  uint8_t bRequestType;
  uint8_t bRequest;
  LeU16 wValue;
  LeU16 wIndex;
  LeU16 wLength;
  uint8_t type;
  uint8_t pad[3];
};
static_assert(sizeof(Event) == 12, "FunctionFS event");

enum EventType : uint8_t { kBind = 0, kUnbind = 1, kEnable = 2, kDisable = 3, kSetup = 4, kSuspend = 5, kResume = 6 };

// "BIND" to "RESUME"; a type above 6 has no name ("UNKNOWN").
const char* eventTypeName(uint8_t type);

// The blobs of the three functions, the endpoints in address order.
Cfg1Intf0Descriptors cfg1Intf0Descriptors();
Cfg2Intf0Descriptors cfg2Intf0Descriptors();
Cfg2Intf1Descriptors cfg2Intf1Descriptors();
// name is "Cfg1Intf0FFS", "Cfg2Intf0FFS" or "Cfg2Intf1FFS" (12 characters).
StringsBlob stringsBlob(const char* name);

// The product id the gadget presents for a stored text (automatic base) and its product
// string; `known` is false for an absent text or one outside the product table, which
// then presents the default product 0x1019.
struct UsbProduct {
  uint16_t id;
  const char* name;
  bool known;
  uint32_t read;  // the number read from the text (0 when absent or no number)
};
constexpr uint16_t kDefaultProductId = 0x1019;
UsbProduct usbProductFor(const std::string* storedText);

// Keeps the bytes of an event cut short by one read and puts them first in the next
// read, so every later event is read in step. At most 5 whole events per call.
class EventAssembler {
 public:
  static constexpr size_t kBufferSize = 60;
  static constexpr size_t kMaxEvents = kBufferSize / sizeof(Event);

  // The room the next read fills (after the kept bytes) and its size.
  uint8_t* readInto() { return m_buffer + m_kept; }
  size_t room() const { return kBufferSize - m_kept; }
  // Counts a read's bytes in; returns the whole events now at the front of the buffer
  // (copied to out, at most kMaxEvents) and keeps the rest for the next call.
  size_t add(size_t bytesRead, Event* out);
  size_t kept() const { return m_kept; }
  // The buffer from its start: the kept bytes, then what the last read brought.
  const uint8_t* data() const { return m_buffer; }

 private:
  uint8_t m_buffer[kBufferSize] = {};
  size_t m_kept = 0;
};

}  // namespace usbffs
