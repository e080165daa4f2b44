#pragma once
// What the adapter and mDNS tests share: a peer network namespace held by a child
// process, veth pairs between the test's namespace and the peer's, sockets made in the
// peer, a configuration store, and the library's memory manager and log capture.
#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/runtime/os_coscfg.h"
#include "tests/support/forked_child.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

// Runs a shell command line (ip, ss, nsenter); its exit status.
int Shell(const std::string& command);
// The output of a command line.
std::string Output(const std::string& command);

// The wireless network name "ScanNet" as the hex digits of its bytes.
inline constexpr char kScanNetHex[] = "5363616e4e6574";

// A network namespace of its own, held open by a child process that waits.
class PeerNamespace {
 public:
  PeerNamespace();
  ~PeerNamespace();
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;

  bool Ready() const { return m_netns >= 0; }
  long Pid() const;
  // "nsenter ... ip ARGS" in the peer.
  int Ip(const std::string& args);
  // A UDP socket made in the peer's namespace (then used from here), bound to address
  // and port (address empty: any); -1.
  int UdpSocket(const std::string& address, uint16_t port);

 private:
  std::unique_ptr<ForkedChild> m_child;
  int m_netns = -1;
};

// One veth pair: name in the test's namespace with its address, peer in the peer's.
// Both ends are brought up. True when every step worked.
bool MakeVeth(PeerNamespace& peer, const std::string& name, const std::string& cidr, const std::string& peerName,
              const std::string& peerCidr);
// The interface index of name in the test's namespace (0 when there is none).
uint32_t IndexOf(const std::string& name);
// Sends bytes from a peer socket to 224.0.0.251:5353 out of its interface address.
bool SendFromPeer(int fd, const std::string& fromAddress, const void* data, size_t size);

class MdnsTest : public ::testing::Test {
 protected:
  MdnsTest();
  ~MdnsTest() override;
  void Set(uint32_t tag, const std::string& value);
  std::string NicListPath() const { return m_dir / "common/vudaduzidevaziro/lists/nic.list"; }
  // Moves the calendar clock the library reads by seconds.
  void Advance(int64_t seconds);

  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LogCapture m_log;
  TempDir m_dir;
  OsPortSystemFacts m_savedFacts;
  COsCfg* m_cfg = nullptr;
  std::list<std::string> m_texts;
  int64_t m_nowNs;
};
