// The main actor's start-up with test doubles in the start order and a hand-driven
// clock: one actor per reply, a missing reply skipped after 3,500 ticks, Ready at the end.
#include "Dash/gen/src/AMain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Shared/common/src/DebugLog.h"
#include "platform/qp/qs.h"
#include "platform/qp/qt/qf_qt.h"
#include "tests/Dash/support/panel_test_app.h"
#include "tests/platform/qp/support/assert_recorder.h"
#include "tests/platform/qp/support/framework_fixture.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

// Runs the main actor's start-up with plain functions as starters, each of which notes its name
// and may post the reply the actor waits for. The starters take no arguments, so they find the
// actor through g_main, and the names are kept under g_mutex. A test sets every starter from 1 up,
// calls Start and then moves time on with Tick, which returns once the actor is idle again. The
// list of names then shows how far the start-up got.
AMAIN::AMain* g_main = nullptr;
std::mutex g_mutex;
std::vector<std::string> g_started;

void Record(const char* what) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_started.push_back(what);
}
std::vector<std::string> Started() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_started;
}

void ApplicationDouble() { Record("application"); }
void ReplyingFirst() {
  Record("first");
  // The reply is only queued here, from inside the start itself; the actor handles it after its
  // current step has ended.
  g_main->postStd(AMAIN::MAIN_INIT_REPLY_SIG, 162U);
}
void SilentSecond() { Record("second"); }  // its start never replies
void ReplyingThird() {
  Record("third");
  g_main->postStd(AMAIN::MAIN_INIT_REPLY_SIG, 163U);
}

class AMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assert_recorder::Clear();
    QP::QF::init();
    // One pool of 16-byte blocks is enough, since the messages posted here are all standard ones
    // with three data words.
    QP::QF::poolInit(m_small, sizeof m_small, 16U);
    QP::QF::psInit(m_subscribers, 1024U);
    DebugLogInit(m_trace.data(), static_cast<uint32_t>(m_trace.size()), kDebugLogChannels);
    AMAIN::AMain::SetApplicationStart(&ApplicationDouble);
    g_main = &m_main;
  }
  void TearDown() override {
    // Stopped before g_main is cleared, because a starter that still ran would go through that
    // pointer.
    m_main.stop();
    g_main = nullptr;
    DebugLogClear();
    QP::QS::filterOff(QP::QS_ALL_RECORDS);
    for (const auto& report : assert_recorder::Reports()) ADD_FAILURE() << report.first << " " << report.second;
  }
  void Start() {
    m_main.start(AMAIN::AMain::kPriority);
    QF_startWaitingActors();
    ASSERT_TRUE(QF_waitIdle(5000U));
  }
  static void Tick(unsigned count) {
    // Each call is one clock tick at rate 0. Time moves only here, so 3,500 ticks pass without any
    // real waiting.
    for (unsigned i = 0; i < count; ++i) QP::QF::tickX_(0U, nullptr);
    ASSERT_TRUE(QF_waitIdle(5000U));
  }

  PanelTestApp m_app{PanelTestApp::Mode::Headless};
  ScannerTestSettings m_settings;
  alignas(8) char m_small[64 * 16];
  QP::QSubscrList m_subscribers[1024];
  std::vector<uint8_t> m_trace = std::vector<uint8_t>(kDebugLogTraceBufferSize);
  AMAIN::AMain m_main;
};

TEST_F(AMainTest, StartsOneActorPerReplyAndSkipsAMissingReplyAfterTheTimeOut) {
  AMAIN::AMain::SetStarter(1U, &ReplyingFirst);
  AMAIN::AMain::SetStarter(2U, &SilentSecond);
  AMAIN::AMain::SetStarter(3U, &ReplyingThird);
  // The starters are set through static functions, not on the fixture's actor, so each test sets
  // all of them. A null one is passed over.
  for (unsigned order = 4U; order < AMAIN::AMain::kActorCount; ++order) AMAIN::AMain::SetStarter(order, nullptr);
  Start();
  EXPECT_TRUE(Started().empty());
  Tick(1U);
  EXPECT_TRUE(Started().empty());  // the application starts after 2 ticks
  Tick(1U);
  // The reply of the first lets the second start within the same tick; the second stays silent, so
  // the third has to wait.
  EXPECT_EQ(Started(), (std::vector<std::string>{"application", "first", "second"}));
  // One tick short of the time-out: 3,499 ticks must change nothing, and the next one starts the
  // third.
  Tick(AMAIN::AMain::kTimeoutTicks - 1U);
  EXPECT_EQ(Started().size(), 3U);
  EXPECT_FALSE(m_main.ready());
  Tick(1U);  // 3,500 ticks after the application start
  EXPECT_EQ(Started(), (std::vector<std::string>{"application", "first", "second", "third"}));
  EXPECT_TRUE(m_main.ready());
  EXPECT_EQ(m_main.replyCount(), 4U);
  EXPECT_EQ(m_main.completeCount(), 4U);
  Tick(AMAIN::AMain::kTimeoutTicks * 2U);  // not re-armed: nothing more happens
  EXPECT_TRUE(m_main.ready());
  EXPECT_EQ(m_main.replyCount(), 4U);
}

TEST_F(AMainTest, AllRepliesInTimeEndInReadyAndALateReplyStartsNothing) {
  AMAIN::AMain::SetStarter(1U, &ReplyingFirst);
  for (unsigned order = 2U; order < AMAIN::AMain::kActorCount; ++order) AMAIN::AMain::SetStarter(order, nullptr);
  // Captures from before the start, so everything the actor prints from here on can be searched.
  StdoutCapture out;
  Start();
  Tick(2U);
  EXPECT_EQ(Started(), (std::vector<std::string>{"application", "first"}));
  EXPECT_TRUE(m_main.ready());
  // The actor is already Ready, so this reply is only printed with its three words. It starts
  // nothing, and the reply count stays at 2.
  m_main.postStd(AMAIN::MAIN_INIT_REPLY_SIG, 7U, 8U, 9U);
  m_main.postStd(AMAIN::MAIN_PING_SIG, 1U, 2U, 0xABU);
  // A signal the actor does not know, to bring out the line about a dropped message.
  m_main.postStd(0x7001U);
  ASSERT_TRUE(QF_waitIdle(5000U));
  EXPECT_EQ(Started().size(), 2U);
  const std::string text = out.Text();
  EXPECT_NE(text.find("ERROR: Main INIT REPLY too later (0x6002), count (0x2) DATA (0x7,0x8,0x9)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("AMain Ping (0x6001)DATA (0x1,0x2,0xab)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Main Dropped Message (0x7001)\n"), std::string::npos) << text;
  Tick(AMAIN::AMain::kTimeoutTicks);  // the time-out was disarmed
  EXPECT_EQ(text.find("Problem"), std::string::npos);
  EXPECT_EQ(m_main.replyCount(), 2U);
}

TEST_F(AMainTest, ASecondApplicationStartChangesNothing) {
  for (unsigned order = 1U; order < AMAIN::AMain::kActorCount; ++order) AMAIN::AMain::SetStarter(order, nullptr);
  // Has to follow the loop, which has just set this place to null as well.
  AMAIN::AMain::SetStarter(1U, &SilentSecond);
  Start();
  Tick(2U);
  EXPECT_EQ(Started(), (std::vector<std::string>{"application", "second"}));
  // Posted by hand while the actor still waits for the silent starter: "application" must not be
  // noted a second time, and the actor must not become ready.
  m_main.postStd(AMAIN::MAIN_INIT_TIMEOUT_SIG);
  ASSERT_TRUE(QF_waitIdle(5000U));
  EXPECT_EQ(Started().size(), 2U);
  EXPECT_EQ(m_main.replyCount(), 1U);
  EXPECT_EQ(m_main.completeCount(), 2U);
  EXPECT_FALSE(m_main.ready());
}

}  // namespace
