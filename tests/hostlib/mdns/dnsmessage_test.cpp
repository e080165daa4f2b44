// The DNS message reader: records of well-formed replies, and damaged replies refused
// whole (nothing delivered) under the sanitizers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostlib/scanner/os_cosdnsmessage.h"
#include "tests/hostlib/mdns/dns_wire.h"
#include "tests/support/damaged_input.h"
#include "tests/support/guarded_bytes.h"

namespace {

// Holds copies of the text, so an entry stays usable after the parser's callback has returned.
// Section counts from 0 in the order of the header's counts: 0 questions, 1 answers, 2 authority,
// 3 additional.
struct Seen {
  uint32_t section;
  uint16_t type;
  uint16_t rrclass;
  uint32_t ttl;
  std::string owner;
  std::string data;  // the type's data as text
};

// The record's type decides which member of data is read. A type without a case gives an empty
// text, and AAAA shows bytes 0, 1 and 15 only, so fe80::2 becomes "fe80..02".
std::string DataText(const OsDnsRecord& r) {
  char text[64];
  switch (r.usType) {
    case 1:
      snprintf(text, sizeof text, "%u.%u.%u.%u", r.data.abIpv4[0], r.data.abIpv4[1], r.data.abIpv4[2],
               r.data.abIpv4[3]);
      return text;
    case 28:
      snprintf(text, sizeof text, "%02x%02x..%02x", r.data.abIpv6[0], r.data.abIpv6[1], r.data.abIpv6[15]);
      return text;
    case 12:
      return r.data.szPtr;
    case 33:
      snprintf(text, sizeof text, "%u %u %u ", r.data.srv.usPriority, r.data.srv.usWeight, r.data.srv.usPort);
      // The target is appended as a string, so its length is not bound by the 64 bytes of text.
      return text + std::string(r.data.srv.szTarget);
    case 16: {
      // The leading count tells a TXT without strings, "0:", from one holding a single empty
      // string, "1:|".
      std::string out = std::to_string(r.data.txt.ulCount) + ":";
      for (uint32_t i = 0; i < r.data.txt.ulCount; ++i) out += std::string(r.data.txt.aszText[i]) + "|";
      return out;
    }
    default:
      return "";
  }
}

bool Collect(void* context, const OsDnsRecord* r, uint16_t rrclass, uint32_t section) {
  // A question has a type but no data. Without the test for section 0, a PTR question would put
  // whatever szPtr holds into the result.
  static_cast<std::vector<Seen>*>(context)->push_back(
      {section, r->usType, rrclass, r->ulTtl, r->szOwner, section == 0 ? "" : DataText(*r)});
  return true;
}

// Parses the bytes from a block of exactly their size.
bool Parse(const std::vector<uint8_t>& bytes, std::vector<Seen>* seen, OsDnsHeader* header = nullptr) {
  // One work record serves every call, so each message is parsed over what the one before it left
  // there. The function must not run on two threads at once.
  static std::unique_ptr<OsDnsRecord> work(new OsDnsRecord());
  GuardedBytes guarded(bytes.data(), bytes.size());
  return OsDnsMessageParse(guarded.Get<uint8_t>(), bytes.size(), header, work.get(), Collect, seen);
}

TEST(DnsMessage, ScannerReplyGivesItsRecordsInOrderWithCompressedNames) {
  std::vector<Seen> seen;
  OsDnsHeader header{};
  DnsWire w = ScannerReply();
  // ScannerReply writes id 0, which the zeroed header would match even if the parser never filled
  // it in; 0x1234 makes the check below count.
  w.Put(0, 0x1234);
  ASSERT_TRUE(Parse(w.bytes, &seen, &header));
  EXPECT_EQ(header.usId, 0x1234);
  EXPECT_EQ(header.usFlags, 0x8400);
  EXPECT_EQ(header.usAnswers, 1);
  EXPECT_EQ(header.usAdditionals, 3);
  ASSERT_EQ(seen.size(), 4u);
  // The classes differ because NameRecord writes 1 by default and Record 0x8001: the callback must
  // get the class with its cache flush bit still set.
  const Seen expected[] = {
      {1, 12, 1, 120, "_scanner._tcp.local", "Scan1._scanner._tcp.local"},
      {3, 33, 1, 120, "Scan1._scanner._tcp.local", "0 0 5000 scan1.local"},
      {3, 16, 0x8001, 120, "Scan1._scanner._tcp.local", "4:vid=1234|pid=101a|sn=ABC123|lockportin=5001|"},
      {3, 1, 0x8001, 120, "scan1.local", "10.77.0.2"},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].section, expected[i].section);
    EXPECT_EQ(seen[i].type, expected[i].type);
    EXPECT_EQ(seen[i].rrclass, expected[i].rrclass);
    EXPECT_EQ(seen[i].ttl, expected[i].ttl);
    EXPECT_EQ(seen[i].owner, expected[i].owner);
    EXPECT_EQ(seen[i].data, expected[i].data);
  }
}

// Well-formed messages, one record or question each after the header.
struct GoodCase {
  const char* what;
  DnsWire wire;
  const char* owner;
  uint16_t type;
  // A null pointer means that only the string count at the start of the data text is compared.
  const char* data;
};

DnsWire One(const std::string& owner, uint16_t type, const std::vector<uint8_t>& data) {
  DnsWire w;
  w.Counts(0, 1, 0, 0);
  w.Record(owner, type, 10, data);
  return w;
}

TEST(DnsMessage, WellFormedRecordsTable) {
  std::vector<uint8_t> v6(16, 0);
  v6[0] = 0xfe, v6[1] = 0x80, v6[15] = 0x02;
  DnsWire question;
  question.Counts(1, 0, 0, 0);
  question.Question("_scanner._tcp.local", 12, 0x8001);
  DnsWire uncompressedPtr;
  uncompressedPtr.Counts(0, 1, 0, 0);
  uncompressedPtr.NameRecord("_scanner._tcp.local", -1, 12, 10, "My Scanner._scanner._tcp.local", -1);
  DnsWire other;  // a record of another type, then an A record: the other one is passed over
  // Both records are counted as authority records, so this case also covers a section the
  // scanner's reply leaves empty.
  other.Counts(0, 0, 2, 0);
  other.Record("x.local", 5, 10, {1, 'y', 0});
  other.Record("x.local", 1, 10, {1, 2, 3, 4});
  // Each string takes 4 bytes with its length, 1200 in all. The strings beyond the 256th are
  // dropped, but the record is still accepted.
  std::vector<std::string> many(300, "k=v");
  GoodCase cases[] = {
      {"question", question, "_scanner._tcp.local", 12, ""},
      {"A", One("h.local", 1, {192, 168, 1, 9}), "h.local", 1, "192.168.1.9"},
      {"AAAA", One("h.local", 28, v6), "h.local", 28, "fe80..02"},
      {"PTR, no compression, a blank", uncompressedPtr, "_scanner._tcp.local", 12, "My Scanner._scanner._tcp.local"},
      {"TXT of several strings", One("i.local", 16, DnsWire::Txt({"a=1", "", "b=22"})), "i.local", 16, "3:a=1||b=22|"},
      {"TXT empty", One("i.local", 16, {}), "i.local", 16, "0:"},
      {"TXT of one empty string", One("i.local", 16, {0}), "i.local", 16, "1:|"},
      {"TXT of 300 strings keeps 256", One("i.local", 16, DnsWire::Txt(many)), "i.local", 16, nullptr},
      {"another type passed over", other, "x.local", 1, "1.2.3.4"},
      {"escaped bytes as received", One("a\\b.local", 1, {1, 1, 1, 1}), "a\\b.local", 1, "1.1.1.1"},
  };
  for (GoodCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Seen> seen;
    ASSERT_TRUE(Parse(c.wire.bytes, &seen));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].owner, c.owner);
    EXPECT_EQ(seen[0].type, c.type);
    if (c.data != nullptr) {
      EXPECT_EQ(seen[0].data, c.data);
    } else {
      EXPECT_EQ(seen[0].data.substr(0, 4), "256:");
    }
  }
}

// Names: 16 pointers are followed, 17 are not; 255 characters are the most.
TEST(DnsMessage, NameLimits) {
  for (int pointers : {16, 17}) {
    SCOPED_TRACE(pointers);
    DnsWire w;
    w.Counts(0, 1, 0, 0);
    size_t last = w.Name("end.local");
    // Each name here is a bare pointer to the one before: "end.local" is at 12 and takes 11 bytes,
    // the first pointer is at 23 and leads to 12, the next at 25 leads to 23. The record's own
    // owner is the last pointer, hence one fewer in the loop.
    for (int i = 0; i < pointers - 1; ++i) last = w.Name("", static_cast<int>(last));
    w.Record("", 1, 10, {1, 2, 3, 4}, static_cast<int>(last));
    // The chain sits between the header and the record, where the resolver expects the
    // record: the name is read through the decoder directly.
    char text[256];
    size_t wire = 0;
    const size_t owner = w.Size() - 16;  // the record's owner: a pointer, then 10 + 4 bytes
    EXPECT_EQ(OsDnsNameDecode(w.bytes.data(), w.Size(), owner, text, sizeof text, &wire), pointers == 16);
    EXPECT_STREQ(text, pointers == 16 ? "end.local" : "");
  }
  // 4 labels of 63 = 257 bytes on the wire with the final zero: over 255.
  for (int labels : {3, 4}) {
    std::string name;
    for (int i = 0; i < labels; ++i) name += std::string(i ? "." : "") + std::string(63, static_cast<char>('a' + i));
    std::vector<Seen> seen;
    EXPECT_EQ(Parse(One(name, 1, {1, 2, 3, 4}).bytes, &seen), labels == 3) << labels;
    if (labels == 3) {
      // Three labels of 63 and the two dots between them.
      EXPECT_EQ(seen.at(0).owner.size(), 191u);
    }
  }
}

struct BadCase {
  const char* what;
  DnsWire wire;
};

// Takes a plain function pointer, so the lambdas cannot capture anything. Each starts from a fresh
// 12-byte header, which makes 12 the offset of the first name.
DnsWire Damaged(void (*build)(DnsWire&)) {
  DnsWire w;
  build(w);
  return w;
}

TEST(DnsMessage, DamagedMessagesAreRefusedWhole) {
  BadCase cases[] = {
      {"pointer to itself", Damaged([](DnsWire& w) {
         // The first record is sound and the second is not. The empty result expected below
         // therefore means that nothing may be delivered until the whole message has been checked.
         w.Counts(0, 2, 0, 0);
         w.Record("ok.local", 1, 10, {1, 1, 1, 1});
         // Size() is taken before Record writes anything, so it is the offset at which the pointer
         // itself will stand.
         w.Record("", 1, 10, {1, 2, 3, 4}, static_cast<int>(w.Size()));
       })},
      {"pointer loop of two", Damaged([](DnsWire& w) {
         w.Counts(0, 1, 0, 0);
         const size_t at = w.Size();
         // With at = 12, the label fills 12 and 13 and its pointer at 14 leads to 16, where the
         // second pointer leads back to 12.
         w.Name("a", static_cast<int>(at + 4));  // "a" then a pointer to the pointer after it
         w.Name("", static_cast<int>(at));
         w.Fixed(1, 1, 10, 4);
         w.Words(2, 0);
       })},
      {"pointer forward", Damaged([](DnsWire& w) {
         w.Counts(0, 1, 0, 0);
         // The target, 14, is the high byte of the type field, a zero that would read as the end
         // of a name. Only the forward direction makes this pointer bad.
         w.Record("", 1, 10, {1, 2, 3, 4}, static_cast<int>(w.Size() + 2));
       })},
      {"pointer past the end", Damaged([](DnsWire& w) {
         w.Counts(0, 1, 0, 0);
         // The highest offset a pointer's 14 bits can hold, in a message of 28 bytes.
         w.Record("", 1, 10, {1, 2, 3, 4}, 0x3FFF);
       })},
      {"PTR data pointing past the end", Damaged([](DnsWire& w) {
         w.Counts(0, 1, 0, 0);
         w.NameRecord("s.local", -1, 12, 10, "", 0x3000);
       })},
      {"name longer than 255", Damaged([](DnsWire& w) {
         w.Counts(0, 1, 0, 0);
         // On the wire this is 3 * 64 + 63 + 1 = 256 bytes, one too many, though the dotted text
         // has only 254 characters. A check on the text length alone would let it through.
         w.Record(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                      std::string(62, 'd'),
                  1, 10, {1, 2, 3, 4});
       })},
      {"RDATA past the end", Damaged([](DnsWire& w) {
         w.Counts(0, 1, 0, 0);
         w.Name("h.local");
         w.Fixed(1, 1, 10, 8);
         w.Words(2, 0);
       })},
      {"counts larger than the message", Damaged([](DnsWire& w) {
         w.Counts(0, 3, 0, 0);
         w.Record("h.local", 1, 10, {1, 2, 3, 4});
       })},
      {"a count of 65535 questions", Damaged([](DnsWire& w) { w.Counts(65535, 0, 0, 0); })},
      {"TXT string longer than its record", Damaged([](DnsWire& w) {
         w.Counts(0, 1, 0, 0);
         // The first string fits; the second claims 9 bytes where 3 are left.
         w.Record("i.local", 16, 10, {3, 'a', '=', '1', 9, 'b', '=', '2'});
       })},
      {"SRV cut after its port", Damaged([](DnsWire& w) {
         w.Counts(0, 1, 0, 0);
         w.Record("i.local", 33, 10, {0, 0, 0, 0, 0x13, 0x88});
       })},
      {"SRV target past its record", Damaged([](DnsWire& w) {
         w.Counts(0, 2, 0, 0);
         // The label claims 3 bytes and the record holds 2. The next record supplies further
         // bytes, so a check against the end of the message alone would not notice.
         w.Record("i.local", 33, 10, {0, 0, 0, 0, 0x13, 0x88, 3, 'a', 'b'});
         w.Record("j.local", 1, 10, {1, 2, 3, 4});
       })},
      {"A of three bytes", Damaged([](DnsWire& w) {
         w.Counts(0, 1, 0, 0);
         // The length field agrees with the data; it is the type that demands four bytes.
         w.Record("h.local", 1, 10, {1, 2, 3});
       })},
      {"a reserved label type", Damaged([](DnsWire& w) {
         w.Counts(0, 1, 0, 0);
         // The top two bits are 01, neither a label length (00) nor a pointer (11).
         w.bytes.push_back(0x41);
         w.Fixed(1, 1, 10, 4);
         w.Words(2, 0);
       })},
      {"a name holding a zero byte", One(std::string("a\0b.local", 9), 1, {1, 2, 3, 4})},
      {"header cut", Damaged([](DnsWire& w) { w.bytes.resize(11); })},
  };
  for (BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Seen> seen;
    EXPECT_FALSE(Parse(c.wire.bytes, &seen));
    EXPECT_TRUE(seen.empty());
  }
}

// The name decoder on its own: a self-pointer returns (false), and an empty name is the
// root.
TEST(DnsMessage, NameDecodeEnds) {
  const uint8_t self[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 12};
  // Filled beforehand, so that the empty text below proves the decoder cleared the buffer on
  // failure.
  char text[256] = "x";
  EXPECT_FALSE(OsDnsNameDecode(self, sizeof self, 12, text, sizeof text, nullptr));
  EXPECT_STREQ(text, "");
  const uint8_t root[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  size_t wire = 0;
  EXPECT_TRUE(OsDnsNameDecode(root, sizeof root, 12, text, sizeof text, &wire));
  EXPECT_STREQ(text, "");
  // The size is what the name occupies where it stands, here its single zero byte.
  EXPECT_EQ(wire, 1u);
  // A text that does not fit its buffer is no answer.
  DnsWire w;
  const size_t at = w.Name("scanner.local");
  // "scanner.local" needs 14 bytes with its terminator. The buffer must come back empty, not with
  // a shortened name.
  char small[8] = "x";
  EXPECT_FALSE(OsDnsNameDecode(w.bytes.data(), w.Size(), at, small, sizeof small, nullptr));
  EXPECT_STREQ(small, "");
}

// Every prefix and every flipped byte of the scanner's reply: each either parses or is
// refused, never read past its end; only the whole reply gives the four records.
TEST(DnsMessage, EveryPrefixOfAReply) {
  const DnsWire reply = ScannerReply();
  const std::string valid(reply.bytes.begin(), reply.bytes.end());
  std::unique_ptr<OsDnsRecord> work(new OsDnsRecord());
  size_t accepted = 0;
  FeedDamagedInput(valid, DamagedInputEnd::kExact, [&](char* data, size_t size) {
    std::vector<Seen> seen;
    const bool ok = OsDnsMessageParse(reinterpret_cast<uint8_t*>(data), size, nullptr, work.get(), Collect, &seen);
    // The counts promise four records and the last one ends with the message, so any shorter input
    // lacks part of a record. At full length a changed byte may still parse, for instance one in a
    // TTL.
    if (size < valid.size()) {
      EXPECT_FALSE(ok) << size;
    }
    if (!ok) {
      EXPECT_TRUE(seen.empty());
    }
    for (const Seen& s : seen) EXPECT_LE(s.owner.size(), 255u);
    accepted += ok ? 1 : 0;
  });
  // Keeps the test from passing with a parser that refuses everything. It is a lower bound because
  // some changed replies remain well-formed.
  EXPECT_GE(accepted, 1u);
}

}  // namespace
