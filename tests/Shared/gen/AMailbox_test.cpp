#include "Shared/gen/src/AMailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Shared/common/src/MailboxSignals.h"
#include "Shared/common/src/MailboxWire.h"
#include "Shared/gen/src/EStdMsg.h"
#include "Shared/gen/src/MailboxPost.h"
#include "tests/Shared/gen/support/mailbox_fixture.h"
#include "tests/support/test_text.h"

namespace {

const QP::QEvt kReady{MAILBOX_HWI_READY_SIG, 0U, 0U};
const QP::QEvt kNotReady{MAILBOX_HWI_NOT_READY_SIG, 0U, 0U};
const QP::QEvt kAvailable{MAILBOX_BLOCK_AVAILABLE_SIG, 0U, 0U};
const QP::QEvt kReceived{MAILBOX_BLOCK_RECEIVED_SIG, 0U, 0U};

// A link in memory: it records what the actor writes and hands it blocks.
class FakeLink : public CMailboxHw {
 public:
  enum class WriteMode { Complete, Withhold, Fail };

  uint32_t Write(const uint8_t* data, uint32_t length, uint32_t total) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_gateChanged.wait(lock, [this] { return m_gateOpen; });
    m_writes.push_back({std::vector<uint8_t>(data, data + length), total});
    if (m_mode == WriteMode::Fail) return 0U;
    if (m_mode == WriteMode::Complete) (void)m_owner->POST(&kReceived, m_owner);  // cannot fail: queue of 32
    return length;
  }
  void Read(const uint8_t** data, uint32_t* length, uint32_t* total) override {
    *data = m_block.data();
    *length = m_length;
    *total = m_total;
  }
  void Release() override { ++m_releases; }
  bool Initialize(QP::QActive* owner, uint32_t) override {
    m_owner = owner;
    return true;
  }

  void SetMode(WriteMode mode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mode = mode;
  }
  // While the gate is shut a write waits: the actor's thread is held, as on a machine
  // that does not run it for a while.
  void SetGate(bool open) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_gateOpen = open;
    }
    m_gateChanged.notify_all();
  }
  void Post(const QP::QEvt* e) { ASSERT_TRUE(m_owner->POST(e, m_owner)); }
  // Hands one block to the actor and waits until it is released.
  void Deliver(std::vector<uint8_t> block, uint32_t length, uint32_t total) {
    int const before = m_releases.load();
    m_block = std::move(block);
    m_block.resize(std::max<size_t>(m_block.size(), 8U));
    m_length = length;
    m_total = total;
    Post(&kAvailable);
    ASSERT_TRUE(WaitFor([&] { return m_releases.load() > before; }));
    ASSERT_TRUE(QF_waitIdle(5000U));
  }
  struct Written {
    std::vector<uint8_t> bytes;
    uint32_t total;
  };
  std::vector<Written> Writes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writes;
  }
  // The signals of the events written so far.
  std::vector<QP::QSignal> Signals() {
    std::vector<QP::QSignal> sigs;
    for (const Written& w : Writes()) sigs.push_back(static_cast<QP::QSignal>(w.bytes[0] | (w.bytes[1] << 8)));
    return sigs;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_gateChanged;
  bool m_gateOpen = true;
  WriteMode m_mode = WriteMode::Complete;
  std::vector<Written> m_writes;
  QP::QActive* m_owner = nullptr;
  std::vector<uint8_t> m_block;
  uint32_t m_length = 0U;
  uint32_t m_total = 0U;
  std::atomic<int> m_releases{0};
};

std::vector<uint8_t> StdBytes(QP::QSignal sig, uint32_t d0) {
  std::vector<uint8_t> bytes(16U, 0U);
  bytes[0] = static_cast<uint8_t>(sig);
  bytes[1] = static_cast<uint8_t>(sig >> 8);
  bytes[2] = 0xAB;  // the sender's header bytes mean nothing here
  bytes[3] = 0xCD;
  memcpy(bytes.data() + 4, &d0, 4U);
  return bytes;
}

class AMailboxTest : public MailboxTest {
 protected:
  void SetUp() override {
    MailboxTest::SetUp();
    m_mailbox.start(20U);
    ASSERT_TRUE(QF_waitIdle(5000U));
  }
  void TearDown() override {
    m_link.SetGate(true);  // a case that ended early may have left the actor's thread held
    m_mailbox.stop();
    MailboxTest::TearDown();
  }
  void Send(QP::QSignal sig, uint32_t d0) {
    postToMailbox(&m_mailbox, static_cast<EStdMsg const*>(StdEvent(sig, d0, 0U, 0U)), nullptr);
  }

  FakeLink m_link;
  AMailbox m_mailbox{7U, &m_link};
};

TEST_F(AMailboxTest, TwentyOneWaitWhileTheLinkIsDownAndTheTwentySecondIsDropped) {
  std::vector<unsigned> const pools = PoolFree();
  std::string console;
  {
    StdoutCapture out;
    for (uint32_t i = 0U; i < 22U; ++i) Send(static_cast<QP::QSignal>(0x300U + i), i);
    (void)QF_waitIdle(5000U);  // checked below, outside the capture
    console = out.Text();
  }
  ASSERT_TRUE(QF_waitIdle(5000U));
  // The actor's thread banner may come first.
  EXPECT_NE(console.find("Mailbox: 7 Signal 315 ******************DROPPING MESSAGES************************\n"),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find("DROPPING"), console.rfind("DROPPING"));
  EXPECT_TRUE(m_link.Writes().empty());
  EXPECT_EQ(Records("MAILBOX - Idle to MAILBOX_MESSAGE Defer (sig,mbox)").size(), 21U);
  std::vector<std::string> const dropped = Records("DROPPING MESSAGES");
  ASSERT_EQ(dropped.size(), 1U);
  EXPECT_NE(dropped[0].find("0x00000007          7 0x00000315"), std::string::npos) << dropped[0];

  m_link.Post(&kReady);
  ASSERT_TRUE(WaitFor([&] { return m_link.Writes().size() == 21U; }));
  ASSERT_TRUE(QF_waitIdle(5000U));
  std::vector<QP::QSignal> expected;
  for (uint32_t i = 0U; i < 21U; ++i) expected.push_back(static_cast<QP::QSignal>(0x300U + i));
  EXPECT_EQ(m_link.Signals(), expected);
  EXPECT_EQ(m_link.Writes()[0].total, 16U);
  EXPECT_EQ(Records("MAILBOX - Sent Complete").size(), 21U);
  EXPECT_EQ(Records("MAILBOX - HWI Ready (mbox)").size(), 1U);
  EXPECT_EQ(PoolFree(), pools);
}

TEST_F(AMailboxTest, AWriteThatFailsAtOnceDropsTheEventInFlightAndTheRestGoAfterReady) {
  std::vector<unsigned> const pools = PoolFree();
  m_link.Post(&kReady);
  m_link.SetMode(FakeLink::WriteMode::Fail);
  for (uint32_t i = 0U; i < 3U; ++i) Send(static_cast<QP::QSignal>(0x310U + i), i);
  ASSERT_TRUE(QF_waitIdle(5000U));
  ASSERT_EQ(m_link.Writes().size(), 1U);  // the first one failed; the others wait

  m_link.Post(&kNotReady);
  ASSERT_TRUE(QF_waitIdle(5000U));
  std::vector<std::string> const dropped = Records("MAILBOX - In-flight dropped (sig,mbox)");
  ASSERT_EQ(dropped.size(), 1U);
  EXPECT_NE(dropped[0].find("0x00000310"), std::string::npos) << dropped[0];
  EXPECT_EQ(Records("MAILBOX ERROR - HWI Not Ready (mbox)").size(), 1U);

  m_link.SetMode(FakeLink::WriteMode::Complete);
  m_link.Post(&kReady);
  ASSERT_TRUE(WaitFor([&] { return m_link.Writes().size() == 3U; }));
  ASSERT_TRUE(QF_waitIdle(5000U));
  EXPECT_EQ(m_link.Signals(), (std::vector<QP::QSignal>{0x310U, 0x311U, 0x312U}));
  EXPECT_EQ(PoolFree(), pools);
}

TEST_F(AMailboxTest, ACompletionThatArrivesAfterTheLinkCameBackLetsTheWaitingMessagesGo) {
  m_link.Post(&kReady);
  m_link.SetMode(FakeLink::WriteMode::Withhold);
  Send(0x320U, 0U);
  Send(0x321U, 1U);
  ASSERT_TRUE(QF_waitIdle(5000U));
  ASSERT_EQ(m_link.Writes().size(), 1U);
  // The link goes down and up again before the first write's completion arrives.
  m_link.SetMode(FakeLink::WriteMode::Complete);
  m_link.Post(&kNotReady);
  m_link.Post(&kReady);
  m_link.Post(&kReceived);
  ASSERT_TRUE(WaitFor([&] { return m_link.Writes().size() == 2U; }));
  ASSERT_TRUE(QF_waitIdle(5000U));
  EXPECT_EQ(Records("MAILBOX - Delayed Sent Complete").size(), 1U);
  EXPECT_EQ(m_link.Signals(), (std::vector<QP::QSignal>{0x320U, 0x321U}));
}

TEST_F(AMailboxTest, AnEventInBlocksIsPublishedOnceAfterItsLastBlock) {
  RecordingSubscriber subscriber({0x130U});
  subscriber.Start(10U);
  std::vector<uint8_t> event(1032U);
  for (size_t i = 0U; i < event.size(); ++i) event[i] = static_cast<uint8_t>(i * 7U);
  event[0] = 0x30;
  event[1] = 0x01;
  for (uint32_t offset = 0U; offset < 1032U; offset += 248U) {
    uint32_t const length = std::min(248U, 1032U - offset);
    m_link.Deliver(std::vector<uint8_t>(event.begin() + offset, event.begin() + offset + length), length, 1032U);
    if (offset + length < 1032U) {
      EXPECT_TRUE(subscriber.Events().empty());
    }
  }
  ASSERT_TRUE(QF_waitIdle(5000U));
  std::vector<RecordingSubscriber::Event> const got = subscriber.Events();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].sig, 0x130U);
  EXPECT_TRUE(std::equal(event.begin() + 4, event.end(), got[0].bytes.begin() + 4));
  EXPECT_EQ(Records("MAILBOX - Publish (sig,mbox)").size(), 1U);
}

TEST_F(AMailboxTest, BadIncomingMessagesAreDroppedWholeAndTheNextGoodOneIsPublished) {
  RecordingSubscriber subscriber({0x301U});
  subscriber.Start(10U);
  struct Block {
    std::vector<uint8_t> bytes;
    uint32_t length;
    uint32_t total;
  };
  struct Case {
    const char* what;
    std::vector<Block> blocks;
    int assertId;  // the framework report the case gives, 0 for none
  };
  std::vector<uint8_t> const good = StdBytes(0x301U, 1U);
  std::vector<Case> const cases = {
      {"total below the header", {{good, 2U, 2U}}, 0},
      {"total above 2 MiB", {{good, 16U, 2097153U}}, 699},
      {"total above the largest pool block", {{good, 16U, 8000U}}, 0},
      {"block below the header", {{good, 3U, 16U}}, 0},
      {"block longer than its total", {{good, 16U, 8U}}, 0},
      {"signal beyond the subscriber table", {{StdBytes(0x500U, 0U), 16U, 16U}}, 0},
      {"a framework signal", {{StdBytes(QP::Q_ENTRY_SIG, 0U), 16U, 16U}}, 0},
      {"a following block announces another total", {{good, 8U, 16U}, {good, 8U, 32U}}, 0},
      {"a following block overruns the event", {{good, 8U, 16U}, {good, 12U, 16U}}, 698},
      {"shared memory's refused block", {{good, 0U, 0U}}, 0},
  };
  std::vector<unsigned> const pools = PoolFree();
  size_t dropped = 0U;
  size_t published = 0U;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    assert_recorder::Clear();
    for (const Block& b : c.blocks) m_link.Deliver(b.bytes, b.length, b.total);
    ++dropped;
    EXPECT_EQ(Records("MAILBOX - Bad message dropped (sig,mbox)").size(), dropped);
    EXPECT_EQ(subscriber.Events().size(), published);
    EXPECT_EQ(PoolFree(), pools);
    std::vector<assert_recorder::Report> const reports = assert_recorder::Reports();
    if (c.assertId == 0) {
      EXPECT_TRUE(reports.empty());
    } else {
      ASSERT_EQ(reports.size(), 1U);
      EXPECT_EQ(reports[0], assert_recorder::Report("../Shared/gen/src/AMailbox", c.assertId));
    }
    m_link.Deliver(StdBytes(0x301U, static_cast<uint32_t>(published)), 16U, 16U);
    ++published;
    ASSERT_TRUE(QF_waitIdle(5000U));
    ASSERT_EQ(subscriber.Events().size(), published);
    EXPECT_EQ(PoolFree(), pools);
  }
}

TEST_F(AMailboxTest, AShortMessageReadsZerosPastItsEndNotAnEarlierEventsBytes) {
  RecordingSubscriber subscriber({0x301U});
  subscriber.Start(10U);
  std::vector<uint8_t> longer = StdBytes(0x301U, 0U);
  longer.resize(64U, 0xEE);
  m_link.Deliver(longer, 64U, 64U);
  // Larger than the smallest pool's blocks, so it takes the block the first one left.
  std::vector<uint8_t> shorter = StdBytes(0x301U, 5U);
  shorter.resize(20U, 0x11);
  m_link.Deliver(shorter, 20U, 20U);
  ASSERT_TRUE(QF_waitIdle(5000U));
  std::vector<RecordingSubscriber::Event> const got = subscriber.Events();
  ASSERT_EQ(got.size(), 2U);
  ASSERT_GE(got[1].bytes.size(), 64U);
  EXPECT_EQ(got[1].bytes[4], 5U);
  EXPECT_EQ(got[1].bytes[19], 0x11);
  for (size_t i = 20U; i < got[1].bytes.size(); ++i) ASSERT_EQ(got[1].bytes[i], 0U) << i;
}

TEST_F(AMailboxTest, AMessageShorterThanItsSignalsLayoutIsDroppedAndTheNextWholeOneIsPublished) {
  RecordingSubscriber subscriber({0x27BU});  // a new document: 24 bytes
  subscriber.Start(10U);
  std::vector<unsigned> const pools = PoolFree();
  for (uint32_t length : {20U, 23U, 24U}) {
    std::vector<uint8_t> bytes = StdBytes(0x27BU, length);
    bytes.resize(length, 0x22);
    m_link.Deliver(bytes, length, length);
  }
  ASSERT_TRUE(QF_waitIdle(5000U));
  std::vector<RecordingSubscriber::Event> const got = subscriber.Events();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].bytes[4], 24U);
  EXPECT_EQ(Records("MAILBOX - Short message dropped (sig,len)").size(), 2U);
  EXPECT_EQ(Records("MAILBOX - Bad message dropped (sig,mbox)").size(), 0U);
  EXPECT_EQ(PoolFree(), pools);  // the dropped ones went back to their pools
}

TEST_F(AMailboxTest, AnEventThatCannotBeAllocatedIsDropped) {
  RecordingSubscriber subscriber({0x301U});
  subscriber.Start(10U);
  // Hold every 4096-byte block, then announce an event of that size.
  std::vector<QP::QEvt*> held;
  for (QP::QEvt* e; (e = QP::QF::newX_(4096U, static_cast<QP::QEQueueCtr>(0U), 0x301U)) != nullptr;) held.push_back(e);
  std::vector<uint8_t> block = StdBytes(0x301U, 0U);
  m_link.Deliver(block, 16U, 4000U);
  EXPECT_EQ(Records("MAILBOX - Bad message dropped (sig,mbox)").size(), 1U);
  for (const assert_recorder::Report& r : assert_recorder::Reports()) ADD_FAILURE() << r.first << " " << r.second;
  for (QP::QEvt* e : held) QP::QF::gc(e);
  m_link.Deliver(block, 16U, 16U);
  ASSERT_TRUE(QF_waitIdle(5000U));
  EXPECT_EQ(subscriber.Events().size(), 1U);
}

// Forty events in a row, paced: first the actor's thread is held in a write (its queue
// fills), then the link completes each write only after a while (its hold queue
// fills). Every event waits for room and all arrive in order, none dropped.
TEST_F(AMailboxTest, APacedBurstWaitsForTheActorAndItsLinkAndLosesNothing) {
  std::vector<unsigned> const pools = PoolFree();
  m_link.SetMode(FakeLink::WriteMode::Withhold);
  m_link.Post(&kReady);
  ASSERT_TRUE(QF_waitIdle(5000U));
  m_link.SetGate(false);
  std::atomic<bool> done{false};
  std::thread link([this, &done] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    m_link.SetGate(true);
    size_t completed = 0U;
    while (!done.load() || completed < m_link.Writes().size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (completed < m_link.Writes().size()) {
        ++completed;
        m_link.Post(&kReceived);
      }
    }
  });
  for (uint32_t i = 0U; i < 40U; ++i) postToMailboxStdPaced(&m_mailbox, nullptr, 0x160U, i, 1111U, 0U, 10000U);
  ASSERT_TRUE(WaitFor([&] { return m_link.Writes().size() == 40U; }, 20000));
  done = true;
  link.join();
  ASSERT_TRUE(QF_waitIdle(5000U));
  std::vector<FakeLink::Written> const writes = m_link.Writes();
  ASSERT_EQ(writes.size(), 40U);
  for (uint32_t i = 0U; i < 40U; ++i) {
    EStdMsg rebuilt{};
    ASSERT_TRUE(MailboxWireFill(&rebuilt, writes[i].bytes.data(), 16U));
    EXPECT_EQ(rebuilt.sig, 0x160U);
    EXPECT_EQ(rebuilt.data0, i);
  }
  EXPECT_TRUE(Records("DROPPING MESSAGES").empty());
  EXPECT_TRUE(assert_recorder::Reports().empty());
  EXPECT_EQ(PoolFree(), pools);
}

// The actor reads a trace record's stamp before it takes the log's lock (on the
// scanner it may wait there for the FPGA). An armed gate holds the actor's thread at
// its next record until the case opens it.
class StampGate {
 public:
  static void Arm() {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_armed = true;
    s_held = false;
    s_open = false;
  }
  static bool WaitHeld() {
    std::unique_lock<std::mutex> lock(s_mutex);
    return s_changed.wait_for(lock, std::chrono::seconds(5), [] { return s_held; });
  }
  static void Open() {
    {
      std::lock_guard<std::mutex> lock(s_mutex);
      s_open = true;
    }
    s_changed.notify_all();
  }
  static bool Stamp(uint32_t* value) {
    std::unique_lock<std::mutex> lock(s_mutex);
    if (s_armed) {
      s_armed = false;
      s_held = true;
      s_changed.notify_all();
      s_changed.wait(lock, [] { return s_open; });
    }
    *value = 0U;
    return true;
  }

 private:
  static std::mutex s_mutex;
  static std::condition_variable s_changed;
  static bool s_armed;
  static bool s_held;
  static bool s_open;
};
std::mutex StampGate::s_mutex;
std::condition_variable StampGate::s_changed;
bool StampGate::s_armed = false;
bool StampGate::s_held = false;
bool StampGate::s_open = true;

// The link is down and the hold queue has one place left. The actor has taken the
// next message from its queue and not yet put it there: that message owns the place,
// so a paced post waits for the link instead of being dropped behind it.
TEST_F(AMailboxTest, AMessageTheActorHasTakenButNotYetHeldTakesTheLastPlace) {
  std::vector<unsigned> const pools = PoolFree();
  for (uint32_t i = 0U; i < 20U; ++i) Send(static_cast<QP::QSignal>(0x330U + i), i);
  ASSERT_TRUE(QF_waitIdle(5000U));
  ASSERT_TRUE(m_mailbox.HasRoomForOneMore());

  StampGate::Arm();
  DebugLogSetStampSource(&StampGate::Stamp);
  struct Opened {  // the actor's thread is never left held, also when the case fails
    ~Opened() { StampGate::Open(); }
  } opened;
  Send(0x344U, 20U);
  ASSERT_TRUE(StampGate::WaitHeld());
  EXPECT_FALSE(m_mailbox.HasRoomForOneMore());

  std::thread poster([this] { postToMailboxStdPaced(&m_mailbox, nullptr, 0x360U, 21U, 0U, 0U, 20000U); });
  struct Joined {
    std::thread& thread;
    ~Joined() { thread.join(); }
  } joined{poster};
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the poster looks while the actor is held
  StampGate::Open();
  ASSERT_TRUE(QF_waitIdle(5000U));
  EXPECT_FALSE(m_mailbox.HasRoomForOneMore());
  m_link.Post(&kReady);
  ASSERT_TRUE(WaitFor([&] { return m_link.Writes().size() == 22U; }));
  ASSERT_TRUE(QF_waitIdle(5000U));

  std::vector<QP::QSignal> expected;
  for (uint32_t i = 0U; i < 21U; ++i) expected.push_back(static_cast<QP::QSignal>(0x330U + i));
  expected.push_back(0x360U);
  EXPECT_EQ(m_link.Signals(), expected);
  EXPECT_TRUE(Records("DROPPING MESSAGES").empty());
  EXPECT_EQ(PoolFree(), pools);
}

// A link that takes nothing: one event in flight and twenty-one held fill the mailbox;
// the next waits out its bound and is the mailbox's one dropped message.
TEST_F(AMailboxTest, APacedPostWhoseWaitRunsOutIsDroppedByTheMailbox) {
  std::vector<unsigned> const pools = PoolFree();
  m_link.SetMode(FakeLink::WriteMode::Withhold);
  m_link.Post(&kReady);
  ASSERT_TRUE(QF_waitIdle(5000U));
  std::string console;
  const auto start = std::chrono::steady_clock::now();
  {
    StdoutCapture out;
    for (uint32_t i = 0U; i < 23U; ++i) postToMailboxStdPaced(&m_mailbox, nullptr, 0x160U, i, 1111U, 0U, 50U);
    (void)QF_waitIdle(5000U);  // checked below, outside the capture
    console = out.Text();
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  ASSERT_TRUE(QF_waitIdle(5000U));
  EXPECT_EQ(Records("DROPPING MESSAGES").size(), 1U) << console;
  EXPECT_TRUE(assert_recorder::Reports().empty());
  m_link.SetMode(FakeLink::WriteMode::Complete);
  m_link.Post(&kReceived);
  ASSERT_TRUE(WaitFor([&] { return m_link.Writes().size() == 22U; }));
  ASSERT_TRUE(QF_waitIdle(5000U));
  EXPECT_EQ(PoolFree(), pools);
}

TEST_F(AMailboxTest, ReceiveMailboxesWriteNoLinkStateRecords) {
  FakeLink link;
  AMailbox receiveMailbox(9U, &link);
  receiveMailbox.start(21U);
  link.Post(&kReady);
  link.Post(&kNotReady);
  ASSERT_TRUE(QF_waitIdle(5000U));
  receiveMailbox.stop();
  EXPECT_TRUE(Records("HWI").empty());
}

}  // namespace
