// The port's adapter list, its sysfs readers, the routing-netlink notices and the
// owned-file reader, against veth pairs in namespaces the cases make.
#include "hostlib/port/netadapter.h"

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "hostlib/port/access.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/netnotify.h"
#include "tests/hostlib/mdns/mdns_fixture.h"
#include "tests/support/damaged_input.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_text.h"

namespace {

// Starts with four places and, when they are too few, grows to the reported count and asks again.
// It loops rather than retrying once because interfaces can appear between two calls.
std::vector<OsPortNetAdapter> List() {
  std::vector<OsPortNetAdapter> adapters(4);
  size_t count = 0;
  while (!OsPortNetAdapterList(adapters.data(), adapters.size(), &count)) {
    EXPECT_EQ(OsGetLastError(), OS_ERROR_INSUFFICIENT_BUFFER);
    // The expectation above only records a failure; this return is what ends the loop on any other
    // error.
    if (OsGetLastError() != OS_ERROR_INSUFFICIENT_BUFFER) return {};
    adapters.resize(count);
  }
  // Drops the unused places, so size() is the number of adapters: with two found, the initial four
  // shrink to two.
  adapters.resize(count);
  return adapters;
}

// The result points into the caller's vector and is valid only while that vector lives unchanged,
// so callers keep the list in a named variable. Null when no adapter has the name.
const OsPortNetAdapter* Named(const std::vector<OsPortNetAdapter>& list, const std::string& name) {
  for (const OsPortNetAdapter& a : list)
    if (name == a.name) return &a;
  return nullptr;
}

std::string Dotted(const uint8_t a[4]) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

TEST(NetAdapterTest, UpMulticastInterfacesWithTheirAddressesAreListedAndNothingElse) {
  PeerNamespace peer;
  ASSERT_TRUE(peer.Ready());
  ASSERT_TRUE(MakeVeth(peer, "nvqa0", "10.61.0.1/24", "nvqb0", "10.61.0.2/24"));
  ASSERT_EQ(Shell("ip addr add 10.61.1.1/24 dev nvqa0"), 0);
  // A second pair left down on this side is not listed.
  ASSERT_TRUE(MakeVeth(peer, "nvqa1", "10.62.0.1/24", "nvqb1", ""));
  ASSERT_EQ(Shell("ip link set nvqa1 down"), 0);
  ASSERT_EQ(Shell("ip link set nvqa0 mtu 1400"), 0);

  // Fewer places than adapters: the count tells how many, the last error why.
  OsPortNetAdapter one[1];
  size_t count = 0;
  const auto all = List();
  if (all.size() > 0) {
    // With zero places, even a single adapter is too many, so the call has to fail and still
    // report the full count.
    EXPECT_FALSE(OsPortNetAdapterList(one, 0, &count));
    EXPECT_EQ(OsGetLastError(), OS_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(count, all.size());
  }

  const OsPortNetAdapter* a = Named(all, "nvqa0");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Named(all, "lo"), nullptr);     // not multicast-capable
  EXPECT_EQ(Named(all, "nvqa1"), nullptr);  // down
  EXPECT_EQ(Named(all, "nvqb0"), nullptr);  // the peer's
  EXPECT_EQ(a->index, IndexOf("nvqa0"));
  EXPECT_EQ(a->type, OS_PORT_NETADAPTER_ETHERNET);
  EXPECT_STREQ(a->description, "veth");
  EXPECT_EQ(a->mtu, 1400u);
  EXPECT_TRUE(a->up);
  // Asserted rather than expected, because the next lines index both addresses. They are expected
  // in the order they were added.
  ASSERT_EQ(a->ipv4Count, 2u);
  EXPECT_EQ(Dotted(a->ipv4[0]), "10.61.0.1");
  EXPECT_EQ(Dotted(a->ipv4[1]), "10.61.1.1");
  EXPECT_GE(a->ipv6Count, 0u);
  // The GUID is the same at every enumeration and a version 5 GUID.
  const auto again = List();
  const OsPortNetAdapter* b = Named(again, "nvqa0");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(memcmp(a->guid, b->guid, 16), 0);
  // The version is the high half of byte 6, so 0x5A gives 5. The line below checks that the top
  // two bits of byte 8 are 10, the standard variant: 0x80 to 0xBF pass.
  EXPECT_EQ(a->guid[6] >> 4, 5);
  EXPECT_EQ(a->guid[8] & 0xC0, 0x80);
}

TEST(NetAdapterTest, SysfsTextsAreReadWithinTheirBytes) {
  // Texts are held as std::string and passed with their size, so a NUL inside one reaches the
  // reader. The case with a NUL gives its length, 22 bytes, because a plain literal would end at
  // the NUL and lose the DRIVER line behind it.
  struct UeventCase {
    std::string text, key;
    bool found;
    std::string value;
  } uevents[] = {
      {"DRIVER=e1000e\nPCI_CLASS=20000\n", "DRIVER", true, "e1000e"},
      {"PCI_CLASS=20000\nDRIVER=iwlwifi", "DRIVER", true, "iwlwifi"},  // no final line end
      {"DRIVERS=x\nDRIVER=y\n", "DRIVER", true, "y"},                  // a longer key is another key
      {"DRIVER\n", "DRIVER", false, ""},
      {"", "DRIVER", false, ""},
      {std::string("DEVTYPE=wlan\0DRIVER=z\n", 22), "DRIVER", false, ""},  // a NUL ends the text
      {"DRIVER=" + std::string(300, 'd') + "\n", "DRIVER", true, std::string(63, 'd')},  // cut to the field
  };
  for (const UeventCase& c : uevents) {
    // Left uninitialised on purpose of the check below: the reader must write an empty string even
    // when the key is not found. Of 300 characters, 63 fit beside the terminator.
    char value[64];
    EXPECT_EQ(OsPortNetUeventValue(c.text.data(), c.text.size(), c.key.c_str(), value, sizeof value), c.found)
        << c.text;
    EXPECT_EQ(std::string(value), c.value) << c.text;
  }
  // Upper and lower case digits and an optional line end are accepted; an all-zero address, five
  // groups, dashes and a non-hex digit are refused.
  struct MacCase {
    std::string text;
    bool ok;
  } macs[] = {{"02:00:5e:10:00:01\n", true}, {"02:00:5E:10:00:01", true}, {"00:00:00:00:00:00\n", false},
              {"02:00:5e:10:00", false},     {"02-00-5e-10-00-01", false}, {"02:00:5e:10:00:0g", false},
              {"", false}};
  for (const MacCase& c : macs) {
    uint8_t mac[6] = {};
    EXPECT_EQ(OsPortNetParseMac(c.text.data(), c.text.size(), mac), c.ok) << c.text;
  }
  char line[8];
  // The eight-byte buffer fills before the line end at offset 11 is reached, leaving seven
  // characters and the terminator.
  OsPortNetSysfsLine("12345678901\n2", 13, line, sizeof line);
  EXPECT_STREQ(line, "1234567");
  // Every prefix and every flipped byte of a valid text reads safely.
  const std::string valid = "INTERFACE=wlan0\nIFINDEX=3\nDRIVER=iwlwifi\nDEVTYPE=wlan\n";
  FeedDamagedInput(valid, DamagedInputEnd::kExact, [](char* data, size_t size) {
    char value[32];
    (void)OsPortNetUeventValue(data, size, "DRIVER", value, sizeof value);
    uint8_t mac[6];
    (void)OsPortNetParseMac(data, size, mac);
  });
  // GUIDs differ by hardware address and by name.
  const uint8_t mac1[6] = {2, 0, 0x5e, 0x10, 0, 1}, mac2[6] = {2, 0, 0x5e, 0x10, 0, 2};
  uint8_t g1[16], g2[16], g3[16], g4[16];
  OsPortNetAdapterGuid(mac1, "eth0", g1);
  OsPortNetAdapterGuid(mac1, "eth0", g2);
  OsPortNetAdapterGuid(mac2, "eth0", g3);
  OsPortNetAdapterGuid(mac1, "eth1", g4);
  // g1 and g2 come from equal inputs and must match; g3 changes only the last byte of the hardware
  // address and g4 only the name.
  EXPECT_EQ(memcmp(g1, g2, 16), 0);
  EXPECT_NE(memcmp(g1, g3, 16), 0);
  EXPECT_NE(memcmp(g1, g4, 16), 0);
}

// Collects notices through a plain function pointer, with the object passed as context. The mutex
// lets On append while the test's thread polls Has.
struct Notices {
  std::mutex mutex;
  std::vector<uint32_t> seen;
  static void On(void* context, uint32_t notice) {
    auto* self = static_cast<Notices*>(context);
    std::lock_guard<std::mutex> hold(self->mutex);
    self->seen.push_back(notice);
  }
  bool Has(uint32_t notice) {
    std::lock_guard<std::mutex> hold(mutex);
    for (uint32_t n : seen)
      if (n == notice) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mutex);
    seen.clear();
  }
};

TEST(NetNotifyTest, AddressesAndLinksBecomeTheThreeNotices) {
  PeerNamespace peer;
  ASSERT_TRUE(peer.Ready());
  // Made without addresses, so the one added later is the first this pair gets from the test.
  ASSERT_TRUE(MakeVeth(peer, "nvqa0", "", "nvqb0", ""));
  Notices notices;
  OsPortNetNotify* notify = OsPortNetNotifyStart(Notices::On, &notices);
  ASSERT_NE(notify, nullptr);
  // The initial notice is awaited before the list is cleared, so it cannot turn up among the
  // notices of the changes that follow.
  EXPECT_TRUE(WaitFor([&] { return notices.Has(OS_PORT_NETNOTICE_INITIAL); }));
  notices.Clear();
  ASSERT_EQ(Shell("ip link set nvqa0 mtu 1300"), 0);  // a parameter: no notice
  ASSERT_EQ(Shell("ip addr add 10.63.0.1/24 dev nvqa0"), 0);
  EXPECT_TRUE(WaitFor([&] { return notices.Has(OS_PORT_NETNOTICE_NEW); }));
  EXPECT_FALSE(notices.Has(OS_PORT_NETNOTICE_REMOVED));
  ASSERT_EQ(Shell("ip addr del 10.63.0.1/24 dev nvqa0"), 0);
  EXPECT_TRUE(WaitFor([&] { return notices.Has(OS_PORT_NETNOTICE_REMOVED); }));
  // Forgets the removal seen for the address, so the next wait can only be met by a notice
  // recorded from here on.
  notices.Clear();
  ASSERT_EQ(Shell("ip link set nvqa0 down"), 0);
  EXPECT_TRUE(WaitFor([&] { return notices.Has(OS_PORT_NETNOTICE_REMOVED); }));
  // The notifier holds a pointer to the local notices object, so it is stopped before that object
  // goes out of scope.
  OsPortNetNotifyStop(notify);
  // After the stop nothing arrives any more.
  notices.Clear();
  ASSERT_EQ(Shell("ip link set nvqa0 up"), 0);
  usleep(100000);  // a notice would be delivered within this time; none may come
  EXPECT_FALSE(notices.Has(OS_PORT_NETNOTICE_NEW));
}

// A buffer of two routing messages: an address added, a link that went down.
std::string TwoMessages() {
  // Aligned because the message headers are written in place. The first message takes 32 bytes (16
  // header, 8 address header, 8 attribute) and the second 32 (16 and 16), 64 in all.
  alignas(nlmsghdr) char buffer[512] = {};
  nlmsghdr* first = mnl_nlmsg_put_header(buffer);
  first->nlmsg_type = RTM_NEWADDR;
  auto* addr = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(first, sizeof(ifaddrmsg)));
  addr->ifa_family = AF_INET;
  addr->ifa_index = 2;
  // The value is stored in host byte order; on a little-endian machine its bytes are 0a 00 00 01,
  // which is 10.0.0.1.
  mnl_attr_put_u32(first, IFA_ADDRESS, 0x0100000a);
  // The second message starts right where the first ends; its length, 32, is already a multiple of
  // netlink's four-byte alignment, so no padding is needed.
  nlmsghdr* second = mnl_nlmsg_put_header(buffer + first->nlmsg_len);
  second->nlmsg_type = RTM_NEWLINK;
  auto* link = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(second, sizeof(ifinfomsg)));
  link->ifi_index = 2;
  link->ifi_change = 1;  // IFF_UP changed, now clear
  return std::string(buffer, first->nlmsg_len + second->nlmsg_len);
}

TEST(NetNotifyTest, MessagesAreReadWithinTheirBytes) {
  const std::string valid = TwoMessages();
  OsPortNetNotice notices[4];
  ASSERT_EQ(OsPortNetNotifyParse(valid.data(), valid.size(), notices, 4), 2u);
  EXPECT_EQ(notices[0], OS_PORT_NETNOTICE_NEW);
  EXPECT_EQ(notices[1], OS_PORT_NETNOTICE_REMOVED);
  FeedDamagedInput(valid, DamagedInputEnd::kExact, [](char* data, size_t size) {
    // Four places for at most two notices: with only two, a wrong third one could not show in the
    // count.
    OsPortNetNotice out[4];
    EXPECT_LE(OsPortNetNotifyParse(data, size, out, 4), 2u);
  });
}

// Needs root, since files are given to other owners. Write permission for the group (0664) or for
// others (0646) is enough to refuse a file, as is a foreign owner. The link case uses neither its
// mode nor its owner field: it is refused although its target is an ordinary file.
TEST(OwnedTextTest, OnlyAFileOfRootOrOursThatNobodyElseMayWriteIsRead) {
  TempDir dir;
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool link;
    OsPortOwnedText expected;
  } cases[] = {
      {"root-0644", 0644, 0, false, OS_PORT_OWNED_READ},
      {"root-0600", 0600, 0, false, OS_PORT_OWNED_READ},
      {"root-0664", 0664, 0, false, OS_PORT_OWNED_UNTRUSTED},
      {"root-0646", 0646, 0, false, OS_PORT_OWNED_UNTRUSTED},
      {"user-0644", 0644, 65534, false, OS_PORT_OWNED_UNTRUSTED},
      {"link", 0644, 0, true, OS_PORT_OWNED_UNTRUSTED},
  };
  for (const Case& c : cases) {
    const std::string path = dir / c.name;
    if (c.link) {
      WriteText(dir / "target", "text");
      ASSERT_EQ(symlink((dir / "target").c_str(), path.c_str()), 0);
    } else {
      WriteText(path, "text");
      // Sets the mode explicitly, so the process's umask has no influence on the case.
      ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
      ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
    }
    char text[16];
    size_t length = 99;
    EXPECT_EQ(OsPortReadOwnedText(path.c_str(), text, sizeof text, &length), c.expected) << c.name;
    // The buffer starts uninitialised, so this also requires a refused file to leave an empty,
    // terminated string.
    EXPECT_EQ(std::string(text), c.expected == OS_PORT_OWNED_READ ? "text" : "") << c.name;
  }
  char text[4];
  size_t length = 0;
  EXPECT_EQ(OsPortReadOwnedText((dir / "none").c_str(), text, sizeof text, &length), OS_PORT_OWNED_MISSING);
  // A longer text is cut to the buffer.
  EXPECT_EQ(OsPortReadOwnedText((dir / "root-0644").c_str(), text, sizeof text, &length), OS_PORT_OWNED_READ);
  // One of the four bytes goes to the terminator, and the length counts the three characters
  // stored, not the four in the file.
  EXPECT_STREQ(text, "tex");
  EXPECT_EQ(length, 3u);
}

}  // namespace
