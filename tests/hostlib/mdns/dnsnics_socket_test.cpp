// The mDNS socket pairs on real adapters: veth pairs whose far ends sit in a peer
// namespace, datagrams sent to the group from there, queries counted there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/scanner/os_cosdnsnics.h"
#include "tests/hostlib/mdns/mdns_fixture.h"
#include "tests/support/damaged_input.h"
#include "tests/support/test_text.h"

namespace {

std::string AddressOf(const OsNicAddress& nic) {
  char text[32];
  inet_ntop(AF_INET, nic.abSockaddrIpv4 + OS_NIC_IPV4_OFFSET, text, sizeof text);
  return text;
}

std::vector<OsSocketInfo> Items(COsDnsNics& nics) {
  std::vector<OsSocketInfo> out;
  COsLnk* list = nics.SocketList()->Lnk();
  for (void* i = list->LockFirst("t", __FILE__, __LINE__, true); i; i = list->Next(i))
    out.push_back(*static_cast<OsSocketInfo*>(i));
  list->Unlock();
  return out;
}

// A DNS query for one name, asking for a unicast reply or not; padded to size.
std::vector<uint8_t> Query(bool unicast, size_t size = 0) {
  std::vector<uint8_t> q = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* label : {"_scan", "_tcp", "local"}) {
    q.push_back(static_cast<uint8_t>(strlen(label)));
    q.insert(q.end(), label, label + strlen(label));
  }
  q.push_back(0);
  q.insert(q.end(), {0, 12, static_cast<uint8_t>(unicast ? 0x80 : 0), 1});
  if (q.size() < size) q.resize(size, 0);
  return q;
}

// Datagrams a peer socket received (waiting up to ms for the first).
int Drain(int fd, int ms) {
  int count = 0;
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, count == 0 ? ms : 200) > 0) {
    char buffer[2048];
    if (recv(fd, buffer, sizeof buffer, 0) < 0) break;
    ++count;
  }
  return count;
}

void FreeAll(COsLnk& list) {
  for (void* i = list.LockFirst("t", __FILE__, __LINE__, true); i; i = list.Next(i)) {
    auto* d = static_cast<OsMdnsDatagram*>(i);
    if (d->pbData != nullptr) OsMemFree(d->pbData, __FILE__, __LINE__, 0, true);
  }
  list.Unlock();
}

std::vector<OsMdnsDatagram> Datagrams(COsLnk& list) {
  std::vector<OsMdnsDatagram> out;
  for (void* i = list.LockFirst("t", __FILE__, __LINE__, true); i; i = list.Next(i))
    out.push_back(*static_cast<OsMdnsDatagram*>(i));
  list.Unlock();
  return out;
}

// Reads until a datagram from the peer (not one of our own looped queries) came, or ms passed.
std::vector<OsMdnsDatagram> ReadUntil(COsDnsNics& nics, COsLnk& list, size_t count, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (Datagrams(list).size() < count && std::chrono::steady_clock::now() < end) (void)nics.Read(&list, 100);
  return Datagrams(list);
}

struct Removed {
  std::vector<OsSocketInfo> items;
  static void On(void* context, const OsSocketInfo* item) { static_cast<Removed*>(context)->items.push_back(*item); }
};

class MdnsSocketTest : public MdnsTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_peer.Ready());
    ASSERT_TRUE(MakeVeth(m_peer, "nvqa0", "10.61.0.1/24", "nvqb0", "10.61.0.2/24"));
  }
  // Whether the system shows a UDP socket on address:5353.
  static bool SocketOn(const std::string& address) {
    return Output("ss -uan").find(address + ":5353") != std::string::npos;
  }
  PeerNamespace m_peer;
};

TEST_F(MdnsSocketTest, AdapterAddressesComeAndGoWithTheEnumeration) {
  COsDnsNics nics(nullptr);
  bool changed = false;
  Removed removed;
  EXPECT_TRUE(nics.UpdateList(&changed, Removed::On, &removed));  // nic.list written
  EXPECT_TRUE(changed);
  auto items = Items(nics);
  ASSERT_EQ(items.size(), 1u);
  const uint32_t index = IndexOf("nvqa0");
  EXPECT_EQ(items[0].osnicaddress.ulAdapterIndex, index);
  EXPECT_EQ(AddressOf(items[0].osnicaddress), "10.61.0.1");
  EXPECT_EQ(items[0].osnicaddress.eosusbwire, 2);
  EXPECT_STREQ(items[0].osnicaddress.szNicFriendlyName, "nvqa0");
  EXPECT_EQ(m_log.Count("usbpnp>>> mdns add nic index=" + std::to_string(index) +
                        " wire=ether desc=veth ipv4=10.61.0.1 port=5353"),
            1u);
  EXPECT_TRUE(SocketOn("10.61.0.1"));
  const std::string first = ReadText(NicListPath());
  EXPECT_NE(first.find("<nicfriendlyname><![CDATA[nvqa0]]>"), std::string::npos);

  // A second address on the same adapter: a second pair. Within 5 s nothing happens.
  ASSERT_EQ(Shell("ip addr add 10.61.1.1/24 dev nvqa0"), 0);
  changed = false;
  EXPECT_FALSE(nics.UpdateList(&changed, Removed::On, &removed));
  EXPECT_FALSE(changed);
  EXPECT_EQ(Items(nics).size(), 1u);
  Advance(6);
  EXPECT_FALSE(nics.UpdateList(&changed, Removed::On, &removed));  // nic.list is the same
  EXPECT_TRUE(changed);
  items = Items(nics);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(AddressOf(items[1].osnicaddress), "10.61.1.1");
  EXPECT_NE(items[0].lRecvSocket, items[1].lRecvSocket);

  // An address gone: its item is handed to the callback, then closed.
  ASSERT_EQ(Shell("ip addr del 10.61.0.1/24 dev nvqa0"), 0);
  Advance(6);
  changed = false;
  (void)nics.UpdateList(&changed, Removed::On, &removed);
  EXPECT_TRUE(changed);
  ASSERT_EQ(removed.items.size(), 1u);
  EXPECT_EQ(AddressOf(removed.items[0].osnicaddress), "10.61.0.1");
  EXPECT_GE(removed.items[0].lSendSocket, 0);  // the copy still names its sockets
  items = Items(nics);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(AddressOf(items[0].osnicaddress), "10.61.1.1");
  EXPECT_FALSE(SocketOn("10.61.0.1"));
  EXPECT_EQ(m_log.Count("usbpnp>>> mdns remove nic index=" + std::to_string(index) +
                        " desc=veth ipv4=10.61.0.1 port=5353"),
            1u);
}

TEST_F(MdnsSocketTest, AYoungItemSurvivesAnEnumerationThatMissedIt) {
  COsDnsNics nics(nullptr);
  // An item of an address that no adapter has, added 3 s before the enumeration.
  OsNicAddress ghost{};
  ghost.ulFamily = OS_INET_FAMILY_IPV4;
  ghost.ulAdapterIndex = IndexOf("nvqa0");
  ghost.abSockaddrIpv4[0] = 2;
  inet_pton(AF_INET, "10.61.0.1", ghost.abSockaddrIpv4 + OS_NIC_IPV4_OFFSET);
  ASSERT_TRUE(nics.AddAdapter(&ghost, nullptr));
  ASSERT_EQ(Shell("ip addr del 10.61.0.1/24 dev nvqa0"), 0);
  Advance(3);
  Removed removed;
  (void)nics.UpdateList(nullptr, Removed::On, &removed);
  EXPECT_TRUE(removed.items.empty());
  EXPECT_EQ(Items(nics).size(), 1u);
  // Once 5 s old it goes at the next enumeration that misses it.
  Advance(6);
  (void)nics.UpdateList(nullptr, Removed::On, &removed);
  EXPECT_EQ(removed.items.size(), 1u);
  EXPECT_TRUE(Items(nics).empty());
}

TEST_F(MdnsSocketTest, AnAdapterOutsideTheConfiguredIndexesGetsNoSockets) {
  const uint32_t index = IndexOf("nvqa0");
  Set(OS_CFGTAG_FORCENETADAPTERINDEX, "0," + std::to_string(index + 100) + ",x");
  COsDnsNics nics(nullptr);
  (void)nics.UpdateList(nullptr, nullptr, nullptr);
  EXPECT_TRUE(Items(nics).empty());
  EXPECT_EQ(m_log.Count("usbpnp>>> ForceAdapterIndex skipping..." + std::to_string(index)), 1u);
  EXPECT_FALSE(SocketOn("10.61.0.1"));

  uint32_t indexes[64];
  EXPECT_EQ(COsDnsNics::ParseAdapterIndexes("3,0,12,,7", indexes, 64), 3u);
  EXPECT_EQ(indexes[2], 7u);
  std::string many;
  for (int i = 1; i <= 70; ++i) many += std::to_string(i) + ",";
  EXPECT_EQ(COsDnsNics::ParseAdapterIndexes(many.c_str(), indexes, 64), 64u);
}

TEST_F(MdnsSocketTest, DatagramsArriveWithTheAdapterTheyCameInOn) {
  ASSERT_TRUE(MakeVeth(m_peer, "nvqa1", "10.62.0.1/24", "nvqb1", "10.62.0.2/24"));
  COsDnsNics nics(nullptr);
  (void)nics.UpdateList(nullptr, nullptr, nullptr);
  ASSERT_EQ(Items(nics).size(), 2u);
  const int sender = m_peer.UdpSocket("", 0);
  ASSERT_GE(sender, 0);

  struct Case {
    const char* from;
    const char* adapter;
    size_t size;
    bool unicast;
    bool inlined;
    uint32_t cast;
  } cases[] = {
      {"10.61.0.2", "nvqa0", 100, false, true, OS_MDNS_CAST_MULTICAST},
      {"10.61.0.2", "nvqa0", 600, true, false, OS_MDNS_CAST_MULTICAST | OS_MDNS_CAST_UNICAST},
      {"10.62.0.2", "nvqa1", 512, true, true, OS_MDNS_CAST_UNICAST},
  };
  for (const Case& c : cases) {
    COsLnk list(sizeof(OsMdnsDatagram), 16, nullptr);
    const std::vector<uint8_t> bytes = Query(c.unicast, c.size);
    ASSERT_TRUE(SendFromPeer(sender, c.from, bytes.data(), bytes.size()));
    const auto got = ReadUntil(nics, list, 1, 3000);
    ASSERT_EQ(got.size(), 1u) << c.from << " " << c.size;  // only the adapter it came in on
    const OsMdnsDatagram& d = got[0];
    EXPECT_EQ(d.ulLength, c.size);
    EXPECT_EQ(d.osnicaddress.ulAdapterIndex, IndexOf(c.adapter));
    EXPECT_STREQ(d.osnicaddress.szNicFriendlyName, c.adapter);
    EXPECT_EQ(d.pbData == nullptr, c.inlined);
    const uint8_t* data = d.pbData != nullptr ? d.pbData : d.abData;
    EXPECT_EQ(memcmp(data, bytes.data(), bytes.size()), 0);
    for (const OsSocketInfo& item : Items(nics)) {
      if (item.osnicaddress.ulAdapterIndex == IndexOf(c.adapter)) {
        EXPECT_EQ(item.ulCast, c.cast) << c.adapter;
      }
    }
    FreeAll(list);
  }
  close(sender);
}

TEST_F(MdnsSocketTest, AUnicastQueryGoesOutOncePerAdapterAMulticastOneAlways) {
  // The peer listens to the group on its end and counts what arrives.
  const int listener = m_peer.UdpSocket("", 5353);
  ASSERT_GE(listener, 0);
  ip_mreqn join{};
  inet_pton(AF_INET, "224.0.0.251", &join.imr_multiaddr);
  inet_pton(AF_INET, "10.61.0.2", &join.imr_address);
  ASSERT_EQ(setsockopt(listener, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);
  COsDnsNics nics(nullptr);
  (void)nics.UpdateList(nullptr, nullptr, nullptr);
  ASSERT_EQ(Items(nics).size(), 1u);

  const std::vector<uint8_t> q = Query(true);
  EXPECT_EQ(nics.Write(q.data(), q.size(), true), 0u);
  EXPECT_EQ(Drain(listener, 2000), 1);
  EXPECT_EQ(nics.Write(q.data(), q.size(), true), 0u);
  EXPECT_EQ(Drain(listener, 300), 0);
  EXPECT_EQ(Items(nics)[0].bUniflag, 1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(nics.Write(q.data(), q.size(), false), 0u);
    EXPECT_EQ(Drain(listener, 2000), 1);
  }
  close(listener);

  // The send socket closed underneath (its number now names a file that is no socket,
  // so the item's close later closes nothing of anybody else's): 7 once the retries
  // are spent, and the line.
  Set(OS_CFGTAG_FORCENETSENDTORETRIES, "3");
  Set(OS_CFGTAG_FORCENETSENDTORETRYDELAY, "50");
  const int fd = Items(nics)[0].lSendSocket;
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  ASSERT_EQ(dup2(null, fd), fd);
  close(null);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(nics.Write(q.data(), q.size(), false), 7u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));  // two waits between three tries
  EXPECT_EQ(m_log.Count("usbpnp>>> sendto failed...<nvqa0> <" + std::string(Items(nics)[0].osnicaddress.szNicGuid) +
                        "> <>"),
            1u);
}

TEST_F(MdnsSocketTest, TheWaitEndsOnTimeOutOnCancelAndNeverOverwritesExit) {
  COsDnsNics nics(nullptr);
  (void)nics.UpdateList(nullptr, nullptr, nullptr);
  COsLnk list(sizeof(OsMdnsDatagram), 16, nullptr);
  // A quiet network: the time-out asks for an adapter update.
  EXPECT_FALSE(nics.Read(&list, 100));
  EXPECT_EQ(nics.GetCancel(), OSDNS_CANCEL_UPDATE);
  // A cancel from another thread ends a long wait at once.
  const auto start = std::chrono::steady_clock::now();
  std::thread other([&nics] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the wait begin; any order ends it
    nics.SetCancel(OSDNS_CANCEL_SCANSSID);
  });
  EXPECT_FALSE(nics.Read(&list, 20000));
  other.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(nics.GetCancel(), OSDNS_CANCEL_SCANSSID);
  // Exit stays exit: neither a cancel nor a time-out replaces it.
  nics.SetCancel(OSDNS_CANCEL_EXIT);
  nics.SetCancel(OSDNS_CANCEL_UPDATE);
  EXPECT_FALSE(nics.Read(&list, 50));
  EXPECT_FALSE(nics.Read(&list, 50));
  EXPECT_EQ(nics.GetCancel(), OSDNS_CANCEL_EXIT);
  // And the enumeration stops at once.
  Advance(6);
  EXPECT_FALSE(nics.UpdateList(nullptr, nullptr, nullptr));
  EXPECT_EQ(m_log.Count("COsDnsNics::UpdateList: exit detected..."), 1u);
}

TEST_F(MdnsSocketTest, AdapterNoticesWakeTheWaitWithAnUpdate) {
  COsDnsNics nics(nullptr);
  nics.NotifyRegister();
  EXPECT_TRUE(WaitFor([&] { return m_log.Count("usbpnp>>> mdns IpInterfaceChangeCallback (mib hmmmm)...3") == 1; }));
  COsLnk list(sizeof(OsMdnsDatagram), 16, nullptr);
  // The initial notice's wake-up, then a quiet wait that a new address ends.
  (void)nics.Read(&list, 0);
  nics.SetCancel(OSDNS_CANCEL_NONE);
  nics.ResetWake();
  std::thread change([] { (void)Shell("ip addr add 10.61.5.1/24 dev nvqa0"); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(nics.Read(&list, 20000));
  change.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(nics.GetCancel(), OSDNS_CANCEL_UPDATE);
  EXPECT_GE(m_log.Count("usbpnp>>> mdns IpInterfaceChangeCallback (mib something new has arrived)..."), 1u);
  nics.NotifyStop(nullptr);
  EXPECT_EQ(nics.GetCancel(), OSDNS_CANCEL_EXIT);
}

TEST(MdnsDatagramTest, TheFirstQuestionIsReadWithinTheDatagram) {
  const std::vector<uint8_t> unicast = Query(true), multicast = Query(false);
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t cast;
  } cases[] = {
      {unicast, OS_MDNS_CAST_UNICAST},
      {multicast, OS_MDNS_CAST_MULTICAST},
      {{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0x80, 1}, OS_MDNS_CAST_UNICAST},  // a pointer ends the name
      {{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}, OS_MDNS_CAST_MULTICAST},        // the root name
      {{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0},                                // class cut off
      {{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9, 'a', 'b'}, 0},                               // label past the end
      {{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0}, 0},                                      // half a pointer
      {{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0}, 0},                       // a reserved label type
  };
  for (const Case& c : cases) EXPECT_EQ(COsDnsNics::DatagramCast(c.bytes.data(), c.bytes.size()), c.cast);
  for (size_t n = 0; n < 12; ++n) EXPECT_EQ(COsDnsNics::DatagramCast(unicast.data(), n), 0u) << n;
  const std::string valid(unicast.begin(), unicast.end());
  FeedDamagedInput(valid, DamagedInputEnd::kExact, [](char* data, size_t size) {
    (void)COsDnsNics::DatagramCast(reinterpret_cast<const uint8_t*>(data), size);
  });
}

}  // namespace
