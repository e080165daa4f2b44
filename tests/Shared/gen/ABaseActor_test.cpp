/*
 * Runs ABaseActor objects on the framework and checks their start, their posting with postStd, the
 * event layout and the console reports. Player does the work: two of them, joined by peer, pass
 * ping and pong events back and forth, while a single one stores probe events for the case to
 * read. Cases that run an actor start it, post to it, wait with QF_waitIdle and only then look at
 * the results, which the actor's own thread has written.
 */
#include "Shared/gen/src/ABaseActor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/settings/scanner_settings.h"
#include "tests/platform/qp/support/framework_fixture.h"

namespace {

enum : QP::QSignal {
  kHelloSig = QP::Q_USER_SIG + 1U,
  kStartSig,
  kPingSig,
  kPongSig,
  kProbeSig,
};

constexpr uint32_t kRounds = 10000U;

// Plays one side of a request and reply exchange; records probe events.
class Player : public ABaseActor {
 public:
  Player(const char* name, uint32_t id) : ABaseActor(Q_STATE_CAST(&Player::Initial)) {
    setName(name);
    m_id = id;
  }
  // Ends the actor while the counters, mutex and probes that its handler uses still exist.
  ~Player() override { stop(); }

  // Not owned. It must be set before start when helloOnInit is true, because Initial posts through
  // it.
  Player* peer = nullptr;
  bool helloOnInit = false;
  std::atomic<uint32_t> pings{0U}, pongs{0U}, hellos{0U};
  std::atomic<bool> inOrder{true};
  std::mutex mutex;
  std::vector<EStdMsg> probes;

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const) {
    Player* const self = Q_ME(Player);
    // Runs in the starter's thread, before this actor's thread exists.
    if (self->helloOnInit) self->peer->postStd(kHelloSig, 1U);
    return Q_TRAN(&Player::Playing);
  }

  // One exchange is in flight at a time: ping n is answered by a pong with n, n+1 and n+2, and
  // that pong raises pongs to n+1, the number of the next ping. Pong 9999 makes pongs 10000, so no
  // ping follows and the framework can go idle.
  static QP::QState Playing(void* const me, QP::QEvt const* const e) {
    Player* const self = Q_ME(Player);
    // Framework signals such as entry also arrive here, without data words, so msg is read only
    // under signals sent with postStd.
    EStdMsg const* const msg = static_cast<EStdMsg const*>(e);
    switch (e->sig) {
      case kHelloSig: ++self->hellos; return Q_HANDLED();
      case kStartSig: self->peer->postStd(kPingSig, 0U); return Q_HANDLED();
      case kPingSig:
        if (msg->data0 != self->pings) self->inOrder = false;
        ++self->pings;
        self->peer->postStd(kPongSig, msg->data0, msg->data0 + 1U, msg->data0 + 2U);
        return Q_HANDLED();
      case kPongSig:
        if (msg->data0 != self->pongs || msg->data2 != msg->data0 + 2U) self->inOrder = false;
        if (++self->pongs < kRounds) self->peer->postStd(kPingSig, self->pongs);
        return Q_HANDLED();
      case kProbeSig: {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->probes.push_back(*msg);
        return Q_HANDLED();
      }
    }
    return Q_SUPER(&QP::QHsm::top);
  }
};

class BaseActorTest : public FrameworkTest {
 protected:
  static constexpr uint32_t kIdleMs = 20000U;
};

TEST_F(BaseActorTest, TwoActorsExchangeTenThousandEventsEachWayInOrder) {
  Player left("Left ", 1U), right("Right ", 2U);
  left.peer = &right;
  right.peer = &left;
  left.helloOnInit = true;
  // Taken before the exchange allocates its events, so an equal count at the end shows that their
  // blocks were given back.
  QP::QMPoolCtr const total = FreeBlocks();
  // The right actor goes first: left posts its hello during its own start, so right's queue must
  // already be there.
  right.start(21U);
  left.start(22U);
  left.postStd(kStartSig);
  ASSERT_TRUE(QF_waitIdle(kIdleMs));
  EXPECT_EQ(right.hellos, 1U);
  EXPECT_EQ(right.pings, kRounds);
  EXPECT_EQ(left.pongs, kRounds);
  EXPECT_TRUE(left.inOrder);
  EXPECT_TRUE(right.inOrder);
  EXPECT_EQ(FreeBlocks(), total);
  EXPECT_TRUE(assert_recorder::Reports().empty());
}

TEST_F(BaseActorTest, PostStdFillsTheDataWordsGivenAndZeroesTheRest) {
  Player actor("Probe ", 3U);
  actor.start(23U);
  actor.postStd(kProbeSig);
  actor.postStd(kProbeSig, 7U);
  actor.postStd(kProbeSig, 7U, 8U);
  actor.postStd(kProbeSig, 7U, 8U, 9U);
  ASSERT_TRUE(QF_waitIdle(kIdleMs));
  const uint32_t expected[][3] = {{0, 0, 0}, {7, 0, 0}, {7, 8, 0}, {7, 8, 9}};
  std::lock_guard<std::mutex> lock(actor.mutex);
  ASSERT_EQ(actor.probes.size(), 4U);
  for (size_t i = 0; i < 4U; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actor.probes[i].sig, kProbeSig);
    const uint32_t words[3] = {actor.probes[i].data0, actor.probes[i].data1, actor.probes[i].data2};
    EXPECT_EQ(std::memcmp(words, expected[i], sizeof words), 0);
  }
}

TEST_F(BaseActorTest, StandardEventIsTheHeaderAndThreeWordsLittleEndian) {
  EStdMsg msg{};
  // Stored low byte first, as 60 01; the two header bytes after it and data1 stay zero from the
  // braces.
  msg.sig = 0x0160U;
  msg.data0 = 0x04030201U;
  msg.data2 = 0x0C0B0A09U;
  unsigned char bytes[16];
  std::memcpy(bytes, &msg, sizeof bytes);
  const unsigned char expected[16] = {0x60, 0x01, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 9, 10, 11, 12};
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof bytes), 0);
}

TEST_F(BaseActorTest, ConstructionAndStartReportOnTheConsole) {
  uint8_t const before = ABaseActor::actorCount();
  uint8_t during = 0U;
  std::string text;
  {
    StdoutCapture capture;  // failures are reported after it ends
    {
      // The inner scope destroys the actor before the text is taken, so the exit line is in the
      // capture.
      Player actor("Main ", 160U);
      during = ABaseActor::actorCount();
      actor.start(7U);
      actor.postStd(kProbeSig);
      (void)QF_waitIdle(kIdleMs);  // the banner is printed before the first event
    }
    text = capture.Text();
  }
  EXPECT_EQ(during, static_cast<uint8_t>(before + 1U));
  // A real-time actor thread may print its banner before the start report is out.
  EXPECT_EQ(text.find("Construct Base\n"), 0U) << text;
  EXPECT_NE(text.find("\nMain has queue len(32), queue size(128), stack size(16)\n"), std::string::npos) << text;
  // The banner shows the actor's actual priority: under the "normal" policy (honoured
  // by the simulation build only) SCHED_OTHER 0; otherwise real time at 7, or 0 where
  // the port fell back to time-sharing for want of the privilege.
  size_t banner = text.find("] Prio= 0: QP Task(7)\n");
  if (!kScannerSimulationBuild && banner == std::string::npos) banner = text.find("] Prio= 7: QP Task(7)\n");
  ASSERT_NE(banner, std::string::npos) << text;
  // The last PID line up to the banner is also the first in the text, so none is printed ahead of
  // it.
  EXPECT_EQ(text.rfind("\nPID[", banner), text.find("\nPID[")) << text;
  EXPECT_NE(text.find("ERROR: QP Task(7) exiting\n"), std::string::npos) << text;
}

TEST_F(BaseActorTest, UnnamedActorIsNoNameWithIdZero) {
  // This actor is not started, so Initial does not run and the checks see what construction alone
  // leaves.
  struct Bare : ABaseActor {
    Bare() : ABaseActor(Q_STATE_CAST(&Bare::Initial)) {}
    static QP::QState Initial(void* const me, QP::QEvt const* const) { return Q_TRAN(&QP::QHsm::top); }
  } bare;
  EXPECT_STREQ(bare.name(), "No Name");
  EXPECT_EQ(bare.id(), 0U);
}

}  // namespace
