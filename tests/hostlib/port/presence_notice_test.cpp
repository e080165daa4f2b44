// The simulation's USB presence notices: what reads as an arrival or removal, what the
// announcer writes, and every prefix and flipped byte of a valid notice read safely.
#include <gtest/gtest.h>

#include <string>

#include "hostlib/port/presence_notice.h"
#include "tests/support/damaged_input.h"

namespace {

// Joins fields the way a notice carries them, each followed by a zero byte: "a" and "b" become the
// four bytes a, 0, b, 0.
std::string Notice(std::initializer_list<const char*> fields) {
  std::string text;
  for (const char* field : fields) text += std::string(field) + '\0';
  return text;
}

// A change needs an ACTION of exactly add or remove and a SUBSYSTEM of exactly usb, wherever they
// stand. When a field is repeated the last one wins, so add followed by bind is no change.
TEST(PresenceNoticeTest, WhatReadsAsAChange) {
  // Placed after a valid SUBSYSTEM=usb in its row. If this value were read, it would replace usb
  // as the later field; the expected true shows it is passed over.
  const std::string tooLong = "SUBSYSTEM=" + std::string(5000, 'a');
  const struct {
    const char* name;
    std::string notice;
    bool change;
  } rows[] = {
      {"a removal", Notice({"remove@/d", "ACTION=remove", "DEVPATH=/d", "SUBSYSTEM=usb", "DEVTYPE=usb_device"}), true},
      {"an arrival, fields in any order", Notice({"SUBSYSTEM=usb", "ACTION=add"}), true},
      {"the last field without its zero byte", Notice({"ACTION=add"}) + "SUBSYSTEM=usb", true},
      {"another action", Notice({"ACTION=change", "SUBSYSTEM=usb"}), false},
      {"another subsystem", Notice({"ACTION=add", "SUBSYSTEM=net"}), false},
      {"no subsystem", Notice({"ACTION=remove"}), false},
      {"a value that only begins so", Notice({"ACTION=added", "SUBSYSTEM=usbx"}), false},
      {"the later field counts", Notice({"ACTION=add", "SUBSYSTEM=usb", "ACTION=bind"}), false},
      {"a header only", Notice({"add@usb"}), false},
      {"a value too long is not read", Notice({"ACTION=add", "SUBSYSTEM=usb", tooLong.c_str()}), true},
      {"empty", std::string(), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The size goes along because a notice contains zero bytes, and measuring it as a C string
    // would stop after the first field.
    EXPECT_EQ(OsPortPresenceNoticeIsChange(row.notice.data(), row.notice.size()), row.change);
  }
}

TEST(PresenceNoticeTest, TheAnnouncersNoticeAndItsBounds) {
  char out[256];
  // The length counts the zero byte after the last field too, which is why it equals the size of
  // the joined fields. An empty action, a null path or a null buffer gives 0 instead of a partial
  // notice.
  const size_t length = OsPortPresenceNoticeMake(out, sizeof out, "remove", "/tmp/dev");
  EXPECT_EQ(std::string(out, length),
            Notice({"remove@/tmp/dev", "ACTION=remove", "DEVPATH=/tmp/dev", "SUBSYSTEM=usb", "DEVTYPE=usb_device"}));
  EXPECT_TRUE(OsPortPresenceNoticeIsChange(out, length));
  // Exactly its length fits; one byte less does not.
  EXPECT_EQ(OsPortPresenceNoticeMake(out, length, "remove", "/tmp/dev"), length);
  EXPECT_EQ(OsPortPresenceNoticeMake(out, length - 1, "remove", "/tmp/dev"), 0u);
  EXPECT_EQ(OsPortPresenceNoticeMake(out, sizeof out, "", "/tmp/dev"), 0u);
  EXPECT_EQ(OsPortPresenceNoticeMake(out, sizeof out, "add", nullptr), 0u);
  EXPECT_EQ(OsPortPresenceNoticeMake(nullptr, sizeof out, "add", "/d"), 0u);
}

TEST(PresenceNoticeTest, EveryPrefixAndFlippedByteIsReadSafely) {
  const std::string valid =
      Notice({"add@/tmp/dev", "ACTION=add", "DEVPATH=/tmp/dev", "SUBSYSTEM=usb", "DEVTYPE=usb_device"});
  // The answer is ignored because damage need not change it: a flipped byte in DEVPATH still
  // leaves a valid arrival. What counts is that reading each damaged copy ends without a fault.
  FeedDamagedInput(valid, DamagedInputEnd::kExact,
                   [](char* data, size_t size) { (void)OsPortPresenceNoticeIsChange(data, size); });
}

}  // namespace
