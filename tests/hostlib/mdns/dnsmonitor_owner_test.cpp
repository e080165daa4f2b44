// The discovery monitor as its owner uses it: copies of the cache, the cache's dump and
// net.list on request, the console trace of a reply that changed the cache, the
// wireless requests handed to the adapters, a scan request through the running loop,
// and a configuration list that changes while the loop runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/wlan_fake.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosdnsmonitor.h"
#include "hostlib/scanner/os_cosmonitor.h"
#include "tests/hostlib/mdns/dns_wire.h"
#include "tests/hostlib/mdns/dnsmonitor_fixture.h"

namespace {

const uint8_t kWifiGuid[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                               0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
constexpr char kWifiGuidText[] = "{13121110-1514-1716-1819-1a1b1c1d1e1f}";

std::vector<uint8_t> Encoded(const std::string& dotted) {
  DnsWire w;
  w.bytes.clear();
  (void)w.Name(dotted);
  return w.bytes;
}

// One scanner's announcement, names written in full: PTR, SRV (priority 1, weight 2,
// port 5000), TXT and A; TTL 0 makes it a goodbye of the PTR alone.
std::vector<uint8_t> Announce(const std::string& instance, uint8_t last, uint32_t ttl = 120,
                              const std::vector<std::string>& extra = {}) {
  const std::string service = "_scanner._tcp.local";
  const std::string full = instance + "." + service;
  std::string host = instance;
  for (char& c : host) c = static_cast<char>(tolower(c));
  host += ".local";
  DnsWire w(0, 0x8400);
  w.NameRecord(service, -1, 12, ttl, full, -1);
  if (ttl == 0) {
    w.Counts(0, 1, 0, 0);
    return w.bytes;
  }
  std::vector<uint8_t> srv = {0, 1, 0, 2, 0x13, 0x88};
  const std::vector<uint8_t> target = Encoded(host);
  srv.insert(srv.end(), target.begin(), target.end());
  w.Record(full, 33, ttl, srv);
  std::vector<std::string> txt = {"vid=1234", "pid=101a", "sn=ABC123", "lockportin=5001"};
  txt.insert(txt.end(), extra.begin(), extra.end());
  w.Record(full, 16, ttl, DnsWire::Txt(txt));
  w.Record(host, 1, ttl, {10, 63, 0, last});
  w.Counts(0, 4, 0, 0);
  return w.bytes;
}

// What the process writes to its standard output between Start and Stop.
class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    m_saved = dup(STDOUT_FILENO);
    FILE* file = tmpfile();
    m_fd = file != nullptr ? dup(fileno(file)) : -1;
    if (file != nullptr) fclose(file);
    if (m_fd >= 0) (void)dup2(m_fd, STDOUT_FILENO);
  }
  ~StdoutCapture() { (void)Stop(); }
  std::string Stop() {
    if (m_saved < 0) return m_text;
    fflush(stdout);
    (void)dup2(m_saved, STDOUT_FILENO);
    close(m_saved);
    m_saved = -1;
    if (m_fd >= 0) {
      char buffer[4096];
      ssize_t n;
      off_t at = 0;
      while ((n = pread(m_fd, buffer, sizeof buffer, at)) > 0) {
        m_text.append(buffer, static_cast<size_t>(n));
        at += n;
      }
      close(m_fd);
      m_fd = -1;
    }
    return m_text;
  }

 private:
  int m_saved = -1;
  int m_fd = -1;
  std::string m_text;
};

// The trace's text without the adapter list that a refresh of the running loop may print
// in the same console mode meanwhile.
std::string WithoutAdapterList(std::string text) {
  for (const std::string piece : {"\r\n*** List of NICs ***\r\n", "*** done ***\r\n"})
    for (size_t at; (at = text.find(piece)) != std::string::npos;) text.erase(at, piece.size());
  const std::string nic = "usbpnp>>> mdns dmp nic ";
  for (size_t at; (at = text.find(nic)) != std::string::npos;) {
    const size_t end = text.find("\r\n", at);
    text.erase(at, end == std::string::npos ? std::string::npos : end + 2 - at);
  }
  return text;
}

class DnsMonitorOwnerTest : public DnsMonitorTest {
 protected:
  void SetUp() override {
    DnsMonitorTest::SetUp();
    Set(OS_CFGTAG_FORCEDISABLESURPRISEREMOVALS, "1");
    // The in-memory WLAN layer with one interface that sees "ScanNet"; the adapter object
    // opens it when the monitor starts.
    OsPortWlanFake::Interface wifi;
    memcpy(wifi.info.guid, kWifiGuid, 16);
    strncpy(wifi.info.description, "Wireless Card", sizeof wifi.info.description - 1);
    wifi.networks = {OsPortWlanFake::Network("ScanNet", "ScanNet", OS_PORT_WLAN_BSS_INFRASTRUCTURE)};
    m_wlan.interfaces.push_back(wifi);
    m_monitor = std::make_unique<COsDnsMonitor>(&m_configuration, nullptr);
    m_datagram.osnicaddress.ulFamily = OS_INET_FAMILY_IPV4;
    m_datagram.osnicaddress.ulAdapterIndex = IndexOf("nvqm0");
    m_datagram.osnicaddress.eosusbwire = OS_USBWIRE_ETHER;
    SStrCpy(m_datagram.osnicaddress.szAdapterDescription, sizeof m_datagram.osnicaddress.szAdapterDescription, "veth");
  }
  void TearDown() override {
    m_monitor.reset();
    DnsMonitorTest::TearDown();
  }
  bool Start() { return m_monitor->MonitorStart("_scanner._tcp.local", Calls::On, &m_calls); }
  // Both steps of the loop, run here on the test's thread.
  bool Process(const std::vector<uint8_t>& bytes) {
    if (!m_monitor->FilterResourceRecords(&m_datagram, bytes.data(), bytes.size())) return false;
    m_monitor->LogRecordResources(&m_datagram, bytes.data(), bytes.size());
    return true;
  }
  // A complete scanner entry as the reply processing leaves it, put into the cache
  // without writing net.list.
  void AddScanner(const std::string& instance, const std::string& friendly) {
    OsUsbFind e{};
    e.eosusbwire = OS_USBWIRE_ETHER;
    e.ulAdapterIndex = IndexOf("nvqm0");
    SStrCpy(e.szAdapterDescription, sizeof e.szAdapterDescription, "veth");
    SStrCpy(e.szMdnsName, sizeof e.szMdnsName, (instance + "._scanner._tcp.local").c_str());
    SStrCpy(e.szService, sizeof e.szService, "_scanner._tcp.local");
    SStrCpy(e.szHost, sizeof e.szHost, (instance + ".local").c_str());
    SStrCpy(e.szIpv4, sizeof e.szIpv4, "10.63.0.2");
    e.abIpv4[0] = 10;
    SStrCpy(e.szLockPortOut, sizeof e.szLockPortOut, "5000");
    SStrCpy(e.szNetSerialNumber, sizeof e.szNetSerialNumber, "ABC123");
    SStrCpy(e.szDeviceFriendlyName, sizeof e.szDeviceFriendlyName, friendly.c_str());
    SStrCpy(e.szGroup, sizeof e.szGroup, "grp");
    e.lVid = 0x1234;
    e.lPid = 0x101a;
    e.ulTtl = 120;
    e.bComplete = 1;
    ASSERT_TRUE(m_monitor->AddServiceRecord(12, &e));
  }
  std::string ListsDir() const { return m_dir / "common/vudaduzidevaziro/lists"; }
  size_t WlanScans() {
    std::lock_guard<std::mutex> lock(m_wlan.mutex);
    return m_wlan.scans;
  }
  std::vector<std::string> WlanCalls() {
    std::lock_guard<std::mutex> lock(m_wlan.mutex);
    return m_wlan.calls;
  }
  // The question classes of the queries the peer received.
  std::vector<uint16_t> QueryClasses(int ms) {
    std::vector<uint16_t> out;
    for (const auto& q : Received(ms)) {
      size_t p = 12;
      while (p < q.size() && q[p] != 0) p += 1u + q[p];
      if (p + 5 <= q.size()) out.push_back(static_cast<uint16_t>((q[p + 3] << 8) | q[p + 4]));
    }
    return out;
  }

  OsPortWlanFake m_wlan;
  COsDeviceList m_configuration;
  std::unique_ptr<COsDnsMonitor> m_monitor;
  OsMdnsDatagram m_datagram{};
};

std::vector<std::string> Names(COsDeviceList* list) {
  std::vector<std::string> out;
  for (void* i = list->Lnk()->LockFirst("t", __FILE__, __LINE__, true); i != nullptr; i = list->Lnk()->Next(i))
    out.push_back(static_cast<OsUsbFind*>(i)->szMdnsName);
  list->Lnk()->Unlock();
  return out;
}

TEST_F(DnsMonitorOwnerTest, SnapshotsAreCopiesThatTheCallerOwns) {
  EXPECT_EQ(m_monitor->CacheGetSnapshot(), nullptr) << "not started";
  ASSERT_TRUE(Start());
  EXPECT_EQ(m_monitor->CacheGetSnapshot(), nullptr) << "an empty cache";
  ASSERT_TRUE(Process(Announce("Scan1", 2)));
  ASSERT_TRUE(Process(Announce("Scan2", 3)));
  COsDeviceList* snapshot = m_monitor->CacheGetSnapshot();
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(Names(snapshot), std::vector<std::string>({"Scan1._scanner._tcp.local", "Scan2._scanner._tcp.local"}));
  // The copy is the caller's: changing or dropping it leaves the cache as it was.
  auto* first = static_cast<OsUsbFind*>(snapshot->Lnk()->LockFirst("t", __FILE__, __LINE__, true));
  EXPECT_STREQ(first->szIpv4, "10.63.0.2");
  EXPECT_STREQ(first->szLockPortOut, "5000");
  SStrCpy(first->szMdnsName, sizeof first->szMdnsName, "Changed");
  snapshot->Lnk()->Unlock();
  OS_DELETE(snapshot);
  EXPECT_EQ(Names(m_monitor->Cache()),
            std::vector<std::string>({"Scan1._scanner._tcp.local", "Scan2._scanner._tcp.local"}));
  // The goodbye of both: empty again.
  ASSERT_TRUE(Process(Announce("Scan1", 2, 0)));
  ASSERT_TRUE(Process(Announce("Scan2", 3, 0)));
  EXPECT_EQ(m_monitor->CacheGetSnapshot(), nullptr);
}

TEST_F(DnsMonitorOwnerTest, TheDumpAndNetListOnRequest) {
  ASSERT_TRUE(Start());
  const std::string path = ListsDir() + "/net.list";
  const std::string index = std::to_string(IndexOf("nvqm0"));
  AddScanner("Scan1", "Front Desk");
  m_log.Clear();
  m_monitor->UpdateNetList(false);
  EXPECT_EQ(m_log.Count("usbpnp>>> mdns dmp *****************"), 1u);
  EXPECT_EQ(m_log.Count("usbpnp>>> mdns dmp ether index=" + index + " desc=veth 1234/101a sn=ABC123 Front Desk"), 1u);
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "no net.list without the write flag";

  m_monitor->UpdateNetList(true);
  struct stat first {};
  ASSERT_EQ(stat(path.c_str(), &first), 0);
  EXPECT_NE(NetList().find("Scan1._scanner._tcp.local"), std::string::npos) << NetList();
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);

  // Unchanged: the file is left alone.
  m_monitor->UpdateNetList(true);
  struct stat again {};
  ASSERT_EQ(stat(path.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, first.st_ino);
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> COsDeviceList::UpdateFile: net.list "), 1u);

  // Changed: written aside and put in place whole, its mode kept, nothing left beside it.
  AddScanner("Scan2", "Back Office");
  m_monitor->UpdateNetList(true);
  struct stat changed {};
  ASSERT_EQ(stat(path.c_str(), &changed), 0);
  EXPECT_NE(changed.st_ino, first.st_ino);
  EXPECT_EQ(changed.st_mode & 07777, 0640u);
  EXPECT_NE(NetList().find("Scan2._scanner._tcp.local"), std::string::npos) << NetList();
  EXPECT_EQ(Output("ls -A '" + ListsDir() + "' | grep net.list"), "net.list\n");

  // With logging off the dump says nothing.
  const uint32_t mask = m_log.Log().SetLevel(0);
  m_log.Clear();
  m_monitor->Dump();
  (void)m_log.Log().SetLevel(mask);
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> mdns dmp"), 0u);
}

// The console trace follows a reply that completed or removed an entry, when the verbose
// flag of the monitor start is on; the header's bits each in their place, the questions
// of a stored service (one a compression pointer), then the stored records.
TEST_F(DnsMonitorOwnerTest, TheConsoleTraceOfAReplyThatChangedTheCache) {
  ASSERT_TRUE(Start());
  DnsWire w(0x1234, 0xAD83);  // qr 1, opcode 5, aa 1, tc 0, rd 1, ra 1, rcode 3
  w.Question("_scanner._tcp.local", 12, 0x8001);
  w.Name("", 12);
  w.Word(16), w.Word(1);
  w.Question("_printer._tcp.local", 12, 1);
  w.NameRecord("_scanner._tcp.local", -1, 12, 120, "Scan2._scanner._tcp.local", -1);
  std::vector<uint8_t> srv = {0, 1, 0, 2, 0x13, 0x88};
  const std::vector<uint8_t> target = Encoded("scan2.local");
  srv.insert(srv.end(), target.begin(), target.end());
  w.Record("Scan2._scanner._tcp.local", 33, 120, srv);
  w.Record("Scan2._scanner._tcp.local", 16, 120, DnsWire::Txt({"vid=1234", "pid=101a", "lockportin=5001"}));
  w.Record("scan2.local", 1, 120, {10, 63, 0, 3});
  w.Record("scan2.local", 28, 120, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  w.Counts(3, 4, 0, 1);
  const time_t seconds = static_cast<time_t>(m_nowNs / 1000000000LL);
  tm local{};
  ASSERT_NE(localtime_r(&seconds, &local), nullptr);
  char clock[16];
  snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  const std::string full = std::string(clock) +
                           " id=0x1234 rd=1 tc=0 aa=1 op=5 qr=1 rcode=3 ra=1 qd=3 an=4 ns=0 ar=1\t\n"
                           "  Q: name=_scanner._tcp.local type=PTR class=INTERNET/QU\r\n"
                           "  Q: name=_scanner._tcp.local type=TXT class=INTERNET/QM\r\n"
                           "  PTR: name=_scanner._tcp.local ttl=120 host=Scan2._scanner._tcp.local\r\n"
                           "  SRV: name=Scan2._scanner._tcp.local ttl=120 target=scan2.local port=5000 priority=1 "
                           "weight=2\r\n"
                           "  TXT: name=Scan2._scanner._tcp.local ttl=120 vid=1234 pid=101a lockportin=5001 \r\n"
                           "  A: name=scan2.local ttl=120 ipv4=10.63.0.3\r\n"
                           "  AAAA: name=scan2.local ttl=120 ipv6=fe80::2\r\n";
  const std::string goodbye = std::string(clock) +
                              " id=0x0000 rd=0 tc=0 aa=1 op=0 qr=1 rcode=0 ra=0 qd=0 an=1 ns=0 ar=0\t\n"
                              "  PTR: name=_scanner._tcp.local ttl=0 host=Scan2._scanner._tcp.local\r\n";
  struct Step {
    const char* what;
    uint8_t verbose;
    std::vector<uint8_t> reply;
    std::string printed;
  } steps[] = {
      {"a completion with the switch off", 0, Announce("Scan1", 2), ""},
      {"a completion with the switch on", 1, w.bytes, full},
      {"the same records again: no change", 1, w.bytes, ""},
      {"a goodbye", 1, Announce("Scan2", 3, 0), goodbye},
  };
  for (const Step& s : steps) {
    COsMonitor::SetVerbose(s.verbose);
    StdoutCapture out;
    EXPECT_TRUE(Process(s.reply)) << s.what;
    EXPECT_EQ(WithoutAdapterList(out.Stop()), s.printed) << s.what;
  }
  COsMonitor::SetVerbose(0);
  EXPECT_EQ(m_calls.Get().size(), 3u);
}

TEST_F(DnsMonitorOwnerTest, WirelessRequestsGoToTheAdapters) {
  const std::string request = m_dir / "nicsset.xml";
  auto xml = [](const std::string& guid) {
    return "<nics><save>true</save><nicfriendlyname>wlan0</nicfriendlyname><nicguid>" + guid +
           "</nicguid><ssidname></ssidname><ssidnamehex>" + kScanNetHex +
           "</ssidnamehex><ssidprofile></ssidprofile></nics>";
  };
  // Without the adapter object (not started) nothing reaches the WLAN layer.
  EXPECT_EQ(m_monitor->NicsGet(), nullptr);
  EXPECT_FALSE(m_monitor->NicsSet(request.c_str(), xml(kWifiGuidText).c_str()));
  EXPECT_FALSE(m_monitor->NicsRevert(request.c_str(), ""));
  EXPECT_TRUE(m_monitor->NicsScanSsid(request.c_str(), "", nullptr));
  EXPECT_TRUE(WlanCalls().empty());

  ASSERT_TRUE(Start());
  char* text = m_monitor->NicsGet();
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(text).find("<nicfriendlyname><![CDATA[nvqm0]]></nicfriendlyname>"), std::string::npos) << text;
  OsMemFree(text, __FILE__, __LINE__, 0, true);

  // A connect that worked asks the scanners at once: one unicast-response query (the
  // adapter lets one out per socket) and one multicast query; one that failed asks
  // nothing.
  struct Case {
    const char* what;
    std::string xml;
    bool result;
    std::vector<uint16_t> classes;
  } cases[] = {
      {"a guid that is none", xml("{not-a-guid}"), false, {}},
      {"connected to the network", xml(kWifiGuidText), true, {0x8001, 1}},
      {"already on it", xml(kWifiGuidText), true, {1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m_monitor->NicsSet(request.c_str(), c.xml.c_str()), c.result) << c.what;
    EXPECT_EQ(QueryClasses(c.classes.empty() ? 300 : 5000), c.classes) << c.what;
  }
  EXPECT_NE(std::find(WlanCalls().begin(), WlanCalls().end(), "connect"), WlanCalls().end());
  EXPECT_TRUE(m_monitor->NicsRevert(request.c_str(), ""));
  EXPECT_EQ(m_log.Count("usbpnp>>> COsDnsNics::NicsRevert: exit disconnected..."), 1u);
  EXPECT_TRUE(QueryClasses(300).empty()) << "a revert asks nothing";
  // A scan request beside a file: the WLAN layer scans, the file is taken away.
  WriteText(request, "<scan/>");
  EXPECT_TRUE(m_monitor->NicsScanSsid(request.c_str(), "", nullptr));
  EXPECT_EQ(WlanScans(), 1u);
  EXPECT_NE(access(request.c_str(), F_OK), 0);
}

// The scan request of the adapters' notices reaches the running loop: it refreshes the
// adapters, lets the WLAN layer scan, and waits the trigger's time before it treats the
// quiet as an update.
TEST_F(DnsMonitorOwnerTest, AScanRequestThroughTheRunningLoop) {
  Set(OS_CFGTAG_FORCENETSCANSSIDTRIGGER, "1");
  Set(OS_CFGTAG_FORCENETSCANSSIDDELAY, "0");
  ASSERT_TRUE(Start());
  EXPECT_TRUE(m_monitor->NicsScanSsid("UpdateList", "", nullptr));
  const std::string scan = "usbpnp>>> Probe: OSDNS_CANCEL_SCANSSID detected...";
  ASSERT_TRUE(WaitUntil([&] { return m_log.Count(scan) == 1 && WlanScans() == 1; }, 20000))
      << m_log.Count(scan) << " " << WlanScans();
  // The update after the trigger's time comes after the scan request was seen.
  const std::string update = "usbpnp>>> Probe: OSDNS_CANCEL_UPDATE detected...";
  ASSERT_TRUE(WaitUntil(
      [&] {
        bool seen = false;
        for (const LoggedLine& l : m_log.Lines()) {
          if (l.text == scan) seen = true;
          if (seen && l.text == update) return true;
        }
        return false;
      },
      20000));
  EXPECT_GE(m_log.Count("usbpnp>>> COsDnsNics::NicsScanSsid: exit..."), 1u);
}

// Adapter notices keep coming while scans are asked for: every request reaches the loop
// (none is overwritten by an update or lost with a wake-up the loop cleared).
TEST_F(DnsMonitorOwnerTest, ScanRequestsAmongAdapterNoticesAreNotLost) {
  Set(OS_CFGTAG_FORCENETSCANSSIDTRIGGER, "60");
  Set(OS_CFGTAG_FORCENETSCANSSIDDELAY, "0");
  ASSERT_TRUE(Start());
  std::atomic<bool> stop{false};
  COsDnsNics* nics = m_monitor->Nics();
  std::thread notices([&] {
    while (!stop.load()) {
      nics->SetCancel(OSDNS_CANCEL_UPDATE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  bool all = true;
  for (size_t i = 1; i <= 3 && all; ++i) {
    EXPECT_TRUE(m_monitor->NicsScanSsid("UpdateList", "", nullptr));
    all = WaitUntil([&] { return WlanScans() >= i; }, 20000);
    EXPECT_TRUE(all) << "request " << i << ": " << WlanScans() << " scans";
  }
  stop = true;
  notices.join();
}

// The configuration list is the owner's and may change while the loop runs: a scanner
// completed after the change takes the configured model data (its own names stay); one
// completed before keeps what it had.
TEST_F(DnsMonitorOwnerTest, AConfigurationChangeReachesTheRunningLoop) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(SendReply(Announce("Scan1", 2, 120, {"displayname=Front Desk"})));
  auto calls = m_calls.WaitFor(1, 20000);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_STREQ(calls[0].szGroup, "");

  OsUsbFind configured{};
  configured.eosusbwire = OS_USBWIRE_ETHER;
  configured.lVid = 0x1234;
  configured.lPid = 0x101a;
  SStrCpy(configured.szGroup, sizeof configured.szGroup, "grp");
  SStrCpy(configured.szModelName, sizeof configured.szModelName, "model-x");
  SStrCpy(configured.szDeviceFriendlyName, sizeof configured.szDeviceFriendlyName, "Configured Name");
  ASSERT_TRUE(m_configuration.Lnk()->Add(&configured, nullptr, false));

  ASSERT_TRUE(SendReply(Announce("Scan2", 3, 120, {"displayname=Back Office"})));
  calls = m_calls.WaitFor(2, 20000);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_STREQ(calls[1].szMdnsName, "Scan2._scanner._tcp.local");
  EXPECT_STREQ(calls[1].szGroup, "grp");
  EXPECT_STREQ(calls[1].szModelName, "model-x");
  EXPECT_STREQ(calls[1].szDeviceFriendlyName, "Back Office");
  EXPECT_TRUE(WaitUntil([&] { return NetList().find("Scan2._scanner._tcp.local") != std::string::npos; }, 20000))
      << NetList();
  COsDeviceList* snapshot = m_monitor->CacheGetSnapshot();
  ASSERT_NE(snapshot, nullptr);
  std::vector<std::string> groups;
  for (void* i = snapshot->Lnk()->LockFirst("t", __FILE__, __LINE__, true); i != nullptr; i = snapshot->Lnk()->Next(i))
    groups.push_back(static_cast<OsUsbFind*>(i)->szGroup);
  snapshot->Lnk()->Unlock();
  OS_DELETE(snapshot);
  EXPECT_EQ(groups, std::vector<std::string>({"", "grp"}));
}

}  // namespace
