// The user-event actor's readers of link events: every prefix of a valid registration
// and user event and every byte flipped, rebuilt as the mailbox actor rebuilds them (a
// pool block of the size that came), with real queues.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>

#include <cstring>
#include <string>
#include <vector>

#include "Dash/gen/src/AUserEvent.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/qp/qs.h"
#include "platform/qp/qt/qf_qt.h"
#include "tests/Dash/support/panel_test_app.h"
#include "tests/Dash/support/published_message.h"
#include "tests/platform/qp/support/assert_recorder.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/support/damaged_input.h"

namespace {

class AUserEventDamagedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assert_recorder::Clear();
    QP::QF::init();
    QP::QF::poolInit(m_small, sizeof m_small, 16U);
    QP::QF::poolInit(m_medium, sizeof m_medium, 2048U);
    QP::QF::psInit(m_subscribers, 1024U);
    DebugLogInit(m_trace.data(), static_cast<uint32_t>(m_trace.size()), kDebugLogChannels);
    m_actor.start(AUserEvent::kPriority);
    QF_startWaitingActors();
    Deliver();
  }
  void TearDown() override {
    m_actor.stop();
    DebugLogClear();
    QP::QS::filterOff(QP::QS_ALL_RECORDS);
    (void)mq_unlink("/CUserEventQ.u1");
    for (const auto& report : assert_recorder::Reports()) ADD_FAILURE() << report.first << " " << report.second;
  }
  static void Deliver() { DeliverUntilIdle(); }
  static void Publish(const char* data, size_t size) { PublishWholeMessage(data, size); }

  PanelTestApp m_app{PanelTestApp::Mode::Headless};
  ScannerTestSettings m_settings;
  alignas(8) char m_small[128 * 16];
  alignas(8) char m_medium[32 * 2048];
  QP::QSubscrList m_subscribers[1024];
  std::vector<uint8_t> m_trace = std::vector<uint8_t>(kDebugLogTraceBufferSize);
  AUserEvent m_actor;
};

std::string Message(uint16_t sig, size_t size, const char* name) {
  std::string bytes(size, '\0');
  std::memcpy(&bytes[0], &sig, sizeof sig);
  std::memcpy(&bytes[4], name, std::strlen(name));
  return bytes;
}

TEST_F(AUserEventDamagedTest, EveryPrefixAndFlippedByteOfTheRequestsIsReadSafely) {
  std::string registration = Message(SHARED_USEREVENT_DI_REGISTER_USER_SIG, 76U, "u1");
  registration[72] = 60;
  std::string event = Message(SHARED_USEREVENT_DI_USER_EVENT_SIG, 80U, "u1");
  event[76] = 4;
  std::string unterminated = Message(SHARED_USEREVENT_DI_UNREGISTER_USER_SIG, 40U, "");
  std::memset(&unterminated[4], 'u', 36U);
  for (const std::string* valid : {&registration, &event, &unterminated}) {
    FeedDamagedInput(*valid, DamagedInputEnd::kExact, [](char* data, size_t size) { Publish(data, size); });
  }
  // The whole registration made the queue (the events filled it: prefixes that land in
  // a larger pool block are read with what the block held before, never past it).
  const mqd_t queue = mq_open("/CUserEventQ.u1", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_NE(queue, static_cast<mqd_t>(-1));
  if (queue != static_cast<mqd_t>(-1)) (void)mq_close(queue);
}

}  // namespace
