// The discovery monitor's browser path: the line readers on the recorded resolver-browser
// output and on hand-made lines (every prefix of each too), and the monitor following a
// stand-in browser (tests/hostlib/mdns/browser/tools, found through NVQ_TOOLSDIR) over
// real adapters: veth pairs named as the machine's adapters would be.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/env.h"
#include "hostlib/scanner/os_cosdnsbrowser.h"
#include "hostlib/scanner/os_cosdnsmonitor.h"
#include "tests/hostlib/mdns/dnsmonitor_fixture.h"

namespace {

const std::string kBrowser = std::string(NVQ_SOURCE_DIR) + "/tests/hostlib/mdns/browser";

std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

TEST(BrowserLineTest, RecordedLinesSplit) {
  const auto lines = FileLines(kBrowser + "/avahi-browse.recorded.txt");
  ASSERT_EQ(lines.size(), 6u);
  struct Case {
    size_t line;
    bool used;
    char event;
    const char* interface;
    const char* instance;
    const char* host;
    const char* address;
    const char* port;
  };
  const Case cases[] = {
      {0, false, 0, "", "", "", "", ""},  // "+": found, not yet resolved
      {1, true, '=', "eth0", "My Scan", "my scan.local", "10.64.0.2", "5000"},
      {2, false, 0, "", "", "", "", ""},
      {3, true, '=', "enp3s0", "Scan2", "scan2.local", "10.65.0.2", "6000"},
      {4, true, '-', "eth0", "My Scan", "", "", ""},  // six fields
      {5, true, '-', "enp3s0", "Scan2", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(lines[c.line]);
    OsDnsBrowserLine split;
    ASSERT_EQ(OsDnsBrowserSplitLine((lines[c.line] + "\r\n").c_str(), 4096, &split), c.used);
    if (!c.used) continue;
    EXPECT_EQ(split.chEvent, c.event);
    EXPECT_STREQ(split.szInterface, c.interface);
    EXPECT_STREQ(split.szInstance, c.instance);
    EXPECT_STREQ(split.szHost, c.host);
    EXPECT_STREQ(split.szAddress, c.address);
    EXPECT_STREQ(split.szPort, c.port);
  }
  OsDnsBrowserLine split;
  ASSERT_TRUE(OsDnsBrowserSplitLine(lines[1].c_str(), lines[1].size(), &split));
  OsUsbFind entry{};
  OsDnsBrowserTxtQuoted(&entry, split.szTxt);
  EXPECT_EQ(entry.lVid, 0x4A9);
  EXPECT_EQ(entry.lPid, 0x1234);
  EXPECT_STREQ(entry.szSerialNumber, "SN0001");
  EXPECT_STREQ(entry.szNetSerialNumber, "SN0001");
  EXPECT_STREQ(entry.szDeviceFriendlyName, "Front-Desk");
  EXPECT_STREQ(entry.szMdl, "Model-1");
  EXPECT_STREQ(entry.szMfg, "Maker");
  EXPECT_STREQ(entry.szLockPortIn, "5001");
  EXPECT_STREQ(entry.szEventPortIn, "5002");
  EXPECT_EQ(entry.achText[0], '\0') << "the quoted strings are not kept";
}

// A line cut anywhere is used only once it has all the fields its kind needs, and the
// fields of a cut line end inside their room.
TEST(BrowserLineTest, EveryPrefixOfEachFixtureLine) {
  std::vector<std::string> lines = FileLines(kBrowser + "/avahi-browse.recorded.txt");
  for (const auto& line : FileLines(kBrowser + "/avahi-browse.handmade.txt")) lines.push_back(line);
  for (const auto& line : FileLines(kBrowser + "/dns-sd.lines.txt")) lines.push_back(line);
  for (const auto& line : lines) {
    for (size_t n = 0; n <= line.size(); ++n) {
      const std::string prefix = line.substr(0, n);
      SCOPED_TRACE(prefix);
      OsDnsBrowserLine split;
      const bool used = OsDnsBrowserSplitLine(prefix.c_str(), prefix.size(), &split);
      const size_t separators = static_cast<size_t>(std::count(prefix.begin(), prefix.end(), ';'));
      if (used) {
        EXPECT_TRUE(prefix[0] == '-' ? separators >= 5 : separators >= 9);
        OsUsbFind entry{};
        OsDnsBrowserTxtQuoted(&entry, split.szTxt);
        EXPECT_LT(strnlen(entry.szSerialNumber, sizeof entry.szSerialNumber), sizeof entry.szSerialNumber);
      }
      int32_t index = 0;
      char instance[256];
      (void)OsDnsSdBrowseLine(prefix.c_str(), &index, instance, sizeof instance);
      char host[256];
      char port[16];
      (void)OsDnsSdResolveLine(prefix.c_str(), "MyScan", "MyScan._scanner._tcp.local", 10, host, sizeof host, port,
                               sizeof port);
      uint8_t bytes[1024];
      size_t count = 0;
      if (OsDnsSdTxtLine(prefix.c_str(), 10, "MyScan._scanner._tcp.local", bytes, sizeof bytes, &count)) {
        OsUsbFind entry{};
        OsDnsSdTxtApply(&entry, bytes, count);
      }
    }
  }
}

TEST(BrowserLineTest, EscapesUndone) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"My\\032Scan", "My Scan"},
      {"a\\.b", "a.b"},
      {"x\\\\y", "x\\y"},
      {"semi\\059colon", "semi;colon"},
      {"big\\256", "big256"},
      {"nul\\000x", "nulx"},
      {"end\\", "end\\"},
      {"short\\03", "short03"},
      {"\\195\\169t\\195\\169", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) {
    char out[64];
    OsDnsBrowserUnescape(out, sizeof out, c.in, strlen(c.in));
    EXPECT_STREQ(out, c.out) << c.in;
  }
  char small[4];
  OsDnsBrowserUnescape(small, sizeof small, "My\\032Scan", 10);
  EXPECT_STREQ(small, "My ");
}

TEST(BrowserLineTest, DnsSdColumns) {
  int32_t index = 0;
  char instance[256];
  ASSERT_TRUE(OsDnsSdBrowseLine(" 6:00:00.100  Add        3  10 local.   _scanner._tcp.   My Scan\r\n", &index,
                                instance, sizeof instance));
  EXPECT_EQ(index, 10);
  EXPECT_STREQ(instance, "My Scan");
  ASSERT_TRUE(OsDnsSdBrowseLine(" 6:00:00.100  Add        3  ", &index, instance, sizeof instance));
  EXPECT_EQ(index, -1);
  EXPECT_FALSE(OsDnsSdBrowseLine(" 6:00:00", &index, instance, sizeof instance));

  char host[256];
  char port[16];
  const char* resolved =
      " 6:00:00.202  MyScan._scanner._tcp.local. can be reached at myscan.local.:5000 (interface 10)";
  ASSERT_TRUE(
      OsDnsSdResolveLine(resolved, "MyScan", "MyScan._scanner._tcp.local", 10, host, sizeof host, port, sizeof port));
  EXPECT_STREQ(host, "myscan.local");
  EXPECT_STREQ(port, "5000");
  EXPECT_FALSE(
      OsDnsSdResolveLine(resolved, "MyScan", "MyScan._scanner._tcp.local", 11, host, sizeof host, port, sizeof port))
      << "another interface";

  uint8_t bytes[1024];
  size_t count = 0;
  ASSERT_TRUE(
      OsDnsSdTxtLine(" 6:00:00.401  Add     2 10 MyScan._scanner._tcp.local. TXT IN bytes: 05 73 6E 3D 41 42 "
                     "00 06 6D 64 6C 3D 5A 5A",
                     10, "MyScan._scanner._tcp.local", bytes, sizeof bytes, &count));
  EXPECT_EQ(count, 14u);
  OsUsbFind entry{};
  OsDnsSdTxtApply(&entry, bytes, count);
  EXPECT_STREQ(entry.szSerialNumber, "AB");
  EXPECT_STREQ(entry.szMdl, "") << "a zero length ends the strings";
  // More bytes than the room: cut.
  std::string many = " 6:00:00.401  Add     2 10 MyScan._scanner._tcp.local. TXT IN bytes:";
  for (int i = 0; i < 1100; ++i) many += " 41";
  ASSERT_TRUE(OsDnsSdTxtLine(many.c_str(), 10, "MyScan._scanner._tcp.local", bytes, sizeof bytes, &count));
  EXPECT_EQ(count, 1024u);
}

// The monitor on the browser path with a stand-in browser.
class BrowserPathTest : public DnsMonitorTest {
 protected:
  void SetUp() override {
    DnsMonitorTest::SetUp();
    // The browsers here are stand-ins, which only the simulation build starts.
    if (!NVQ_SIMULATION) GTEST_SKIP() << "stand-in programs need the simulation build";
    Set(OS_CFGTAG_FORCEUSEDNSSD, "1");
    Set(OS_CFGTAG_FORCEDISABLESURPRISEREMOVALS, "1");
    m_lines = m_dir / "lines.txt";
    ASSERT_TRUE(OsPortEnvSet("NVQ_TOOLSDIR", (kBrowser + "/tools").c_str()));
    ASSERT_TRUE(OsPortEnvSet("NVQ_TEST_BROWSER_LINES", m_lines.c_str()));
  }
  void TearDown() override {
    COsDnsMonitor::SetBrowserForm(OS_DNSBROWSER_PLATFORM);
    (void)OsPortEnvSet("NVQ_TOOLSDIR", nullptr);
    (void)OsPortEnvSet("NVQ_TEST_BROWSER_LINES", nullptr);
    (void)OsPortEnvSet("NVQ_TEST_BROWSER_INDEX", nullptr);
    DnsMonitorTest::TearDown();
  }
  std::vector<std::string> Starts() const { return FileLines(m_lines + ".starts"); }
  const OsUsbFind* Cached(COsDnsMonitor& monitor, const char* mdnsName, OsUsbFind* out) {
    COsDeviceList* snapshot = monitor.CacheGetSnapshot();
    bool found = false;
    if (snapshot != nullptr) {
      COsLnk* list = snapshot->Lnk();
      for (void* item = list->LockFirst("test", __FILE__, __LINE__, true); item != nullptr; item = list->Next(item)) {
        const auto* e = static_cast<const OsUsbFind*>(item);
        if (strcmp(e->szMdnsName, mdnsName) == 0) {
          *out = *e;
          found = true;
        }
      }
      list->Unlock();
      OS_DELETE(snapshot);
    }
    return found ? out : nullptr;
  }
  int64_t NetListTime() const {
    struct stat st {};
    if (stat((m_dir / "common/vudaduzidevaziro/lists/net.list").c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }

  std::string m_lines;
};

// The recorded output and hand-made lines: the "=" lines of an eth-named and an
// en-named adapter make one entry each, an "IPv6" line alone makes nothing but fills the
// entry its "IPv4" line made, an adapter the machine does not have and a short line are
// dropped; the six-field "-" lines remove both.
TEST_F(BrowserPathTest, LinuxReaderFollowsTheRecordedBrowser) {
  ASSERT_TRUE(MakeVeth(m_peer, "eth0", "10.64.0.1/24", "p0", "10.64.0.2/24"));
  ASSERT_TRUE(MakeVeth(m_peer, "enp3s0", "10.65.0.1/24", "p1", "10.65.0.2/24"));
  std::string adds;
  for (const auto& line : FileLines(kBrowser + "/avahi-browse.recorded.txt"))
    if (line[0] != '-') adds += line + "\n";
  // A line too long for the queue is dropped whole; the lines after it still count.
  adds += std::string(3000, 'x') + "\n";
  for (const auto& line : FileLines(kBrowser + "/avahi-browse.handmade.txt")) adds += line + "\n";
  WriteFile(m_lines, adds);

  COsDnsMonitor monitor(nullptr, nullptr);
  ASSERT_TRUE(monitor.UsesBrowser());
  ASSERT_TRUE(monitor.MonitorStart("_scanner._tcp.local", Calls::On, &m_calls));
  auto calls = m_calls.WaitFor(2, 20000);
  ASSERT_EQ(calls.size(), 2u);
  const struct {
    const char* interface;
    const char* mdnsName;
    const char* host;
    const char* ipv4;
    const char* port;
    int32_t vid;
    int32_t pid;
    const char* serial;
  } expected[] = {
      {"eth0", "My Scan._scanner._tcp.local", "my scan.local", "10.64.0.2", "5000", 0x4A9, 0x1234, "SN0001"},
      {"enp3s0", "Scan2._scanner._tcp.local", "scan2.local", "10.65.0.2", "6000", 0x4A9, 0x5678, "SN0002"},
  };
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].mdnsName);
    EXPECT_EQ(calls[i].ulPnpState, OS_USBPNP_ADDED);
    EXPECT_EQ(calls[i].ulAdapterIndex, IndexOf(expected[i].interface));
    EXPECT_EQ(calls[i].eosusbwire, OS_USBWIRE_ETHER);
    EXPECT_STREQ(calls[i].szNicFriendlyName, expected[i].interface);
    EXPECT_STREQ(calls[i].szMdnsName, expected[i].mdnsName);
    EXPECT_STREQ(calls[i].szService, "_scanner._tcp.local");
    EXPECT_STREQ(calls[i].szHost, expected[i].host);
    EXPECT_STREQ(calls[i].szIpv4, expected[i].ipv4);
    EXPECT_STREQ(calls[i].szAddress, expected[i].ipv4);
    EXPECT_STREQ(calls[i].szLockPortOut, expected[i].port);
    EXPECT_EQ(calls[i].lVid, expected[i].vid);
    EXPECT_EQ(calls[i].lPid, expected[i].pid);
    EXPECT_STREQ(calls[i].szSerialNumber, expected[i].serial);
    EXPECT_STREQ(calls[i].szUsbSerialNumber, expected[i].serial);
    EXPECT_EQ(calls[i].ulTtl, 120000u);
    EXPECT_EQ(calls[i].bComplete, 1);
  }
  EXPECT_STREQ(calls[0].szDeviceFriendlyName, "Front-Desk");
  EXPECT_EQ(calls[0].abIpv4[0], 10);
  EXPECT_EQ(calls[0].abIpv4[3], 2);
  // The hand-made lines come last; the IPv6 one fills the first entry.
  OsUsbFind cached{};
  ASSERT_TRUE(WaitUntil(
      [&] { return Cached(monitor, "My Scan._scanner._tcp.local", &cached) != nullptr && cached.szIpv6[0] != '\0'; },
      20000));
  EXPECT_STREQ(cached.szIpv6, "fe80::2");
  EXPECT_EQ(Cached(monitor, "Lone._scanner._tcp.local", &cached), nullptr) << "an IPv6 line alone";
  EXPECT_EQ(Cached(monitor, "Ghost._scanner._tcp.local", &cached), nullptr) << "an adapter the machine lacks";
  EXPECT_EQ(Cached(monitor, "Short._scanner._tcp.local", &cached), nullptr) << "nine fields";

  // The IPv6 removal of the first scanner leaves it; the second goes first, then the
  // first with its IPv4 removal.
  const auto recorded = FileLines(kBrowser + "/avahi-browse.recorded.txt");
  WriteFile(m_lines + ".more",
            "-;eth0;IPv6;My\\032Scan;_scanner._tcp;local\n" + recorded[5] + "\n" + recorded[4] + "\n");
  calls = m_calls.WaitFor(4, 20000);
  ASSERT_EQ(calls.size(), 4u);
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(calls[i].ulPnpState, OS_USBPNP_REMOVED);
    EXPECT_EQ(calls[i].ulTtl, 0u);
    EXPECT_STREQ(calls[i].szMdnsName, expected[3 - i].mdnsName);
  }
  EXPECT_EQ(m_log.Count("usbpnp>>> browser line too long, dropped...3001"), 1u);
  EXPECT_EQ(monitor.CacheGetSnapshot(), nullptr);
  EXPECT_EQ(Starts(), std::vector<std::string>{"-p -r -k _scanner._tcp"});
  monitor.MonitorStop();
  EXPECT_EQ(m_calls.Get().size(), 4u);
}

// A browser that prints faster than its lines are taken (here the owner callback of the
// first scanner holds the reader for a while) waits with its lines in its pipe: the
// queue between the two threads holds a bounded number, so a network that announces
// without end does not grow it. Every line is taken once the reader goes on.
TEST_F(BrowserPathTest, ABrowserFasterThanItsReaderWaits) {
  ASSERT_TRUE(MakeVeth(m_peer, "eth0", "10.64.0.1/24", "p0", "10.64.0.2/24"));
  std::string lines = FileLines(kBrowser + "/avahi-browse.recorded.txt")[1] + "\n";
  const std::string filler = "+;eth0;IPv4;Filler;_scanner._tcp;local;" + std::string(960, 'x') + "\n";
  for (int i = 0; i < 3000; ++i) lines += filler;
  WriteFile(m_lines, lines);
  m_calls.blockMs = 6000;
  COsDnsMonitor monitor(nullptr, nullptr);
  ASSERT_TRUE(monitor.MonitorStart("_scanner._tcp.local", Calls::On, &m_calls));
  ASSERT_EQ(m_calls.WaitFor(1, 20000).size(), 1u);
  const std::string printed = m_lines + ".printed";
  EXPECT_FALSE(WaitUntil([&] { return access(printed.c_str(), F_OK) == 0; }, 4000))
      << "all lines were taken while the reader was held";
  EXPECT_TRUE(WaitUntil([&] { return access(printed.c_str(), F_OK) == 0; }, 30000));
  monitor.MonitorStop();
  EXPECT_EQ(m_calls.Get().size(), 1u);
}

// Lines whose address or ports are not what their fields say (a field shifted, a port
// out of range, an address of the other family) are dropped with a line each; a good
// line after them makes the one entry, and an IPv6 line with no address leaves it.
TEST_F(BrowserPathTest, LinesWithoutAnAddressOrAPortAreDropped) {
  ASSERT_TRUE(MakeVeth(m_peer, "eth0", "10.64.0.1/24", "p0", "10.64.0.2/24"));
  const char* bad[] = {
      "=;eth0;IPv4;Shift;_scanner._tcp;local;shift.local;esc.local;not-an-ip;\"vid=04A9\" \"sn=S1\"",
      "=;eth0;IPv4;Zero;_scanner._tcp;local;zero.local;10.64.0.3;0;\"vid=04A9\" \"sn=S2\"",
      "=;eth0;IPv4;Big;_scanner._tcp;local;big.local;10.64.0.4;65536;\"vid=04A9\" \"sn=S3\"",
      "=;eth0;IPv4;Tail;_scanner._tcp;local;tail.local;10.64.0.5;80x;\"vid=04A9\" \"sn=S4\"",
      "=;eth0;IPv4;Empty;_scanner._tcp;local;empty.local;;5000;\"vid=04A9\" \"sn=S5\"",
      "=;eth0;IPv4;Six;_scanner._tcp;local;six.local;fe80::6;5000;\"vid=04A9\" \"sn=S6\"",
      "=;eth0;IPv4;TxtPort;_scanner._tcp;local;txt.local;10.64.0.7;5000;\"vid=04A9\" \"sn=S7\" \"lockportin=99999\"",
      "=;eth0;IPv4;Event;_scanner._tcp;local;event.local;10.64.0.8;5000;\"vid=04A9\" \"sn=S8\" \"eventportin=x\"",
  };
  std::string lines;
  for (const char* line : bad) lines += std::string(line) + "\n";
  lines += "=;eth0;IPv4;Good;_scanner._tcp;local;good.local;10.64.0.9;5000;\"vid=04A9\" \"sn=G9\" \"lockportin=5001\"\n";
  lines += "=;eth0;IPv6;Good;_scanner._tcp;local;good.local;not-an-address;5000;\"vid=04A9\" \"sn=G9\"\n";
  lines += "=;eth0;IPv4;Last;_scanner._tcp;local;last.local;10.64.0.10;5000;\"vid=04A9\" \"sn=L10\"\n";
  WriteFile(m_lines, lines);
  COsDnsMonitor monitor(nullptr, nullptr);
  ASSERT_TRUE(monitor.MonitorStart("_scanner._tcp.local", Calls::On, &m_calls));
  const auto calls = m_calls.WaitFor(2, 20000);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_STREQ(calls[0].szMdnsName, "Good._scanner._tcp.local");
  EXPECT_STREQ(calls[0].szIpv4, "10.64.0.9");
  EXPECT_STREQ(calls[0].szLockPortOut, "5000");
  EXPECT_STREQ(calls[1].szMdnsName, "Last._scanner._tcp.local");
  OsUsbFind cached{};
  ASSERT_NE(Cached(monitor, "Good._scanner._tcp.local", &cached), nullptr);
  EXPECT_STREQ(cached.szIpv6, "") << "an IPv6 line without an address fills nothing";
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> browser line dropped"), std::size(bad) + 1);
  const std::string list = NetList();
  for (const char* text : {"esc.local", "not-an-ip", "fe80::6", "99999", "Shift", "Zero", "Big", "Tail", "Six"})
    EXPECT_EQ(list.find(text), std::string::npos) << text;
  monitor.MonitorStop();
}

class DnsSdPathTest : public BrowserPathTest {
 protected:
  void SetUp() override {
    BrowserPathTest::SetUp();
    if (IsSkipped()) return;
    COsDnsMonitor::SetBrowserForm(OS_DNSBROWSER_DNSSD);
    std::ifstream in(kBrowser + "/dns-sd.lines.txt");
    std::stringstream text;
    text << in.rdbuf();
    WriteFile(m_lines, text.str());
    ASSERT_TRUE(OsPortEnvSet("NVQ_TEST_BROWSER_INDEX", std::to_string(IndexOf("nvqm0")).c_str()));
  }
};

// " Add " of MyScan on the adapter's interface: resolved, its address and TXT bytes asked
// for, one entry; the repeated " Add " and one on an interface no adapter has make none;
// an " Rmv " of an instance the cache lacks leaves net.list as it was; the scanner's own
// " Rmv " removes it.
TEST_F(DnsSdPathTest, WindowsReaderResolvesAndQueries) {
  COsDnsMonitor monitor(nullptr, nullptr);
  ASSERT_TRUE(monitor.MonitorStart("_scanner._tcp.local", Calls::On, &m_calls));
  auto calls = m_calls.WaitFor(1, 20000);
  ASSERT_EQ(calls.size(), 1u);
  const OsUsbFind e = calls[0];
  EXPECT_EQ(e.ulPnpState, OS_USBPNP_ADDED);
  EXPECT_EQ(e.ulAdapterIndex, IndexOf("nvqm0"));
  EXPECT_EQ(e.eosusbwire, OS_USBWIRE_ETHER);
  EXPECT_STREQ(e.szMdnsName, "MyScan._scanner._tcp.local");
  EXPECT_STREQ(e.szHost, "myscan.local");
  EXPECT_STREQ(e.szLockPortOut, "5000");
  EXPECT_STREQ(e.szIpv4, "10.63.0.9");
  EXPECT_EQ(e.abIpv4[3], 9);
  EXPECT_EQ(e.lVid, 0x4A9);
  EXPECT_STREQ(e.szSerialNumber, "SN0001");
  EXPECT_STREQ(e.szDeviceFriendlyName, "Front");
  EXPECT_STREQ(e.szMdl, "") << "after the zero length";
  EXPECT_EQ(e.achText[0], '\0');
  // The " Add " lines after it have been handled once "Lost" was resolved and queried.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto starts = Starts();
        return std::find(starts.begin(), starts.end(), "-Q Lost._scanner._tcp.local TXT") != starts.end();
      },
      20000));
  const auto starts = Starts();
  const std::vector<std::string> wanted = {"-B _scanner._tcp",
                                           "-L MyScan _scanner._tcp",
                                           "-Q myscan.local A",
                                           "-Q MyScan._scanner._tcp.local TXT",
                                           "-L MyScan _scanner._tcp",
                                           "-Q myscan.local A",
                                           "-Q MyScan._scanner._tcp.local TXT",
                                           "-L Lost _scanner._tcp",
                                           "-Q lost.local A",
                                           "-Q Lost._scanner._tcp.local TXT"};
  EXPECT_EQ(starts, wanted);
  const size_t dumps = m_log.Count("usbpnp>>> mdns dmp *****************");
  ASSERT_TRUE(WaitUntil([&] { return NetListTime() > 0; }, 20000));
  const int64_t written = NetListTime();
  const std::string before = NetList();
  WriteFile(m_lines + ".more", "");
  ASSERT_TRUE(WaitUntil([&] { return m_log.Count("usbpnp>>> mdns dmp *****************") > dumps; }, 20000));
  EXPECT_EQ(NetListTime(), written) << "the unchanged text is not written again";
  EXPECT_EQ(NetList(), before);
  // The scanner's own " Rmv ": reported gone, out of the cache.
  WriteFile(m_lines + ".more2", "");
  calls = m_calls.WaitFor(2, 20000);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].ulPnpState, OS_USBPNP_REMOVED);
  EXPECT_EQ(calls[1].ulTtl, 0u);
  EXPECT_STREQ(calls[1].szMdnsName, "MyScan._scanner._tcp.local");
  EXPECT_EQ(monitor.CacheGetSnapshot(), nullptr);
  monitor.MonitorStop();
  EXPECT_EQ(m_calls.Get().size(), 2u);
}

// A browse child that ends is started again about a second later; the cache stays.
TEST_F(DnsSdPathTest, EndedBrowserStartsAgain) {
  WriteFile(m_lines + ".exit", "");
  COsDnsMonitor monitor(nullptr, nullptr);
  ASSERT_TRUE(monitor.MonitorStart("_scanner._tcp.local", Calls::On, &m_calls));
  const auto browses = [&] {
    const auto starts = Starts();
    return static_cast<size_t>(std::count(starts.begin(), starts.end(), "-B _scanner._tcp"));
  };
  ASSERT_TRUE(WaitUntil([&] { return browses() >= 1; }, 20000));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return browses() >= 2; }, 20000));
  EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(900));
  ASSERT_TRUE(WaitUntil([&] { return browses() >= 3; }, 20000));
  EXPECT_EQ(m_calls.Get().size(), 1u) << "the same scanner again is no new entry";
  OsUsbFind cached{};
  EXPECT_NE(Cached(monitor, "MyScan._scanner._tcp.local", &cached), nullptr);
  monitor.MonitorStop();
  const size_t after = browses();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(browses(), after) << "nothing is started after the stop";
}

// No browser program: the path ends, "Spawn failed...", and the stop still works.
TEST_F(BrowserPathTest, MissingBrowserEndsThePath) {
  ASSERT_TRUE(OsPortEnvSet("NVQ_TOOLSDIR", (m_dir / "empty").c_str()));
  COsDnsMonitor monitor(nullptr, nullptr);
  ASSERT_TRUE(monitor.MonitorStart("_scanner._tcp.local", Calls::On, &m_calls));
  ASSERT_TRUE(WaitUntil([&] { return m_log.Count("Spawn failed...") >= 1; }, 20000));
  monitor.MonitorStop();
  EXPECT_TRUE(m_calls.Get().empty());
}

}  // namespace
