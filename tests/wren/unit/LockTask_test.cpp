// The lock task protocol's texts: request items, the eight reply templates byte for
// byte, the patched length, USB ids and masked PC ids.
#include "wren/LockTask.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/damaged_input.h"

namespace {

// The templates as the protocol writes them, filled and patched here.
std::string Expected(const char* format, uint32_t taskId, const std::string& middle) {
  (void)format;
  // The id is padded to 20 digits, so 4294967295 gets ten zeros in front and every id leaves the
  // text equally long.
  std::string text = "<task bytes='00000000000000000000' id='" + std::string(20 - std::to_string(taskId).size(), '0') +
                     std::to_string(taskId) + "' reply='00000000000000000000'>\n" + middle + "</task>\n";
  // The length field starts at offset 13, right after "<task bytes='", and is 20 digits wide. A
  // three-digit length therefore overwrites offsets 30 to 32. Zeros are replaced one for one, so
  // the size measured before the patch still holds after it.
  const std::string length = std::to_string(text.size());
  text.replace(13 + 20 - length.size(), length.size(), length);
  return text;
}

// The extra lines go between the status and the ids, where the waking counts belong. The vid and
// pid are fixed here and must match the ids the template test passes to FormatLockReply.
std::string Status(const char* status, const std::string& extra = "") {
  return "   <reportstatus>\n       <status>" + std::string(status) + "</status>\n" + extra +
         "       <vid>0x1234</vid>\n       <pid>0x101A</pid>\n   </reportstatus>\n";
}

// The verdict is xmllint's exit status: pclose ends its input, waits for it and returns that
// status, so the machine running the tests needs xmllint.
bool XmlWellFormed(const std::string& text) {
  FILE* lint = popen("xmllint --noout - 2>/dev/null", "w");
  if (lint == nullptr) return false;
  std::fwrite(text.data(), 1, text.size(), lint);
  return pclose(lint) == 0;
}

TEST(LockTask, EveryReplyIsItsTemplateByteForByte) {
  LockReplyValues values;
  values.lockId = 1804289383;
  values.wakingCount = 7;
  values.wakingMax = 30;
  const std::string lockPart = "   <reportlock>\n       <lockid>1804289383</lockid>\n   </reportlock>\n";
  struct Case {
    LockReply reply;
    LockReplyValues values;
    std::string middle;
  };
  // Copied from values so that the lock id stays the one in lockPart, which both inquiry replies
  // begin with.
  LockReplyValues network = values;
  network.bulkOut = 2000;
  network.bulkIn = 2001;
  network.bulkOutInterrupt = 0;
  network.bulkInterrupt = 4001;
  LockReplyValues usb2 = values;
  usb2.bulkOut = 4;
  usb2.bulkIn = 131;
  usb2.bulkOutInterrupt = 2;
  usb2.bulkInterrupt = 129;
  // Every case carries a lock id, yet only Granted and the two inquiry replies may print it. The
  // one-interface inquiry lists all four bulk values under interface0, while the two-interface one
  // moves bulkoutinterrupt and bulkinterrupt to interface1.
  const Case cases[] = {
      {LockReply::Fail, values, Status("fail")},
      {LockReply::Busy, values, Status("busy")},
      {LockReply::NotOwner, values, Status("notowner")},
      {LockReply::Success, values, Status("success")},
      {LockReply::Waking, values,
       Status("waking", "       <wakingcount>7</wakingcount>\n       <wakingmax>30</wakingmax>\n")},
      {LockReply::Granted, values, lockPart + Status("success")},
      {LockReply::InquiryOneInterface, network,
       lockPart +
           "   <reportinquiry>\n       <interface0>\n           <bulkout>2000</bulkout>\n           "
           "<bulkin>2001</bulkin>\n           <bulkoutinterrupt>0</bulkoutinterrupt>\n           "
           "<bulkinterrupt>4001</bulkinterrupt>\n           <interrupt>0</interrupt>\n       </interface0>\n       "
           "<readtimeout>33</readtimeout>\n   </reportinquiry>\n" +
           Status("success")},
      {LockReply::InquiryTwoInterfaces, usb2,
       lockPart +
           "   <reportinquiry>\n       <interface0>\n           <bulkout>4</bulkout>\n           "
           "<bulkin>131</bulkin>\n           <interrupt>0</interrupt>\n       </interface0>\n       <interface1>\n"
           "           <bulkoutinterrupt>2</bulkoutinterrupt>\n           <bulkinterrupt>129</bulkinterrupt>\n"
           "       </interface1>\n       <readtimeout>33</readtimeout>\n   </reportinquiry>\n" +
           Status("success")},
  };
  for (const Case& c : cases) {
    // One digit and the ten digits of the largest uint32_t, to exercise both short and long zero
    // padding.
    for (const uint32_t taskId : {1U, 4294967295U}) {
      SCOPED_TRACE(c.middle.substr(0, 60) + " id " + std::to_string(taskId));
      char buffer[kLockReplyBufferSize];
      // The 17 must leave no trace in the text: Expected keeps the reply attribute at twenty zeros
      // for every case.
      const size_t length = FormatLockReply(buffer, c.reply, 17, taskId, c.values, "0x1234", "0x101A");
      const std::string expected = Expected(nullptr, taskId, c.middle);
      EXPECT_EQ(std::string(buffer, length), expected);
      // stoul drops the leading zeros of the patched field, so this ties the returned length to
      // the number the reply announces; a terminating NUL must not be counted.
      EXPECT_EQ(std::to_string(length), std::to_string(std::stoul(expected.substr(13, 20))));
      EXPECT_TRUE(XmlWellFormed(std::string(buffer, length)));
    }
  }
}

TEST(LockTask, RequestItemsAndTheTaskIdsTwentiethDigit) {
  // Holds both a lock and an unlock element, and an id whose only non-zero digit is the twentieth:
  // stopping after 19 digits would give 0 instead of 1.
  const char* request =
      "<task bytes='00000000000000000200' id='00000000000000000001' reply='00000000000000000000'>"
      "<resourcelock><testonly>true</testonly><pcid>PC-7</pcid><locktimeout>30</locktimeout>"
      "<userid><![CDATA[alice]]></userid><getinquiry>true</getinquiry></resourcelock>"
      "<resourceunlock></resourceunlock></task>";
  EXPECT_EQ(LockRequestKindOf(request), LockRequestKind::Lock) << "lock wins over unlock";
  EXPECT_EQ(LockRequestKindOf("<resourceunlock><lockid>5</lockid></resourceunlock>"), LockRequestKind::Unlock);
  EXPECT_EQ(LockRequestKindOf("<status/>"), LockRequestKind::Unrecognised);
  EXPECT_EQ(LockRequestTaskId(request), 1U) << "all 20 digits are read";
  EXPECT_EQ(LockRequestTaskId("id='00000000004294967295'"), 4294967295U);
  // An id too large for 32 bits stops at the maximum instead of wrapping, and a request without an
  // id gives 0.
  EXPECT_EQ(LockRequestTaskId("id='99999999999999999999'"), 4294967295U);
  EXPECT_EQ(LockRequestTaskId("<task>"), 0U);
  EXPECT_TRUE(LockRequestFlag(request, "testonly", 32));
  EXPECT_TRUE(LockRequestFlag(request, "getinquiry", 16));
  // A flag whose element is absent counts as false.
  EXPECT_FALSE(LockRequestFlag(request, "skiplocknotification", 32));
  EXPECT_EQ(LockRequestItem(request, "pcid", 64), "PC-7");
  // The CDATA wrapper is stripped and only its content is returned.
  EXPECT_EQ(LockRequestItem(request, "userid", 100), "alice");
  EXPECT_EQ(LockRequestItem(request, "locktimeout", 32), "30");
}

TEST(LockTask, UsbIdsAreWrittenAsTheHostReadsThem) {
  struct Case {
    const char* stored;
    bool present;
    const char* reply;
  };
  // Decimal text is converted, so 4122 (4096 + 26) becomes 0x101A, and hex letters become upper
  // case. Text that is no such number, like "abc" or "-1", comes back unchanged, and an empty id
  // stays empty whether present or not.
  const Case cases[] = {
      {"0x1234", true, "0x1234"},   {"4122", true, "0x101A"}, {"0x101a", true, "0x101A"}, {"", false, ""},
      {"0x10000", true, "0x10000"}, {"abc", true, "abc"},     {"-1", true, "-1"},         {"", true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LockReplyUsbId(c.stored, c.present), c.reply) << c.stored;
}

TEST(LockTask, PcidsAreMaskedInLogLines) {
  // The first four characters stay and each later one becomes a star, so the length is kept: 16
  // characters give 4 plus 12 stars. Shorter ids have nothing to mask.
  EXPECT_EQ(MaskPcid("0123456789abcdef"), "0123************");
  EXPECT_EQ(MaskPcid("PC1"), "PC1");
  EXPECT_EQ(MaskPcid(""), "");
}

TEST(LockTask, DamagedRequestsAreSearchedWithinTheirBytes) {
  const std::string request =
      "<task bytes='00000000000000000150' id='00000000000000000042' reply='00000000000000000000'>"
      "<resourceunlock><lockid>17</lockid></resourceunlock></task>";
  FeedDamagedInput(request, DamagedInputEnd::kNulTerminated, [](char* data, size_t) {
    (void)LockRequestKindOf(data);  // any answer; no read past the text
    (void)LockRequestTaskId(data);  // any answer; no read past the text
    // A limit of 32 yields at most 31 characters, however the damage changed the closing tag.
    EXPECT_LE(LockRequestItem(data, "lockid", 32).size(), 31U);
  });
  // The undamaged request must still parse, which shows that the damaged copies started from a
  // valid one.
  EXPECT_EQ(LockRequestTaskId(request.c_str()), 42U);
}

}  // namespace
