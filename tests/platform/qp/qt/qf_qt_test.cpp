// The Qt port: the GUI actor's events are dispatched in the Qt event loop of the
// application's thread, under a QApplication (offscreen) and a QCoreApplication.
#include "platform/qp/qt/qf_qt.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "Shared/gen/src/EStdMsg.h"
#include "platform/qp/qpcpp.h"
#include "platform/qp/qt/gui_qm_active.h"
#include "tests/Dash/support/panel_test_app.h"
#include "tests/platform/qp/support/assert_recorder.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

enum : QP::QSignal { kMsgSig = QP::Q_USER_SIG + 1U, kGoSig, kTimeoutSig };
constexpr uint32_t kMessages = 1000U;
constexpr uint_fast8_t kGuiPrio = 26U;
constexpr uint_fast8_t kSenderPrio = 30U;

// The GUI actor: records which thread handled each message, and its data word.
class GuiRecorder : public QP::GuiQMActive {
 public:
  GuiRecorder() : GuiQMActive(Q_STATE_CAST(&GuiRecorder::Initial)), m_timeout(this, kTimeoutSig) {}
  ~GuiRecorder() override { stop(); }

  std::thread::id initThread;
  bool initDone = false;
  std::vector<std::thread::id> threads;
  std::vector<uint32_t> values;
  std::vector<int> timeoutTicks;
  int tick = 0;             // set by the test before each manual tick
  uint32_t quitAfter = 0U;  // ends the event loop with code 7 after this many messages
  QP::QTimeEvtCtr armFor = 0U;

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const) {
    GuiRecorder* const self = Q_ME(GuiRecorder);
    self->initThread = std::this_thread::get_id();
    self->initDone = true;
    if (self->armFor != 0U) self->m_timeout.armX(self->armFor);
    return Q_TRAN(&GuiRecorder::Active);
  }
  static QP::QState Active(void* const me, QP::QEvt const* const e) {
    GuiRecorder* const self = Q_ME(GuiRecorder);
    switch (e->sig) {
      case kMsgSig:
        self->threads.push_back(std::this_thread::get_id());
        self->values.push_back(Q_EVT_CAST(EStdMsg)->data0);
        if (self->quitAfter != 0U && self->values.size() == self->quitAfter) QCoreApplication::exit(7);
        return Q_HANDLED();
      case kTimeoutSig: self->timeoutTicks.push_back(self->tick); return Q_HANDLED();
      default: return Q_SUPER(&QP::QHsm::top);
    }
  }
  QP::QTimeEvt m_timeout;
};

// An actor with a thread of its own that posts the messages to the GUI actor.
class Sender : public QP::QActive {
 public:
  explicit Sender(QP::QActive* target) : QActive(Q_STATE_CAST(&Sender::Initial)), m_target(target), m_queue() {}
  ~Sender() override { stop(); }
  void Start() { start(kSenderPrio, m_queue, 8U, nullptr, 0U); }
  std::thread::id thread;

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const) {
    Sender* const self = Q_ME(Sender);
    static QP::QEvt const go{kGoSig, 0U, 0U};
    self->POST(&go, self);
    return Q_TRAN(&Sender::Active);
  }
  static QP::QState Active(void* const me, QP::QEvt const* const e) {
    Sender* const self = Q_ME(Sender);
    if (e->sig != kGoSig) return Q_SUPER(&QP::QHsm::top);
    self->thread = std::this_thread::get_id();
    for (uint32_t i = 0U; i < kMessages; ++i) {
      EStdMsg* const m = Q_NEW(EStdMsg, kMsgSig);
      m->data0 = i;
      m->data1 = m->data2 = 0U;
      self->m_target->POST(m, self);
    }
    return Q_HANDLED();
  }
  QP::QActive* m_target;
  QP::QEvt const* m_queue[8];
};

class QtPortTest : public ::testing::TestWithParam<PanelTestApp::Mode> {
 protected:
  void SetUp() override {
    m_app = std::make_unique<PanelTestApp>(GetParam());
    QP::QF::init();
    QP::QF::poolInit(m_pool, sizeof m_pool, sizeof(EStdMsg));
    QP::QF::psInit(m_subscribers, 64U);
    assert_recorder::Clear();
    qp_callbacks::SetStartupRate(100U);
  }
  void TearDown() override { EXPECT_TRUE(assert_recorder::Reports().empty()); }

  ScannerTestSettings m_settings;
  std::unique_ptr<PanelTestApp> m_app;
  alignas(8) char m_pool[(kMessages + 64U) * 16U];
  QP::QSubscrList m_subscribers[64];
};

TEST_P(QtPortTest, ThousandPostsFromAnActorThreadAreDispatchedInOrderInTheGuiThread) {
  GuiRecorder gui;
  gui.quitAfter = kMessages;
  Sender sender(&gui);
  gui.start(kGuiPrio, nullptr, 0U, nullptr, 0U);  // the Qt event queue carries its events
  sender.Start();
  // Started before the framework runs: the initial transitions wait for the run.
  EXPECT_FALSE(gui.initDone);

  int const result = QP::QF::run();

  EXPECT_EQ(result, 7);  // the event loop's exit code
  EXPECT_EQ(gui.initThread, std::this_thread::get_id());
  ASSERT_EQ(gui.values.size(), kMessages);
  for (uint32_t i = 0U; i < kMessages; ++i) {
    ASSERT_EQ(gui.values[i], i);
    ASSERT_EQ(gui.threads[i], std::this_thread::get_id());
  }
  EXPECT_NE(sender.thread, std::this_thread::get_id());
  EXPECT_EQ(qp_callbacks::StartupCalls(), 1);
  EXPECT_EQ(QP::QF_pool_[0].getNFree(), QP::QF_pool_[0].getNTot());  // every message went back
}

TEST_P(QtPortTest, TimeEventOfHundredTicksFiresOnTheHundredthManualTick) {
  GuiRecorder gui;
  gui.armFor = 100U;
  gui.start(kGuiPrio, nullptr, 0U, nullptr, 0U);
  EXPECT_FALSE(gui.initDone);
  QF_startWaitingActors();  // what QF::run does first; here the test ticks by hand
  ASSERT_TRUE(gui.initDone);
  for (int tick = 1; tick <= 150; ++tick) {
    gui.tick = tick;
    QP::QF::tickX_(0U, nullptr);
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(gui.timeoutTicks, std::vector<int>{100});
}

TEST_P(QtPortTest, WaitIdleSeesTheGuiActorsPendingEventsAndStopDropsThem) {
  GuiRecorder gui;
  gui.start(kGuiPrio, nullptr, 0U, nullptr, 0U);
  QF_startWaitingActors();
  for (uint32_t i = 0U; i < 3U; ++i) {
    EStdMsg* const m = Q_NEW(EStdMsg, kMsgSig);
    m->data0 = i;
    gui.POST(m, nullptr);
  }
  EXPECT_FALSE(QF_waitIdle(50U));  // queued for the GUI thread, which is this one
  ASSERT_TRUE(ProcessEventsUntil([&gui] { return gui.values.size() == 3U; }, 5000));
  EXPECT_TRUE(QF_waitIdle(1000U));
  // Queued but never delivered: stop returns the events to their pool.
  for (uint32_t i = 0U; i < 5U; ++i) gui.POST(Q_NEW(EStdMsg, kMsgSig), nullptr);
  gui.stop();
  EXPECT_EQ(QP::QF_pool_[0].getNFree(), QP::QF_pool_[0].getNTot());
  QCoreApplication::processEvents();  // the stale deliveries find nothing
  EXPECT_EQ(gui.values.size(), 3U);
}

std::atomic<int> g_ticks{0};
std::atomic<int> g_drainsAfterTick{0};
void CountDrain() {
  if (g_drainsAfterTick.load() < g_ticks.load()) ++g_drainsAfterTick;  // one drain follows each tick
}

TEST_P(QtPortTest, StopEndsTheRunWithExitCodeZeroAndTheDrainFollowsEveryTick) {
  qp_callbacks::SetTickHook([] {
    EXPECT_EQ(g_drainsAfterTick.load(), g_ticks.load());  // the previous tick's drain ran
    if (++g_ticks == 5) QP::QF::stop();                   // from the ticker thread
  });
  QF_setTickDrain(&CountDrain);
  EXPECT_EQ(QP::QF::run(), 0);
  QF_setTickDrain(nullptr);
  qp_callbacks::SetTickHook({});
  EXPECT_GE(g_ticks.load(), 5);
  EXPECT_EQ(g_drainsAfterTick.load(), g_ticks.load());
  EXPECT_EQ(qp_callbacks::CleanupCalls(), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, QtPortTest, ::testing::Values(PanelTestApp::Mode::Gui, PanelTestApp::Mode::Headless),
                         [](const ::testing::TestParamInfo<PanelTestApp::Mode>& info) {
                           return info.param == PanelTestApp::Mode::Gui ? "Gui" : "Headless";
                         });

}  // namespace
