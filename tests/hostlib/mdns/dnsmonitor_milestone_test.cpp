// Discovery of a scanner that announces itself with a real mDNS responder
// (sim/peers/mdns_responder.py on python3-zeroconf) in the peer namespace: reported
// complete once, listed in net.list, reported gone on its goodbye, found again when it
// announces again, and gone after three missed cycles when it is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosdnsmonitor.h"
#include "tests/hostlib/mdns/dnsmonitor_fixture.h"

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

  // The goodbye: one report with state 2; net.list no longer lists it.
  ASSERT_TRUE(responder.Command("goodbye"));
  calls = m_calls.WaitFor(2, 20000);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].ulPnpState, OS_USBPNP_REMOVED);
  for (int i = 0; i < 200 && NetList().find("10.63.0.2") != std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(NetList().find("10.63.0.2"), std::string::npos);
  EXPECT_EQ(m_calls.WaitFor(3, 1500).size(), 2u) << "one report of the goodbye";

  // Announced again: a new report.
  ASSERT_TRUE(responder.Command("announce"));
  calls = m_calls.WaitFor(3, 20000);
  EXPECT_EQ(m_calls.WaitFor(4, 3000).size(), 3u) << "one report";
  calls = m_calls.Get();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].ulPnpState, OS_USBPNP_ADDED);

  // Killed, without a goodbye: gone after three missed cycles.
  responder.Kill();
  calls = m_calls.WaitFor(4, 30000);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].ulPnpState, OS_USBPNP_REMOVED);
  EXPECT_EQ(calls[3].ulTtl, 0u);
  EXPECT_GE(m_log.CountContaining("usbpnp>>> mdnsremove: if="), 1u);
  for (int i = 0; i < 200 && NetList().find("10.63.0.2") != std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(NetList().find("10.63.0.2"), std::string::npos);
  monitor.MonitorStop();
}

}  // namespace
