// The lock-port ping against real listeners and refusals on the namespace's loopback;
// its connection attempts are counted from the SYNs a packet socket sees on lo.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costime.h"
#include "tests/hostlib/scanner_net/fake_hub.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

namespace {

// Counts the connection attempts (SYN without ACK) to one port seen on lo so far.
class SynCounter {
 public:
  SynCounter() {
    m_fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_IP));
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_IP);
    where.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
      close(m_fd);
      m_fd = -1;
    }
  }
  ~SynCounter() {
    if (m_fd >= 0) close(m_fd);
  }
  bool Ready() const { return m_fd >= 0; }
  int Count(uint16_t port) {
    int count = 0;
    unsigned char packet[2048];
    sockaddr_ll from{};
    for (;;) {
      socklen_t length = sizeof from;
      const ssize_t n = recvfrom(m_fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) break;
      if (from.sll_pkttype == PACKET_OUTGOING) continue;  // lo shows each packet twice
      if (static_cast<size_t>(n) < sizeof(iphdr)) continue;
      iphdr ip;
      memcpy(&ip, packet, sizeof ip);
      const size_t header = static_cast<size_t>(ip.ihl) * 4;
      if (ip.protocol != IPPROTO_TCP || static_cast<size_t>(n) < header + sizeof(tcphdr)) continue;
      tcphdr tcp;
      memcpy(&tcp, packet + header, sizeof tcp);
      if (ntohs(tcp.dest) == port && tcp.syn && !tcp.ack) ++count;
    }
    return count;
  }

 private:
  int m_fd = -1;
};

// A plain listener on the hub address; the kernel completes the connections.
class Listener {
 public:
  explicit Listener(uint16_t port) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    (void)setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // a failure shows as a bind failure
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    (void)inet_pton(AF_INET, kHub, &address.sin_addr);  // a constant dotted address
    m_ok = bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(m_fd, 8) == 0;
  }
  ~Listener() { close(m_fd); }
  bool Ok() const { return m_ok; }

 private:
  int m_fd = -1;
  bool m_ok = false;
};

class PingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_syn.Ready()) << "no packet socket on lo";
    m_settings = std::make_unique<TestSettings>("pingtest");
    m_root = m_dir / "root";
    m_settings->Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_root.c_str());
    m_settings->Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_root.c_str());
    m_lockFile = m_root + "/vudaduzidevaziro/ping/lock";
  }
  void TearDown() override {
    LetGo();
    m_settings.reset();
  }
  void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  // Another process holds the ping byte until LetGo.
  void HoldInPython() {
    ASSERT_EQ(OsFileCreateDirectory((m_root + "/vudaduzidevaziro/ping").c_str(), nullptr) == OS_STS_SUCCESS ||
                  OsFileExists((m_root + "/vudaduzidevaziro/ping").c_str()) == 1,
              true);
    WriteText(m_dir / "hold.py",
              "import fcntl,os,sys,time\nf=open(sys.argv[1],'a+')\nfcntl.lockf(f,fcntl.LOCK_EX,1,0)\n"
              "open(sys.argv[2],'w').close()\nwhile not os.path.exists(sys.argv[3]): time.sleep(0.02)\n"
              "os.remove(sys.argv[2])\n");
    const std::string command = "python3 '" + (m_dir / "hold.py") + "' '" + m_lockFile + "' '" + (m_dir / "held") +
                                "' '" + (m_dir / "letgo") + "' &";
    ASSERT_EQ(std::system(command.c_str()), 0);
    for (int i = 0; i < 1000 && OsFileExists((m_dir / "held").c_str()) == 0; ++i) (void)OsSleep(10, __FILE__, __LINE__);
    ASSERT_EQ(OsFileExists((m_dir / "held").c_str()), 1);
  }
  // The holder must be gone before its folder is: the launcher waits for every process.
  void LetGo() {
    WriteText(m_dir / "letgo", "");
    for (int i = 0; i < 500 && OsFileExists((m_dir / "held").c_str()) == 1; ++i) (void)OsSleep(10, __FILE__, __LINE__);
  }
  // Whether another process could take the ping byte at once.
  bool ByteFree() {
    const std::string command =
        "python3 -c \"import fcntl,sys;f=open(sys.argv[1],'a+');"
        "fcntl.lockf(f,fcntl.LOCK_EX|fcntl.LOCK_NB,1,0)\" '" +
        m_lockFile + "'";
    return std::system(command.c_str()) == 0;
  }

  SynCounter m_syn;
  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LayoutEnvironment m_layout;
  LogCapture m_log;
  TempDir m_dir;
  std::string m_root;
  std::string m_lockFile;
  std::unique_ptr<TestSettings> m_settings;

 public:
  ~PingTest() override { delete m_mem; }
};

TEST_F(PingTest, ConnectsToTheLockOutPortOrTheDefault) {
  struct Case {
    uint16_t listening;
    int32_t asked;
    uint16_t connected;
    bool answer;
  } const cases[] = {
      {5000, 0, 5000, true},      // 0 means the hub's lock-out port
      {6000, 6000, 6000, true},   // any other port as given
      {5000, 6000, 6000, false},  // nobody on the port asked for: refused, never the default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    Listener listener(c.listening);
    ASSERT_TRUE(listener.Ok());
    (void)m_syn.Count(0);  // forget earlier traffic
    EXPECT_EQ(COsUsb::Ping(kHub, c.asked, 5001, 1, 1000), c.answer);
    EXPECT_EQ(m_syn.Count(c.connected), 1);
    EXPECT_TRUE(ByteFree());
  }
}

TEST_F(PingTest, NoTriesOrNoTimeOutAnswersWithoutFilesOrNetwork) {
  EXPECT_TRUE(COsUsb::Ping(kHub, 0, 0, 0, 1000));
  EXPECT_TRUE(COsUsb::Ping(kHub, 0, 0, 3, 0));
  EXPECT_EQ(m_syn.Count(5000), 0);
  EXPECT_EQ(OsFileExists((m_root + "/vudaduzidevaziro").c_str()), 0);
}

TEST_F(PingTest, AHostThatDoesNotResolveIsAbsentWithoutAConnect) {
  EXPECT_FALSE(COsUsb::Ping("no-such-scanner.invalid", 0, 0, 3, 500));
  EXPECT_EQ(m_log.CountContaining("QueryA failed...<no-such-scanner.invalid>"), 1u);
  EXPECT_EQ(m_log.CountContaining("Scanner not found"), 0u);
  EXPECT_EQ(m_syn.Count(5000), 0);
}

TEST_F(PingTest, EveryRefusedTryIsOneAttemptThenAbsent) {
  EXPECT_FALSE(COsUsb::Ping(kHub, 5999, 0, 3, 1000));
  EXPECT_EQ(m_syn.Count(5999), 3);
  EXPECT_EQ(
      m_log.CountContaining("usbpnp>>> COsUsb::Ping: Scanner not found...<" + m_lockFile + "> <127.0.0.2> <5999>"), 1u);
  // The byte was taken once per attempt and given back each time.
  EXPECT_TRUE(ByteFree());
}

TEST_F(PingTest, APingByteHeldElsewhereGivesUpWithTrue) {
  m_settings->Set(OS_CFGTAG_FORCENETPINGLOCKTIMEOUT, "200");
  Listener nobody(5000);  // would answer, but is never reached
  ASSERT_TRUE(nobody.Ok());
  HoldInPython();
  (void)m_syn.Count(0);
  EXPECT_TRUE(COsUsb::Ping(kHub, 0, 0, 3, 1000));
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> COsUsb::Ping: Lock failed...<" + m_lockFile + ">"), 1u);
  EXPECT_EQ(m_syn.Count(5000), 0);
}

}  // namespace
