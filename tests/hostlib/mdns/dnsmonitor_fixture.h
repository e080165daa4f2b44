#pragma once
// What the discovery monitor's tests share: a veth pair into a peer namespace with a
// listener on the mDNS group there, the owner callback's record, the schedule's clock
// held step by step, and net.list.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosdnsmonitor.h"
#include "hostlib/system/os_costhread.h"
#include "tests/hostlib/mdns/mdns_fixture.h"
#include "tests/support/test_text.h"

// Waits up to ms for check to hold.
template <typename Check>
bool WaitUntil(Check check, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!check()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The owner callback's calls, in order.
struct Calls {
  std::mutex mutex;
  std::vector<OsUsbFind> entries;
  std::vector<std::chrono::steady_clock::time_point> times;  // when each call came
  int blockMs = 0;  // each call waits this long
  std::vector<bool> ended;
  static void On(const OsUsbFind* entry, void* argument) {
    auto* self = static_cast<Calls*>(argument);
    size_t at;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->entries.push_back(*entry);
      self->times.push_back(std::chrono::steady_clock::now());
      self->ended.push_back(false);
      at = self->entries.size() - 1;
    }
    if (self->blockMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(self->blockMs));
    std::lock_guard<std::mutex> lock(self->mutex);
    self->ended[at] = true;
  }
  std::vector<OsUsbFind> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }
  std::chrono::steady_clock::time_point Time(size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return times.at(i);
  }
  // Waits up to ms for at least n calls.
  std::vector<OsUsbFind> WaitFor(size_t n, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (Get().size() < n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Get();
  }
};

// The service-query schedule under the test's hand: every wait is recorded and held
// until the test lets it pass (or the thread is asked to stop); sleeps are recorded and
// return at once.
class SteppedClock {
 public:
  SteppedClock() {
    m_clock.wait = Wait;
    m_clock.sleep = Sleep;
    m_clock.context = this;
    COsDnsMonitor::SetClock(&m_clock);
  }
  ~SteppedClock() { COsDnsMonitor::SetClock(nullptr); }
  // Lets one held wait pass.
  void Step() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_granted;
    m_cv.notify_all();
  }
  // Waits up to 20 s until n waits have begun.
  bool WaitForWaits(size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_waits.size() >= n; });
  }
  std::vector<int32_t> Waits() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waits;
  }
  std::vector<int32_t> Sleeps() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sleeps;
  }
  void PassAll() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_granted = 1 << 30;
    m_cv.notify_all();
  }

 private:
  static EOSSTS Wait(void* context, COsThread* thread, int32_t ms) {
    auto* self = static_cast<SteppedClock*>(context);
    std::unique_lock<std::mutex> lock(self->m_mutex);
    self->m_waits.push_back(ms);
    self->m_cv.notify_all();
    const size_t mine = self->m_waits.size();
    while (self->m_granted < mine) {
      if (thread->GetRunState() != 1) return OS_STS_SUCCESS;
      self->m_cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    return OS_STS_TIMEOUT;
  }
  static void Sleep(void* context, int32_t ms) {
    auto* self = static_cast<SteppedClock*>(context);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_sleeps.push_back(ms);
  }
  OsDnsMonitorClock m_clock{};
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<int32_t> m_waits;
  std::vector<int32_t> m_sleeps;
  size_t m_granted = 0;
};

class DnsMonitorTest : public MdnsTest {
 protected:
  static constexpr const char* kHostAddress = "10.63.0.1";
  static constexpr const char* kPeerAddress = "10.63.0.2";
  void SetUp() override {
    ASSERT_TRUE(m_peer.Ready());
    ASSERT_TRUE(MakeVeth(m_peer, "nvqm0", std::string(kHostAddress) + "/24", "nvqn0", std::string(kPeerAddress) + "/24"));
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_dir / "common");
    OsDeviceListFilesArm(true);
    m_listener = m_peer.UdpSocket("", 5353);
    ASSERT_GE(m_listener, 0);
    ip_mreqn join{};
    inet_pton(AF_INET, "224.0.0.251", &join.imr_multiaddr);
    inet_pton(AF_INET, kPeerAddress, &join.imr_address);
    ASSERT_EQ(setsockopt(m_listener, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);
    const int off = 0;
    (void)setsockopt(m_listener, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off);
  }
  void TearDown() override {
    OsDeviceListFilesArm(false);
    if (m_listener >= 0) close(m_listener);
  }
  // The datagrams the peer's listener received: waits up to ms for the first, then as
  // long as more keep coming within 300 ms.
  std::vector<std::vector<uint8_t>> Received(int ms) {
    std::vector<std::vector<uint8_t>> out;
    pollfd p{m_listener, POLLIN, 0};
    while (poll(&p, 1, out.empty() ? ms : 300) > 0) {
      uint8_t buffer[2048];
      const ssize_t n = recv(m_listener, buffer, sizeof buffer, 0);
      if (n < 0) break;
      out.emplace_back(buffer, buffer + n);
    }
    return out;
  }
  bool SendReply(const std::vector<uint8_t>& bytes) {
    return SendFromPeer(m_listener, kPeerAddress, bytes.data(), bytes.size());
  }
  std::string NetList() const { return ReadText(m_dir / "common/vudaduzidevaziro/lists/net.list"); }

  PeerNamespace m_peer;
  int m_listener = -1;
  Calls m_calls;
};
