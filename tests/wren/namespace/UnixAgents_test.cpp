// The local-socket agents against the Python engine and a library client playing
// the bridge.
#include "wren/UnixAgents.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/libsockbridge/UnixCommHost.h"
#include "tests/platform/libsockbridge/sockbridge_test_support.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/wren/namespace/hub_peers.h"
#include "tests/wren/namespace/wren_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Every test gets its own settings, log capture and message queue. Members are built in
// declaration order and destroyed in reverse, so the settings outlive the log capture and the
// queue.
class UnixAgentsTest : public ::testing::Test {
 protected:
  ScannerTestSettings settings;
  SockLogCapture log;
  QueueFixture queue;
};

TEST_F(UnixAgentsTest, TheGreetingPostsOneConnectAndALostLinkOneDisconnect) {
  ASSERT_TRUE(queue.ok);
  HubPeer engine(settings.Settings().socketDir, {"engine", "--reply", "echo"});
  ASSERT_EQ(engine.Line(), "ready");
  UnixHostAgent agent("HostComm");
  ASSERT_TRUE(agent.init());
  ASSERT_TRUE(agent.connect());
  // A second connect is refused while the connection thread runs and finds nothing to do
  // once the link is up (the thread may already have ended): either way no second link.
  (void)agent.connect();
  // The connection is made on the agent's own thread, so the test gives the message up to 1500 ms
  // to arrive. The count of one and the total of one together rule out a second connect as well as
  // a message of some other kind.
  auto messages = queue.Drain(milliseconds(1500));
  ASSERT_EQ(QueueFixture::CountOf(messages, TUBEMASTER_MSG_ENGINE_CONNECTED), 1U);
  EXPECT_EQ(messages.size(), 1U);
  EXPECT_TRUE(agent.open(0, 0));
  // One block each way, whole.
  const auto block = Pattern(1000, 3);
  uint32_t written = 0;
  ASSERT_EQ(agent.write(CommunicationAgent::IpcPort, block.data(), 1000, &written, 0), 0);
  // The engine's own report is taken first, which shows that the 1000 bytes arrived as one block
  // before the echo is read back.
  EXPECT_EQ(engine.Expect("block"), "block 1000");
  std::vector<unsigned char> back(4096);
  uint32_t length = 0;
  ASSERT_EQ(agent.read(CommunicationAgent::IpcPort, back.data(), 4096, &length, 0), 0);
  // The read offers room for 4096 bytes yet returns with 1000: it ends at the block's end and does
  // not wait to fill the buffer.
  EXPECT_EQ(length, 1000U);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), back.begin()));
  // The engine drops the link: one 0x102 with 112, at level 5 only.
  agent.setLogLevel(DebugLog::LEVEL_DEBUG);
  engine.Send("drop");
  // Waiting for this line makes sure the engine has acted on the drop before the read starts.
  // EHOSTDOWN is 112 on Linux, so the return value, the message's first data word and the log line
  // all carry the same number.
  EXPECT_EQ(engine.Expect("dropped"), "dropped");
  EXPECT_EQ(agent.read(CommunicationAgent::IpcPort, back.data(), 4096, &length, 0), EHOSTDOWN);
  messages = queue.Drain();
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].msgId, 0x102U);
  EXPECT_EQ(messages[0].data[0], 112U);
  EXPECT_EQ(log.Count("UnixHostAgent: read() error 112"), 1U) << log.All();
  // This shorter text also matches the line counted just above, so a total of one means no read
  // error was logged apart from the 112 line.
  EXPECT_EQ(log.Count("UnixHostAgent: read() error"), 1U) << "a peer that went away is no error";
  EXPECT_FALSE(agent.open(0, 0)) << "the link is forgotten at once";
  agent.disconnect();
  engine.Send("quit");
}

TEST_F(UnixAgentsTest, AnEngineThatStartsLateIsReachedByTheRetry) {
  ASSERT_TRUE(queue.ok);
  UnixHostAgent agent("HostComm");
  ASSERT_TRUE(agent.connect());
  std::this_thread::sleep_for(milliseconds(3000));
  // Nothing listens yet, so attempts have failed for three seconds by now; none of them may post a
  // message.
  EXPECT_TRUE(queue.Drain(milliseconds(10)).empty());
  HubPeer engine(settings.Settings().socketDir, {"engine"});
  ASSERT_EQ(engine.Line(), "ready");
  // The engine is up only now, and connect() is not called again. The message can come only from
  // the thread started earlier, which has to try again within these 2500 ms.
  const auto messages = queue.Drain(milliseconds(2500));
  EXPECT_EQ(QueueFixture::CountOf(messages, TUBEMASTER_MSG_ENGINE_CONNECTED), 1U);
  EXPECT_TRUE(agent.isConnected());
  agent.disconnect();
}

TEST_F(UnixAgentsTest, AGreetingOfAnotherSizeIsAFailedConnection) {
  ASSERT_TRUE(queue.ok);
  for (const char* greeting : {"short", "long", "never"}) {
    SCOPED_TRACE(greeting);
    HubPeer engine(settings.Settings().socketDir, {"engine", "--greeting", greeting});
    ASSERT_EQ(engine.Line(), "ready");
    UnixHostAgent agent("HostComm");
    // The log capture is shared by all three passes, so each pass looks for growth over its own
    // starting count, not for a fixed number.
    const size_t before = log.Count("Timeout in connection phase");
    ASSERT_TRUE(agent.connect());
    const auto until = Clock::now() + milliseconds(8000);
    while (log.Count("Timeout in connection phase") == before && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_GT(log.Count("Timeout in connection phase"), before);
    EXPECT_FALSE(agent.isConnected());
    const auto begin = Clock::now();
    agent.disconnect();  // ends the retrying thread
    // The thread may be in the middle of waiting for a greeting when disconnect() is called, so
    // the bound is one full greeting timeout plus 1500 ms of slack.
    EXPECT_LT(Clock::now() - begin, milliseconds(UnixHostAgent::kGreetingTimeoutMs + 1500));
    EXPECT_EQ(QueueFixture::CountOf(queue.Drain(milliseconds(10)), TUBEMASTER_MSG_ENGINE_CONNECTED), 0U);
  }
}

TEST_F(UnixAgentsTest, WirewebAgentTakesOneClientAndRelaysLongFramesInParts) {
  ASSERT_TRUE(queue.ok);
  UnixDeviceAgent agent("Wireweb");
  ASSERT_TRUE(agent.connect());
  UnixCommHost bridge;
  // The agent has to be listening before the bridge connects. The bridge's open() also returns
  // before the agent's open() is called, as both run on this one thread.
  ASSERT_TRUE(bridge.connect("Wireweb"));
  ASSERT_TRUE(bridge.open());
  ASSERT_TRUE(agent.open(0, 0));
  EXPECT_FALSE(agent.open(0, 0)) << "a client is open";
  auto messages = queue.Drain();
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].msgId, 0x112U);
  // The frame is 8 bytes longer than the 65536-byte read buffer, so it takes two reads: 65536
  // bytes, then 65544 - 65536 = 8.
  const auto frame = Pattern(65544, 5);
  uint32_t written = 0;
  ASSERT_EQ(bridge.write(frame.data(), 65544, written), 0);
  std::vector<unsigned char> buffer(65536);
  uint32_t first = 0;
  uint32_t second = 0;
  ASSERT_EQ(agent.read(CommunicationAgent::EventPort, buffer.data(), 65536, &first, 0), 0);
  EXPECT_EQ(first, 65536U);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), frame.begin()));
  ASSERT_EQ(agent.read(CommunicationAgent::EventPort, buffer.data(), 65536, &second, 0), 0);
  EXPECT_EQ(second, 8U);
  // The second part is written from the start of the buffer again, so it is compared with the
  // frame from offset 65536 on.
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 8, frame.begin() + 65536));
  // The bridge goes: 0x113 with 112, no error line, the connection stays until closed.
  bridge.close();
  EXPECT_EQ(agent.read(CommunicationAgent::EventPort, buffer.data(), 65536, &first, 0), EHOSTDOWN);
  messages = queue.Drain();
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].msgId, 0x113U);
  EXPECT_EQ(messages[0].data[0], 112U);
  EXPECT_EQ(log.Count("UnixDeviceAgent: read() error"), 0U);
  EXPECT_FALSE(agent.open(0, 0)) << "still open until TubeMaster closes it";
  EXPECT_TRUE(agent.close(0));
  const auto begin = Clock::now();
  EXPECT_FALSE(agent.open(0, 0)) << "no client within 3 s";
  EXPECT_GE(Clock::now() - begin, milliseconds(2900));
  // Three calls to open() have failed in this test, but only the one that ran out of time logs
  // this line; the two refused while a client was open do not.
  EXPECT_EQ(log.Count("Cannot open(Wireweb)"), 1U);
  agent.disconnect();
}

}  // namespace

namespace {

// Other scanner processes post to the hub's queue; the poster plays them.
TEST(HubPeers, PosterReachesTheQueueAsOtherProcessesDo) {
  ScannerTestSettings settings;
  QueueFixture queue;
  ASSERT_TRUE(queue.ok);
  // Each poster is waited for before the next one starts, so the messages are queued in the order
  // of this list and can be checked by position.
  for (const char* id : {"0x115", "0x123", "0x130", "0x131"}) {
    HubPeer poster(settings.Settings().socketDir, {"post", id, "7"});
    EXPECT_EQ(poster.Wait(), 0) << id;
  }
  const auto messages = queue.Drain();
  ASSERT_EQ(messages.size(), 4U);
  EXPECT_EQ(messages[0].msgId, 0x115U);
  EXPECT_EQ(messages[0].data[0], 7U);
  EXPECT_EQ(messages[3].msgId, 0x131U);
}

}  // namespace

namespace {

// The mailbox fakes answer and record as the engine's and the panel's mailboxes do.
TEST(HubPeers, MailboxFakesAnswerAndRecord) {
  ScannerTestSettings settings;
  HubPeer ipcrx(settings.Settings().socketDir, {"ipcrx", "--state", "3"});
  HubPeer dashrx(settings.Settings().socketDir, {"dashrx"});
  ASSERT_EQ(ipcrx.Line(), "ready");
  ASSERT_EQ(dashrx.Line(), "ready");
  UnixCommHost engine;
  ASSERT_TRUE(engine.connect("IpcRx"));
  ASSERT_TRUE(engine.open());
  const uint32_t ask[4] = {314, 0, 0, 0};
  uint32_t written = 0;
  ASSERT_EQ(engine.write(ask, sizeof ask, written), 0);
  uint32_t answer[4] = {};
  uint32_t length = 0;
  ASSERT_EQ(engine.read(answer, sizeof answer, length), 0);
  EXPECT_EQ(length, 16U);
  // Only the low 16 bits are compared; the upper half of the word is left open. The 3 in the next
  // word is the value given with --state.
  EXPECT_EQ(answer[0] & 0xFFFF, 298U);
  EXPECT_EQ(answer[1], 3U);
  EXPECT_EQ(ipcrx.Line(), "message 314 0 0 0");
  UnixCommHost panel;
  ASSERT_TRUE(panel.connect("DashRx"));
  ASSERT_TRUE(panel.open());
  // The first two bytes are 0x03A7 in little-endian order and the text starts at offset 6. The
  // initializer leaves the rest of the 70 bytes zero, which ends the text.
  unsigned char notice[70] = {0xA7, 0x03, 0, 0, 0, 1, 'a', 'l', 'i', 'c', 'e'};
  ASSERT_EQ(panel.write(notice, sizeof notice, written), 0);
  const unsigned char broadcast[12] = {0xE4, 0x03, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(panel.write(broadcast, sizeof broadcast, written), 0);
  EXPECT_EQ(dashrx.Line(), "notice 0 1 alice");
  EXPECT_EQ(dashrx.Line(), "broadcast 4");
  ipcrx.Send("quit");
  dashrx.Send("quit");
}

}  // namespace

namespace {

// The TubeMaster stand-in answers a lock port by the index in word 3, as scripted.
TEST(HubPeers, TubeMasterStandInAnswersThePortByIndex) {
  ScannerTestSettings settings;
  mq_attr attributes{};
  attributes.mq_maxmsg = 10;
  // 24 bytes are six 32-bit words, the size of the answer array below. mq_timedreceive fails with
  // EMSGSIZE if its buffer is smaller than this.
  attributes.mq_msgsize = 24;
  const mqd_t port = mq_open("/Network_0LockingPortMsgQ", O_CREAT | O_RDWR | O_CLOEXEC, 0600, &attributes);
  ASSERT_NE(port, -1);
  HubPeer standIn(settings.Settings().socketDir, {"tubemaster"});
  ASSERT_EQ(standIn.Line(), "ready");
  standIn.Send("answer 0x120 1 1804289383 0 0");
  ASSERT_EQ(standIn.Line(), "ok");
  ASSERT_EQ(TubeMaster::getInstance().openQueue(), 0) << "the stand-in's queue has the hub's sizes";
  TubeMaster::getInstance().setRunning(true);
  TubeMaster::getInstance().postMessage(TUBEMASTER_MSG_LOCK_REQUEST, 0x0200007F, 0xFFFFFFFF, 0,
                                        TubeMaster::kLockPortNetwork0);
  TubeMaster::getInstance().postMessage(TUBEMASTER_MSG_LOCK_TEST, 0x0200007F, 0, 0, 7);
  EXPECT_EQ(standIn.Line(), "message 0x120 33554559 4294967295 0 1");
  uint32_t answer[6] = {};
  timespec due;
  clock_gettime(CLOCK_REALTIME, &due);
  // mq_timedreceive takes an absolute CLOCK_REALTIME time, not a duration, hence the current time
  // plus five seconds. A missing answer then fails the test instead of blocking it.
  due.tv_sec += 5;
  ASSERT_EQ(mq_timedreceive(port, reinterpret_cast<char*>(answer), sizeof answer, nullptr, &due), 24);
  EXPECT_EQ(answer[0], 0x201U);
  EXPECT_EQ(answer[1], 1804289383U);
  EXPECT_EQ(answer[2], 1U);
  EXPECT_EQ(answer[3], 1U) << "the channel of 127.0.0.2";
  EXPECT_EQ(standIn.Line(), "message 0x122 33554559 0 0 7");
  EXPECT_EQ(standIn.Line(), "bad port 7");
  standIn.Send("quit");
  EXPECT_EQ(standIn.Wait(), 0);
  TubeMaster::getInstance().setRunning(false);
  TubeMaster::getInstance().closeQueue();
  mq_close(port);
  // Closing only gives up the descriptor; the named queue stays in the system until it is
  // unlinked.
  mq_unlink("/Network_0LockingPortMsgQ");
}

}  // namespace
