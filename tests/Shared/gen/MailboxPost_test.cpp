#include "Shared/gen/src/MailboxPost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Shared/common/src/MailboxDesignators.h"
#include "Shared/common/src/MailboxWire.h"
#include "tests/platform/qp/support/framework_fixture.h"

namespace {

// What a mailbox actor would receive: the wrapper's size and the event's bytes; it
// collects the event as the real one does once the bytes are written.
class RecordingMailbox : public QP::QActive {
 public:
  struct Message {
    uint32_t size;
    // A copy, because the event's block returns to its pool right after it is recorded.
    std::vector<uint8_t> bytes;
    void const* sender;
  };
  RecordingMailbox() : QActive(Q_STATE_CAST(&RecordingMailbox::Initial)) {}
  ~RecordingMailbox() override { stop(); }
  void Start(uint_fast8_t prio) { start(prio, m_queueSto, 8U, nullptr, 0U); }
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
  }

 private:
  static QP::QState Initial(void* const me, QP::QEvt const*) { return Q_TRAN(&RecordingMailbox::Active); }
  static QP::QState Active(void* const me, QP::QEvt const* const e) {
    // Everything except mailbox messages, the framework's own signals included, is left to the top
    // state.
    if (e->sig != MAILBOX_MESSAGE_SIG) return Q_SUPER(&QP::QHsm::top);
    EMailboxMessage const* const m = Q_EVT_CAST(EMailboxMessage);
    RecordingMailbox* const self = Q_ME(RecordingMailbox);
    // The event is read as raw memory, header included, for m->size bytes; an announced size above
    // the event's real one would read past it.
    uint8_t const* const bytes = reinterpret_cast<uint8_t const*>(m->event);
    {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      self->m_messages.push_back({m->size, std::vector<uint8_t>(bytes, bytes + m->size), nullptr});
    }
    // Must follow the copy, since it may free the block. Left out, the event would never return
    // and the checks on free blocks would fail.
    QP::QF::gc(m->event);
    return Q_HANDLED();
  }

  QP::QEvt const* m_queueSto[8];
  std::mutex m_mutex;
  std::vector<Message> m_messages;
};

struct Event96 : QP::QEvt {
  // 4 header bytes plus 23 * 4 = 92 bytes of words make 96.
  uint32_t words[23];
};
static_assert(sizeof(Event96) == 96, "a 96-byte event");

class MailboxPostTest : public FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    // QP wants pools set up in ascending block size, so this one follows the base class's smaller
    // one. A 96-byte event then takes a 128-byte block from here.
    QP::QF::poolInit(m_largePool, sizeof m_largePool, 128U);
  }
  // Index 1 is the second pool set up, the one for large events.
  static QP::QMPoolCtr LargeFree() { return QP::QF_pool_[1].getNFree(); }

  alignas(8) char m_largePool[8U * 128U];
};

TEST_F(MailboxPostTest, StandardEventTravelsAsItsSixteenBytes) {
  RecordingMailbox mailbox;
  mailbox.Start(5U);
  postToMailboxStd(&mailbox, nullptr, 0x0303U, 1U, 2U, 3U);
  ASSERT_TRUE(QF_waitIdle(5000U));
  std::vector<RecordingMailbox::Message> const messages = mailbox.Messages();
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].size, 16U);
  std::vector<uint8_t> bytes = messages[0].bytes;
  // Bytes 2 and 3 belong to the sender's event header and may vary, so they are taken from the
  // message itself. The rest is fixed: signal, then three words, low byte first.
  std::vector<uint8_t> const expected = {0x03, 0x03, bytes[2], bytes[3], 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(bytes, expected);
  // Whatever bytes 2 and 3 hold, the receiver rebuilds the same event.
  for (uint8_t xx : {0x00, 0x5A, 0xFF}) {
    SCOPED_TRACE(int(xx));
    bytes[2] = bytes[3] = xx;
    EStdMsg rebuilt{};
    // A marker for the receiver's own header. If the fill copied bytes 2 and 3, the rounds with
    // 0x00, 0x5A and 0xFF would overwrite it, and the framework could no longer tell which pool
    // the event belongs to.
    rebuilt.poolId_ = 2U;
    ASSERT_TRUE(MailboxWireFill(&rebuilt, bytes.data(), 16U));
    EXPECT_EQ(rebuilt.sig, 0x0303U);
    EXPECT_EQ(rebuilt.poolId_, 2U);  // the receiver's own header stays
    EXPECT_EQ(rebuilt.data0, 1U);
    EXPECT_EQ(rebuilt.data1, 2U);
    EXPECT_EQ(rebuilt.data2, 3U);
  }
  EXPECT_EQ(FreeBlocks(), kPoolBlocks);  // wrapper and event are back
}

TEST_F(MailboxPostTest, EventsAreAnnouncedWithTheSizeOfTheirType) {
  RecordingMailbox mailbox;
  mailbox.Start(5U);
  Event96* const e = Q_NEW(Event96, 0x186U);
  ASSERT_NE(e, nullptr);
  // Q_NEW does not clear the block, so the unused words are set to zero here.
  memset(e->words, 0, sizeof e->words);
  e->words[0] = 7U;  // most fields unused
  postToMailbox(&mailbox, e, nullptr);
  ASSERT_TRUE(QF_waitIdle(5000U));
  std::vector<RecordingMailbox::Message> const messages = mailbox.Messages();
  ASSERT_EQ(messages.size(), 1U);
  // The size follows from the type, not the content: 96 bytes travel although one word is set.
  EXPECT_EQ(messages[0].size, 96U);
  EXPECT_EQ(MailboxWireSignal(messages[0].bytes.data()), 0x186U);
  EXPECT_EQ(LargeFree(), 8U);
}

TEST_F(MailboxPostTest, APacedPostWithNoMailboxPrintsAndKeepsNothing) {
  StdoutCapture capture;
  postToMailboxStdPaced(nullptr, nullptr, 0x160U, 1U, 2U, 3U, 50U);
  // The paced form prints the same text as the plain one, without its pacing value.
  EXPECT_EQ(capture.Text(), "TODO: postToMailboxStd(NULL)[0x160]\n");
  EXPECT_EQ(FreeBlocks(), kPoolBlocks);
}

TEST_F(MailboxPostTest, NoMailboxPrintsAndKeepsNothing) {
  Event96* const e = Q_NEW(Event96, 0x1C1U);
  ASSERT_NE(e, nullptr);
  StdoutCapture capture;
  postToMailboxStd(nullptr, nullptr, 0x160U, 1001U, 1U, 0U);
  EXPECT_EQ(FreeBlocks(), kPoolBlocks);  // nothing allocated
  // The caller allocated this event, so the post has to recycle it even though there is nobody to
  // send it to.
  postToMailbox(nullptr, e, nullptr);
  // With a null event no type can be deduced, hence the explicit argument; the signal prints as
  // NULL instead of being read.
  postToMailbox<Event96>(nullptr, nullptr, nullptr);
  EXPECT_EQ(capture.Text(),
            "TODO: postToMailboxStd(NULL)[0x160]\n"
            "TODO: postToMailbox(NULL) - sig[0x1C1]\n"
            "TODO: postToMailbox(NULL) - sig[NULL]\n");
  EXPECT_EQ(LargeFree(), 8U);  // the unsent event went back to its pool
  EXPECT_TRUE(assert_recorder::Reports().empty());
}

TEST(MailboxWireTest, SizesAreBoundedByTheHeaderAndTheLinkLimit) {
  const struct {
    uint32_t size;
    bool valid;
  } rows[] = {{0U, false}, {3U, false}, {4U, true}, {16U, true}, {2097152U, true}, {2097153U, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    EXPECT_EQ(MailboxWireSizeValid(row.size), row.valid);
  }
}

TEST(MailboxDesignatorTest, TheTableNamesEveryEnd) {
  const struct {
    unsigned designator;
    const char* link;
    MailboxEnd end;
  } rows[] = {
      {0U, "IpcMov", MailboxEnd::Server},       {1U, "IpcMov", MailboxEnd::Client},
      {2U, nullptr, MailboxEnd::Invalid},       {3U, "IpcDash", MailboxEnd::Client},
      {4U, "IpcDash", MailboxEnd::Server},      {5U, nullptr, MailboxEnd::Invalid},
      {6U, "MovDash", MailboxEnd::Server},      {7U, "MovDash", MailboxEnd::Client},
      {8U, "IpcRx", MailboxEnd::Server},        {9U, "DashRx", MailboxEnd::Server},
      {10U, nullptr, MailboxEnd::SharedMemory}, {11U, nullptr, MailboxEnd::Invalid},
      {12U, "MovPrc", MailboxEnd::Server},      {13U, "MovPrc", MailboxEnd::Client},
      {14U, "IpcPrc", MailboxEnd::Server},      {15U, "IpcPrc", MailboxEnd::Client},
  };
  // Each row's position equals its designator, and entries without a usable socket still have to
  // be found, with an end that says why.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.designator);
    const MailboxDesignator* const d = MailboxDesignatorInfo(row.designator);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->designator, row.designator);
    EXPECT_EQ(d->end, row.end);
    // Null names become "-" on both sides, because building a std::string from a null pointer is
    // undefined.
    EXPECT_EQ(std::string(d->linkName == nullptr ? "-" : d->linkName), row.link == nullptr ? "-" : row.link);
  }
  // Past the table the answer is a null pointer, not an Invalid entry, so callers have to check
  // for both.
  EXPECT_EQ(MailboxDesignatorInfo(16U), nullptr);
}

}  // namespace
