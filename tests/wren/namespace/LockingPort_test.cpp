// Lock ports with their commands over the real Lock device: a host at 127.0.0.2, the
// TubeMaster stand-in on the queue and the panel's mailbox played by the test peers.
#include "wren/LockingPort.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/libsettingsstore/Configurator.h"
#include "tests/platform/libsockbridge/sockbridge_test_support.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/support/test_text.h"
#include "tests/wren/namespace/hub_peers.h"
#include "tests/wren/namespace/wren_test_support.h"
#include "wren/TubeMaster.h"
#include "wren/WrenNetworkDevice.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string Hex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

std::string Request(uint32_t taskId, const std::string& body) {
  std::string id = std::to_string(taskId);
  id = std::string(20 - id.size(), '0') + id;
  return "<task bytes='00000000000000000000' id='" + id + "' reply='00000000000000000000'>" + body + "</task>";
}

class LockingPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Configurator store;
    ASSERT_EQ(store.set(Configurator::ms_usbVidKey, "0x1234"), 0);
    ASSERT_EQ(store.set(Configurator::ms_usbPidKey, "4122"), 0);
    ASSERT_EQ(store.apply(false), 0);
    ASSERT_EQ(standIn.Line(), "ready");
    ASSERT_EQ(dashrx.Line(), "ready");
    ASSERT_EQ(host.Line(), "ready");
    ASSERT_EQ(TubeMaster::getInstance().openQueue(), 0);
    TubeMaster::getInstance().setRunning(true);
    ASSERT_TRUE(device.connect());
  }
  void TearDown() override {
    device.disconnect();  // ends every read, so the port's thread ends
    TubeMaster::getInstance().setRunning(false);
    TubeMaster::getInstance().closeQueue();
  }
  // Pairs the host and starts the port on its slot, as TubeMaster does on 0x10B.
  void Connect() {
    host.Send("pair 5000 5001 lock-host");
    ASSERT_EQ(host.Line(), "paired");
    // Word 2: the connection's serial, counting the device's connections from 1.
    ++m_connections;
    ASSERT_EQ(standIn.Expect("message 0x10B"), "message 0x10B 33554559 0 " + std::to_string(m_connections) + " 0");
    ASSERT_TRUE(device.open(0xFFFFFFFF, 0));
    port.start(0x0200007F, 0);
  }
  std::string Reply(LockReply kind, uint32_t taskId, const LockReplyValues& values) {
    char buffer[kLockReplyBufferSize];
    const size_t length = FormatLockReply(buffer, kind, 1, taskId, values, "0x1234", "0x101A");
    return "payload " + Hex(std::string(buffer, length));
  }

  ScannerTestSettings settings;
  SockLogCapture log;
  HubPeer standIn{settings.Settings().socketDir, {"tubemaster"}};
  HubPeer dashrx{settings.Settings().socketDir, {"dashrx"}};
  HubPeer host{settings.Settings().socketDir, {"host", "127.0.0.2"}};
  WrenNetworkDevice device{WrenNetworkDevice::Lock};
  LockingPort port{&device, "Network_0"};
  uint32_t m_connections = 0;  // made by Connect
};

TEST_F(LockingPortTest, AGrantWithInquiryIsAnsweredNotifiedAndLoggedWithoutThePcid) {
  Connect();
  struct stat info;
  ASSERT_EQ(fstat(port.queueDescriptor(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  standIn.Send("answer 0x120 1 1804289383");
  ASSERT_EQ(standIn.Line(), "ok");
  host.Send("sendhex 0xFFFFFFFF " +
            Hex(Request(1,
                        "<resourcelock><getinquiry>true</getinquiry><pcid>0123456789abcdef</pcid>"
                        "<userid><![CDATA[alice]]></userid></resourcelock>")));
  ASSERT_EQ(host.Line(), "sent");
  EXPECT_EQ(standIn.Line(), "message 0x120 33554559 4294967295 0 1");
  EXPECT_EQ(dashrx.Line(), "notice 0 1 alice");
  LockReplyValues values;
  values.lockId = 1804289383;
  values.bulkOut = 2000;
  values.bulkIn = 2001;
  values.bulkInterrupt = 4001;
  host.Send("recvhex");
  EXPECT_EQ(host.Line(), Reply(LockReply::InquiryOneInterface, 1, values));
  EXPECT_STREQ(port.getPcid(), "0123456789abcdef");
  EXPECT_EQ(log.Count("0123456789abcdef"), 0U) << "never logged whole";
  EXPECT_GE(log.Count("<pcid>0123************</pcid>"), 1U) << log.All();
  // An unlock of the held lock: the panel hears of it, the host gets success, and the
  // network connection ends.
  standIn.Send("answer 0x121 3");
  ASSERT_EQ(standIn.Line(), "ok");
  host.Send("sendhex 0xFFFFFFFF " +
            Hex(Request(4294967295U, "<resourceunlock><lockid>1804289383</lockid></resourceunlock>")));
  ASSERT_EQ(host.Line(), "sent");
  EXPECT_EQ(dashrx.Line(), "notice 1 1 -");
  EXPECT_EQ(standIn.Line(), "message 0x121 33554559 1804289383 0 1");
  host.Send("recvhex");
  EXPECT_EQ(host.Line(), Reply(LockReply::Success, 4294967295U, LockReplyValues()));
  EXPECT_FALSE(TheLockRecord().lockHeld.load());
  host.Send("recvhex");
  EXPECT_EQ(host.Line(), "closed");
}

TEST_F(LockingPortTest, ABusyAnswerIsRetriedThreeTimesThenRefused) {
  Connect();
  // Taken before the request leaves: the port may post its first try and begin its first
  // pause before the test reads "sent", so a later mark would shorten the three pauses.
  const auto begin = Clock::now();
  host.Send("sendhex 0xFFFFFFFF " + Hex(Request(2, "<resourcelock><locktimeout>0</locktimeout></resourcelock>")));
  ASSERT_EQ(host.Line(), "sent");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(standIn.Line(), "message 0x120 33554559 4294967295 0 1") << i;
  EXPECT_GE(Clock::now() - begin, milliseconds(300));
  host.Send("recvhex");
  EXPECT_EQ(host.Line(), Reply(LockReply::Busy, 2, LockReplyValues()));
  host.Send("recvhex");
  EXPECT_EQ(host.Line(), "closed");
  EXPECT_EQ(standIn.Line(milliseconds(300)).find("message 0x120"), std::string::npos);
}

// A port that stopped itself after a refusal left its own wake-up on its queue; started
// again for the next connection it must read that connection's request.
TEST_F(LockingPortTest, APortStartedAgainAfterARefusalReadsTheNextRequest) {
  Connect();
  host.Send("sendhex 0xFFFFFFFF " + Hex(Request(2, "<resourcelock></resourcelock>")));
  ASSERT_EQ(host.Line(), "sent");
  for (int i = 0; i < 4; ++i) ASSERT_EQ(standIn.Line(), "message 0x120 33554559 4294967295 0 1") << i;
  host.Send("recvhex");
  ASSERT_EQ(host.Line(), Reply(LockReply::Busy, 2, LockReplyValues()));
  host.Send("recvhex");
  ASSERT_EQ(host.Line(), "closed");
  ASSERT_TRUE(WaitFor([this] { return !port.isRunning(); }));
  host.Send("close");
  ASSERT_EQ(host.Line(), "closed");
  Connect();
  standIn.Send("answer 0x122 3");
  ASSERT_EQ(standIn.Line(), "ok");
  host.Send("sendhex 0xFFFFFFFF " + Hex(Request(3, "<resourcelock><testonly>true</testonly></resourcelock>")));
  ASSERT_EQ(host.Line(), "sent");
  EXPECT_EQ(standIn.Expect("message 0x122"), "message 0x122 33554559 0 0 1");
  host.Send("recvhex");
  EXPECT_EQ(host.Line(), Reply(LockReply::Success, 3, LockReplyValues()));
}

// The threads of this process.
size_t ThreadCount() {
  size_t count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
  closedir(tasks);
  return count;
}

// One thread serves the port's connections in turn: a host's request never waits for a
// thread to be made, and a connection that ends leaves the thread waiting for the next.
TEST_F(LockingPortTest, OneThreadServesTheConnectionsInTurn) {
  size_t idle = 0;
  for (uint32_t round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Connect();
    standIn.Send("answer 0x122 3");
    ASSERT_EQ(standIn.Line(), "ok");
    host.Send("sendhex 0xFFFFFFFF " +
              Hex(Request(10 + round, "<resourcelock><testonly>true</testonly></resourcelock>")));
    ASSERT_EQ(host.Line(), "sent");
    EXPECT_EQ(standIn.Expect("message 0x122"), "message 0x122 33554559 0 0 1");
    host.Send("recvhex");
    EXPECT_EQ(host.Line(), Reply(LockReply::Success, 10 + round, LockReplyValues()));
    if (round > 0) {
      EXPECT_TRUE(WaitFor([&] { return ThreadCount() == idle; }))
          << ThreadCount() << " threads serving, " << idle << " between connections";
    }
    // The host goes; TubeMaster closes the slot on the disconnection.
    host.Send("close");
    ASSERT_EQ(host.Line(), "closed");
    ASSERT_TRUE(WaitFor([this] { return !port.isRunning(); }));
    (void)device.close(0);  // already closed is fine
    if (round == 0) idle = ThreadCount();
  }
}

TEST_F(LockingPortTest, AnUnlockWithoutALockIdIsAnsweredAtOnceAndAFullRequestIsRead) {
  Connect();
  host.Send("sendhex 0xFFFFFFFF " + Hex(Request(3, "<resourceunlock></resourceunlock>")));
  ASSERT_EQ(host.Line(), "sent");
  host.Send("recvhex");
  EXPECT_EQ(host.Line(), Reply(LockReply::Success, 3, LockReplyValues()));
  EXPECT_EQ(standIn.Line(milliseconds(200)), "") << "nothing reached the queue";
  // A request of the full 4096 bytes: searched within its bytes.
  std::string full = Request(5, "<resourcelock><testonly>true</testonly></resourcelock>");
  full += std::string(kLockRequestMax - full.size(), ' ');
  standIn.Send("answer 0x122 3");
  ASSERT_EQ(standIn.Line(), "ok");
  host.Send("sendhex 0xFFFFFFFF " + Hex(full));
  ASSERT_EQ(host.Line(), "sent");
  EXPECT_EQ(standIn.Line(), "message 0x122 33554559 0 0 1");
  host.Send("recvhex");
  EXPECT_EQ(host.Line(), Reply(LockReply::Success, 5, LockReplyValues())) << "a test acquires nothing";
  EXPECT_TRUE(port.isRunning()) << "a test keeps the connection";
}

// One request per case from a new connection: what reaches the queue, the panel and
// the host, and whether the connection stays.
TEST_F(LockingPortTest, RefusalsTestsAndNoticesTable) {
  const std::string longId(63, 'u');
  struct Case {
    const char* what;
    const char* answer;  // the stand-in's script
    std::string body;
    int posts;           // 0x120/0x121/0x122 messages expected
    const char* posted;  // the message line expected each time
    const char* notice;  // the panel's line, or "" for none
    LockReply reply;
    LockReplyValues values;
    bool staysOpen;
  };
  LockReplyValues waking;
  waking.wakingCount = 7;
  waking.wakingMax = 30;
  LockReplyValues granted;
  granted.lockId = 42;
  const Case cases[] = {
      {"notowner", "answer 0x120 5", "<resourcelock></resourcelock>", 4, "message 0x120 33554559 4294967295 0 1", "",
       LockReply::NotOwner, LockReplyValues(), false},
      {"waking", "answer 0x120 2 0 7 30", "<resourcelock><locktimeout>30</locktimeout></resourcelock>", 1,
       "message 0x120 33554559 30 0 1", "", LockReply::Waking, waking, false},
      {"test while held", "answer 0x122 0", "<resourcelock><testonly>true</testonly></resourcelock>", 1,
       "message 0x122 33554559 0 0 1", "", LockReply::Busy, LockReplyValues(), true},
      {"lock and unlock", "answer 0x120 1 42", "<resourcelock></resourcelock><resourceunlock></resourceunlock>", 1,
       "message 0x120 33554559 4294967295 0 1", "notice 0 1 -", LockReply::Granted, granted, true},
      {"long user id", "answer 0x120 1 42", "<resourcelock><userid>" + longId + "</userid></resourcelock>", 1,
       "message 0x120 33554559 4294967295 0 1", "notice 0 1 -", LockReply::Granted, granted, true},
      {"skip the notice", "answer 0x120 1 42",
       "<resourcelock><skiplocknotification>true</skiplocknotification><userid>bob</userid></resourcelock>", 1,
       "message 0x120 33554559 4294967295 0 1", "", LockReply::Granted, granted, true},
      {"unlock of another id", "answer 0x121 0", "<resourceunlock><lockid>99</lockid></resourceunlock>", 1,
       "message 0x121 33554559 99 0 1", "", LockReply::Success, LockReplyValues(), false},
  };
  uint32_t taskId = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HubPeer peer(settings.Settings().socketDir, {"host", "127.0.0.2"});
    ASSERT_EQ(peer.Line(), "ready");
    peer.Send("pair 5000 5001 table-host");
    ASSERT_EQ(peer.Line(), "paired");
    const std::string connected = standIn.Expect("message 0x10B");
    ASSERT_FALSE(connected.empty());
    std::istringstream words(connected);
    std::string skip;
    unsigned slotNumber = 9;
    words >> skip >> skip >> skip >> slotNumber;  // "message 0x10B ADDRESS SLOT SERIAL 0"
    const uint16_t slot = static_cast<uint16_t>(slotNumber);
    ASSERT_TRUE(device.open(0xFFFFFFFF, slot));
    LockingPort casePort(&device, "Network_1");
    casePort.start(0x0200007F, slot);
    standIn.Send(c.answer);
    ASSERT_EQ(standIn.Line(), "ok");
    ++taskId;
    peer.Send("sendhex 0xFFFFFFFF " + Hex(Request(taskId, c.body)));
    ASSERT_EQ(peer.Line(), "sent");
    for (int i = 0; i < c.posts; ++i) {
      std::string line = c.posted;
      line.back() = '2';  // the port index of "Network_1"
      EXPECT_EQ(standIn.Line(), line) << i;
    }
    if (*c.notice != '\0') {
      EXPECT_EQ(dashrx.Line(), c.notice);
    }
    peer.Send("recvhex");
    EXPECT_EQ(peer.Line(), Reply(c.reply, taskId, c.values));
    if (*c.notice == '\0') {
      EXPECT_EQ(dashrx.Line(milliseconds(100)), "") << "no notice";
    }
    if (c.staysOpen) {
      std::this_thread::sleep_for(milliseconds(200));
      EXPECT_TRUE(casePort.isRunning()) << "the connection stays";
      EXPECT_TRUE(device.close(slot));  // as TubeMaster does when it ends the connection
    }
    peer.Send("recvhex");
    EXPECT_EQ(peer.Line(), "closed");
    EXPECT_EQ(standIn.Line(milliseconds(100)).find("message 0x120"), std::string::npos) << "no further request";
  }
}

// Holds the thread that logs a line containing the armed text until the test releases
// it, recording every line: the test acts while the hub stands at a known point.
class PausingLog {
 public:
  PausingLog() { DebugLog::setCustomLogger(&Take); }
  ~PausingLog() {
    Release();
    DebugLog::setCustomLogger(nullptr);
  }
  void Arm(const char* text) {
    std::lock_guard<std::mutex> lock(Mutex());
    Pause() = text;
    Reached() = false;
    Released() = false;
  }
  bool WaitReached() {
    std::unique_lock<std::mutex> lock(Mutex());
    return Wake().wait_for(lock, std::chrono::seconds(10), [] { return Reached(); });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(Mutex());
    Released() = true;
    Wake().notify_all();
  }
  size_t Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(Mutex());
    size_t count = 0;
    for (const std::string& line : Lines()) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::condition_variable& Wake() {
    static std::condition_variable wake;
    return wake;
  }
  static std::string& Pause() {
    static std::string pause;
    return pause;
  }
  static bool& Reached() {
    static bool reached = false;
    return reached;
  }
  static bool& Released() {
    static bool released = false;
    return released;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Take(const char* module, int, const char* text) {
    std::unique_lock<std::mutex> lock(Mutex());
    Lines().push_back(std::string(module) + ": " + text);
    if (Pause().empty() || std::strstr(text, Pause().c_str()) == nullptr) return;
    Pause().clear();
    Reached() = true;
    Wake().notify_all();
    (void)Wake().wait_for(lock, std::chrono::seconds(10), [] { return Released(); });  // a failed test goes on
  }
};

// A panel that accepts the notice's connection and closes it unread: the write fails,
// so the grant is rescinded (0x111), the host hears busy and the connection ends. The
// hub is held after opening the mailbox (on the line of the too long id, which it logs
// while building the notice) until the panel has closed, so its write comes after.
TEST_F(LockingPortTest, APanelClosingAtOnceRescindsTheGrant) {
  HubPeer closing{settings.Settings().socketDir, {"dashrx", "--close-at-once"}};
  ASSERT_EQ(closing.Line(), "ready");  // it now owns the name "DashRx"
  PausingLog pausing;
  Connect();
  standIn.Send("answer 0x120 1 42");
  ASSERT_EQ(standIn.Line(), "ok");
  pausing.Arm("idString is too big");
  host.Send("sendhex 0xFFFFFFFF " +
            Hex(Request(6, "<resourcelock><userid>" + std::string(63, 'u') + "</userid></resourcelock>")));
  ASSERT_EQ(host.Line(), "sent");
  EXPECT_EQ(standIn.Line(), "message 0x120 33554559 4294967295 0 1");
  ASSERT_TRUE(pausing.WaitReached());
  EXPECT_EQ(closing.Line(), "closed at once");
  pausing.Release();
  EXPECT_EQ(standIn.Line(), "message 0x111 0 0 0 0");
  host.Send("recvhex");
  EXPECT_EQ(host.Line(), Reply(LockReply::Busy, 6, LockReplyValues()));
  host.Send("recvhex");
  EXPECT_EQ(host.Line(), "closed");
  EXPECT_EQ(pausing.Count("LockCmd: Failure to send LockNotification command"), 1U);
  EXPECT_EQ(pausing.Count("LockCmdGetScannerLock failed to send LockNotification: LockGrant rescinded"), 1U);
  EXPECT_EQ(dashrx.Line(milliseconds(100)), "") << "the first panel heard nothing";
}

TEST_F(LockingPortTest, AHostThatSendsNothingIsDroppedAfterThreeSeconds) {
  const auto begin = Clock::now();  // before the connection: its read time-out starts there
  Connect();
  while (port.isRunning() && Clock::now() - begin < milliseconds(6000)) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(port.isRunning());
  EXPECT_GE(Clock::now() - begin, milliseconds(2900));
  EXPECT_EQ(standIn.Expect("message 0x10C"), "message 0x10C 11 0 1 0") << "the read time-out disconnects";
}

}  // namespace

namespace {

// The USB port over a fake agent: an unrecognised request gets the fail reply and the
// port reads on; a reply write that blocks past the watchdog sends the stall report once.
TEST(UsbLockingPort, FailReplyThenTheNextRequestAndAStalledReply) {
  ScannerTestSettings settings;
  HubPeer standIn(settings.Settings().socketDir, {"tubemaster"});
  HubPeer ipcrx(settings.Settings().socketDir, {"ipcrx"});
  ASSERT_EQ(standIn.Line(), "ready");
  ASSERT_EQ(ipcrx.Line(), "ready");
  ASSERT_EQ(TubeMaster::getInstance().openQueue(), 0);
  TubeMaster::getInstance().setRunning(true);
  FakeAgent usb;
  {
    // 30 ticks of 10 ms: the watchdog fires after 300 ms.
    LockingPort port(&usb, "Usb", milliseconds(10));
    port.start(TubeMaster::kUsbHostAddress, 0);
    usb.Feed({Request(9, "<resourcestatus/>")});
    const auto until = Clock::now() + milliseconds(5000);
    while (usb.Written(CommunicationAgent::LockPort).empty() && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_EQ(usb.Written(CommunicationAgent::LockPort).size(), 1U);
    char buffer[kLockReplyBufferSize];
    const size_t length = FormatLockReply(buffer, LockReply::Fail, 1, 9, LockReplyValues(), "0x1234", "0x1019");
    EXPECT_EQ(usb.Written(CommunicationAgent::LockPort)[0], std::string(buffer, length));
    EXPECT_TRUE(port.isRunning()) << "the USB port reads the next request";
    // A test whose reply write blocks for 600 ms.
    standIn.Send("answer 0x122 3");
    ASSERT_EQ(standIn.Line(), "ok");
    usb.SetWriteDelay(milliseconds(600));
    usb.Feed({Request(10, "<resourcelock><testonly>true</testonly></resourcelock>")});
    EXPECT_EQ(standIn.Line(), "message 0x122 240 0 0 0");
    EXPECT_EQ(ipcrx.Line(), "message 352 59 1 0");
    EXPECT_EQ(ipcrx.Line(milliseconds(800)), "") << "once";
    usb.CloseFeed();  // the port's read ends, and its thread with it
  }
  TubeMaster::getInstance().setRunning(false);
  TubeMaster::getInstance().closeQueue();
}

}  // namespace

namespace {

// A USB agent in configuration 2: its event ports carry the interface-1 mark.
class SecondConfigurationAgent : public FakeAgent {
 public:
  bool getAddressList(PortAddresses* addresses) override {
    *addresses = PortAddresses{{0, 4, 0, 0, 2, 2}, {0, 131, 0, 129 | 0x100, 129, 0}};
    return true;
  }
};

TEST(UsbLockingPort, AGrantWithInquiryInConfigurationTwoNamesInterfaceOne) {
  ScannerTestSettings settings;
  HubPeer standIn(settings.Settings().socketDir, {"tubemaster"});
  ASSERT_EQ(standIn.Line(), "ready");
  ASSERT_EQ(TubeMaster::getInstance().openQueue(), 0);
  TubeMaster::getInstance().setRunning(true);
  SecondConfigurationAgent usb;
  {
    LockingPort port(&usb, "Usb");
    port.start(TubeMaster::kUsbHostAddress, 0);
    standIn.Send("answer 0x120 1 7");
    ASSERT_EQ(standIn.Line(), "ok");
    usb.Feed({Request(11,
                      "<resourcelock><getinquiry>true</getinquiry><skiplocknotification>true"
                      "</skiplocknotification></resourcelock>")});
    EXPECT_EQ(standIn.Line(), "message 0x120 240 4294967295 0 0");
    const auto until = Clock::now() + milliseconds(5000);
    while (usb.Written(CommunicationAgent::LockPort).empty() && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_EQ(usb.Written(CommunicationAgent::LockPort).size(), 1U);
    LockReplyValues values;
    values.lockId = 7;
    values.bulkOut = 4;
    values.bulkIn = 131;
    values.bulkOutInterrupt = 2;
    values.bulkInterrupt = 129;
    char buffer[kLockReplyBufferSize];
    const size_t length = FormatLockReply(buffer, LockReply::InquiryTwoInterfaces, 1, 11, values, "0x1234", "0x1019");
    EXPECT_EQ(usb.Written(CommunicationAgent::LockPort)[0], std::string(buffer, length));
    usb.CloseFeed();
  }
  TubeMaster::getInstance().setRunning(false);
  TubeMaster::getInstance().closeQueue();
}

}  // namespace

namespace {

// start and stop share an error-checking mutex: a stop re-entered on the thread that
// holds it inside start (here from the log line start writes under it) is reported
// and refused instead of deadlocking, and the mutex stays usable.
LockingPort* g_reentered = nullptr;
std::mutex g_reenteredLinesMutex;
std::vector<std::string> g_reenteredLines;

void StopFromTheStartLine(const char* module, int, const char* text) {
  LockingPort* port = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_reenteredLinesMutex);
    g_reenteredLines.push_back(std::string(module) + ": " + text);
    if (std::strstr(text, "Starting Usb LockingPort thread") != nullptr) std::swap(port, g_reentered);
  }
  if (port != nullptr) port->stop();
}

size_t ReenteredCount(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_reenteredLinesMutex);
  size_t count = 0;
  for (const std::string& line : g_reenteredLines) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

TEST(UsbLockingPort, AStopReenteredWhileStartHoldsTheMutexIsALineNotADeadlock) {
  ScannerTestSettings settings;
  const int location = DebugLog::getLogLocation();
  DebugLog::setCustomLogger(&StopFromTheStartLine);
  DebugLog::setLogLocation(DebugLog::LOCATION_CUSTOM);
  FakeAgent usb;
  {
    LockingPort port(&usb, "Usb");
    {
      std::lock_guard<std::mutex> lock(g_reenteredLinesMutex);
      g_reentered = &port;
    }
    port.start(TubeMaster::kUsbHostAddress, 0);
    EXPECT_EQ(ReenteredCount("LockingPort: Error 35 getting mutex"), 1U);  // EDEADLK
    EXPECT_EQ(ReenteredCount("Killing Usb LockingPort thread"), 0U) << "the re-entered stop did nothing";
    EXPECT_TRUE(port.isRunning());
    port.stop();  // the mutex was released by start: this stop acts
    EXPECT_EQ(ReenteredCount("Killing Usb LockingPort thread"), 1U);
    EXPECT_FALSE(port.isRunning());
    EXPECT_EQ(ReenteredCount("releasing mutex"), 0U);
    usb.CloseFeed();  // the port's read ends, and its thread with it
  }
  DebugLog::setLogLocation(location);
  DebugLog::setCustomLogger(nullptr);
}

}  // namespace

namespace {

// A USB host matches vid and pid against the device it talks to: the USB port names the
// ids the gadget presents whatever the store holds; a network port names the stored ones.
TEST(UsbLockingPort, RepliesNameTheIdsTheGadgetPresents) {
  const struct {
    const char* vid;  // nullptr: not stored
    const char* pid;
    const char* repliedPid;
  } cases[] = {
      {nullptr, nullptr, "0x1019"},   {"0x9999", "4122", "0x101A"}, {"0x1234", "0x101A", "0x101A"},
      {"0x1234", "0x9999", "0x1019"}, {nullptr, "4134", "0x1026"},  {"0x1234", "pid", "0x1019"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid ? c.pid : "(no pid)");
    ScannerTestSettings settings;
    Configurator store;
    if (c.vid) {
      ASSERT_EQ(store.set(Configurator::ms_usbVidKey, c.vid), 0);
    }
    if (c.pid) {
      ASSERT_EQ(store.set(Configurator::ms_usbPidKey, c.pid), 0);
    }
    ASSERT_EQ(store.apply(false), 0);
    ASSERT_EQ(TubeMaster::getInstance().openQueue(), 0);
    TubeMaster::getInstance().setRunning(true);
    FakeAgent usb;
    {
      LockingPort port(&usb, "Usb");
      port.start(TubeMaster::kUsbHostAddress, 0);
      usb.Feed({Request(9, "<resourcestatus/>")});
      const auto until = Clock::now() + milliseconds(5000);
      while (usb.Written(CommunicationAgent::LockPort).empty() && Clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      ASSERT_EQ(usb.Written(CommunicationAgent::LockPort).size(), 1U);
      char buffer[kLockReplyBufferSize];
      const size_t length = FormatLockReply(buffer, LockReply::Fail, 1, 9, LockReplyValues(), "0x1234", c.repliedPid);
      EXPECT_EQ(usb.Written(CommunicationAgent::LockPort)[0], std::string(buffer, length));
      usb.CloseFeed();  // the port's read ends, and its thread with it
    }
    TubeMaster::getInstance().setRunning(false);
    TubeMaster::getInstance().closeQueue();
  }
}

}  // namespace
