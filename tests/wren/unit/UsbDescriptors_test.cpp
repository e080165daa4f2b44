// The FunctionFS records the gadget writes and reads, checked against blobs built from the
// kernel's own structures; the product table; events cut across reads.
#include "wren/UsbDescriptors.h"

#include <endian.h>
#include <gtest/gtest.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies the record's memory as it stands, padding included, so T must be trivially copyable and
// its fields already in little-endian order. An array counts as one record: three uint32_t counts
// add 12 bytes. A size passed by hand must not exceed sizeof(T), or the copy reads past the
// record.
template <typename T>
void Append(std::vector<uint8_t>& out, const T& record, size_t size = sizeof(T)) {
  // resize and copy: GCC 12 at -O3 warns wrongly about a range insert here
  const size_t at = out.size();
  // The offset is noted before the resize and data() is asked for after it, because growing may
  // move the storage.
  out.resize(at + size);
  std::memcpy(out.data() + at, &record, size);
}

// The braces zero the struct, so the interface number and alternate setting stay 0. String index 1
// refers to the one string in the strings blob.
usb_interface_descriptor KernelInterface(uint8_t endpoints) {
  usb_interface_descriptor d{};
  d.bLength = USB_DT_INTERFACE_SIZE;
  d.bDescriptorType = USB_DT_INTERFACE;
  d.bNumEndpoints = endpoints;
  d.bInterfaceClass = USB_CLASS_VENDOR_SPEC;
  d.bInterfaceSubClass = 0xFF;
  d.bInterfaceProtocol = 0xFF;
  d.iInterface = 1;
  return d;
}

// The no_audio form is the 7-byte descriptor. The plain usb_endpoint_descriptor has two more bytes
// for audio, and appending it whole would shift everything behind it.
usb_endpoint_descriptor_no_audio KernelEndpoint(uint8_t address, uint16_t packet, uint8_t interval) {
  usb_endpoint_descriptor_no_audio d{};
  d.bLength = USB_DT_ENDPOINT_SIZE;
  d.bDescriptorType = USB_DT_ENDPOINT;
  d.bEndpointAddress = address;
  d.bmAttributes = USB_ENDPOINT_XFER_BULK;
  d.wMaxPacketSize = htole16(packet);
  d.bInterval = interval;
  return d;
}

// The blob as the kernel's structures lay it out, for the given endpoint addresses.
std::vector<uint8_t> KernelBlob(const std::vector<uint8_t>& addresses) {
  const auto n = static_cast<uint8_t>(addresses.size());
  std::vector<uint8_t> body;
  Append(body, KernelInterface(n));
  // The groups must come in the order full, high, super speed, the same order as the counts in
  // front of them.
  for (uint8_t a : addresses) Append(body, KernelEndpoint(a, 0, 0));
  Append(body, KernelInterface(n));
  // Only IN endpoints (bit 7 of the address set) carry an interval at high speed: 0x81 gets 1,
  // 0x02 gets 0.
  for (uint8_t a : addresses) Append(body, KernelEndpoint(a, 512, (a & USB_DIR_IN) ? 1 : 0));
  Append(body, KernelInterface(n));
  for (uint8_t a : addresses) {
    // Each super speed endpoint is followed directly by its own companion, so this group holds two
    // descriptors per endpoint.
    Append(body, KernelEndpoint(a, 1024, 0));
    usb_ss_ep_comp_descriptor companion{};
    companion.bLength = USB_DT_SS_EP_COMP_SIZE;
    companion.bDescriptorType = USB_DT_SS_ENDPOINT_COMP;
    Append(body, companion);
  }
  usb_functionfs_descs_head_v2 head{};
  head.magic = htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  head.flags = htole32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_HAS_SS_DESC);
  // These count descriptors, not bytes: six endpoints give 7, 7 and 13.
  const uint32_t counts[3] = {htole32(1U + n), htole32(1U + n), htole32(1U + 2U * n)};
  // The length covers the whole blob, head and counts included, which is why the body is built
  // first. Six endpoints give 12 + 12 + 51 + 51 + 87 = 213.
  head.length = htole32(static_cast<uint32_t>(sizeof(head) + sizeof(counts) + body.size()));
  std::vector<uint8_t> blob;
  Append(blob, head);
  Append(blob, counts);
  blob.insert(blob.end(), body.begin(), body.end());
  return blob;
}

template <typename T>
std::vector<uint8_t> Bytes(const T& record) {
  std::vector<uint8_t> out;
  Append(out, record);
  return out;
}

TEST(UsbDescriptors, EachFunctionsBlobIsTheKernelsLayout) {
  struct Case {
    std::vector<uint8_t> ours;
    std::vector<uint8_t> addresses;
    // Written out as a number, so that an error made alike in the blob and in KernelBlob still
    // shows. Four endpoints give 24 + 37 + 37 + 61 = 159.
    size_t length;
  };
  const Case cases[] = {
      {Bytes(usbffs::cfg1Intf0Descriptors()), {0x81, 0x02, 0x83, 0x04, 0x85, 0x06}, 213},
      {Bytes(usbffs::cfg2Intf0Descriptors()), {0x81, 0x02, 0x83, 0x04}, 159},
      {Bytes(usbffs::cfg2Intf1Descriptors()), {0x81, 0x02}, 105},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.ours.size(), c.length);
    EXPECT_EQ(c.ours, KernelBlob(c.addresses)) << "blob of " << c.addresses.size() << " endpoints";
  }
}

// The 31 bytes are 16 of head, 2 of language code, 12 of name and 1 for the closing NUL, so the
// length holds only for names of 12 characters.
TEST(UsbDescriptors, StringsBlobsAre31BytesWithTheInterfaceName) {
  for (const char* name : {"Cfg1Intf0FFS", "Cfg2Intf0FFS", "Cfg2Intf1FFS"}) {
    std::vector<uint8_t> expected;
    usb_functionfs_strings_head head{};
    head.magic = htole32(FUNCTIONFS_STRINGS_MAGIC);
    head.length = htole32(31);
    head.str_count = htole32(1);
    head.lang_count = htole32(1);
    Append(expected, head);
    const uint16_t language = htole16(0x0409);
    Append(expected, language);
    // The + 1 takes the terminating NUL along; FunctionFS strings end with it.
    expected.insert(expected.end(), name, name + std::strlen(name) + 1);
    EXPECT_EQ(Bytes(usbffs::stringsBlob(name)), expected) << name;
  }
}

TEST(UsbDescriptors, EventIsTheKernelsEventWithItsTypeNames) {
  // The memcpy below relies on equal sizes, as it copies sizeof(ours) bytes out of the kernel's
  // struct.
  EXPECT_EQ(sizeof(usbffs::Event), sizeof(usb_functionfs_event));
  usb_functionfs_event kernel{};
  kernel.u.setup.bRequestType = 0x81;
  kernel.u.setup.bRequest = USB_REQ_GET_INTERFACE;
  // The two bytes differ, so a swapped reading would give 0x3412 and fail.
  kernel.u.setup.wValue = htole16(0x1234);
  kernel.u.setup.wIndex = htole16(0x0201);
  kernel.u.setup.wLength = htole16(1);
  kernel.type = FUNCTIONFS_SETUP;
  usbffs::Event ours{};
  std::memcpy(&ours, &kernel, sizeof(ours));
  EXPECT_EQ(ours.bRequestType, 0x81);
  EXPECT_EQ(ours.bRequest, 10);
  EXPECT_EQ(ours.wValue.value(), 0x1234);
  EXPECT_EQ(ours.wIndex.value(), 0x0201);
  EXPECT_EQ(ours.wLength.value(), 1);
  EXPECT_EQ(ours.type, usbffs::kSetup);
  // The last two rows lie outside the kernel's types: 7 is the first value after RESUME, 255 the
  // largest a byte holds.
  const struct {
    uint8_t type;
    const char* name;
  } names[] = {{FUNCTIONFS_BIND, "BIND"},       {FUNCTIONFS_UNBIND, "UNBIND"},   {FUNCTIONFS_ENABLE, "ENABLE"},
               {FUNCTIONFS_DISABLE, "DISABLE"}, {FUNCTIONFS_SETUP, "SETUP"},     {FUNCTIONFS_SUSPEND, "SUSPEND"},
               {FUNCTIONFS_RESUME, "RESUME"},   {7, "UNKNOWN"},                  {255, "UNKNOWN"}};
  for (const auto& row : names) EXPECT_STREQ(usbffs::eventTypeName(row.type), row.name);
}

// Automatic base means that "4122" is read as decimal and "0x101A" as hex, both giving 0x101A.
// Whatever is absent, unreadable or not in the table falls back to 0x1019 with known false, while
// a stored "0x1019" gives the same product with known true. "0x10000101A" must fall back as well:
// cut to 32 bits it would pass for 0x101A.
TEST(UsbDescriptors, ProductTableReadsTheStoredIdWithAutomaticBase) {
  const struct {
    const char* stored;  // nullptr: no stored id
    uint16_t id;
    const char* name;
    bool known;
  } cases[] = {
      {"4134", 0x1026, "Quillon V7010 Scanner", true},   {"0x101A", 0x101A, "Quillon V7040 Scanner", true},
      {"4122", 0x101A, "Quillon V7040 Scanner", true},   {"0x101b", 0x101B, "Quillon V7030w Scanner", true},
      {"0x101C", 0x101C, "Quillon V7050w Scanner", true}, {"0x1019", 0x1019, "Quillon V7020 Scanner", true},
      {nullptr, 0x1019, "Quillon V7020 Scanner", false}, {"0x9999", 0x1019, "Quillon V7020 Scanner", false},
      {"", 0x1019, "Quillon V7020 Scanner", false},      {"pid", 0x1019, "Quillon V7020 Scanner", false},
      {"0x10000101A", 0x1019, "Quillon V7020 Scanner", false},
  };
  for (const auto& c : cases) {
    // A std::string must not be built from a null pointer, so an absent id gets a placeholder here
    // and is passed on as nullptr below.
    const std::string text = c.stored ? c.stored : "";
    const usbffs::UsbProduct product = usbffs::usbProductFor(c.stored ? &text : nullptr);
    const std::string label = c.stored ? c.stored : "(absent)";
    EXPECT_EQ(product.id, c.id) << label;
    EXPECT_STREQ(product.name, c.name) << label;
    EXPECT_EQ(product.known, c.known) << label;
  }
  const std::string unknown = "0x9999";
  EXPECT_EQ(usbffs::usbProductFor(&unknown).read, 0x9999U) << "the unknown id is what the line names";
}

// Feeds a byte stream to the assembler in the given read sizes; returns the event types
// in the order they were handed out.
std::vector<uint8_t> Replay(const std::vector<uint8_t>& stream, const std::vector<size_t>& reads) {
  // One assembler serves all the reads, since it has to keep the front part of a cut event until
  // the rest arrives.
  usbffs::EventAssembler assembler;
  std::vector<uint8_t> types;
  size_t at = 0;
  for (size_t size : reads) {
    // The copy below does not check the space itself. The read sizes must also add up to no more
    // than the stream holds.
    EXPECT_LE(size, assembler.room());
    std::memcpy(assembler.readInto(), stream.data() + at, size);
    at += size;
    usbffs::Event events[usbffs::EventAssembler::kMaxEvents];
    const size_t count = assembler.add(size, events);
    for (size_t i = 0; i < count; ++i) types.push_back(events[i].type);
  }
  return types;
}

// Builds one 12-byte event per type. The request byte is 0xA0 plus the type, a value that is no
// event type, so a reader that loses its alignment and takes it for the type is noticed.
std::vector<uint8_t> Stream(const std::vector<uint8_t>& types) {
  std::vector<uint8_t> out;
  for (uint8_t type : types) {
    usbffs::Event e{};
    e.bRequest = static_cast<uint8_t>(0xA0 + type);
    e.type = type;
    Append(out, e);
  }
  return out;
}

// Events are 12 bytes long, so {18, 6} cuts the second event in half, {1, 1, 10, 11, 13} mixes
// single bytes with a cut one byte before an event's end, and {59, 1} holds back the last byte of
// five events. The sizes in each row must add up to 12 times its number of types.
TEST(UsbDescriptors, EventsCutAcrossReadsAreHandledOnceInOrder) {
  const struct {
    std::vector<uint8_t> types;
    std::vector<size_t> reads;
  } cases[] = {
      {{usbffs::kEnable}, {5, 7}},
      {{usbffs::kEnable, usbffs::kDisable}, {18, 6}},
      {{usbffs::kSetup, usbffs::kEnable, usbffs::kSuspend}, {1, 1, 10, 11, 13}},
      {{0, 1, 2, 3, 4, 5, 6}, {60, 24}},
      {{2, 3, 2, 3, 2}, {59, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Replay(Stream(c.types), c.reads), c.types);
  }
  // Every cut of a stream of three events gives the three in order.
  const std::vector<uint8_t> three = {usbffs::kEnable, usbffs::kSetup, usbffs::kDisable};
  // The ends of the range give an empty read, first or last, which must neither add nor lose an
  // event. Cuts at 12 and 24 fall exactly between events.
  for (size_t cut = 0; cut <= 36; ++cut) {
    EXPECT_EQ(Replay(Stream(three), {cut, 36 - cut}), three) << "cut at " << cut;
  }
}

}  // namespace
