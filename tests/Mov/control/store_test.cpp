// The persistent remote data store in this process: its save messages reach a mailbox
// double that keeps their bytes; returned blocks are built as the controller's
// message would arrive.
#include "Mov/control/store/CPersistentRemoteDataStore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Shared/gen/src/EMailboxMessage.h"
#include "tests/Shared/gen/support/mailbox_fixture.h"

namespace {

// What the mailbox actor would write to its link: the announced size and the bytes.
class SavedMessages : public QP::QActive {
 public:
  struct Message {
    uint32_t size;
    std::vector<uint8_t> bytes;
  };
  SavedMessages() : QActive(Q_STATE_CAST(&SavedMessages::Initial)) {}
  // The destructor body runs before the members are destroyed, so the actor is stopped while its
  // queue, mutex and list still exist.
  ~SavedMessages() override { stop(); }
  void Start(uint_fast8_t prio) { start(prio, m_queueSto, 8U, nullptr, 0U); }
  // Returns a copy made under the lock, because the actor may append from its own thread while the
  // test reads.
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
  }

 private:
  static QP::QState Initial(void* const me, QP::QEvt const*) { return Q_TRAN(&SavedMessages::Active); }
  static QP::QState Active(void* const me, QP::QEvt const* const e) {
    if (e->sig != MAILBOX_MESSAGE_SIG) return Q_SUPER(&QP::QHsm::top);
    EMailboxMessage const* const m = Q_EVT_CAST(EMailboxMessage);
    SavedMessages* const self = Q_ME(SavedMessages);
    uint8_t const* const bytes = reinterpret_cast<uint8_t const*>(m->event);
    {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      self->m_messages.push_back({m->size, std::vector<uint8_t>(bytes, bytes + m->size)});
    }
    // The framework recycles the mailbox message after dispatch but not the event it points to, so
    // that event is collected here, after its bytes are copied.
    QP::QF::gc(m->event);
    return Q_HANDLED();
  }

  QP::QEvt const* m_queueSto[8];
  std::mutex m_mutex;
  std::vector<Message> m_messages;
};

class StoreTest : public MailboxTest {
 protected:
  void SetUp() override {
    MailboxTest::SetUp();
    m_mailbox.Start(5U);
  }
  // Dirties the large pool's blocks, so that a save which left bytes unwritten shows them.
  void DirtyPool() {
    // All four blocks are held at once, since freeing each before taking the next could hand out
    // the same block again.
    std::vector<EPersistentData*> taken;
    for (int i = 0; i < 4; ++i) {
      EPersistentData* const e = Q_NEW(EPersistentData, 0x999U);
      ASSERT_NE(e, nullptr);
      // The first four bytes are left alone because they hold the QP event header, which the
      // collector needs to return the block to its pool.
      memset(reinterpret_cast<uint8_t*>(e) + 4U, 0xA5, sizeof(EPersistentData) - 4U);
      taken.push_back(e);
    }
    for (EPersistentData* e : taken) QP::QF::gc(e);
  }
  // The controller's returned block: length word and bytes, in a 1032-byte event.
  static EPersistentData Returned(uint32_t length, uint8_t fill) {
    // A zeroed event has pool id 0, which QP treats as static and does not recycle. The data array
    // is filled whole whatever the length says, so copying too many bytes would show.
    EPersistentData e{};
    e.sig = 0x342U;
    e.length = length;
    memset(e.data, fill, sizeof e.data);
    return e;
  }

  SavedMessages m_mailbox;
};

TEST_F(StoreTest, SaveSendsTheBlockWithItsLengthAndZeroesTheRest) {
  struct Case {
    uint32_t signal;
    uint32_t length;
    bool sent;
  };
  // A block may fill the 1024 data bytes exactly, and one byte more is refused. Signal 0 is
  // refused even with a good length, while length 0 is still sent, with all its data bytes zero.
  const Case cases[] = {
      {0x130U, 16U, true}, {0x130U, 1024U, true}, {0x130U, 1025U, false}, {0U, 16U, false}, {0x130U, 0U, true},
  };
  std::vector<uint8_t> block(1100U);
  // The odd step gives 256 different values before repeating (1, 8, 15, ...), so a copy from a
  // shifted position would not match.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7U + 1U);
  for (const Case& c : cases) {
    SCOPED_TRACE("signal " + std::to_string(c.signal) + " length " + std::to_string(c.length));
    DirtyPool();
    // The mailbox keeps the messages of earlier cases, so each case checks the growth of the list
    // and not its size.
    const size_t before = m_mailbox.Messages().size();
    DebugLogClear();
    CPersistentRemoteDataStore store("Blk ", c.signal, block.data(), c.length);
    EXPECT_EQ(store.Save(&m_mailbox), c.sent);
    // The mailbox handles the message in its own thread, so the list is read only after the actors
    // are idle.
    ASSERT_TRUE(QF_waitIdle(5000U));
    const std::vector<SavedMessages::Message> messages = m_mailbox.Messages();
    if (!c.sent) {
      EXPECT_EQ(messages.size(), before);
      ASSERT_EQ(Records("cannot save data").size(), 1U);
      EXPECT_NE(Records("cannot save data")[0].find(std::to_string(c.length)), std::string::npos);
      EXPECT_EQ(Records("saving persistent data").size(), 0U);
      continue;
    }
    ASSERT_EQ(messages.size(), before + 1U);
    const SavedMessages::Message& m = messages.back();
    ASSERT_EQ(m.size, 1032U);
    ASSERT_EQ(m.bytes.size(), 1032U);
    // The signal is the low half of the header, little-endian: 0x130 arrives as the bytes 0x30 and
    // 0x01. The length word follows at offset 4 and the data at offset 8, which makes 4 + 4 + 1024
    // = 1032 bytes.
    EXPECT_EQ(m.bytes[0] | m.bytes[1] << 8, static_cast<int>(c.signal));
    uint32_t length = 0U;
    memcpy(&length, m.bytes.data() + 4, 4U);
    EXPECT_EQ(length, c.length);
    EXPECT_TRUE(std::equal(block.begin(), block.begin() + c.length, m.bytes.begin() + 8));
    // With a length of 16 the 1008 bytes from offset 24 on must be zero, although the pool block
    // held 0xA5 before. With 1024 both vectors are empty and compare equal.
    EXPECT_EQ(std::vector<uint8_t>(m.bytes.begin() + 8 + c.length, m.bytes.end()),
              std::vector<uint8_t>(1024U - c.length, 0U))
        << "the bytes after the block";
    EXPECT_EQ(Records("Blk saving persistent data").size(), 1U);
  }
}

TEST_F(StoreTest, ANameOnlyStoreRefusesToSaveUntilConfigured) {
  uint8_t block[4] = {1U, 2U, 3U, 4U};
  CPersistentRemoteDataStore store("Blk ");
  EXPECT_FALSE(store.IsRetrieved());
  EXPECT_FALSE(store.Save(&m_mailbox));
  store.Configure(0x130U, block, sizeof block);
  EXPECT_TRUE(store.Save(&m_mailbox));
  ASSERT_TRUE(QF_waitIdle(5000U));
  // One message in all proves that the refused attempt before Configure posted nothing.
  ASSERT_EQ(m_mailbox.Messages().size(), 1U);
  EXPECT_EQ(m_mailbox.Messages()[0].bytes[8 + 3], 4U);
}

TEST_F(StoreTest, SaveWithoutAMailboxIsNotASave) {
  uint8_t block[4] = {};
  CPersistentRemoteDataStore store("Blk ", 0x130U, block, sizeof block);
  StdoutCapture capture;
  EXPECT_FALSE(store.Save(nullptr));
  EXPECT_EQ(Records("saving persistent data").size(), 0U);
}

TEST_F(StoreTest, RetrieveTakesOnlyABlockOfTheStoresLength) {
  struct Case {
    uint32_t storeLength;
    uint32_t returnedLength;
    bool taken;
  };
  // The lengths must be equal: one byte short and one byte long are both refused. Zero against
  // zero counts as taken and sets the flag, though no byte changes.
  const Case cases[] = {
      {16U, 16U, true}, {16U, 15U, false}, {16U, 17U, false}, {16U, 0U, false}, {0U, 0U, true}, {0U, 1U, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("store " + std::to_string(c.storeLength) + " returned " + std::to_string(c.returnedLength));
    DebugLogClear();
    // The buffer is larger than either store length, so a write past the block would disturb the
    // 0x11 bytes behind it.
    std::vector<uint8_t> block(32U, 0x11U);
    CPersistentRemoteDataStore store("Blk ", 0x130U, block.data(), c.storeLength);
    const EPersistentData returned = Returned(c.returnedLength, 0x5CU);
    EXPECT_EQ(store.Retrieve(&returned), c.taken);
    EXPECT_EQ(store.IsRetrieved(), c.taken);
    std::vector<uint8_t> expected(32U, 0x11U);
    if (c.taken) std::fill(expected.begin(), expected.begin() + c.storeLength, 0x5CU);
    EXPECT_EQ(block, expected);
    EXPECT_EQ(Records("Blk has been retrieved").size(), c.taken ? 1U : 0U);
    EXPECT_EQ(Records("Blk storage size does not match").size(), c.taken ? 0U : 1U);
  }
}

TEST_F(StoreTest, ARefusedBlockKeepsTheFlagAndConfigureClearsIt) {
  uint8_t block[16] = {};
  CPersistentRemoteDataStore store("Blk ", 0x130U, block, sizeof block);
  const EPersistentData good = Returned(16U, 0x21U);
  ASSERT_TRUE(store.Retrieve(&good));
  const EPersistentData bad = Returned(15U, 0x77U);
  EXPECT_FALSE(store.Retrieve(&bad));
  EXPECT_TRUE(store.IsRetrieved()) << "a refused block leaves the flag as it was";
  EXPECT_EQ(block[0], 0x21U);
  uint8_t wider[20] = {};
  // Configure switches both the target and the expected length, so the 16-byte block accepted
  // above is now refused and only a 20-byte one sets the flag again.
  store.Configure(0x130U, wider, sizeof wider);
  EXPECT_FALSE(store.IsRetrieved());
  EXPECT_FALSE(store.Retrieve(&good)) << "the newly configured length is needed";
  const EPersistentData twenty = Returned(20U, 0x33U);
  EXPECT_TRUE(store.Retrieve(&twenty));
  EXPECT_EQ(wider[19], 0x33U);
}

}  // namespace
