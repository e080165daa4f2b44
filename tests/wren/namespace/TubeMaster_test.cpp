// TubeMaster's state machine and grant policy in this process, with its real links:
// the engine, its mailbox and the panel's mailbox played by the test peers, network
// hosts at 127.0.0.2 and 127.0.0.3, and messages posted straight into the queue.
#include "wren/TubeMaster.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/libhealth/SystemStatus.h"
#include "platform/libsettingsstore/Configurator.h"
#include "tests/platform/libsockbridge/sockbridge_test_support.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/support/test_text.h"
#include "tests/wren/namespace/hub_peers.h"
#include "tests/wren/namespace/wren_test_support.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kHostA = 0x0200007F;  // 127.0.0.2
constexpr uint32_t kHostB = 0x0300007F;  // 127.0.0.3

std::string Task(uint32_t taskId, const std::string& body) {
  std::string id = std::to_string(taskId);
  id = std::string(20 - id.size(), '0') + id;
  return "<task bytes='00000000000000000000' id='" + id + "' reply='00000000000000000000'>" + body + "</task>";
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

std::string Item(const std::string& text, const std::string& name) {
  const std::string open = "<" + name + ">";
  const size_t begin = text.find(open);
  if (begin == std::string::npos) return "";
  const size_t end = text.find("</" + name + ">", begin);
  return end == std::string::npos ? "" : text.substr(begin + open.size(), end - begin - open.size());
}

class TubeMasterTest : public ::testing::Test {
 protected:
  explicit TubeMasterTest(const char* engineState = "2", const char* greeting = "now")
      : m_engineState(engineState), m_greeting(greeting) {}

  void SetUp() override {
    if (!kScannerSimulationBuild) {
      GTEST_SKIP() << "the hub's commands are settings only the simulation build honours";
    }
    ScannerSettings changed = settings.Settings();
    changed.dnssdCommand = NVQ_SOURCE_DIR "/sim/hubpeers/recorder dnssd";
    changed.wirewebCommand = NVQ_SOURCE_DIR "/sim/hubpeers/recorder wireweb -b";
    ScannerSettingsReplace(changed);
    record = settings.Root() + "/record";
    ASSERT_EQ(setenv("HUBPEERS_RECORD", record.c_str(), 1), 0);
    Configurator store;
    ASSERT_EQ(store.set("USB_ENABLED", "OFF"), 0);
    ASSERT_EQ(store.set(Configurator::ms_usbVidKey, "0x1234"), 0);
    ASSERT_EQ(store.set(Configurator::ms_usbPidKey, "0x101A"), 0);
    ASSERT_EQ(store.apply(false), 0);
    const std::string sockets = settings.Settings().socketDir;
    engine.reset(new HubPeer(sockets, {"engine", "--greeting", m_greeting}));
    std::vector<std::string> ipcArgs{"ipcrx"};
    if (m_engineState != nullptr) ipcArgs.insert(ipcArgs.end(), {"--state", m_engineState});
    ipcrx.reset(new HubPeer(sockets, ipcArgs));
    dashrx.reset(new HubPeer(sockets, {"dashrx"}));
    ASSERT_EQ(engine->Line(), "ready");
    ASSERT_EQ(ipcrx->Line(), "ready");
    ASSERT_EQ(dashrx->Line(), "ready");
  }
  void TearDown() override { master.stop(); }

  // Starts the hub and waits until the engine link brought it to Unlocked.
  void Start() {
    master.setLogLevel(DebugLog::LEVEL_DEBUG);
    master.start();
    ASSERT_TRUE(WaitFor([this] { return master.state() == TubeMaster::kUnlocked; }, 30000)) << log.All();
  }
  bool WaitState(int state, int ms = 30000) {
    return WaitFor([this, state] { return master.state() == state; }, ms);
  }
  bool WaitLog(const std::string& text, size_t count = 1, int ms = 30000) {
    return WaitFor([this, &text, count] { return log.Count(text) >= count; }, ms);
  }
  std::vector<std::string> Recorded() {
    std::ifstream file(record);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }
  // A host at address with its own lock connection; the reply text to a lock request.
  std::unique_ptr<HubPeer> Host(const char* address) {
    std::unique_ptr<HubPeer> host(new HubPeer(settings.Settings().socketDir, {"host", address}));
    EXPECT_EQ(host->Line(), "ready");
    return host;
  }
  std::string Ask(HubPeer& host, const std::string& body, uint32_t taskId = 7) {
    host.Send("pair 5000 5001 lock-" + std::to_string(taskId));
    if (host.Line() != "paired") return "not paired";
    host.Send("sendtext 0 " + Task(taskId, body));
    if (host.Line() != "sent") return "not sent";
    host.Send("recvhex");
    const std::string reply = host.Line(milliseconds(15000));
    return reply.compare(0, 8, "payload ") == 0 ? FromHex(reply.substr(8)) : reply;
  }
  // Grants the lock to a network host straight through the queue (the answer goes to a
  // lock port that does not run, and is dropped).
  void GrantTo(uint32_t address, uint32_t seconds = 0xFFFFFFFF) {
    master.postMessage(TUBEMASTER_MSG_LOCK_REQUEST, address, seconds, 0, TubeMaster::kLockPortNetwork0);
    ASSERT_TRUE(WaitState(TubeMaster::kWaitingForNetworkDataConnection)) << log.All();
    ASSERT_EQ(master.lockOwner(), address);
  }
  // The owner's data connection: Locked.
  std::unique_ptr<HubPeer> ConnectData(const char* address) {
    std::unique_ptr<HubPeer> data = Host(address);
    data->Send("pair 2000 2001 data");
    EXPECT_EQ(data->Line(), "paired");
    EXPECT_TRUE(WaitState(TubeMaster::kLocked)) << log.All();
    return data;
  }
  // The engine link cycled: LOCK_RELEASED with channel to the panel, the owner gone and
  // the machine back in Unlocked once the engine is reached again.
  void ExpectReset(const std::string& channel) {
    EXPECT_EQ(dashrx->Expect("notice 1"), "notice 1 " + channel + " -");
    EXPECT_TRUE(WaitLog("Entering WaitingForScannerConnection state")) << log.All();
    EXPECT_TRUE(WaitState(TubeMaster::kUnlocked)) << log.All();
    EXPECT_EQ(master.lockOwner(), TubeMaster::kNoOwner);
  }

  ScannerTestSettings settings;
  SockLogCapture log;
  std::string record;
  std::unique_ptr<HubPeer> engine;
  std::unique_ptr<HubPeer> ipcrx;
  std::unique_ptr<HubPeer> dashrx;
  TubeMaster& master = TubeMaster::getInstance();

 private:
  const char* m_engineState;
  const char* m_greeting;
};

TEST_F(TubeMasterTest, TheEngineGreetingLeadsToUnlockedWithOneDnssdStartAndTheFirstReleaseLine) {
  Start();
  EXPECT_EQ(log.Count("USB disabled. Not configuring wrenUsbDevice"), 1u);
  EXPECT_EQ(log.Count("Scanner lock released by client 255.255.255.255 LockId: 0"), 1u);
  EXPECT_TRUE(WaitFor([this] { return Recorded().size() == 1; }));
  EXPECT_EQ(Recorded(), std::vector<std::string>{"dnssd"});
  EXPECT_EQ(master.lockId(), 0u);
}

// 0x102 in every state with an engine link: the owner goes, WaitingForScannerConnection
// reconnects the engine, which brings Unlocked back.
TEST_F(TubeMasterTest, ALostEngineLinkReleasesTheOwnerFromEveryState) {
  Start();
  struct Case {
    const char* name;
    int setUp;
  };
  const Case cases[] = {{"Unlocked", 0}, {"WaitingForNetworkDataConnection", 1}, {"Locked", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<HubPeer> data;
    if (c.setUp >= 1) GrantTo(kHostA);
    if (c.setUp >= 2) data = ConnectData("127.0.0.2");
    const size_t entered = log.Count("Entering WaitingForScannerConnection state");
    const size_t released = log.Count("Scanner lock released by client");
    master.postMessage(TUBEMASTER_MSG_ENGINE_LINK_LOST, EHOSTDOWN);
    EXPECT_TRUE(WaitLog("Entering WaitingForScannerConnection state", entered + 1)) << log.All();
    EXPECT_TRUE(WaitState(TubeMaster::kUnlocked)) << log.All();
    EXPECT_EQ(master.lockOwner(), TubeMaster::kNoOwner);
    // Unlocked's entry writes its release line just after the state has changed.
    const size_t releases = released + (c.setUp >= 1 ? 2u : 1u);
    EXPECT_TRUE(WaitLog("Scanner lock released by client", releases)) << log.All();
    EXPECT_EQ(log.Count("Scanner lock released by client"), releases);
    if (data) {
      data->Send("recv");
      EXPECT_EQ(data->Line(), "closed");
    }
  }
  // Only the first link brought the DNS-SD start.
  EXPECT_EQ(Recorded(), std::vector<std::string>{"dnssd"});
}

// Without an engine the hub waits in WaitingForScannerConnection: lock requests are told
// waking (the engine was poked once), releases answered, another 0x102 changes nothing;
// an engine that comes back brings Unlocked.
TEST_F(TubeMasterTest, WaitingForTheEngineAnswersWakingUntilItComesBack) {
  Start();
  engine.reset();  // no engine to reconnect to
  master.postMessage(TUBEMASTER_MSG_ENGINE_LINK_LOST);
  ASSERT_TRUE(WaitState(TubeMaster::kWaitingForScannerConnection)) << log.All();
  master.postMessage(TUBEMASTER_MSG_ENGINE_LINK_LOST);
  std::unique_ptr<HubPeer> host = Host("127.0.0.2");
  const std::string reply = Ask(*host, "<resourcelock></resourcelock>");
  EXPECT_EQ(Item(reply, "status"), "waking") << reply;
  EXPECT_TRUE(WaitLog("Scanner waking: LOCK N/A: Device: 0x200007f Requesting Lock; Current Owner: 0xffffffff"));
  master.postMessage(TUBEMASTER_MSG_LOCK_RELEASE, kHostA, 1, 0, TubeMaster::kLockPortNetwork0);
  master.postMessage(TUBEMASTER_MSG_SET_LOCK_TIMEOUT, 3);
  EXPECT_TRUE(WaitLog("Message 0x123 received in WaitingForScannerConnectionState")) << log.All();
  EXPECT_EQ(log.Count("Message 0x102 ignored"), 0u);
  EXPECT_EQ(master.state(), TubeMaster::kWaitingForScannerConnection);
  engine.reset(new HubPeer(settings.Settings().socketDir, {"engine"}));
  ASSERT_EQ(engine->Line(), "ready");
  EXPECT_TRUE(WaitState(TubeMaster::kUnlocked)) << log.All();
}

TEST_F(TubeMasterTest, ADataConnectionWithoutTheLockIsClosedAndTheOwnersLocks) {
  Start();
  // Unlocked: nobody holds the lock.
  std::unique_ptr<HubPeer> early = Host("127.0.0.3");
  early->Send("pair 2000 2001 early");
  EXPECT_EQ(early->Line(), "paired");
  early->Send("recv");
  EXPECT_EQ(early->Line(), "closed");
  EXPECT_EQ(master.state(), TubeMaster::kUnlocked);
  GrantTo(kHostA);
  // Another host's connection message in WaitingForNetworkDataConnection.
  master.postMessage(TUBEMASTER_MSG_NET_DATA_CONNECTED, kHostB, 0);
  EXPECT_TRUE(WaitLog("Network device 0x300007f attempting data port connection without the lock")) << log.All();
  EXPECT_EQ(master.state(), TubeMaster::kWaitingForNetworkDataConnection);
  std::unique_ptr<HubPeer> data = ConnectData("127.0.0.2");
  EXPECT_EQ(log.Count("Attached NetworkDataTubes"), 1u);
}

// 0x106 in Locked: a normal close keeps the lock for a reconnect, a keep-alive time-out
// cycles the engine link.
TEST_F(TubeMasterTest, ADroppedDataConnectionInLockedDependsOnItsError) {
  Start();
  struct Case {
    int error;
    bool reset;
  };
  for (const Case c : {Case{EHOSTDOWN, false}, Case{ETIMEDOUT, true}}) {
    SCOPED_TRACE(c.error);
    if (master.lockOwner() == TubeMaster::kNoOwner) GrantTo(kHostA);
    std::unique_ptr<HubPeer> data = ConnectData("127.0.0.2");
    master.postMessage(TUBEMASTER_MSG_NET_DATA_DISCONNECTED, static_cast<uint32_t>(c.error), 0);
    if (c.reset) {
      ExpectReset("1");
    } else {
      EXPECT_TRUE(WaitState(TubeMaster::kWaitingForNetworkDataConnection)) << log.All();
      EXPECT_EQ(master.lockOwner(), kHostA);
    }
  }
}

// Whether thread tid of this process sleeps in a system call other than a lock's wait.
bool InBlockingCall(const std::string& tid) {
  std::ifstream stat("/proc/self/task/" + tid + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t end = text.rfind(')');
  if (end == std::string::npos || end + 2 >= text.size() || text[end + 2] != 'S') return false;
  std::ifstream call("/proc/self/task/" + tid + "/syscall");
  long number = -1;
  if (!(call >> number)) return false;  // "running", or no such thread
  return number != SYS_futex;
}

// The owner's lock is released and its data connection closed; the in-tube reader's
// report of that end (late on a loaded machine) reaches TubeMaster only after the next
// owner's data connection took the slot. It names a connection that is gone: the next
// owner keeps its connection and the lock.
TEST_F(TubeMasterTest, ALateReportOfAClosedDataConnectionLeavesTheNextOwnersConnection) {
  Start();
  GrantTo(kHostA);
  std::unique_ptr<HubPeer> first = ConnectData("127.0.0.2");
  // The reader must be in its read when the connection closes: started late (a loaded
  // machine), it sees the stop first and reads nothing. A block through it, then its
  // thread asleep in a system call other than a lock's wait.
  first->Send("send 1000 " + std::to_string(master.lockId()));
  ASSERT_EQ(first->Line(), "sent");
  ASSERT_EQ(engine->Expect("block"), "block 1000") << log.All();
  const std::string lines = log.All();
  const size_t named = lines.find("] inTubeThread(NetworkDataIn)");
  const size_t open = lines.rfind("PID[", named);
  ASSERT_TRUE(named != std::string::npos && open != std::string::npos) << lines;
  const std::string reader = lines.substr(open + 4, named - open - 4);
  ASSERT_TRUE(WaitFor([&] { return InBlockingCall(reader); }, 30000)) << reader;
  log.HoldAfter("Data read(portType=1) = 112");
  master.postMessage(TUBEMASTER_MSG_LOCK_RELEASE, kHostA, master.lockId(), 0, TubeMaster::kLockPortNetwork0);
  ASSERT_TRUE(WaitLog("Data read(portType=1) = 112")) << log.All();
  ASSERT_TRUE(WaitState(TubeMaster::kUnlocked)) << log.All();
  GrantTo(kHostB);
  std::unique_ptr<HubPeer> second = ConnectData("127.0.0.3");
  const size_t closings = log.Count("Data device(0) closing");
  log.Release();
  // Either the report closes the connection, or it is seen to name one that is gone.
  ASSERT_TRUE(WaitFor([&] {
    return log.Count("Data device(0) closing") > closings || log.Count("Data(0): the end of a closed connection") > 0;
  }, 30000)) << log.All();
  EXPECT_EQ(log.Count("Data device(0) closing"), closings) << log.All();
  EXPECT_EQ(master.state(), TubeMaster::kLocked);
  second->Send("send 1000 " + std::to_string(master.lockId()));
  EXPECT_EQ(second->Line(), "sent");
  EXPECT_EQ(engine->Expect("block"), "block 1000") << log.All();
}

TEST_F(TubeMasterTest, ATimerExpiryOrAResetCyclesTheEngineLinkAndTellsThePanel) {
  Start();
  struct Case {
    uint32_t id;
    bool locked;
    const char* line;
  };
  const Case cases[] = {
      {TUBEMASTER_MSG_LOCK_TIMER_EXPIRED, false,
       "WaitingForNetworkConnection ScannerLockTimeout lock owner 0x200007f Resetting scanner comm"},
      {TUBEMASTER_MSG_RESET_LOCK, false,
       "WaitingForNetworkConnection ReleaseLock lock owner 0x200007f Resetting scanner comm"},
      {TUBEMASTER_MSG_LOCK_TIMER_EXPIRED, true, "LockedState ScannerLockTimeout: lock owner 0x0200007f Resetting"},
      {TUBEMASTER_MSG_RESET_LOCK, true, "LockedState ReleaseLock: lock owner 0x0200007f Resetting scanner comm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    GrantTo(kHostA);
    std::unique_ptr<HubPeer> data;
    if (c.locked) data = ConnectData("127.0.0.2");
    master.postMessage(c.id);
    EXPECT_TRUE(WaitLog(c.line)) << log.All();
    ExpectReset("1");
  }
}

// The owner's lock ends (a reset from outside, or its lock time-out) while a second host's
// refused request is being retried: that host's port is stopped with the others, posts
// nothing more, and the next request of that host is granted to it. No line names the
// address of nobody.
TEST_F(TubeMasterTest, AnEndedLockWhileARefusedRequestIsRetriedLeavesTheLockFreeForTheNextHost) {
  Start();
  struct Case {
    const char* name;
    uint32_t end;
  };
  const Case cases[] = {{"reset", TUBEMASTER_MSG_RESET_LOCK}, {"time-out", TUBEMASTER_MSG_LOCK_TIMER_EXPIRED}};
  uint32_t task = 100;
  for (int round = 0; round < 20; ++round) {
    const Case& c = cases[round % 2];
    SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
    std::unique_ptr<HubPeer> lockA = Host("127.0.0.2");
    ASSERT_EQ(Item(Ask(*lockA, "<resourcelock></resourcelock>", ++task), "status"), "success") << log.All();
    std::unique_ptr<HubPeer> dataA = ConnectData("127.0.0.2");
    // The second host is refused and its command retries.
    std::unique_ptr<HubPeer> lockB = Host("127.0.0.3");
    lockB->Send("pair 5000 5001 lock-b" + std::to_string(round));
    ASSERT_EQ(lockB->Line(), "paired");
    const size_t retries = log.Count("Retrying Lock Request 1 ");
    lockB->Send("sendtext 0 " + Task(++task, "<resourcelock></resourcelock>"));
    ASSERT_EQ(lockB->Line(), "sent");
    ASSERT_TRUE(WaitLog("Retrying Lock Request 1 ", retries + 1)) << log.All();
    master.postMessage(c.end);
    ExpectReset("1");
    // Its connection ends with the port, without a reply.
    lockB->Send("recvhex");
    EXPECT_EQ(lockB->Line(), "closed");
    // The same host asks again: granted to it, then given back.
    std::unique_ptr<HubPeer> lockC = Host("127.0.0.3");
    const std::string granted = Ask(*lockC, "<resourcelock></resourcelock>", ++task);
    ASSERT_EQ(Item(granted, "status"), "success") << granted << log.All();
    EXPECT_EQ(master.lockOwner(), kHostB);
    lockC->Send("sendtext 0 " +
                Task(++task, "<resourceunlock><lockid>" + Item(granted, "lockid") + "</lockid></resourceunlock>"));
    ASSERT_EQ(lockC->Line(), "sent");
    lockC->Send("recvhex");
    const std::string released = lockC->Line(milliseconds(15000));
    EXPECT_EQ(Item(FromHex(released.substr(released.find(' ') + 1)), "status"), "success") << released;
    lockC->Send("recvhex");
    EXPECT_EQ(lockC->Line(), "closed");
    ASSERT_TRUE(WaitState(TubeMaster::kUnlocked)) << log.All();
  }
  const std::string all = log.All();
  for (const char* nobody : {"Addr: 0x0\n", "Device: 0x0 ", "Device: 0x00000000 ", "Device 0x0 ", "0.0.0.0"}) {
    EXPECT_EQ(all.find(nobody), std::string::npos) << nobody << "\n" << all;
  }
}

// A lock request naming address 0 (only a stopped lock port's) is refused, never granted
// to nobody.
TEST_F(TubeMasterTest, ALockRequestWithoutARequesterIsRefused) {
  Start();
  master.postMessage(TUBEMASTER_MSG_LOCK_REQUEST, 0, 0xFFFFFFFF, 0, TubeMaster::kLockPortNetwork1);
  EXPECT_TRUE(WaitLog("Lock request from Network_1 names no requester: refused")) << log.All();
  EXPECT_EQ(master.state(), TubeMaster::kUnlocked);
  EXPECT_EQ(master.lockOwner(), TubeMaster::kNoOwner);
  EXPECT_EQ(log.Count("Requesting Lock"), 0u);
  // The next host is granted as usual.
  GrantTo(kHostA);
}

// The lock time-out a host asks for: empty, 0, a negative number and every count that
// does not fit 32 bits select the timer's largest count; none revokes the lock early.
TEST_F(TubeMasterTest, ALockTimeoutTooLargeOrNoneNeverRevokesTheLockEarly) {
  Start();
  struct Case {
    const char* text;
    int seconds;  // the scanner lock timer's count
  };
  const Case cases[] = {{"", INT_MAX},
                        {"0", INT_MAX},
                        {"-1", INT_MAX},
                        {"-4294967295", INT_MAX},
                        {"2147483648", INT_MAX},
                        {"4294967295", INT_MAX},
                        {"4294967296", INT_MAX},
                        {"8589934593", INT_MAX},
                        {"99999999999999999999", INT_MAX},
                        {"600", 600}};
  uint32_t task = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("locktimeout '") + c.text + "'");
    const std::string timer = "Starting Scanner Lock Timer " + std::to_string(c.seconds) + " seconds";
    const size_t timers = log.Count(timer);
    const size_t expiries = log.Count("ScannerLockTimeout");
    std::unique_ptr<HubPeer> host = Host("127.0.0.2");
    const std::string reply =
        Ask(*host, std::string("<resourcelock><locktimeout>") + c.text + "</locktimeout></resourcelock>", ++task);
    ASSERT_EQ(Item(reply, "status"), "success") << reply;
    // The reply may come before TubeMaster's thread starts the timer.
    EXPECT_TRUE(WaitLog(timer, timers + 1)) << log.All();
    // Anything the grant brought about has been handled by the time this is.
    const size_t marks = log.Count("Message 0x115 received");
    master.postMessage(TUBEMASTER_MSG_INTERFACE_VERSION, task);
    ASSERT_TRUE(WaitLog("Message 0x115 received", marks + 1)) << log.All();
    EXPECT_EQ(log.Count("ScannerLockTimeout"), expiries) << log.All();
    EXPECT_EQ(master.state(), TubeMaster::kWaitingForNetworkDataConnection);
    master.postMessage(TUBEMASTER_MSG_LOCK_NOTICE_FAILED);
    ASSERT_TRUE(WaitState(TubeMaster::kUnlocked)) << log.All();
  }
}

TEST_F(TubeMasterTest, AFailedPanelNoticeGivesTheLockUp) {
  Start();
  GrantTo(kHostA);
  master.postMessage(TUBEMASTER_MSG_LOCK_NOTICE_FAILED);
  EXPECT_TRUE(WaitState(TubeMaster::kUnlocked)) << log.All();
  GrantTo(kHostA);
  std::unique_ptr<HubPeer> data = ConnectData("127.0.0.2");
  master.postMessage(TUBEMASTER_MSG_LOCK_NOTICE_FAILED);
  EXPECT_TRUE(WaitState(TubeMaster::kUnlocked)) << log.All();
  EXPECT_EQ(log.Count("Detached NetworkDataTubes"), 1u);
  EXPECT_EQ(master.lockOwner(), TubeMaster::kNoOwner);
}

TEST_F(TubeMasterTest, AReleaseNeedsTheOwnersAddressAndLockId) {
  Start();
  GrantTo(kHostA);
  const uint32_t lockId = master.lockId();
  ASSERT_NE(lockId, 0u);
  // Wrong id, wrong address: kept.
  master.postMessage(TUBEMASTER_MSG_LOCK_RELEASE, kHostA, lockId + 1, 0, TubeMaster::kLockPortNetwork0);
  master.postMessage(TUBEMASTER_MSG_LOCK_RELEASE, kHostB, lockId, 0, TubeMaster::kLockPortNetwork0);
  EXPECT_TRUE(WaitLog("Lock NOT released due to mismatch", 2)) << log.All();
  EXPECT_EQ(master.state(), TubeMaster::kWaitingForNetworkDataConnection);
  std::unique_ptr<HubPeer> data = ConnectData("127.0.0.2");
  master.postMessage(TUBEMASTER_MSG_LOCK_RELEASE, kHostA, lockId, 0, TubeMaster::kLockPortNetwork0);
  EXPECT_TRUE(WaitState(TubeMaster::kUnlocked)) << log.All();
  const std::string releasedLine = "Scanner lock released by client 127.0.0.2 LockId: " + std::to_string(lockId);
  EXPECT_TRUE(WaitLog(releasedLine)) << log.All();
  EXPECT_EQ(log.Count(releasedLine), 1u);
  data->Send("recv");
  EXPECT_EQ(data->Line(), "closed");
}

TEST_F(TubeMasterTest, SetTimeoutRestartsTheLockTimerWithTheNewCount) {
  Start();
  GrantTo(kHostA);
  const auto before = Clock::now();
  master.postMessage(TUBEMASTER_MSG_SET_LOCK_TIMEOUT, 1);
  EXPECT_TRUE(WaitLog("Set Timeout to 1 seconds")) << log.All();
  EXPECT_TRUE(WaitLog("WaitingForNetworkConnection ScannerLockTimeout lock owner 0x200007f")) << log.All();
  EXPECT_GE(Clock::now() - before, milliseconds(900));
  ExpectReset("1");
}

// A tube reader posts activity per block; the posts fold into the one TubeMaster has not
// taken yet. Blocks every 10 ms for 2.5 s keep a 1-second lock (each tick sees a restart
// asked for after the last one it took), and the lock expires once they stop.
TEST_F(TubeMasterTest, FoldedDataActivityKeepsTheLockWhileBlocksFlowAndLetsItExpireAfter) {
  Start();
  GrantTo(kHostA);
  master.postMessage(TUBEMASTER_MSG_SET_LOCK_TIMEOUT, 1);
  ASSERT_TRUE(WaitLog("Set Timeout to 1 seconds")) << log.All();
  const auto begin = Clock::now();
  long mostPending = 0;
  std::thread reader([&] {
    while (Clock::now() - begin < milliseconds(2500)) {
      master.postDataActivity();
      mq_attr attributes{};
      if (mq_getattr(master.queueDescriptor(), &attributes) == 0) mostPending = std::max(mostPending, attributes.mq_curmsgs);
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  reader.join();
  const auto last = Clock::now();
  EXPECT_EQ(log.Count("ScannerLockTimeout"), 0U) << "the lock expired while blocks flowed\n" << log.All();
  EXPECT_LE(mostPending, 1) << "the reader's posts were not folded";
  EXPECT_TRUE(WaitLog("WaitingForNetworkConnection ScannerLockTimeout lock owner 0x200007f")) << log.All();
  EXPECT_LE(Clock::now() - last, milliseconds(4000));
  ExpectReset("1");
}

TEST_F(TubeMasterTest, ALockTestAnswersSuccessWhenFreeAndBusyWhenHeld) {
  Start();
  std::unique_ptr<HubPeer> host = Host("127.0.0.3");
  const std::string test = "<resourcelock><testonly>true</testonly></resourcelock>";
  EXPECT_EQ(Item(Ask(*host, test, 1), "status"), "success");
  EXPECT_TRUE(WaitLog("Device: 0x300007f Testing Lock; Current Owner: 0xffffffff")) << log.All();
  GrantTo(kHostA);
  host->Send("close");
  EXPECT_EQ(host->Line(), "closed");
  EXPECT_EQ(Item(Ask(*host, test, 2), "status"), "busy");
}

TEST_F(TubeMasterTest, DataActivityIsNotLoggedByDispatch) {
  Start();
  GrantTo(kHostA);
  master.postMessage(TUBEMASTER_MSG_DATA_ACTIVITY);
  master.postMessage(TUBEMASTER_MSG_SET_LOCK_TIMEOUT, 100);
  EXPECT_TRUE(WaitLog("Message 0x123 received in WaitingForNetworkDataConnectionState")) << log.All();
  EXPECT_EQ(log.Count("Message 0x10f received"), 0u);
  // An id no state handles is logged and ignored.
  master.postMessage(0x1FF);
  EXPECT_TRUE(WaitLog("Message 0x1ff ignored in WaitingForNetworkDataConnection state")) << log.All();
}

// Other processes may post anything: every id with extreme words leaves a hub that
// still grants, and a lock message naming no lock port changes nothing.
TEST_F(TubeMasterTest, ArbitraryMessagesLeaveAWorkingHub) {
  Start();
  for (uint32_t id = 0x100; id <= 0x132; ++id) {
    if (id == TUBEMASTER_MSG_ENGINE_LINK_LOST || id == TUBEMASTER_MSG_LOCK_TIMER_EXPIRED ||
        id == TUBEMASTER_MSG_RESET_LOCK) {
      continue;  // the engine-link cycle has its own cases
    }
    master.postMessage(id, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
    master.postMessage(id, 0, 0, 0, 0x7FFFFFFF);
  }
  EXPECT_TRUE(WaitLog("Message 0x120 names no lock port (4294967295): dropped")) << log.All();
  master.postMessage(TUBEMASTER_MSG_SET_LOCK_TIMEOUT, 5);
  EXPECT_TRUE(WaitLog("Message 0x123 received in UnlockedState", 3)) << log.All();
  EXPECT_EQ(master.state(), TubeMaster::kUnlocked);
  EXPECT_EQ(master.lockOwner(), TubeMaster::kNoOwner);
  std::unique_ptr<HubPeer> host = Host("127.0.0.2");
  EXPECT_EQ(Item(Ask(*host, "<resourcelock></resourcelock>"), "status"), "success") << log.All();
}

// ---- the grant policy ----

TEST_F(TubeMasterTest, AGrantedLockTellsThePanelMasksThePcidAndStartsWithALockId) {
  Start();
  std::unique_ptr<HubPeer> host = Host("127.0.0.2");
  const std::string reply = Ask(*host, "<resourcelock><userid>alice</userid><pcid>PC-0123456789</pcid></resourcelock>");
  EXPECT_EQ(Item(reply, "status"), "success") << reply;
  const std::string lockId = Item(reply, "lockid");
  EXPECT_EQ(lockId, std::to_string(master.lockId()));
  EXPECT_EQ(log.Count("Scanner lock granted to client 127.0.0.2 LockId " + lockId + " PCID PC-0*********"), 1u)
      << log.All();
  EXPECT_EQ(log.Count("PC-0123456789"), 0u);
  EXPECT_EQ(dashrx->Expect("notice 0"), "notice 0 1 alice");
  EXPECT_EQ(ipcrx->Expect("message 259"), "message 259 0 0 0");
  EXPECT_EQ(ipcrx->Expect("message 314"), "message 314 0 0 0");
}

// Single-user mode: the settings' PC id, the override of status item 8, and the
// masking of both in the log.
TEST_F(TubeMasterTest, SingleUserModeGrantsOnlyTheConfiguredPcidUnlessOverridden) {
  Configurator store;
  ASSERT_EQ(store.set(Configurator::ms_usermodeKey, "SINGLE"), 0);
  ASSERT_EQ(store.set(Configurator::ms_singleUserPcidKey, "OWNER-PCID"), 0);
  ASSERT_EQ(store.apply(false), 0);
  Start();
  struct Case {
    const char* pcid;
    const char* override;
    const char* status;
  };
  const Case cases[] = {
      {"OTHER-PCID", "", "notowner"},
      {"OWNER-PCID", "", "success"},
      {"OTHER-PCID", "SOME-OVERRIDE", "success"},
  };
  uint32_t task = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pcid) + " " + c.override);
    SystemStatus status;
    ASSERT_EQ(status.set(SystemStatus::PCID_OVERRIDE, std::string(c.override), true), 0);
    std::unique_ptr<HubPeer> host = Host("127.0.0.2");
    const std::string reply =
        Ask(*host, std::string("<resourcelock><pcid>") + c.pcid + "</pcid></resourcelock>", ++task);
    EXPECT_EQ(Item(reply, "status"), c.status) << reply;
    if (master.lockOwner() != TubeMaster::kNoOwner) {
      master.postMessage(TUBEMASTER_MSG_LOCK_NOTICE_FAILED);
      ASSERT_TRUE(WaitState(TubeMaster::kUnlocked));
    }
  }
  EXPECT_GE(log.Count("UserModeKey SINGLE SingleUserPcidKey OWNE******"), 1u) << log.All();
  EXPECT_EQ(log.Count("PcidOverride SOME*********"), 1u);
  // The refused request and the lock command's three retries.
  EXPECT_EQ(log.Count("PCID does not match owner or USB is connected: currentUsbCfg 0"), 4u);
  EXPECT_EQ(log.Count("OWNER-PCID"), 0u);
}

// The grant policy and the lock ports keep what they read of the store and the override
// item only while the files are unchanged: each grant follows the files as they are when
// it is asked for, however they were changed.
TEST_F(TubeMasterTest, EachGrantFollowsTheStoreAndTheOverrideAsTheyAreThen) {
  const auto apply = [](const char* key, const char* value) {
    Configurator store;
    ASSERT_EQ(store.set(key, value), 0);
    ASSERT_EQ(store.apply(false), 0);
  };
  // The same number of bytes over the old ones, in the same file: no new file, no new size.
  const auto rewriteInPlace = [](const std::string& old, const std::string& text) {
    ASSERT_EQ(old.size(), text.size());
    std::ifstream file(ScannerSettingsFile());
    std::stringstream content;
    content << file.rdbuf();
    const size_t at = content.str().find(old);
    ASSERT_NE(at, std::string::npos);
    const int fd = open(ScannerSettingsFile().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, text.data(), text.size(), static_cast<off_t>(at)), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(close(fd), 0);
  };
  apply(Configurator::ms_usermodeKey, "SINGLE");
  apply(Configurator::ms_singleUserPcidKey, "OWNER-PCID");
  Start();
  struct Step {
    const char* change;
    std::function<void()> make;
    const char* status;
    const char* vid;
  };
  const Step steps[] = {
      {"none", [] {}, "notowner", "0x1234"},
      {"multi-user applied", [&] { apply(Configurator::ms_usermodeKey, "MULTI"); }, "success", "0x1234"},
      {"single-user applied", [&] { apply(Configurator::ms_usermodeKey, "SINGLE"); }, "notowner", "0x1234"},
      {"the PC id rewritten in place", [&] { rewriteInPlace("OWNER-PCID", "OTHER-PCID"); }, "success", "0x1234"},
      {"the PC id and the vendor id applied",
       [&] {
         apply(Configurator::ms_singleUserPcidKey, "OWNER-PCID");
         apply(Configurator::ms_usbVidKey, "0x4321");
       },
       "notowner", "0x4321"},
      {"an override set",
       [] {
         SystemStatus status;
         ASSERT_EQ(status.set(SystemStatus::PCID_OVERRIDE, std::string("SOME-OVERRIDE"), true), 0);
       },
       "success", "0x4321"},
      {"the override deleted",
       [] { ASSERT_EQ(unlink((ScannerStatusDir() + "/" + std::to_string(SystemStatus::PCID_OVERRIDE)).c_str()), 0); },
       "notowner", "0x4321"},
      {"the store deleted", [] { ASSERT_EQ(unlink(ScannerSettingsFile().c_str()), 0); }, "success", ""},
  };
  uint32_t task = 30;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    step.make();
    std::unique_ptr<HubPeer> host = Host("127.0.0.2");
    const std::string reply = Ask(*host, "<resourcelock><pcid>OTHER-PCID</pcid></resourcelock>", ++task);
    EXPECT_EQ(Item(reply, "status"), step.status) << reply << log.All();
    EXPECT_EQ(Item(reply, "vid"), step.vid) << reply;
    if (master.lockOwner() != TubeMaster::kNoOwner) {
      master.postMessage(TUBEMASTER_MSG_LOCK_NOTICE_FAILED);
      ASSERT_TRUE(WaitState(TubeMaster::kUnlocked));
    }
  }
}

TEST_F(TubeMasterTest, AVersionStoredInLockedIsSentToTheEngineAtTheOwnersNextGrant) {
  Start();
  GrantTo(kHostA);
  std::unique_ptr<HubPeer> data = ConnectData("127.0.0.2");
  master.postMessage(TUBEMASTER_MSG_INTERFACE_VERSION, 7);
  EXPECT_TRUE(WaitLog("Adding host 0x200007f NG interface version 7")) << log.All();
  master.postMessage(TUBEMASTER_MSG_LOCK_RELEASE, kHostA, master.lockId(), 0, TubeMaster::kLockPortNetwork0);
  ASSERT_TRUE(WaitState(TubeMaster::kUnlocked));
  GrantTo(kHostA);
  EXPECT_EQ(ipcrx->Expect("message 545"), "message 545 7 0 0");
}

TEST_F(TubeMasterTest, TwoGrantsDrawDifferentNonZeroLockIds) {
  Start();
  std::vector<uint32_t> ids;
  for (int i = 0; i < 4; ++i) {
    GrantTo(kHostA);
    ids.push_back(master.lockId());
    master.postMessage(TUBEMASTER_MSG_LOCK_NOTICE_FAILED);
    ASSERT_TRUE(WaitState(TubeMaster::kUnlocked));
  }
  for (uint32_t id : ids) {
    EXPECT_NE(id, 0u);
    EXPECT_LT(id, 0x80000000u);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST_F(TubeMasterTest, ACommandOfMoreThanNineWordsPassesTheFirstNine) {
  EXPECT_EQ(master.executeSystemCmd(NVQ_SOURCE_DIR "/sim/hubpeers/recorder 1 2 3 4 5 6 7 8 9 10", 3), 0);
  EXPECT_EQ(master.shellSystemCmd(NVQ_SOURCE_DIR "/sim/hubpeers/recorder a\tb\nc d e f g h i j", 3), 0);
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"1 2 3 4 5 6 7 8", "a b c d e f g h"}));
  // A program that cannot run is a failure, not a success.
  EXPECT_NE(master.executeSystemCmd("/nonexistent/program", 3), 0);
}

class SleepyEngineTest : public TubeMasterTest {
 protected:
  SleepyEngineTest() : TubeMasterTest("0") {}
};

// An engine asleep: the host is told to wait, the engine was poked, and the waking
// count advances between two answers.
TEST_F(SleepyEngineTest, AnEngineAsleepAnswersWakingWithAGrowingCount) {
  Start();
  std::unique_ptr<HubPeer> host = Host("127.0.0.2");
  const std::string first = Ask(*host, "<resourcelock></resourcelock>", 1);
  EXPECT_EQ(Item(first, "status"), "waking") << first;
  EXPECT_EQ(Item(first, "wakingcount"), "0");
  EXPECT_EQ(ipcrx->Expect("message 259"), "message 259 0 0 0");
  EXPECT_EQ(ipcrx->Expect("message 314"), "message 314 0 0 0");
  std::this_thread::sleep_for(milliseconds(2100));
  host->Send("close");
  EXPECT_EQ(host->Line(), "closed");
  const std::string second = Ask(*host, "<resourcelock></resourcelock>", 2);
  EXPECT_EQ(Item(second, "status"), "waking") << second;
  EXPECT_EQ(Item(second, "wakingcount"), "2");
  EXPECT_EQ(master.state(), TubeMaster::kUnlocked);
  EXPECT_EQ(log.Count("TubeMaster Scanner State = 0"), 2u);
}

class SilentEngineTest : public TubeMasterTest {
 protected:
  SilentEngineTest() : TubeMasterTest(nullptr) {}
};

TEST_F(SilentEngineTest, AnEngineThatDoesNotAnswerCountsAsReady) {
  Start();
  std::unique_ptr<HubPeer> host = Host("127.0.0.2");
  const auto before = Clock::now();
  const std::string reply = Ask(*host, "<resourcelock></resourcelock>");
  const auto took = Clock::now() - before;
  EXPECT_EQ(Item(reply, "status"), "success") << reply;
  EXPECT_GE(took, milliseconds(2900));
  EXPECT_LT(took, milliseconds(6000));
  EXPECT_EQ(log.Count("No reply for RQ_GET_SCANNER_STATE"), 1u);
}

// ---- before the engine link ----

class NoEngineTest : public TubeMasterTest {
 protected:
  NoEngineTest() : TubeMasterTest("2", "never") {}
};

TEST_F(NoEngineTest, InitializingAnswersReleasesAndIgnoresLockRequests) {
  master.setLogLevel(DebugLog::LEVEL_DEBUG);
  master.start();
  ASSERT_TRUE(WaitLog("TubeMaster thread now in InitializingState"));
  master.postMessage(TUBEMASTER_MSG_ENGINE_LINK_LOST);
  master.postMessage(TUBEMASTER_MSG_LOCK_REQUEST, kHostA, 0, 0, TubeMaster::kLockPortNetwork0);
  master.postMessage(TUBEMASTER_MSG_LOCK_RELEASE, kHostA, 5, 0, TubeMaster::kLockPortNetwork0);
  // A lock port index out of range is dropped with a line.
  master.postMessage(TUBEMASTER_MSG_LOCK_RELEASE, kHostA, 5, 0, 9);
  EXPECT_TRUE(WaitLog("Message 0x120 ignored in Initializing state")) << log.All();
  EXPECT_TRUE(WaitLog("Message 0x121 names no lock port (9): dropped")) << log.All();
  EXPECT_EQ(master.state(), TubeMaster::kInitializing);
  EXPECT_EQ(log.Count("Message 0x102 ignored"), 0u);
  EXPECT_TRUE(Recorded().empty()) << "no DNS-SD start before the engine link";
}

// ---- the USB branches over a USB agent that opens ----

class UsbTubeMasterTest : public TubeMasterTest {
 protected:
  void SetUp() override {
    TubeMasterTest::SetUp();
    if (IsSkipped()) return;
    master.setUsbAgent(&usb);
  }
  void TearDown() override {
    usb.CloseFeed();  // ends the USB readers first
    TubeMasterTest::TearDown();
  }
  // A configuration message: the bridge's 3-s open wait included.
  void Configure(uint32_t configuration) {
    const std::string line = "USB configured: new config " + std::to_string(configuration);
    const size_t before = log.Count(line);
    master.postMessage(TUBEMASTER_MSG_USB_CONFIGURED, configuration);
    ASSERT_TRUE(WaitLog(line, before + 1, 30000)) << log.All();
  }
  FakeAgent usb;
};

TEST_F(UsbTubeMasterTest, ConfigureUnconfigureAndBounceTellThePanelAndTheEngine) {
  Start();
  Configure(1);
  EXPECT_EQ(master.currentUsbConfig(), 1);
  EXPECT_EQ(dashrx->Expect("broadcast"), "broadcast 4");
  EXPECT_EQ(ipcrx->Expect("message 259"), "message 259 0 0 0");
  EXPECT_TRUE(WaitFor([this] { return Recorded().size() == 2; }));
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"dnssd", "wireweb -b"}));
  struct Case {
    uint32_t id;
    uint32_t word;
    const char* line;
    int configuration;  // afterwards
  };
  const Case cases[] = {
      {TUBEMASTER_MSG_USB_UNCONFIGURED, 2, "Ignoring UsbSlaveDisconnect cfg 2 request while configured for cfg 1", 1},
      {TUBEMASTER_MSG_USB_UNCONFIGURED, 1, "UsbSlaveDisconnect from config 1", 0},
      {TUBEMASTER_MSG_USB_UNCONFIGURED, 1, "UsbSlaveDisconnect request config 1 while already unconfigured", 0},
      {TUBEMASTER_MSG_BOUNCE_USB, 0, "USB Bounce request config while already unconfigured: Ignoring the request", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    master.postMessage(c.id, c.word);
    EXPECT_TRUE(WaitLog(c.line)) << log.All();
    // The line comes before the step ends (the panel and the bridge are told first).
    EXPECT_TRUE(WaitFor([&] { return master.currentUsbConfig() == c.configuration; })) << master.currentUsbConfig();
  }
  EXPECT_EQ(dashrx->Expect("clear"), "clear 59");
  EXPECT_EQ(dashrx->Expect("broadcast"), "broadcast 5");
  Configure(2);
  master.postMessage(TUBEMASTER_MSG_BOUNCE_USB);
  EXPECT_TRUE(WaitLog("Bouncing USB: UsbSlaveDisconnect from config 2")) << log.All();
  EXPECT_TRUE(WaitLog("Starting USB Bounce Timer 2 seconds"));
  EXPECT_EQ(master.currentUsbConfig(), 0);
  EXPECT_EQ(dashrx->Expect("broadcast 5"), "broadcast 5");
  // The bounce timer's expiry binds the gadget again (which has no controller here).
  EXPECT_TRUE(WaitLog("handleMsg 0x114 received in UnlockedState", 1, 30000)) << log.All();
  EXPECT_TRUE(WaitLog("Cannot bind the gadget to its USB controller"));
}

TEST_F(UsbTubeMasterTest, AUsbOwnerIsLockedAndLosesTheLockWhenUnconfigured) {
  Start();
  Configure(1);
  master.postMessage(TUBEMASTER_MSG_LOCK_REQUEST, TubeMaster::kUsbHostAddress, 0xFFFFFFFF, 0, TubeMaster::kLockPortUsb);
  ASSERT_TRUE(WaitState(TubeMaster::kLocked)) << log.All();
  EXPECT_EQ(log.Count("Attached UsbSlaveTubes"), 1u);
  // A network host meanwhile is busy.
  master.postMessage(TUBEMASTER_MSG_LOCK_REQUEST, kHostA, 0, 0, TubeMaster::kLockPortNetwork0);
  EXPECT_TRUE(WaitLog("LOCK BUSY: Device: 0x200007f Requesting Lock; Current Owner: 0x000000f0")) << log.All();
  master.postMessage(TUBEMASTER_MSG_USB_UNCONFIGURED, 1);
  ExpectReset("0");
}

// A USB host that configures the gadget while the engine is away wakes the engine once.
TEST_F(UsbTubeMasterTest, ACableInsertedWhileTheEngineIsAwayWakesItOnce) {
  Start();
  engine.reset();
  master.postMessage(TUBEMASTER_MSG_ENGINE_LINK_LOST);
  ASSERT_TRUE(WaitState(TubeMaster::kWaitingForScannerConnection)) << log.All();
  Configure(1);
  EXPECT_TRUE(WaitLog("UsbSlave cable inserted: waking up attached scanner")) << log.All();
  EXPECT_EQ(log.Count("wakeDownstreamScanner"), 1u);
  // The engine is being woken: a lock request is told waking without another wake-up.
  master.postMessage(TUBEMASTER_MSG_LOCK_REQUEST, TubeMaster::kUsbHostAddress, 0, 0, TubeMaster::kLockPortUsb);
  EXPECT_TRUE(WaitLog("Scanner waking: LOCK N/A: Device: 0xf0 Requesting Lock")) << log.All();
  EXPECT_EQ(log.Count("wakeDownstreamScanner"), 1u);
  engine.reset(new HubPeer(settings.Settings().socketDir, {"engine"}));
  ASSERT_EQ(engine->Line(), "ready");
  EXPECT_TRUE(WaitState(TubeMaster::kUnlocked)) << log.All();
}

// A configuration change out of order while the queue is full: TubeMaster's own 0x104 and
// 0x103 go to its own FIFO (a post to its full queue would wait for itself for ever) and
// are handled next, before anything queued.
TEST_F(UsbTubeMasterTest, AnOutOfOrderConfigurationWithAFullQueueIsHandledNextInOrder) {
  Start();
  master.postMessage(TUBEMASTER_MSG_USB_CONFIGURED, 1);
  // TubeMaster now waits up to 3 s for the bridge: the queue fills meanwhile.
  ASSERT_TRUE(WaitLog("executeSystemCmd(")) << log.All();
  master.postMessage(TUBEMASTER_MSG_USB_CONFIGURED, 2);
  for (uint32_t i = 1; i < TubeMaster::kQueueMessages; ++i) master.postMessage(TUBEMASTER_MSG_SET_LOCK_TIMEOUT, i);
  mq_attr attributes{};
  ASSERT_EQ(mq_getattr(master.queueDescriptor(), &attributes), 0);
  EXPECT_EQ(attributes.mq_curmsgs, TubeMaster::kQueueMessages);
  ASSERT_TRUE(WaitLog("USB configured: new config 2", 1, 20000)) << log.All();
  ASSERT_TRUE(WaitLog("Message 0x123 received in UnlockedState", TubeMaster::kQueueMessages - 1, 30000));
  const std::string all = log.All();
  const size_t outOfOrder = all.find("Out of order USB config change: current config 1  new config 2");
  const size_t unconfigured = all.find("UsbSlaveDisconnect from config 1");
  const size_t configured = all.find("USB configured: new config 2");
  const size_t firstQueued = all.find("Message 0x123 received in UnlockedState");
  ASSERT_NE(outOfOrder, std::string::npos);
  EXPECT_LT(outOfOrder, unconfigured);
  EXPECT_LT(unconfigured, configured);
  EXPECT_LT(configured, firstQueued);
  EXPECT_EQ(master.currentUsbConfig(), 2);
}

// A cable inserted during a network scan: while the bridge starts slowly, the queue fills
// with data-activity messages and more posters wait for room. What TubeMaster's own
// thread posts on the way (the bridge's connected message) never waits for room in its
// own queue: the configuration completes and every poster gets through.
TEST_F(UsbTubeMasterTest, AConfigurationWhileDataActivityFillsTheQueueCompletes) {
  ScannerSettings slow = ScannerSettingsGet();
  slow.wirewebCommand = "sleep 2";
  ScannerSettingsReplace(slow);
  Start();
  HubPeer bridge(settings.Settings().socketDir, {"bridge"});
  ASSERT_EQ(bridge.Line(), "ready");
  master.postMessage(TUBEMASTER_MSG_USB_CONFIGURED, 1);
  ASSERT_TRUE(WaitLog("executeSystemCmd(sleep 2)")) << log.All();
  std::vector<std::thread> posters;
  for (int i = 0; i < 40; ++i) posters.emplace_back([this] { master.postMessage(TUBEMASTER_MSG_DATA_ACTIVITY); });
  const bool full = WaitFor([this] {
    mq_attr attributes{};
    return mq_getattr(master.queueDescriptor(), &attributes) == 0 &&
           attributes.mq_curmsgs == TubeMaster::kQueueMessages;
  });
  bridge.Send("connect");
  const std::string connected = bridge.Line();
  const bool configured = WaitLog("USB configured: new config 1", 1, 15000);
  if (!configured) {
    // Deadlocked: empty the queue for it so that every thread of the case can end.
    TubeMasterMsg dropped{};
    timespec now{};
    while (clock_gettime(CLOCK_REALTIME, &now) == 0 &&
           mq_timedreceive(master.queueDescriptor(), reinterpret_cast<char*>(&dropped), sizeof dropped, nullptr, &now) >
               0) {
    }
  }
  for (std::thread& poster : posters) poster.join();
  EXPECT_TRUE(full);
  EXPECT_EQ(connected, "connected");
  ASSERT_TRUE(configured) << log.All();
  EXPECT_EQ(master.currentUsbConfig(), 1);
  EXPECT_EQ(log.Count("Attaching EventTubes"), 1u);
}

// The bytes the bridge peer sends for "send N".
std::string PeerPattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + (i >> 8)) & 0xFF);
  return bytes;
}

// Unplug and replug: the unconfiguration ends the first bridge's connection at once, the
// next configuration relays the second bridge, and TubeMaster stops at once while USB is
// configured and the bridge connected.
TEST_F(UsbTubeMasterTest, AnUnplugEndsTheBridgeLinkAndAReplugRelaysTheNewBridge) {
  Start();
  const std::string sockets = settings.Settings().socketDir;
  auto plugIn = [&](HubPeer& bridge, size_t size) {
    const size_t commands = log.Count("executeSystemCmd(");
    const size_t configured = log.Count("USB configured: new config 1");
    master.postMessage(TUBEMASTER_MSG_USB_CONFIGURED, 1);
    ASSERT_TRUE(WaitLog("executeSystemCmd(", commands + 1)) << log.All();
    bridge.Send("connect");
    ASSERT_EQ(bridge.Line(), "connected");
    ASSERT_TRUE(WaitLog("USB configured: new config 1", configured + 1, 15000)) << log.All();
    // Its frame reaches the USB event pipe.
    bridge.Send("send " + std::to_string(size));
    ASSERT_EQ(bridge.Line(), "sent");
    const std::string frame = PeerPattern(size);
    EXPECT_TRUE(WaitFor([&] {
      const std::vector<std::string> written = usb.Written(CommunicationAgent::EventPort);
      return std::find(written.begin(), written.end(), frame) != written.end();
    })) << log.All();
  };
  HubPeer first(sockets, {"bridge"});
  ASSERT_EQ(first.Line(), "ready");
  plugIn(first, 100);
  master.postMessage(TUBEMASTER_MSG_USB_UNCONFIGURED, 1);
  ASSERT_TRUE(WaitLog("UsbSlaveDisconnect from config 1")) << log.All();
  const auto unplugged = Clock::now();
  first.Send("recv");
  EXPECT_EQ(first.Line(milliseconds(6000)), "closed");
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - unplugged).count(), 1000)
      << "the first bridge sees the end at once";
  HubPeer second(sockets, {"bridge"});
  ASSERT_EQ(second.Line(), "ready");
  plugIn(second, 200);
  // Stopped while configured with the bridge connected (the USB readers end first, as in
  // the fixture's tear-down).
  usb.CloseFeed();
  std::atomic<bool> stopped{false};
  const auto stopping = Clock::now();
  std::thread stopper([&] {
    master.stop();
    stopped.store(true);
  });
  const bool quick = WaitFor([&] { return stopped.load(); }, 1000);
  if (!quick) {
    // Their ends let a stop that hangs on a bridge connection go on.
    first.Send("quit");
    second.Send("quit");
  }
  stopper.join();
  EXPECT_TRUE(quick) << "stop took " << std::chrono::duration_cast<milliseconds>(Clock::now() - stopping).count()
                     << " ms";
}

// A frame the USB host sends as soon as the configuration comes up (it waits on the
// event pipe before the hub's reader starts) reaches the bridge: the event tubes are
// attached before their readers run.
TEST_F(UsbTubeMasterTest, AFrameWaitingAtTheConfigurationReachesTheBridge) {
  Start();
  const std::string frame = PeerPattern(300);
  usb.FeedPort(CommunicationAgent::EventRequestPort, {frame});
  // Time for a reader started before the attach to take the frame.
  log.PauseAfter("Attaching EventTubes", milliseconds(300));
  HubPeer bridge(settings.Settings().socketDir, {"bridge"});
  ASSERT_EQ(bridge.Line(), "ready");
  master.postMessage(TUBEMASTER_MSG_USB_CONFIGURED, 1);
  ASSERT_TRUE(WaitLog("executeSystemCmd(")) << log.All();
  bridge.Send("connect");
  ASSERT_EQ(bridge.Line(), "connected");
  ASSERT_TRUE(WaitLog("USB configured: new config 1", 1, 15000)) << log.All();
  bridge.Send("recv");
  EXPECT_EQ(bridge.Line().rfind("message 300 ", 0), 0u) << log.All();
  EXPECT_EQ(log.Count("No OutTubes connected"), 0u) << log.All();
  bridge.Send("quit");
}

TEST_F(TubeMasterTest, TheUsbDeviceStandInFailsToOpen) {
  Configurator store;
  ASSERT_EQ(store.set("USB_ENABLED", "ON"), 0);
  ASSERT_EQ(store.apply(false), 0);
  Start();
  EXPECT_EQ(log.Count("USB disabled. Not configuring wrenUsbDevice"), 0u);
  master.postMessage(TUBEMASTER_MSG_USB_CONFIGURED, 1);
  EXPECT_TRUE(WaitLog("Failure to open UsbDevice")) << log.All();
  EXPECT_EQ(master.currentUsbConfig(), 0);
  EXPECT_EQ(master.state(), TubeMaster::kUnlocked);
}

}  // namespace
