/*
 * Drives the I2C actor against a model of the bus and checks what comes out on each side. Requests
 * go through AI2c to CI2c and the model, which logs transfers and can inject faults; replies
 * return to a Recorder actor, and failure reports travel through a real AMailbox to RecordingLink.
 * The actors run asynchronously, so a test waits for the framework to be idle before it looks at
 * any result. The last test uses CI2c directly, without the actor.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Shared/common/src/CI2c.h"
#include "Shared/common/src/CMailboxHw.h"
#include "Shared/common/src/I2cCodecModel.h"
#include "Shared/common/src/MailboxSignals.h"
#include "Shared/gen/src/AI2c.h"
#include "Shared/gen/src/AMailbox.h"
#include "Shared/gen/src/MainReply.h"
#include "Shared/signalplan/SharedSignals.h"
#include "tests/Shared/gen/support/mailbox_fixture.h"
#include "tests/support/test_text.h"

namespace {

using i2c_model::Transfer;

constexpr QP::QSignal kReadReplySig = 0x2222U;  // a requester's own read reply

// An actor in a requester's (or the main actor's) place: records every event.
class Recorder : public ABaseActor {
 public:
  struct Got {
    QP::QSignal sig;
    uint32_t word0;
    uint32_t dataLength;  // I2C replies
    std::vector<uint8_t> data;
  };
  Recorder() : ABaseActor(Q_STATE_CAST(&Recorder::Initial)) {}
  // Stops the actor while the mutex and the event list still exist, since Active uses both.
  ~Recorder() override { stop(); }
  std::vector<Got> Events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }

 private:
  static QP::QState Initial(void* const me, QP::QEvt const*) { return Q_TRAN(&Recorder::Active); }
  static QP::QState Active(void* const me, QP::QEvt const* e) {
    Recorder* const self = Q_ME(Recorder);
    // The framework's own signals, up to Q_INIT_SIG, go to the top state and are not recorded.
    if (e->sig <= QP::Q_INIT_SIG) return Q_SUPER(&QP::QHsm::top);
    Got got{e->sig, 0U, 0U, {}};
    // Only these signals are read as EI2cMsg; the rest are read as EStdMsg, so a test that picks a
    // new I2C reply signal has to add it here.
    if ((e->sig >= I2C_WRITE_MESSAGE_SIG && e->sig <= I2C_CLEAR_MESSAGE_SIG) || e->sig == kReadReplySig) {
      const EI2cMsg* m = static_cast<const EI2cMsg*>(e);
      got.dataLength = m->dataLength;
      // The bytes are copied now because a pooled event may be recycled once the handler returns.
      // At most 255 are taken, while dataLength keeps the value the event carried: 300 would give
      // 255 bytes and a dataLength of 300.
      got.data.assign(m->dataPtr, m->dataPtr + (m->dataLength < 255U ? m->dataLength : 255U));
    } else {
      got.word0 = static_cast<const EStdMsg*>(e)->data0;
    }
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_events.push_back(got);
    return Q_HANDLED();
  }
  std::mutex m_mutex;
  std::vector<Got> m_events;
};

// The controller's link: records each event the mailbox actor writes.
class RecordingLink : public CMailboxHw {
 public:
  // Records the block, then posts the "block received" event to the owner at once, so the mailbox
  // actor can go on to its next block without a real peer. The inner scope releases the lock
  // before the post.
  uint32_t Write(const uint8_t* data, uint32_t length, uint32_t) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_writes.emplace_back(data, data + length);
    }
    // A static event with pool id 0 is not recycled by the framework, so the same object can be
    // posted again for every block.
    static const QP::QEvt kTaken{MAILBOX_BLOCK_RECEIVED_SIG, 0U, 0U};
    (void)m_owner->POST(&kTaken, m_owner);  // a queue of 32 takes it
    return length;
  }
  void Read(const uint8_t** data, uint32_t* length, uint32_t* total) override {
    *data = nullptr;
    *length = 0U;
    *total = 0U;
  }
  void Release() override {}
  bool Initialize(QP::QActive* owner, uint32_t) override {
    m_owner = owner;
    return true;
  }
  // Needs the owner that Initialize stores, which is why SetUp calls it after starting the
  // mailbox.
  void Up() {
    static const QP::QEvt kReady{MAILBOX_HWI_READY_SIG, 0U, 0U};
    (void)m_owner->POST(&kReady, m_owner);  // as above
  }
  // (signal, word 0, word 1, word 2) of each standard event written.
  std::vector<std::vector<uint32_t>> Events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::vector<uint32_t>> out;
    for (const auto& w : m_writes) {
      // Shorter blocks cannot hold the 4-byte header and three words, so they are skipped.
      if (w.size() < 16U) continue;
      uint32_t words[3];
      memcpy(words, w.data() + 4, 12U);
      // The signal is in the first two bytes, low byte first: 0x60 and 0x01 give 0x60 | 0x01 << 8
      // = 0x160.
      out.push_back({static_cast<uint32_t>(w[0] | w[1] << 8), words[0], words[1], words[2]});
    }
    return out;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::vector<uint8_t>> m_writes;
  QP::QActive* m_owner = nullptr;
};

class I2cTest : public MailboxTest {
 protected:
  void SetUp() override {
    MailboxTest::SetUp();
    // The bus model and the assertion list outlive a test, so both are emptied before an actor can
    // add to them.
    i2c_model::Reset();
    assert_recorder::Clear();
    m_mailbox.start(20U);
    m_link.Up();
    m_main.start(3U);
    m_requester.start(4U);
    // These globals are set before any AI2c exists, as the actor sends its start reply and its
    // failure reports to the two actors behind them.
    g_pAMailbox = &m_mailbox;
    g_pAMain = &m_main;
    ASSERT_TRUE(QF_waitIdle(5000U));
  }
  void TearDown() override {
    // The I2C actor stops first because it posts to the other three; the globals are cleared only
    // when no actor is left to use them.
    if (m_actor != nullptr) m_actor->stop();
    delete m_actor;
    m_requester.stop();
    m_main.stop();
    m_mailbox.stop();
    g_pAMailbox = nullptr;
    g_pAMain = nullptr;
    MailboxTest::TearDown();
  }
  // Creates the actor on first use, so a test can capture its start-up output and the CI2c test
  // can run without it.
  AI2c& Actor() {
    if (m_actor == nullptr) {
      m_actor = new AI2c();
      m_actor->start(static_cast<uint8_t>(AI2c::kPriority));
      // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
      // method must return a reference.
      EXPECT_TRUE(QF_waitIdle(5000U));
    }
    return *m_actor;
  }
  void Idle() { ASSERT_TRUE(QF_waitIdle(5000U)); }

  RecordingLink m_link;
  // Holds the address of m_link, so it is declared after the link and destroyed before it.
  AMailbox m_mailbox{1U, &m_link};
  Recorder m_main;
  Recorder m_requester;
  AI2c* m_actor = nullptr;
};

TEST_F(I2cTest, TheActorStartsRepliesToMainAndDropsStrangers) {
  std::string console;
  {
    // The capture opens before the first Actor() call, which is what prints the "Initial" line.
    StdoutCapture out;
    AI2c& actor = Actor();
    actor.postStd(0x1234U, 1U);
    Idle();
    console = out.Text();
  }
  EXPECT_NE(console.find("AI2c Initial\n"), std::string::npos) << console;
  EXPECT_NE(console.find("AI2c Dropped Message (0x1234)\n"), std::string::npos) << console;
  const auto got = m_main.Events();
  // Just the start reply: the unknown signal 0x1234 is logged and dropped, not passed on to main.
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].sig, MAIN_INIT_REPLY_SIG);
  EXPECT_EQ(got[0].word0, 164U);
  EXPECT_EQ(Records("Dropped Message AI2c (id,sig)").size(), 1U);
}

TEST_F(I2cTest, WritesReadsAndBitRequestsOnTheBus) {
  AI2c& actor = Actor();
  // A register address and data: two bus writes; no data: nothing at all.
  uint8_t reg[1] = {0x20U};
  uint8_t data[2] = {0xAAU, 0xBBU};
  actor.WriteFromBuffer(0U, reg, 1U, 2U, data);
  Idle();
  actor.WriteFromBuffer(0U, reg, 1U, 0U, data);
  Idle();
  std::vector<Transfer> t = i2c_model::Transfers();
  ASSERT_EQ(t.size(), 2U);
  EXPECT_EQ(t[0].bytes, std::vector<uint8_t>{0x20U});
  EXPECT_EQ(t[1].bytes, (std::vector<uint8_t>{0xAAU, 0xBBU}));
  EXPECT_EQ(assert_recorder::Reports().size(), 1U);  // the empty write's precondition, 398
  // Set bit 2 of register 0x10: one byte read after writing 0x10, then 0x10 and the byte.
  i2c_model::SetRegister(0x10U, 0x41U);
  // Empties the transfer list, so the three transfers counted below come from SetBits8 alone.
  i2c_model::Reset();
  i2c_model::SetRegister(0x10U, 0x41U);
  actor.SetBits8(0U, 1U, 0x10U, 0x04U);
  Idle();
  t = i2c_model::Transfers();
  ASSERT_EQ(t.size(), 3U);
  EXPECT_TRUE(t[0].write);
  EXPECT_EQ(t[0].bytes, std::vector<uint8_t>{0x10U});
  EXPECT_FALSE(t[1].write);
  EXPECT_EQ(t[1].bytes, std::vector<uint8_t>{0x41U});
  // The byte read is 0x41, and 0x41 | 0x04 = 0x45 is written back behind the register address in a
  // single transfer.
  EXPECT_EQ(t[2].bytes, (std::vector<uint8_t>{0x10U, 0x45U}));
  actor.ClearBits8(0U, 1U, 0x10U, 0x01U);
  Idle();
  // 0x45 with bit 0 cleared is 0x44; the read of register 0x10 further down expects the same
  // value.
  EXPECT_EQ(i2c_model::Register(0x10U), 0x44U);
  // A write with a reply actor and reply signal 0 answers the write-done signal.
  const uint8_t one[1] = {0x07U};
  actor.Write(0U, 1U, one, &m_requester, 0U);
  // A read with the default reply gets its own request back, with the data.
  actor.ReadReg8(0U, 0x10U, 2U, &m_requester);
  // With a reply signal, a new event carries a copy.
  actor.Read(0U, 1U, &m_requester, kReadReplySig);
  Idle();
  const auto got = m_requester.Events();
  // The three requests wait in one actor's queue, so the replies arrive in the order the requests
  // were made.
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(got[0].sig, I2C_WRITE_DONE_SIG);
  EXPECT_EQ(got[1].sig, I2C_READ_MESSAGE_SIG);
  EXPECT_EQ(got[1].dataLength, 2U);
  EXPECT_EQ(got[1].data[0], 0x44U);
  EXPECT_EQ(got[2].sig, kReadReplySig);
  EXPECT_EQ(got[2].dataLength, 1U);
  // Nothing failed on the bus, so the controller must have been sent nothing.
  EXPECT_TRUE(m_link.Events().empty());
}

TEST_F(I2cTest, FailuresAreReportedToTheControllerAndRequestersStillGetReplies) {
  AI2c& actor = Actor();
  i2c_model::Faults faults;
  faults.shortRead = true;
  i2c_model::SetFaults(faults);
  std::string console;
  {
    StdoutCapture out;
    actor.Read(0U, 3U, &m_requester, 0U);
    Idle();
    console = out.Text();
  }
  EXPECT_NE(console.find("I2C read error: "), std::string::npos) << console;
  const auto got = m_requester.Events();
  ASSERT_EQ(got.size(), 1U);
  // The failed read is still answered, with length 0 instead of the 3 bytes asked for, so the
  // requester is not left waiting.
  EXPECT_EQ(got[0].dataLength, 0U);
  // The report takes a further hop through the mailbox actor to the link, so the test polls for
  // it.
  ASSERT_TRUE(WaitFor([&] { return m_link.Events().size() == 1U; }));
  // 0x160 is 352, the value of SHARED_EVENTMGR_NT_EVENT_SIG; the first word is the event id.
  EXPECT_EQ(m_link.Events()[0], (std::vector<uint32_t>{0x160U, 1108U, 0U, 0U}));
  EXPECT_EQ(Records("I2C Read").size(), 1U);
  // A failed write: event 1109, and the reply still comes.
  faults = i2c_model::Faults();
  faults.shortWrite = true;
  i2c_model::SetFaults(faults);
  const uint8_t two[2] = {1U, 2U};
  actor.Write(0U, 2U, two, &m_requester, 0x3333U);
  Idle();
  ASSERT_TRUE(WaitFor([&] { return m_link.Events().size() == 2U; }));
  EXPECT_EQ(m_link.Events()[1], (std::vector<uint32_t>{0x160U, 1109U, 0U, 0U}));
  // The reply carries the requester's own signal even though the write failed; only the
  // controller's report tells of the failure.
  EXPECT_EQ(m_requester.Events().back().sig, 0x3333U);
}

TEST_F(I2cTest, BrokenPreconditionsAreReportedAndOversizedRequestsCut) {
  AI2c& actor = Actor();
  // Device id 1: assertion 230, nothing on the bus, the length unchanged in the reply.
  actor.Read(1U, 2U, &m_requester, 0U);
  Idle();
  EXPECT_EQ(assert_recorder::Reports(), (std::vector<assert_recorder::Report>{{"../Shared/gen/src/AI2c", 230}}));
  EXPECT_TRUE(i2c_model::Transfers().empty());
  ASSERT_EQ(m_requester.Events().size(), 1U);
  // A refused request keeps its length of 2, unlike the failed read above, which answers 0. The
  // length alone therefore does not show that data was read.
  EXPECT_EQ(m_requester.Events()[0].dataLength, 2U);
  // 300 data bytes: reported (189) and cut to 255, never copied beyond.
  assert_recorder::Clear();
  std::vector<uint8_t> big(300U, 0x5AU);
  actor.Write(0U, 300U, big.data());
  Idle();
  EXPECT_EQ(assert_recorder::Reports(), (std::vector<assert_recorder::Report>{{"../Shared/gen/src/AI2c", 189}}));
  // The 300 bytes become one transfer of 255; the remaining 45 are not sent in a second one.
  ASSERT_EQ(i2c_model::Transfers().size(), 1U);
  EXPECT_EQ(i2c_model::Transfers()[0].bytes.size(), 255U);
}

TEST_F(I2cTest, OpenFailuresKeepTheDeviceCurrentAndASecondLayerIsReported) {
  i2c_model::Faults faults;
  faults.openFails = true;
  i2c_model::SetFaults(faults);
  std::string console;
  {
    StdoutCapture out;
    CI2c first;
    // With first still alive the constructor count reaches 2, which breaks the ctorCount == 1
    // assertion. It only prints, and construction goes on.
    CI2c second;  // reported, and still set up
    const uint8_t b[1] = {1U};
    EXPECT_EQ(second.DevWrite(0U, 1, b), -1);
    EXPECT_EQ(second.currentDevice(), 0U);
    i2c_model::SetFaults(i2c_model::Faults());
    // The fault is gone, but device 0 stayed current after the failed open, so the write does not
    // try to open it again and still returns -1.
    EXPECT_EQ(second.DevWrite(0U, 1, b), -1);  // not opened again
    // The result 0 does not mean that a byte was sent; the empty transfer list below confirms it.
    EXPECT_EQ(second.DevWrite(5U, 1, b), 0);   // another id: nothing
    console = out.Text();
  }
  EXPECT_NE(console.find("Assert failed: ctorCount == 1, ../Shared/common/src/CI2c("), std::string::npos) << console;
  EXPECT_NE(console.find("/i2c-1 open error: "), std::string::npos) << console;
  EXPECT_TRUE(i2c_model::Transfers().empty());
  EXPECT_GE(Records("Ctor Init Complete").size(), 2U);
  // An address that cannot be selected.
  faults = i2c_model::Faults();
  faults.selectFails = true;
  i2c_model::SetFaults(faults);
  // Both earlier objects went out of scope with the block above.
  CI2c third;
  EXPECT_EQ(third.Open(0U), -1);
  EXPECT_EQ(Records("Target Addr(errno,addr)").size(), 1U);
  // An id out of range and an address that cannot be selected both return -1; only the trace
  // record tells them apart.
  EXPECT_EQ(third.Open(3U), -1);
  EXPECT_EQ(Records("Target Id range(id, 0)").size(), 1U);
}

}  // namespace
