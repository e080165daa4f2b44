// The address list of the client's network request: the entries, what may stand in the
// URL, and the asking against the scanner's settings.
#include "hostlib/scanner/os_cosmonitor_filter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/scanner/os_coswebapi.h"
#include "tests/support/damaged_input.h"
#include "tests/hostlib/monitor_filter/filter_fixture.h"

namespace {

TEST(AddressListTest, EachEntryIsAnAddressANameOrAPairingCode) {
  struct Row {
    const char* entry;
    const char* asked;
  };
  for (const Row& row : {Row{"192.168.1.2", "192.168.1.2"}, Row{"scan1", "scan1"}, Row{"c0a80102", "192.168.1.2"},
                         Row{"C0A8O1O3", "192.168.1.3"}, Row{"7f0OOOO3", "127.0.0.3"},
                         Row{"c0a80102ff", "192.168.1.2"}, Row{"c0a8ll02", "192.168.17.2"},
                         Row{"C0A8I1O2", "192.168.17.2"}, Row{"scanner-desk", "scanner-desk"},
                         Row{"desk.local", "desk.local"}, Row{"0", "0"}}) {
    SCOPED_TRACE(row.entry);
    char out[OS_MONITOR_ADDRESS_SIZE];
    OsMonitorAddressEntry(row.entry, out, sizeof out);
    EXPECT_STREQ(out, row.asked);
  }
}

TEST(AddressListTest, AListHoldsAtMostEightEntriesOfTheirPlaces) {
  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  LogCapture capture;
  char entries[OS_MONITOR_ADDRESSES][OS_MONITOR_ADDRESS_SIZE];
  EXPECT_EQ(OsMonitorAddressList("a1 a2  a3\ta4 a5 a6 a7 a8 a9", entries, OS_MONITOR_ADDRESSES), 8u);
  EXPECT_STREQ(entries[0], "a1");
  EXPECT_STREQ(entries[7], "a8");
  EXPECT_EQ(OsMonitorAddressList("7f0OOOO3 127.0.0.2", entries, OS_MONITOR_ADDRESSES), 2u);
  EXPECT_STREQ(entries[0], "127.0.0.3");
  EXPECT_STREQ(entries[1], "127.0.0.2");
  // An entry longer than its place is not cut into another name: it is left out.
  const std::string longName = std::string(130, 'h') + ".local";
  EXPECT_EQ(OsMonitorAddressList(("scan1 " + longName + " scan2").c_str(), entries, OS_MONITOR_ADDRESSES), 2u);
  EXPECT_STREQ(entries[1], "scan2");
  EXPECT_EQ(capture.CountContaining("usbpnp>>> address too long...<"), 1u);
  EXPECT_EQ(OsMonitorAddressList("", entries, OS_MONITOR_ADDRESSES), 0u);
}

TEST(AddressListTest, OnlyAHostAndPortStandInTheUrl) {
  struct Row {
    const char* entry;
    bool usable;
  };
  for (const Row& row : {Row{"192.168.1.2", true}, Row{"scan1", true}, Row{"desk_one.local", true},
                         Row{"127.0.0.2:8080", true}, Row{"127.0.0.2/other", false}, Row{"user@127.0.0.2", false},
                         Row{"desk?x=1", false}, Row{"desk#frag", false}, Row{":80", false}, Row{"desk:", false},
                         Row{"desk:80x", false}, Row{"desk:123456", false}, Row{"", false}, Row{"a b", false},
                         Row{"desk%2f", false}}) {
    SCOPED_TRACE(row.entry);
    EXPECT_EQ(OsMonitorAddressUsable(row.entry), row.usable);
  }
}

// The addresses asked, against the scanner's settings at 127.0.0.2 (port 80, as a
// scanner serves them); nothing listens on the other loopback addresses.
TEST_F(FilterTest, TheAddressesAreAskedInTurnUntilOneAnswers) {
  WriteText(m_dir / "config_settings.json", kSettings);
  PythonPeer peer("http_peer.py", {"--host", "127.0.0.2", "--port", "80", "--api", m_dir.Path()});
  ASSERT_EQ(peer.Port(), 80);
  const std::string dead = "127.0.0.5 127.0.0.6 127.0.0.7 127.0.0.8 127.0.0.9 127.0.0.10 127.0.0.11 ";
  struct Row {
    std::string addresses;
    EOSSTS result;
    const char* match;
  };
  for (const Row& row : {Row{"7f0OOOO3 127.0.0.2", OS_STS_SUCCESS, "127.0.0.2"},
                         Row{"7F0OOOO2", OS_STS_SUCCESS, "127.0.0.2"},
                         Row{dead + "127.0.0.2", OS_STS_SUCCESS, "127.0.0.2"},
                         // The ninth entry is never asked.
                         Row{dead + "127.0.0.12 127.0.0.2", OS_STS_NOTFOUND, ""},
                         // An entry that would name another path is not asked.
                         Row{"127.0.0.2/api/config/settings?", OS_STS_NOTFOUND, ""},
                         Row{"127.0.0.3", OS_STS_NOTFOUND, ""}}) {
    SCOPED_TRACE(row.addresses);
    COsWebApi webapi;
    OsWebApiSettings settings{};
    OsUsbFind* array = nullptr;
    char match[OS_MONITOR_ADDRESS_SIZE] = "x";
    EXPECT_EQ(OsMonitorAskAddresses(row.addresses.c_str(), &webapi, nullptr, &settings, &array, match, sizeof match),
              row.result);
    EXPECT_STREQ(match, row.match);
    EXPECT_EQ(array != nullptr, row.result == OS_STS_SUCCESS);
    if (array == nullptr) continue;
    EXPECT_STREQ(settings.szSerialNum, "SN77");
    EXPECT_EQ(array[OS_USBWIRE_STATICIP].eosusbwire, OS_USBWIRE_STATICIP);
    EXPECT_STREQ(array[OS_USBWIRE_STATICIP].szIpv4, "127.0.0.2");
    OsMemFree(array, __FILE__, __LINE__, 0, true);
  }
}

// A reply that is no JSON ends the asking: the address after it is not asked.
TEST_F(FilterTest, AReplyThatIsNoJsonEndsTheAsking) {
  TempDir broken;
  WriteText(broken / "config_settings.json", "{\"SystemStatus\": {");
  WriteText(m_dir / "config_settings.json", kSettings);
  PythonPeer bad("http_peer.py", {"--host", "127.0.0.3", "--port", "80", "--api", broken.Path()});
  PythonPeer good("http_peer.py", {"--host", "127.0.0.2", "--port", "80", "--api", m_dir.Path()});
  ASSERT_EQ(bad.Port(), 80);
  ASSERT_EQ(good.Port(), 80);
  struct Row {
    const char* addresses;
    EOSSTS result;
    const char* match;
  };
  for (const Row& row : {Row{"127.0.0.3 127.0.0.2", OS_STS_FAIL, ""}, Row{"127.0.0.2 127.0.0.3", OS_STS_SUCCESS, "127.0.0.2"}}) {
    SCOPED_TRACE(row.addresses);
    COsWebApi webapi;
    OsWebApiSettings settings{};
    OsUsbFind* array = nullptr;
    char match[OS_MONITOR_ADDRESS_SIZE] = "x";
    EXPECT_EQ(OsMonitorAskAddresses(row.addresses, &webapi, nullptr, &settings, &array, match, sizeof match),
              row.result);
    EXPECT_STREQ(match, row.match);
    if (array != nullptr) OsMemFree(array, __FILE__, __LINE__, 0, true);
  }
}

// Every prefix of an address list and of a plain write's device list, and each with a
// byte flipped: within their places, never longer.
TEST(AddressListTest, DamagedTextsStayWithinTheirPlaces) {
  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  FeedDamagedInput("7f0OOOO3 127.0.0.2 scan1 C0A8O1O3 c0a80102ff", DamagedInputEnd::kNulTerminated,
                   [](char* data, size_t) {
                     char entries[OS_MONITOR_ADDRESSES][OS_MONITOR_ADDRESS_SIZE];
                     const size_t count = OsMonitorAddressList(data, entries, OS_MONITOR_ADDRESSES);
                     ASSERT_LE(count, OS_MONITOR_ADDRESSES);
                     for (size_t i = 0; i < count; ++i) ASSERT_LT(strnlen(entries[i], sizeof entries[i]), sizeof entries[i]);
                   });
  FeedDamagedInput(
      "<devicelist><device><ether><serialnumber><![CDATA[SN]]></serialnumber><ipv4>10.0.0.9</ipv4></ether></device>"
      "</devicelist>",
      DamagedInputEnd::kNulTerminated,
      [](char* data, size_t) { ASSERT_LE(OsMonitorPlainFilter(data).size(), strlen(data)); });
}

// An address that takes the connection and never answers costs the configured time,
// never more than the default when the setting holds no time. The client's least
// time-out is lowered so that a configured time of 1.5 s is taken as it is; the default
// row keeps its real 10 s.
TEST_F(FilterTest, ASilentAddressCostsItsTimeOut) {
  OsSocketHttpSetMinimumTimeoutMs(1000);
  WriteText(m_dir / "config_settings.json", kSettings);
  PythonPeer peer("http_peer.py", {"--host", "127.0.0.2", "--port", "80", "--api", m_dir.Path()});
  ASSERT_EQ(peer.Port(), 80);
  // The system completes the connections of the backlog; nothing is ever read or answered.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(80);
  address.sin_addr.s_addr = htonl(0x7f000004);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  struct Row {
    const char* setting;
    double least;
    double most;  // below the default: the setting was taken
  };
  for (const Row& row : {Row{"1500", 1.4, 5.0}, Row{"-1", 9.5, 60.0}}) {
    SCOPED_TRACE(row.setting);
    Set(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTFILTERSET, row.setting);
    COsWebApi webapi;
    OsWebApiSettings settings{};
    OsUsbFind* array = nullptr;
    char match[OS_MONITOR_ADDRESS_SIZE] = "";
    const double seconds = Seconds([&] {
      EXPECT_EQ(OsMonitorAskAddresses("127.0.0.4 127.0.0.2", &webapi, nullptr, &settings, &array, match, sizeof match),
                OS_STS_SUCCESS);
    });
    EXPECT_STREQ(match, "127.0.0.2");
    EXPECT_GE(seconds, row.least);
    EXPECT_LT(seconds, row.most);
    if (array != nullptr) OsMemFree(array, __FILE__, __LINE__, 0, true);
  }
  close(silent);
}

}  // namespace
