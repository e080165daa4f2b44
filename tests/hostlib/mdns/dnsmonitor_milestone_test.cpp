// Discovery of a scanner that announces itself with a real mDNS responder
// (sim/peers/mdns_responder.py on python3-zeroconf) in the peer namespace: reported
// complete once, listed in net.list, reported gone on its goodbye, found again when it
// announces again, and gone after three missed cycles when it is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <functional>
#include <string>
#include <vector>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosdnsmessage.h"
#include "hostlib/scanner/os_cosdnsmonitor.h"
#include "tests/hostlib/mdns/dns_wire.h"
#include "tests/hostlib/mdns/dnsmonitor_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// The responder in the peer's namespace, with a line channel each way; killed and reaped
// with the object.
class Responder {
 public:
  Responder(long peerPid, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]), close(in[1]);
      return;
    }
    const std::string ns = "/proc/" + std::to_string(peerPid) + "/ns/net";
    std::vector<std::string> words = {"/usr/bin/python3", std::string(NVQ_SOURCE_DIR) + "/sim/peers/mdns_responder.py"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
      const int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(126);
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }
  ~Responder() { Kill(); }
  // The next line it prints, waiting up to ms.
  std::string Line(int ms) {
    std::string line;
    for (int waited = 0; waited < ms;) {
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) {
        waited += 100;
        continue;
      }
      char c;
      if (read(m_out, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  bool Command(const std::string& command) {
    const std::string line = command + "\n";
    return write(m_in, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && Line(10000) == "DONE";
  }
  void Kill() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      int status = 0;
      waitpid(m_pid, &status, 0);
      m_pid = -1;
    }
    if (m_in >= 0) close(m_in);
    if (m_out >= 0) close(m_out);
    m_in = m_out = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
};

class DnsMonitorMilestoneTest : public DnsMonitorTest {
 protected:
  void SetUp() override {
    DnsMonitorTest::SetUp();
    if (access("/usr/bin/python3", X_OK) != 0 ||
        system("/usr/bin/python3 -c 'import zeroconf' >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "python3-zeroconf is not installed";
    Set(OS_CFGTAG_FORCENETSURPRISEREMOVALWAIT, "500");
    Set(OS_CFGTAG_FORCENETSURPRISEREMOVALRETRY, "10");
    Set(OS_CFGTAG_FORCENETSURPRISEREMOVALTIMEOUT, "10");
  }
};

TEST_F(DnsMonitorMilestoneTest, AScannerIsFoundListedAndLost) {
  // The scanner's model is installed.
  COsDeviceList configuration;
  OsUsbFind model{};
  model.eosusbwire = OS_USBWIRE_ETHER;
  model.lVid = 0x1234;
  model.lPid = 0x101a;
  SStrCpy(model.szGroup, sizeof model.szGroup, "models");
  SStrCpy(model.szDeviceType, sizeof model.szDeviceType, "adf");
  SStrCpy(model.szModelName, sizeof model.szModelName, "model-x");
  ASSERT_TRUE(configuration.Lnk()->Add(&model, nullptr, false));
  COsDnsMonitor monitor(&configuration, nullptr);
  ASSERT_TRUE(monitor.MonitorStart("_scanner._tcp.local", Calls::On, &m_calls));
  Responder responder(m_peer.Pid(), {"--address", kPeerAddress, "--instance", "Scan1", "--port", "5000", "--txt",
                                     "vid=1234", "--txt", "pid=101a", "--txt", "sn=ABC123", "--txt",
                                     "lockportin=5001"});
  ASSERT_EQ(responder.Line(20000), "READY");

  auto calls = m_calls.WaitFor(1, 30000);
  ASSERT_EQ(calls.size(), 1u);
  const OsUsbFind& e = calls[0];
  EXPECT_EQ(e.ulPnpState, OS_USBPNP_ADDED);
  EXPECT_STREQ(e.szMdnsName, "Scan1._scanner._tcp.local");
  EXPECT_STREQ(e.szService, "_scanner._tcp.local");
  EXPECT_STREQ(e.szIpv4, kPeerAddress);
  EXPECT_STREQ(e.szLockPortOut, "5000");
  EXPECT_STREQ(e.szLockPortIn, "5001");
  EXPECT_EQ(e.eosusbwire, OS_USBWIRE_ETHER);
  EXPECT_EQ(e.ulAdapterIndex, IndexOf("nvqm0"));
  // Several cycles later, with every query answered: still the one report.
  EXPECT_EQ(m_calls.WaitFor(2, 4000).size(), 1u);
  std::string list = NetList();
  EXPECT_NE(list.find("<ipv4><![CDATA[10.63.0.2]]></ipv4>"), std::string::npos) << list;
  EXPECT_NE(list.find("<lockportout>5000</lockportout>"), std::string::npos) << list;
  COsDeviceList loaded;
  EXPECT_EQ(loaded.Load(false, list.c_str()), OS_STS_SUCCESS);
  std::string mdnsName;
  for (void* i = loaded.Lnk()->LockFirst("t", __FILE__, __LINE__, true); i != nullptr; i = loaded.Lnk()->Next(i))
    mdnsName = static_cast<const OsUsbFind*>(i)->szMdnsName;
  loaded.Lnk()->Unlock();
  EXPECT_EQ(mdnsName, "Scan1._scanner._tcp.local");

  // The goodbye: the next report is state 2, and net.list no longer lists it. (An answer
  // the responder had queued for a query before its goodbye may still follow it and
  // bring the scanner back until the countdown takes it again: the steps below look for
  // the next report of each kind.)
  ASSERT_TRUE(responder.Command("goodbye"));
  ASSERT_EQ(m_calls.WaitFor(2, 20000).size(), 2u);
  EXPECT_EQ(m_calls.Get()[1].ulPnpState, OS_USBPNP_REMOVED);
  EXPECT_EQ(m_calls.Get()[1].ulTtl, 0u);
  auto unlisted = [&] {
    for (int i = 0; i < 400 && NetList().find("10.63.0.2") != std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return NetList().find("10.63.0.2") == std::string::npos;
  };
  EXPECT_TRUE(unlisted());
  // The next report of state after index from.
  auto next = [&](uint32_t state, size_t from) -> size_t {
    for (int i = 0; i < 300; ++i) {
      const auto all = m_calls.Get();
      for (size_t k = from; k < all.size(); ++k)
        if (all[k].ulPnpState == state) return k;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return SIZE_MAX;
  };
  // Settled: the last report is a removal, the scanner is unlisted and nothing new came
  // for two seconds (a revived entry that the countdown has not taken yet would take the
  // announcement as a repeat and report nothing); then announced again: a new report of
  // state 1.
  size_t seen = 0;
  for (int quiet = 0, i = 0; quiet < 4 && i < 240; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto all = m_calls.Get();
    const bool removed = !all.empty() && all.back().ulPnpState == OS_USBPNP_REMOVED &&
                         NetList().find("10.63.0.2") == std::string::npos;
    quiet = removed && all.size() == seen ? quiet + 1 : 0;
    seen = all.size();
  }
  ASSERT_EQ(m_calls.Get().back().ulPnpState, OS_USBPNP_REMOVED);
  ASSERT_TRUE(responder.Command("announce"));
  const size_t added = next(OS_USBPNP_ADDED, seen);
  ASSERT_NE(added, SIZE_MAX);

  // Killed, without a goodbye: gone after three missed cycles.
  responder.Kill();
  const size_t gone = next(OS_USBPNP_REMOVED, added + 1);
  ASSERT_NE(gone, SIZE_MAX);
  EXPECT_EQ(m_calls.Get()[gone].ulTtl, 0u);
  EXPECT_GE(m_log.CountContaining("usbpnp>>> mdnsremove: if="), 1u);
  EXPECT_TRUE(unlisted());
  monitor.MonitorStop();
}

// The scanner's own responses as the host's end of the pair receives them: when the first
// PTR record of the instance with a TTL of 0 (a goodbye) or above it (an announcement)
// came after a given time. A thread of its own reads a socket of the mDNS group.
class Sniffer {
 public:
  Sniffer(const char* hostAddress, const char* peerAddress, const std::string& instance)
      : m_peer(peerAddress), m_instance(instance) {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    (void)setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(5353);
    ip_mreqn join{};
    inet_pton(AF_INET, "224.0.0.251", &join.imr_multiaddr);
    inet_pton(AF_INET, hostAddress, &join.imr_address);
    m_ready = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
              setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
    m_work = static_cast<OsDnsRecord*>(calloc(1, sizeof(OsDnsRecord)));
    if (m_ready && m_work != nullptr) m_thread = std::thread([this] { Run(); });
  }
  ~Sniffer() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) close(m_fd);
    free(m_work);
  }
  bool Ready() const { return m_ready && m_work != nullptr; }
  // The first goodbye (or announcement) after since, waiting up to ms for it.
  bool First(bool goodbye, std::chrono::steady_clock::time_point since, int ms,
             std::chrono::steady_clock::time_point* at) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& seen : m_seen)
          if (seen.second == goodbye && seen.first >= since) {
            *at = seen.first;
            return true;
          }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

 private:
  struct Scan {
    Sniffer* self;
    bool goodbye = false;
    bool announce = false;
  };
  static bool OnRecord(void* context, const OsDnsRecord* r, uint16_t, uint32_t section) {
    auto* scan = static_cast<Scan*>(context);
    if (section == OS_DNS_SECTION_QUESTION || r->usType != OS_DNS_TYPE_PTR) return true;
    if (strncmp(r->data.szPtr, scan->self->m_instance.c_str(), scan->self->m_instance.size()) != 0) return true;
    (r->ulTtl == 0 ? scan->goodbye : scan->announce) = true;
    return true;
  }
  void Run() {
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      uint8_t buffer[9000];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      const auto now = std::chrono::steady_clock::now();
      char address[32] = "";
      inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
      if (n <= 0 || m_peer != address) continue;
      Scan scan{this};
      OsDnsHeader header{};
      if (!OsDnsMessageParse(buffer, static_cast<size_t>(n), &header, m_work, OnRecord, &scan)) continue;
      if ((header.usFlags & 0x8000) == 0) continue;  // a probe: a query that carries its records
      std::lock_guard<std::mutex> lock(m_mutex);
      if (scan.goodbye) m_seen.emplace_back(now, true);
      if (scan.announce) m_seen.emplace_back(now, false);
    }
  }
  std::string m_peer;
  std::string m_instance;
  int m_fd = -1;
  bool m_ready = false;
  OsDnsRecord* m_work = nullptr;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::vector<std::pair<std::chrono::steady_clock::time_point, bool>> m_seen;
  std::thread m_thread;
};

// Any host on the link making up instances (a PTR and an SRV record each, never
// complete) at 40 datagrams a second: the cache keeps at most its bound of incomplete
// entries per adapter, and the real scanner's goodbye and return are reported within a
// second of their datagrams during the flood and after it.
TEST_F(DnsMonitorMilestoneTest, AFloodOfMadeUpInstancesStaysBounded) {
  // The scanner answers no query of ours: its datagrams are its announcements and goodbyes.
  Set(OS_CFGTAG_FORCEDISABLESURPRISEREMOVALS, "1");
  LogCapture log(kLogEverything & ~0x2000u);  // without the per-record trace of the flood
  Sniffer sniffer(kHostAddress, kPeerAddress, "Scan1.");
  ASSERT_TRUE(sniffer.Ready());
  // The scanner's model is installed, so that net.list lists it.
  COsDeviceList configuration;
  OsUsbFind model{};
  model.eosusbwire = OS_USBWIRE_ETHER;
  model.lVid = 0x1234;
  model.lPid = 0x101a;
  SStrCpy(model.szGroup, sizeof model.szGroup, "models");
  SStrCpy(model.szDeviceType, sizeof model.szDeviceType, "adf");
  ASSERT_TRUE(configuration.Lnk()->Add(&model, nullptr, false));
  COsDnsMonitor monitor(&configuration, nullptr);
  ASSERT_TRUE(monitor.MonitorStart("_scanner._tcp.local", Calls::On, &m_calls));
  Responder responder(m_peer.Pid(), {"--address", kPeerAddress, "--instance", "Scan1", "--port", "5000", "--txt",
                                     "vid=1234", "--txt", "pid=101a", "--txt", "sn=ABC123"});
  ASSERT_EQ(responder.Line(20000), "READY");
  ASSERT_EQ(m_calls.WaitFor(1, 20000).size(), 1u);

  std::atomic<bool> flooding{true};
  std::atomic<int> sent{0};
  std::thread flood([&] {
    // 40 datagrams a second, 16 made-up instances each.
    for (int next = 0; flooding; std::this_thread::sleep_for(std::chrono::milliseconds(25))) {
      DnsWire w(0, 0x8400);
      for (int i = 0; i < 16; ++i, ++next) {
        const std::string instance = "Flood" + std::to_string(next) + "._scanner._tcp.local";
        w.NameRecord("_scanner._tcp.local", -1, 12, 120, instance, -1);
        w.NameRecord(instance, -1, 33, 120, "flood" + std::to_string(next) + ".local", -1, 9);
      }
      w.Counts(0, 32, 0, 0);
      if (SendReply(w.bytes)) ++sent;
    }
  });
  struct Stop {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~Stop() {
      flag = false;
      if (thread.joinable()) thread.join();
    }
  } stop{flooding, flood};

  const std::string dropped = "usbpnp>>> mdns cache full, oldest incomplete entry dropped...";
  // The cache's entries: all, and those not complete.
  auto entries = [&](size_t* incomplete) {
    size_t all = 0;
    *incomplete = 0;
    COsLnk* cache = monitor.Cache()->Lnk();
    for (void* i = cache->LockFirst("t", __FILE__, __LINE__, true); i != nullptr; i = cache->Next(i)) {
      ++all;
      *incomplete += static_cast<const OsUsbFind*>(i)->bComplete == 0 ? 1 : 0;
    }
    cache->Unlock();
    return all;
  };
  auto bounded = [&] {
    size_t incomplete = 0;
    const size_t all = entries(&incomplete);
    ASSERT_LE(incomplete, OS_DNSMONITOR_INCOMPLETE);
    ASSERT_LE(all, OS_DNSMONITOR_INCOMPLETE + 1);
  };
  // The goodbye and the return, each reported within a second of its first datagram.
  auto leaveAndReturn = [&](const char* when) {
    SCOPED_TRACE(when);
    const size_t before = m_calls.Get().size();
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(responder.Command("goodbye"));
    std::chrono::steady_clock::time_point datagram;
    ASSERT_TRUE(sniffer.First(true, since, 5000, &datagram));
    auto calls = m_calls.WaitFor(before + 1, 5000);
    ASSERT_GE(calls.size(), before + 1);
    EXPECT_EQ(calls[before].ulPnpState, OS_USBPNP_REMOVED);
    EXPECT_STREQ(calls[before].szMdnsName, "Scan1._scanner._tcp.local");
    EXPECT_LT(m_calls.Time(before) - datagram, std::chrono::seconds(1));
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(responder.Command("announce"));
    ASSERT_TRUE(sniffer.First(false, back, 5000, &datagram));
    calls = m_calls.WaitFor(before + 2, 5000);
    ASSERT_GE(calls.size(), before + 2);
    EXPECT_EQ(calls[before + 1].ulPnpState, OS_USBPNP_ADDED);
    EXPECT_LT(m_calls.Time(before + 1) - datagram, std::chrono::seconds(1));
  };

  // Well into the flood: made-up instances four times the bound taken in (or, were there
  // no bound, held).
  size_t incomplete = 0;
  for (int i = 0; i < 2000 && log.CountContaining(dropped) < 4 * OS_DNSMONITOR_INCOMPLETE &&
                  entries(&incomplete) < 4 * OS_DNSMONITOR_INCOMPLETE;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NO_FATAL_FAILURE(bounded()) << sent << " datagrams sent";
  EXPECT_GE(log.CountContaining(dropped), 4 * OS_DNSMONITOR_INCOMPLETE);
  leaveAndReturn("during the flood");
  ASSERT_NO_FATAL_FAILURE(bounded());
  flooding = false;
  flood.join();
  leaveAndReturn("after the flood");
  ASSERT_NO_FATAL_FAILURE(bounded());
  // None of the made-up instances was ever reported; the scanner is listed.
  for (const OsUsbFind& e : m_calls.Get()) EXPECT_STREQ(e.szMdnsName, "Scan1._scanner._tcp.local");
  EXPECT_NE(NetList().find("Scan1._scanner._tcp.local"), std::string::npos);
  monitor.MonitorStop();
}

// A capture on the host's end of the pair: the first query asks for unicast replies
// (class 0x8001, QU), the later ones are multicast (class 1, QM), and the unicast-response
// query leaves the adapter once.
TEST_F(DnsMonitorMilestoneTest, CapturedQueries) {
  if (access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "tshark is not installed";
  const std::string out = m_dir / "capture.txt";
  const std::string err = m_dir / "capture.err";
  const pid_t tshark = fork();
  if (tshark == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (o < 0 || e < 0) _exit(126);
    dup2(o, 1);
    dup2(e, 2);
    execl("/usr/bin/tshark", "tshark", "-i", "nvqm0", "-f", "udp port 5353 and src host 10.63.0.1", "-l", "-n", "-T",
          "fields", "-e", "dns.qry.class", "-e", "dns.qry.qu", "-E", "separator=,", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(tshark, 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      kill(pid, SIGINT);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  } reaper{tshark};
  auto wait = [](const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  };
  // tshark may say "Capturing on" before its capture runs: markers (class NONE) are sent
  // to the peer until one shows, and only the lines after them count.
  auto lines = [&](bool markers) {
    std::vector<std::string> result;
    const std::string text = ReadText(out);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      if ((line.rfind("0x00fe", 0) == 0) == markers) result.push_back(line);
    }
    return result;
  };
  {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, kHostAddress, &from.sin_addr), 1);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    ASSERT_EQ(inet_pton(AF_INET, kPeerAddress, &to.sin_addr), 1);
    const bool bound = bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
    // Header with one question, "m.local" PTR, class NONE.
    const uint8_t marker[] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'm', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 0xfe};
    const bool seen = bound && wait([&] {
      (void)sendto(s, marker, sizeof marker, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);  // lost ones are sent again
      return !lines(true).empty();
    });
    close(s);
    ASSERT_TRUE(seen) << ReadText(err) << ReadText(out);
  }
  COsDnsMonitor monitor(nullptr, nullptr);
  ASSERT_TRUE(monitor.MonitorStart("_scanner._tcp.local", Calls::On, &m_calls));
  // The start's query and two cycles of three.
  EXPECT_TRUE(wait([&] { return lines(false).size() >= 7; })) << ReadText(out);
  monitor.MonitorStop();
  const auto captured = lines(false);
  ASSERT_GE(captured.size(), 7u);
  auto unicast = [](const std::string& line) {
    return line.find("8001") != std::string::npos || line.find(",1") != std::string::npos ||
           line.find("True") != std::string::npos;
  };
  EXPECT_TRUE(unicast(captured[0])) << captured[0];
  size_t qu = 0;
  for (const std::string& line : captured) {
    if (unicast(line)) {
      ++qu;
      continue;
    }
    EXPECT_EQ(line.rfind("0x0001", 0), 0u) << line << ": class IN";
  }
  EXPECT_EQ(qu, 1u) << ReadText(out);
}

}  // namespace
