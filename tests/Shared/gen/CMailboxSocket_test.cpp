/*
 * Drives a mailbox socket link against real peers: a probe program in a child process, a
 * hand-driven client and a Python script. Posted events become messages on the link, and what
 * comes back is published to a recording subscriber, so the cases compare recorded events with
 * trace records. Work runs on other threads and in other processes, hence each case waits for a
 * count to be reached, then for the framework to go idle, before it checks exact numbers. Event
 * pool levels taken early and compared at the end show that sent, dropped and received events all
 * went back.
 */
#include "Shared/common/src/CMailboxSocket.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Shared/common/src/MailboxSignals.h"
#include "Shared/gen/src/AMailbox.h"
#include "Shared/gen/src/MailboxPost.h"
#include "platform/libsockbridge/UnixCommDevice.h"
#include "platform/libsockbridge/UnixCommHost.h"
#include "tests/Shared/gen/support/child_process.h"
#include "tests/Shared/gen/support/mailbox_fixture.h"
#include "tests/support/test_text.h"

namespace {

// The designator picks which end of which link the probe plays; 6 is the MovDash server, the
// counterpart of the fixture's client 7.
std::vector<std::string> Probe(unsigned designator) { return {NVQ_MAILBOX_PROBE, std::to_string(designator)}; }

// 1032 bytes that tell events apart.
struct Event1032 : QP::QEvt {
  // The 4-byte event header plus 1028 bytes gives the 1032 asserted below.
  uint8_t bytes[1028];
};
static_assert(sizeof(Event1032) == 1032, "the largest event the motion program sends");

class SocketMailboxTest : public MailboxTest {
 protected:
  void SetUp() override { MailboxTest::SetUp(); }
  void TearDown() override {
    // The actor has to stop before the base class takes down what it runs on.
    m_mailbox.stop();
    MailboxTest::TearDown();
  }
  // The subscriber starts first, so that it is already running when the mailbox begins to publish.
  void StartClient() {
    m_subscriber.Start(10U);
    m_mailbox.start(20U);
  }
  void SendStd(QP::QSignal sig, uint32_t d0) {
    // Three words derived from d0 in different ways let the receiver detect swapped or lost words.
    // The cast settles the event type, from which postToMailbox() takes the size it announces.
    postToMailbox(&m_mailbox, static_cast<EStdMsg const*>(StdEvent(sig, d0, ~d0, d0 * 3U)), nullptr);
  }
  void SendLarge(QP::QSignal sig, uint8_t seed) {
    Event1032* const e = Q_NEW(Event1032, sig);
    // The pattern wraps at 256: with seed 3, byte 0 is 3, byte 252 is 255 and byte 253 is 0.
    // Neighbouring seeds therefore differ in every byte.
    for (size_t i = 0U; i < sizeof e->bytes; ++i) e->bytes[i] = static_cast<uint8_t>(seed + i);
    postToMailbox(&m_mailbox, static_cast<Event1032 const*>(e), nullptr);
  }
  size_t Count(const std::string& text) { return Records(text).size(); }

  // Signals 0x300 and up are sent, and the probe's answers come back 0x10 higher, so 0x305 is
  // answered by 0x315. The list has to cover the answer to each signal a case sends.
  RecordingSubscriber m_subscriber{{0x310U, 0x311U, 0x312U, 0x313U, 0x314U, 0x315U, 0x316U, 0x317U, 0x318U,
                                    0x319U, 0x31AU, 0x31BU, 0x31CU, 0x31DU, 0x31EU, 0x31FU, 0x320U, 0x321U,
                                    0x322U, 0x323U, 0x324U, 0x325U, 0x326U, 0x327U, 0x328U, 0x329U}};
  // The link goes first, after TearDown stopped the actor that reads its buffer.
  AMailbox m_mailbox{7U, &m_link};
  CMailboxSocket m_link;
};

TEST_F(SocketMailboxTest, TwoProgramsExchangeEventsOverMovDashInOrder) {
  Child probe(Probe(6U), m_settings.Settings());
  StartClient();
  ASSERT_TRUE(WaitFor([&] { return Count("MAILBOX - HWI Ready (mbox)") == 1U; }, 10000));
  // Small and large events alternate, so a wrong message boundary would spoil the next event. For
  // i = 2 the pair is 0x304 with 16 bytes and 0x305 with 1032 bytes.
  for (uint32_t i = 0U; i < 4U; ++i) {
    SendStd(static_cast<QP::QSignal>(0x300U + 2U * i), i);
    SendLarge(static_cast<QP::QSignal>(0x301U + 2U * i), static_cast<uint8_t>(i));
  }
  // Waiting for at least 8 and then for idle gives a duplicate time to arrive; the exact count
  // below then catches it.
  ASSERT_TRUE(WaitFor([&] { return m_subscriber.Events().size() >= 8U; }, 10000));
  ASSERT_TRUE(QF_waitIdle(5000U));
  std::vector<RecordingSubscriber::Event> const got = m_subscriber.Events();
  ASSERT_EQ(got.size(), 8U);  // each published once
  // Order is checked by position: for i = 3 the small event is entry 6 with signal 0x316, the
  // large one entry 7 with 0x317.
  for (uint32_t i = 0U; i < 4U; ++i) {
    const RecordingSubscriber::Event& small = got[2U * i];
    EXPECT_EQ(small.sig, 0x310U + 2U * i);
    uint32_t words[3];
    // The first 4 bytes are the event header, so the data words start at offset 4.
    memcpy(words, small.bytes.data() + 4, sizeof words);
    EXPECT_EQ(words[0], i);
    EXPECT_EQ(words[1], ~i);
    EXPECT_EQ(words[2], i * 3U);
    const RecordingSubscriber::Event& large = got[2U * i + 1U];
    EXPECT_EQ(large.sig, 0x311U + 2U * i);
    // The recorded copy may be longer than the event; the comparison needs just the first 1032
    // bytes.
    ASSERT_GE(large.bytes.size(), 1032U);
    for (size_t b = 0U; b < 1028U; ++b) {
      ASSERT_EQ(large.bytes[4U + b], static_cast<uint8_t>(i + b)) << b;
    }
  }
  EXPECT_EQ(Count("MAILBOX - Sent Complete"), 8U);
  EXPECT_EQ(Count("MAILBOX - Publish (sig,mbox)"), 8U);
}

TEST_F(SocketMailboxTest, AClientBeforeItsServerRetriesQuietlyAndALinkThatComesBackResumes) {
  // Taken before the actors start, so the comparison at the end also covers events that waited,
  // were dropped or were sent after the reconnect.
  std::vector<unsigned> const pools = PoolFree();
  StartClient();
  // No server yet: the client retries every 250 ms without a record.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  // 800 ms leaves room for about three attempts, yet a single record is allowed for the whole
  // wait.
  std::vector<std::string> const link = Records("CMailboxSocket");
  ASSERT_EQ(link.size(), 1U);
  EXPECT_NE(link[0].find("Waiting for connection (mbox,0)"), std::string::npos);
  // 22 events while the link is down: 21 wait, the 22nd is dropped with its line.
  std::string console;
  {
    // Idle is awaited while the capture is still active, because the line about the dropped event
    // comes from the mailbox's side and not necessarily before the last post returns.
    StdoutCapture out;
    for (uint32_t i = 0U; i < 22U; ++i) SendStd(static_cast<QP::QSignal>(0x300U + i), i);
    (void)QF_waitIdle(5000U);  // checked below, outside the capture
    console = out.Text();
  }
  ASSERT_TRUE(QF_waitIdle(5000U));
  // The 22nd event has i = 21, and 0x300 + 21 is 0x315, so this names the newest event as the one
  // dropped, not the oldest waiting one.
  EXPECT_NE(console.find("Mailbox: 7 Signal 315 ****"), std::string::npos) << console;
  auto start = std::chrono::steady_clock::now();
  {
    Child probe(Probe(6U), m_settings.Settings());
    // All 21 waiting events must go out and be answered without any new post to trigger them.
    ASSERT_TRUE(WaitFor([&] { return m_subscriber.Events().size() == 21U; }, 10000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The peer goes away and comes back.
    (void)probe.Stop(SIGKILL);
  }
  // The loss has to be recorded before the new probe starts, otherwise the second Ready record
  // could not be told to follow a real disconnect.
  ASSERT_TRUE(WaitFor([&] { return Count("MAILBOX ERROR - HWI Not Ready (mbox)") == 1U; }, 10000));
  Child again(Probe(6U), m_settings.Settings());
  ASSERT_TRUE(WaitFor([&] { return Count("MAILBOX - HWI Ready (mbox)") == 2U; }, 10000));
  SendStd(0x300U, 99U);
  ASSERT_TRUE(WaitFor([&] { return m_subscriber.Events().size() == 22U; }, 10000));
  ASSERT_TRUE(QF_waitIdle(5000U));
  std::vector<RecordingSubscriber::Event> const got = m_subscriber.Events();
  // The answers end at 0x310 + 20 = 0x324. The dropped 0x315 would have brought 0x325, and entry
  // 21 holds the answer to the event sent after the reconnect instead.
  for (uint32_t i = 0U; i < 21U; ++i) EXPECT_EQ(got[i].sig, 0x310U + i);
  EXPECT_EQ(got[21].sig, 0x310U);
  EXPECT_EQ(Count("read() error."), 0U);  // a peer that went away closed between messages
  EXPECT_EQ(PoolFree(), pools);
}

using SocketLinkTest = MailboxTest;

TEST_F(SocketLinkTest, ADesignatorWithoutASocketLinkFailsWithItsThreeLinesAndNoThread) {
  RecordingSubscriber owner({});
  owner.Start(9U);
  CMailboxSocket link;
  // One case of each kind: 2 is an invalid entry, 10 is shared memory and so has no socket, 16
  // lies past the end of the table.
  for (uint32_t const designator : {2U, 10U, 16U}) {
    SCOPED_TRACE(designator);
    std::string console;
    bool initialized;
    {
      StdoutCapture out;
      // The same link object is tried again after each failure, so a failed Initialize() must not
      // spoil the next call.
      initialized = link.Initialize(&owner, designator);
      console = out.Text();
    }
    EXPECT_FALSE(initialized);
    // The owner's thread banner may land in the capture too.
    EXPECT_NE(console.find("ERROR: CMailboxSocket::Initialize(). Bad mailbox=" + std::to_string(designator) + "\n"),
              std::string::npos)
        << console;
  }
  // A connection thread started by mistake would get time here to write its record.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Records("Invalid mailbox designator (mbox,0)").size(), 3U);
  EXPECT_EQ(Records("Initialize() FAILED (mbox,0)").size(), 3U);
  EXPECT_TRUE(Records("Waiting for connection").empty());  // no connection thread
}

TEST_F(SocketLinkTest, AWriteWithNoConnectionFailsWith107AndIsTraced) {
  RecordingSubscriber owner({});
  owner.Start(9U);
  CMailboxSocket link;
  ASSERT_TRUE(link.Initialize(nullptr, 7U));  // bound, no thread: never connected
  uint8_t const bytes[16] = {0x01, 0x03};
  // The return value is the number of bytes written, so 0 reports the failure.
  EXPECT_EQ(link.Write(bytes, 16U, 16U), 0U);
  std::vector<std::string> const records = Records("write ERROR (mbox,errno)");
  ASSERT_EQ(records.size(), 1U);
  // Each value is traced in hex and decimal: mailbox 7, then errno 0x6B = 107, which is ENOTCONN
  // on Linux.
  EXPECT_NE(records[0].find("0x00000007          7 0x0000006B        107"), std::string::npos) << records[0];
}

// A server end read by hand: the second of two messages back to back is read only
// after the actor released the buffer holding the first; a message longer than
// 2 MiB gives one record and is not handed over.
class OwnerProbe : public QP::QActive {
 public:
  OwnerProbe() : QActive(Q_STATE_CAST(&OwnerProbe::Initial)) {}
  // Stopping here, before any member is destroyed, keeps the actor from using the queue, the mutex
  // or the vector after they are gone.
  ~OwnerProbe() override { stop(); }
  void Start(uint_fast8_t prio) { start(prio, m_queueSto, 32U, nullptr, 0U); }
  // Returns a copy made under the lock, since the actor's thread may append while the test looks
  // at the result.
  std::vector<QP::QSignal> Signals() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_signals;
  }

 private:
  static QP::QState Initial(void* const me, QP::QEvt const*) { return Q_TRAN(&OwnerProbe::Active); }
  static QP::QState Active(void* const me, QP::QEvt const* e) {
    // Signals below Q_USER_SIG are the framework's own, such as entry and exit; recording them
    // would upset the counts.
    if (e->sig < QP::Q_USER_SIG) return Q_SUPER(&QP::QHsm::top);
    OwnerProbe* const self = Q_ME(OwnerProbe);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_signals.push_back(e->sig);
    return Q_HANDLED();
  }
  QP::QEvt const* m_queueSto[32];
  std::mutex m_mutex;
  std::vector<QP::QSignal> m_signals;
};

TEST_F(SocketLinkTest, TheNextMessageIsReadOnlyAfterReleaseAndATooLongOneIsSkipped) {
  OwnerProbe owner;
  owner.Start(9U);
  CMailboxSocket link;
  // Designator 6 makes the link the server end, so the hand-driven peer connects as a client.
  ASSERT_TRUE(link.Initialize(&owner, 6U));
  UnixCommHost peer;
  ASSERT_TRUE(peer.connect("MovDash"));
  ASSERT_TRUE(WaitFor([&] { return peer.open(); }));
  ASSERT_TRUE(WaitFor([&] {
    std::vector<QP::QSignal> const s = owner.Signals();
    return std::count(s.begin(), s.end(), MAILBOX_HWI_READY_SIG) == 1;
  }));
  // One byte over the limit: 2097152 + 1 = 2097153, or 0x200001, the length expected in the trace
  // record.
  std::vector<uint8_t> const tooLong(CMailboxSocket::kReceiveBufferSize + 1U, 0x11U);
  uint8_t first[16] = {0x01, 0x03};
  uint8_t second[8] = {0x02, 0x03};
  uint32_t written = 0U;
  // The oversized message goes first, so the case also shows that the link finds the start of the
  // next message after skipping it.
  ASSERT_EQ(peer.write(tooLong.data(), static_cast<uint32_t>(tooLong.size()), written), 0);
  ASSERT_EQ(peer.write(first, sizeof first, written), 0);
  ASSERT_EQ(peer.write(second, sizeof second, written), 0);
  auto available = [&] {
    std::vector<QP::QSignal> const s = owner.Signals();
    return std::count(s.begin(), s.end(), MAILBOX_BLOCK_AVAILABLE_SIG);
  };
  // One announcement for two messages already written: the oversized one brought none, and length
  // 16 below proves this is the first good one.
  ASSERT_TRUE(WaitFor([&] { return available() == 1; }));
  const uint8_t* data = nullptr;
  uint32_t length = 0U;
  uint32_t total = 0U;
  // Read() gives out a pointer to the link's buffer, so data may be used only until Release().
  link.Read(&data, &length, &total);
  EXPECT_EQ(length, 16U);
  EXPECT_EQ(total, 16U);
  EXPECT_EQ(data[0], 0x01);
  // The second message has long been written; the pause gives a premature read time to show itself
  // as a second announcement.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(available(), 1);  // the second waits for the release
  link.Release();
  ASSERT_TRUE(WaitFor([&] { return available() == 2; }));
  link.Read(&data, &length, &total);
  EXPECT_EQ(length, 8U);
  EXPECT_EQ(data[0], 0x02);
  link.Release();
  std::vector<std::string> const tooLongRecords = Records("Message too long (mbox,len)");
  ASSERT_EQ(tooLongRecords.size(), 1U);
  EXPECT_NE(tooLongRecords[0].find("0x00000006          6 0x00200001    2097153"), std::string::npos)
      << tooLongRecords[0];
  // Closing between two messages counts as a normal end: one not-ready signal and no read error.
  peer.close();
  ASSERT_TRUE(WaitFor([&] {
    std::vector<QP::QSignal> const s = owner.Signals();
    return std::count(s.begin(), s.end(), MAILBOX_HWI_NOT_READY_SIG) == 1;
  }));
  EXPECT_TRUE(Records("read() error.").empty());
  // The link is declared after the owner and so destroyed before it; the actor is stopped ahead of
  // both.
  owner.stop();
}

// A server serves every connected client: one that connects and sends nothing (as the
// registered users' side stays connected) holds no other sender back. The link's writes
// go to the client whose message was read last while it is connected, else to the one
// that is; the link goes down only when the last client has gone.
TEST_F(SocketLinkTest, AnIdleClientHoldsNoOtherClientOfTheServerBack) {
  RecordingSubscriber subscriber({0x301U, 0x302U});
  subscriber.Start(9U);
  CMailboxSocket link;
  AMailbox mailbox(12U, &link);  // a server link whose state changes are traced
  // Declared after the mailbox, so it is destroyed first: a failed ASSERT returns from the
  // function, and the actor still stops before the mailbox, link and subscriber go away.
  struct Stopper {
    AMailbox& mailbox;
    ~Stopper() { mailbox.stop(); }  // also when a check ends the case early
  } stopper{mailbox};
  mailbox.start(20U);
  std::vector<unsigned> const pools = PoolFree();
  auto open = [](UnixCommHost& client) { return client.connect("MovPrc") && WaitFor([&] { return client.open(); }); };
  // Builds a 16-byte standard event by hand: the signal low byte first, so 0x302 becomes 02 03,
  // two zero header bytes, then the word at offset 4.
  auto message = [](QP::QSignal sig, uint32_t word) {
    std::vector<uint8_t> bytes(16U, 0U);
    bytes[0] = static_cast<uint8_t>(sig & 0xFFU);
    bytes[1] = static_cast<uint8_t>(sig >> 8);
    memcpy(bytes.data() + 4, &word, sizeof word);
    return bytes;
  };
  auto send = [&](UnixCommHost& client, QP::QSignal sig, uint32_t word) {
    std::vector<uint8_t> const bytes = message(sig, word);
    uint32_t written = 0U;
    return client.write(bytes.data(), static_cast<uint32_t>(bytes.size()), written) == 0;
  };
  // What a client gets within ms: the first word of a standard event, or -1 for nothing.
  auto reply = [](UnixCommHost& client, uint32_t ms) -> int64_t {
    (void)client.setReadTimeout(ms);
    uint8_t buffer[64];
    uint32_t length = 0U;
    // Eight bytes are the 4-byte header and the first word; anything shorter has no word to
    // return. The int64_t result keeps -1 apart from every 32-bit word.
    if (client.read(buffer, sizeof buffer, length) != 0 || length < 8U) return -1;
    uint32_t word = 0U;
    memcpy(&word, buffer + 4, sizeof word);
    return word;
  };
  auto post = [&](QP::QSignal sig, uint32_t word) {
    postToMailbox(&mailbox, static_cast<EStdMsg const*>(StdEvent(sig, word, 0U, 0U)), nullptr);
  };
  // The count is cumulative over the case. The one-second limit makes a client blocked behind the
  // idle one fail quickly.
  auto published = [&](size_t count) { return WaitFor([&] { return subscriber.Events().size() >= count; }, 1000); };

  UnixCommHost idle;
  // The idle client connects first, so a server that waited on its connections in turn would get
  // stuck on it.
  ASSERT_TRUE(open(idle));
  ASSERT_TRUE(WaitFor([&] { return Records("MAILBOX - HWI Ready (mbox)").size() == 1U; }));
  UnixCommHost user;
  ASSERT_TRUE(open(user));
  ASSERT_TRUE(send(user, 0x301U, 1U));
  EXPECT_TRUE(published(1U)) << "a client's message waited for the idle client";
  {
    UnixCommHost hub;  // one message on a connection of its own, then gone
    ASSERT_TRUE(open(hub));
    ASSERT_TRUE(send(hub, 0x302U, 2U));
    EXPECT_TRUE(published(2U)) << "a one-message client waited for the idle client";
    hub.close();
  }
  // This makes user the client read last, after hub. Waiting for the publication ensures the
  // message was read before the answer is posted; otherwise its destination would be undecided.
  ASSERT_TRUE(send(user, 0x301U, 3U));
  ASSERT_TRUE(published(3U));
  // The answer goes to the client that asked last, not to the idle one.
  post(0x310U, 40U);
  EXPECT_EQ(reply(user, 2000U), 40);
  // The idle client gets only a short wait, as silence is the expected result and user's answer
  // has already arrived.
  EXPECT_EQ(reply(idle, 100U), -1);
  // With the asker gone, the one still connected gets what follows.
  user.close();
  post(0x310U, 41U);
  EXPECT_EQ(reply(idle, 2000U), 41);
  ASSERT_TRUE(QF_waitIdle(5000U));
  // Just the two posts, 40 and 41, were sent; nothing was repeated to a second client.
  EXPECT_EQ(Records("MAILBOX - Sent Complete").size(), 2U);
  EXPECT_TRUE(Records("HWI Not Ready").empty());  // a client was connected all along
  idle.close();
  // Closing the last client must bring exactly one not-ready record, although two others left
  // earlier.
  ASSERT_TRUE(WaitFor([&] { return Records("MAILBOX ERROR - HWI Not Ready (mbox)").size() == 1U; }));
  EXPECT_TRUE(Records("read() error.").empty());
  std::vector<RecordingSubscriber::Event> const got = subscriber.Events();
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(got[0].sig, 0x301U);
  EXPECT_EQ(got[1].sig, 0x302U);
  EXPECT_EQ(got[2].sig, 0x301U);
  ASSERT_TRUE(QF_waitIdle(5000U));
  EXPECT_EQ(PoolFree(), pools);
}

TEST_F(SocketLinkTest, APythonPeersTableOfMessagesPublishesTheGoodOnesAndDropsTheRest) {
  RecordingSubscriber subscriber({0x301U});
  subscriber.Start(9U);
  CMailboxSocket link;
  AMailbox mailbox(6U, &link);
  mailbox.start(20U);
  std::vector<unsigned> const pools = PoolFree();
  // The script gets the path of the MovDash socket, the link that designator 6 serves.
  Child peer({"/usr/bin/python3", PeerScript("movdash_sender.py"), ScannerSocketPath("MovDash")},
             m_settings.Settings());
  std::string line;
  ASSERT_TRUE(peer.ReadLine(line));
  EXPECT_EQ(line, "sent");
  // Five good messages are expected; the counts further down account for four more, one too long
  // and three malformed.
  ASSERT_TRUE(WaitFor([&] { return subscriber.Events().size() == 5U; }, 10000));
  ASSERT_TRUE(QF_waitIdle(5000U));
  std::vector<RecordingSubscriber::Event> const got = subscriber.Events();
  ASSERT_EQ(got.size(), 5U);
  // Each good message carries its own index as first word, so this shows that the rejected ones
  // between or around them disturbed neither order nor content.
  for (uint32_t i = 0U; i < 5U; ++i) {
    uint32_t word = 0U;
    memcpy(&word, got[i].bytes.data() + 4, 4U);
    EXPECT_EQ(word, i);
  }
  uint32_t words[2];
  // Offset 8 is the second data word, after the header and the index; the two values would show
  // swapped bytes or words.
  memcpy(words, got[4].bytes.data() + 8, sizeof words);
  EXPECT_EQ(words[0], 0xDEADBEEFU);
  EXPECT_EQ(words[1], 0x12345678U);
  EXPECT_EQ(Records("Message too long (mbox,len)").size(), 1U);
  EXPECT_EQ(Records("MAILBOX - Bad message dropped (sig,mbox)").size(), 3U);
  EXPECT_EQ(Records("MAILBOX - Publish (sig,mbox)").size(), 5U);
  EXPECT_EQ(PoolFree(), pools);
  // Any assertion the framework recorded fails the case, even if all events came through.
  for (const assert_recorder::Report& r : assert_recorder::Reports()) ADD_FAILURE() << r.first << " " << r.second;
  // Input is closed before waiting, so a script that reads to the end of its input can finish.
  peer.CloseInput();
  (void)peer.Wait();
  mailbox.stop();
}

}  // namespace
