/*
 * Builds the network and the process-wide state that the mDNS tests run on. A forked child holds a
 * second network namespace open; shell commands lay veth pairs between it and the test's own, and
 * sockets made inside it send to the multicast group. The namespace must be ready before a pair is
 * made, because the far end is moved there by the child's pid. The fixture swaps in fake system
 * facts and a fixed clock, and its destructor undoes both.
 */
#include "tests/hostlib/mdns/mdns_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "hostlib/base/os_cosinfo.h"
#include "hostlib/port/clock.h"
#include "hostlib/scanner/os_cosdnsnics.h"

// Gives -1 when the shell was ended by a signal or system() itself failed, so a test for 0 covers
// those cases too.
int Shell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  (void)pclose(pipe);
  return out;
}

PeerNamespace::PeerNamespace() {
  m_child = std::make_unique<ForkedChild>([](ForkedChild& self) {
    if (unshare(CLONE_NEWNET) != 0) return 2;
    // Sent only after unshare worked, so the parent cannot open the child's ns/net entry while it
    // still names the old namespace.
    self.Send('r');
    (void)self.Receive();  // until the parent goes
    return 0;
  });
  if (!m_child->Receive()) return;
  m_netns = open(("/proc/" + std::to_string(m_child->Pid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
}

PeerNamespace::~PeerNamespace() {
  if (m_netns >= 0) close(m_netns);
  m_child.reset();  // kills and reaps the child
}

long PeerNamespace::Pid() const { return m_child->Pid(); }

int PeerNamespace::Ip(const std::string& args) {
  return Shell("nsenter -t " + std::to_string(Pid()) + " -n ip " + args);
}

int PeerNamespace::UdpSocket(const std::string& address, uint16_t port) {
  int fd = -1;
  // A thread of its own enters the namespace, so the test's threads stay where they are.
  std::thread maker([&]() {
    // setns moves only the calling thread. A socket stays in the namespace it was created in, so
    // the descriptor works from the test's threads afterwards.
    if (setns(m_netns, CLONE_NEWNET) != 0) return;
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (!address.empty()) inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      fd = -1;
    }
  });
  maker.join();
  return fd;
}

bool MakeVeth(PeerNamespace& peer, const std::string& name, const std::string& cidr, const std::string& peerName,
              const std::string& peerCidr) {
  const std::string pid = std::to_string(peer.Pid());
  // The far end is moved first and brought up and addressed afterwards, because a move between
  // namespaces takes an interface down and drops its addresses.
  bool ok = Shell("ip link add " + name + " type veth peer name " + peerName) == 0 &&
            Shell("ip link set " + peerName + " netns " + pid) == 0 && Shell("ip link set " + name + " up") == 0 &&
            peer.Ip("link set " + peerName + " up") == 0;
  if (ok && !cidr.empty()) ok = Shell("ip addr add " + cidr + " dev " + name) == 0;
  if (ok && !peerCidr.empty()) ok = peer.Ip("addr add " + peerCidr + " dev " + peerName) == 0;
  return ok;
}

uint32_t IndexOf(const std::string& name) { return if_nametoindex(name.c_str()); }

bool SendFromPeer(int fd, const std::string& fromAddress, const void* data, size_t size) {
  in_addr local{};
  if (inet_pton(AF_INET, fromAddress.c_str(), &local) != 1) return false;
  // Picks the outgoing interface by its local address, so one unbound sender can serve several
  // pairs in turn.
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
  return sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(size);
}

MdnsTest::MdnsTest() {
  m_savedFacts = OsPortFakeSystemFacts();
  OsCfgInfoSetProviders(OsPortSystemFactsFake, OsPortMemoryFactsFake);
  m_cfg = new COsCfg("mdnstest", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
  Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_dir / "common");
  Set(OS_CFGTAG_FORCENETADDMEMBERSHIPDELAY, "10");
  Set(OS_CFGTAG_FORCENETNEWADAPTERDELAY, "0");
  // The clock starts at a fixed time; cases move it. The adapters' spacing is
  // process-wide: a run of the case before must not put off this case's first one.
  m_nowNs = OsPortRealtimeNs();
  OsPortRealtimeFix(m_nowNs);
  COsDnsNics::ResetSpacing();
}

MdnsTest::~MdnsTest() {
  OsPortRealtimeUnfix();
  delete m_cfg;
  OsPortFakeSystemFacts() = m_savedFacts;
  OsCfgInfoSetProviders(nullptr, nullptr);
  // Deleted after the configuration store, which was also created later, so the store lives wholly
  // within the memory manager's lifetime.
  delete m_mem;
}

void MdnsTest::Set(uint32_t tag, const std::string& value) {
  // The list keeps each text at a fixed address until the fixture goes, so a pointer passed to the
  // store stays valid when more are added.
  m_texts.push_back(value);
  ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, tag, m_texts.back().c_str()), OS_STS_SUCCESS);
}

void MdnsTest::Advance(int64_t seconds) {
  m_nowNs += seconds * 1000000000LL;
  OsPortRealtimeFix(m_nowNs);
}
