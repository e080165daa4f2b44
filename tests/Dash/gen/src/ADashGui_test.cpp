// The GUI actor on the framework's Qt port, with a recording target in the dialog's
// place: every event becomes one dialog call with its values unchanged.
#include "Dash/gen/src/ADashGui.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Dash/external/src/DashLights.h"
#include "Dash/gen/src/DashGuiBridge.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/EStdMsg.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/qp/qs.h"
#include "platform/qp/qt/qf_qt.h"
#include "tests/Dash/support/panel_test_app.h"
#include "tests/platform/qp/support/assert_recorder.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

std::string Text(const char* format, uint32_t a = 0U, uint32_t b = 0U, uint32_t c = 0U) {
  char text[128];
  snprintf(text, sizeof text, format, a, b, c);
  return text;
}

// Each call becomes one string of its name and arguments, so a single vector comparison checks
// order, number and values together. Signed arguments pass through uint32_t: a -1 would be
// recorded as 4294967295. The vector has no lock, so it is read only once the framework is idle.
class RecordingTarget : public DashGuiTarget {
 public:
  std::vector<std::string> calls;
  QString lastText;
  void ShowScreen(int32_t code) override { calls.push_back(Text("ShowScreen %u", code)); }
  void SetSequenceCount(int32_t count) override { calls.push_back(Text("SetSequenceCount %u", count)); }
  void ShowProgress(uint32_t a, uint32_t b, uint32_t c) override {
    calls.push_back(Text("ShowProgress %u %u %u", a, b, c));
  }
  void ButtonEvent(int button, int state) override { calls.push_back(Text("ButtonEvent %u %u", button, state)); }
  void LoadLanguage(int32_t n) override { calls.push_back(Text("LoadLanguage %u", n)); }
  void EventNotification(uint32_t id, uint32_t severity, const QString& text) override {
    calls.push_back(Text("EventNotification %u %u", id, severity));
    // Kept beside the string because Text formats numbers only; it holds the text of the latest
    // notification.
    lastText = text;
  }
  void ClearEvent(uint32_t id) override { calls.push_back(Text("ClearEvent %u", id)); }
  void PopulateProfile(const uint8_t* record) override { calls.push_back(Text("PopulateProfile %u", record[0])); }
  void CaptureScreen() override { calls.push_back("CaptureScreen"); }
  void ShowShutdown() override { calls.push_back("ShowShutdown"); }
  void SetMeters(const CMeterValues* m) override {
    // Three fields spread over the record: in the meters test they are words 0, 6 and 9, so a
    // shifted layout shows up as wrong numbers.
    calls.push_back(Text("SetMeters %u %u %u", m->totalPages, m->powerOnMinutes, m->rearLampMinutes));
  }
  void SetPerfMeters(uint32_t a, uint32_t b) override { calls.push_back(Text("SetPerfMeters %u %u", a, b)); }
  void RegisterUser(const char* name) override { calls.push_back(std::string("RegisterUser ") + name); }
  void UnregisterUser(const char* name) override { calls.push_back(std::string("UnregisterUser ") + name); }
  void ShowLock() override { calls.push_back("ShowLock"); }
  void OnLockNotification(const CLockNotification* r) override {
    calls.push_back(Text("OnLockNotification %u %u", r->kind, r->interfaceId));
  }
  void CalibrationRequested() override { calls.push_back("CalibrationRequested"); }
  void NotifyNewConfiguration() override { calls.push_back("NotifyNewConfiguration"); }
  void StatusChange(uint32_t iface, uint32_t state) override {
    calls.push_back(Text("StatusChange %u %u", iface, state));
  }
};

// Stands in the main actor's place: records the start-up replies.
class MainStandIn : public QP::QActive {
 public:
  MainStandIn() : QActive(Q_STATE_CAST(&MainStandIn::Initial)), m_queue() {}
  ~MainStandIn() override { stop(); }
  void Start() { start(57U, m_queue, 8U, nullptr, 0U); }
  std::vector<std::string> Replies() {
    // The copy is made under the lock, so Active can append to the member while the caller still
    // compares its own vector.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_replies;
  }

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const) { return Q_TRAN(&MainStandIn::Active); }
  static QP::QState Active(void* const me, QP::QEvt const* const e) {
    // Signals below Q_USER_SIG are the framework's own, such as entry and exit. Passing them to
    // the top state keeps them out of the replies.
    if (e->sig < QP::Q_USER_SIG) return Q_SUPER(&QP::QHsm::top);
    MainStandIn* const self = Q_ME(MainStandIn);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    // The cast holds only for EStdMsg events, so nothing else may be posted here. Signal 0x6002
    // with data0 162 is stored as "0x6002 162".
    self->m_replies.push_back(Text("0x%X %u", e->sig, static_cast<EStdMsg const*>(e)->data0));
    return Q_HANDLED();
  }
  std::mutex m_mutex;
  std::vector<std::string> m_replies;
  QP::QEvt const* m_queue[8];
};

class ADashGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops assertions recorded earlier, so that TearDown reports only those of this test.
    assert_recorder::Clear();
    QP::QF::init();
    // Pools have to be registered from the smallest block size up, because an event takes its
    // block from the first pool that fits. A plain EStdMsg fills a 16-byte block; anything larger
    // goes to the 2048-byte pool.
    QP::QF::poolInit(m_small, sizeof m_small, 16U);
    QP::QF::poolInit(m_medium, sizeof m_medium, 2048U);
    QP::QF::psInit(m_subscribers, 1024U);
    DebugLogInit(m_trace.data(), static_cast<uint32_t>(m_trace.size()), kDebugLogChannels);
    // Keeps only what follows the last slash of the path, so a write of "timer" to a file named
    // trigger is stored as "trigger=timer". No light file is touched.
    DashSetTextFileWriter([this](const std::string& path, const std::string& text) {
      m_led.push_back(path.substr(path.rfind('/') + 1U) + "=" + text);
    });
    // The target and the main actor are set before the GUI actor starts, since its initial
    // transition already sends a reply.
    DashGuiBridgeSetTarget(&m_target);
    m_main.Start();
    ADashGui::SetMainActor(&m_main);
    ADASHGUI::l_dashgui.start(ADashGui::kPriority, nullptr, 0U, nullptr, 0U);
    QF_startWaitingActors();
  }
  void TearDown() override {
    ADASHGUI::l_dashgui.stop();
    m_main.stop();
    ADashGui::SetMainActor(nullptr);
    DashGuiBridgeSetTarget(nullptr);
    DashSetTextFileWriter({});
    DebugLogClear();
    QP::QS::filterOff(QP::QS_ALL_RECORDS);
    for (const auto& report : assert_recorder::Reports()) ADD_FAILURE() << report.first << " " << report.second;
  }
  void PostStd(QP::QSignal sig, uint32_t d0 = 0U, uint32_t d1 = 0U, uint32_t d2 = 0U) {
    // Q_NEW leaves the data words as the pool block had them, so all three are set. After the post
    // the framework owns the event and may recycle it, so it must not be used again.
    EStdMsg* const e = Q_NEW(EStdMsg, sig);
    e->data0 = d0;
    e->data1 = d1;
    e->data2 = d2;
    ADASHGUI::l_dashgui.POST(e, nullptr);
    Deliver();
  }
  template <class Event>
  void Post(Event* e) {
    ADASHGUI::l_dashgui.POST(e, nullptr);
    Deliver();
  }
  static void Deliver() {
    // Qt events are processed while idleness is polled. A failed ASSERT leaves only this function:
    // the test is marked as failed but carries on with its next line.
    ASSERT_TRUE(ProcessEventsUntil([] { return QF_waitIdle(0U); }, 5000));
  }
  std::string Dump() {
    char* text = nullptr;
    size_t size = 0U;
    FILE* const stream = open_memstream(&text, &size);
    DebugLogDump(stream, 0, 0U);
    // The stream's buffer and size are final only after the close, so the string is built
    // afterwards. The buffer then belongs to the caller and has to be freed.
    fclose(stream);
    std::string const all(text, size);
    free(text);
    return all;
  }

  // Declared first, so the application object is built before the other members and destroyed
  // after them.
  PanelTestApp m_app{PanelTestApp::Mode::Headless};
  ScannerTestSettings m_settings;
  alignas(8) char m_small[64 * 16];
  alignas(8) char m_medium[8 * 2048];
  QP::QSubscrList m_subscribers[1024];
  std::vector<uint8_t> m_trace = std::vector<uint8_t>(kDebugLogTraceBufferSize);
  RecordingTarget m_target;
  std::vector<std::string> m_led;
  MainStandIn m_main;
};

TEST_F(ADashGuiTest, InitialTransitionRepliesToTheMainActor) {
  // SetUp starts the actors without waiting, so the reply may still be queued until the framework
  // is idle.
  ASSERT_TRUE(QF_waitIdle(5000U));
  EXPECT_EQ(m_main.Replies(), std::vector<std::string>{"0x6002 162"});
}

TEST_F(ADashGuiTest, EverySignalReachesItsDialogOperationWithItsValues) {
  // One row per signal: the data words posted and the one call they must cause. Words a signal
  // does not use stay 0.
  const struct {
    QP::QSignal sig;
    uint32_t d0, d1, d2;
    const char* call;
  } rows[] = {
      {ADASHGUI::DI_SHOW_SCREEN_SIG, 6U, 0U, 0U, "ShowScreen 6"},
      {ADASHGUI::NT_SEQUENCE_COUNT_SIG, 1234U, 0U, 0U, "SetSequenceCount 1234"},
      {ADASHGUI::NT_PROGESS_UPDATE_SIG, 40U, 1U, 7U, "ShowProgress 40 1 7"},
      {ADASHGUI::NT_BUTTON_EVENT_SIG, 4U, 2U, 0U, "ButtonEvent 4 2"},  // dwell
      {ADASHGUI::DI_SET_LANGUAGE_SIG, 14U, 0U, 0U, "LoadLanguage 14"},
      {SHARED_DASH_DI_CLEAR_EVENT_ID_SIG, 1083U, 0U, 0U, "ClearEvent 1083"},
      {ADASHGUI::DI_CAPTURE_SCREEN_SIG, 0U, 0U, 0U, "CaptureScreen"},
      {SHARED_DASH_RP_PERF_METERS_SIG, 10001U, 5U, 0U, "SetPerfMeters 10001 5"},
      {ADASHGUI::DI_SHOW_LOCK_MSG_SIG, 0U, 0U, 0U, "ShowLock"},
      {SHARED_DASH_NT_CALIBRATION_REQUEST_SIG, 0U, 0U, 0U, "CalibrationRequested"},
      {SHARED_DASH_NT_CONFIGURATION_ACTIVE_SIG, 0U, 0U, 0U, "NotifyNewConfiguration"},
      {ADASHGUI::NT_CONFIGURATION_ACTIVE_EVENT_SIG, 0U, 0U, 0U, "NotifyNewConfiguration"},
      {ADASHGUI::NT_NETWORK_STATUS_SIG, 2U, 1U, 0U, "StatusChange 2 1"},
  };
  for (const auto& row : rows) {
    m_target.calls.clear();
    PostStd(row.sig, row.d0, row.d1, row.d2);
    // Comparing with a one-element vector also fails when a signal reaches the dialog twice or
    // causes a second, different call.
    EXPECT_EQ(m_target.calls, std::vector<std::string>{row.call}) << row.sig;
  }
  m_target.calls.clear();
  // Kept out of the table because it has a second effect, the light writes. The data word 4 does
  // not show in the call.
  PostStd(SHARED_DASH_NT_SHUTDOWN_INITIATED_SIG, 4U);
  EXPECT_EQ(m_target.calls, std::vector<std::string>{"ShowShutdown"});
  // The order counts: in the Linux LED class the two delay files exist only after the timer
  // trigger has been chosen. The values make the light blink 500 ms on and 500 ms off.
  EXPECT_EQ(m_led, (std::vector<std::string>{"trigger=timer", "delay_on=500", "delay_off=500"}));
}

TEST_F(ADashGuiTest, ClearEventsCallsOnlyForNonZeroIdsAndTheTextStopsAtTheFirstZeroUnit) {
  EDashClearEvents* const none = Q_NEW(EDashClearEvents, SHARED_DASH_DI_CLEAR_EVENTS_SIG);
  std::memset(none->ids, 0, sizeof none->ids);
  Post(none);
  EXPECT_TRUE(m_target.calls.empty());
  EDashClearEvents* const some = Q_NEW(EDashClearEvents, SHARED_DASH_DI_CLEAR_EVENTS_SIG);
  std::memset(some->ids, 0, sizeof some->ids);
  // Two ids far apart with zeros around them: a zero slot has to be skipped and must not end the
  // scan, or the 9 in slot 29 would be missed.
  some->ids[3] = 7U;
  some->ids[29] = 9U;
  Post(some);
  EXPECT_EQ(m_target.calls, (std::vector<std::string>{"ClearEvent 7", "ClearEvent 9"}));

  // With 127 units no zero unit exists, so the length of the field must end the text; with 5 the
  // zero unit must end it.
  for (int units : {127, 5}) {
    m_target.calls.clear();
    EDashEventNotification* const e = Q_NEW(EDashEventNotification, ADASHGUI::NT_EVENT_SIG);
    std::memset(e->payload, 0, sizeof e->payload);
    uint32_t const id = 1083U;
    // Copied bytewise because the offset need not be aligned for a uint32_t. The id is in the
    // machine's byte order, unlike the big-endian text.
    std::memcpy(e->payload + kDashEventIdOffset, &id, sizeof id);
    for (int i = 0; i < 127; ++i) {
      e->payload[kDashEventTextOffset + 2 * i] = 0x04;  // big-endian U+0410 'А'
      // Past the wanted length the low byte is 0x00 but the high byte stays 0x04, so those units
      // are 0x0400 and not zero. Reading on past the end would therefore lengthen the text.
      e->payload[kDashEventTextOffset + 2 * i + 1] = i < units ? 0x10 : 0x00;
    }
    // Clears the high byte of the first unit after the text. For 5 units, unit 5 becomes 0x0000
    // while units 6 to 126 stay 0x0400.
    if (units < 127) e->payload[kDashEventTextOffset + 2 * units] = 0x00;  // a zero unit ends it
    e->payload[kDashEventSeverityOffset] = 5U;
    Post(e);
    EXPECT_EQ(m_target.calls, std::vector<std::string>{"EventNotification 1083 5"});
    EXPECT_EQ(m_target.lastText, QString(units, QChar(0x0410)));
  }
}

TEST_F(ADashGuiTest, WithoutADialogEveryEventIsTracedAndDroppedAndUnknownSignalsAreDropped) {
  DashGuiBridgeSetTarget(nullptr);  // and no dialog exists: the headless panel
  PostStd(ADASHGUI::DI_SHOW_SCREEN_SIG, 2U);
  // The shared event signal serves as the unknown one; the actor's own is the NT_EVENT_SIG of its
  // namespace.
  PostStd(SHARED_DASH_NT_EVENT_SIG);
  EXPECT_TRUE(m_target.calls.empty());
  std::string const dump = Dump();
  EXPECT_NE(dump.find("DASHGUI: Show Screen"), std::string::npos) << dump;
  EXPECT_NE(dump.find("DASHGUI: Dropped Msg"), std::string::npos) << dump;
  // This trace comes from the start in SetUp, which is why the trace buffer is set up before the
  // actors.
  EXPECT_NE(dump.find("DASHGUI: Initial Transition"), std::string::npos) << dump;
}

// Events rebuilt from a link take a block of the size the peer sent: one shorter than
// the signal's layout is traced and not read, and a user name never runs past 64
// characters or its event.
TEST_F(ADashGuiTest, ShortEventsAreNotReadAndUserNamesStopAtSixtyFourCharacters) {
  for (QP::QSignal const sig :
       {static_cast<QP::QSignal>(ADASHGUI::NT_EVENT_SIG), static_cast<QP::QSignal>(SHARED_DASH_DI_CLEAR_EVENTS_SIG),
        static_cast<QP::QSignal>(SHARED_DASH_NT_LOCK_NOTIFICATION_SIG),
        static_cast<QP::QSignal>(SHARED_DASH_RP_METERS_SIG)}) {
    EStdMsg* const e = Q_NEW(EStdMsg, sig);  // a 16-byte block
    // The filler is non-zero on purpose: zero ids are skipped when events are cleared, so a
    // wrongly read block of zeros would cause no call and go unnoticed.
    e->data0 = 0x01010101U;
    e->data1 = e->data2 = 0x01010101U;
    Post(e);
    EXPECT_TRUE(m_target.calls.empty()) << sig;
  }
  // One trace for each of the four signals. The search goes on one character after each hit, so no
  // hit is counted twice.
  EXPECT_EQ(4U, [&] {
    std::string const dump = Dump();
    size_t count = 0;
    for (size_t at = dump.find("DASHGUI: Short event dropped"); at != std::string::npos;
         at = dump.find("DASHGUI: Short event dropped", at + 1)) {
      ++count;
    }
    return count;
  }());

  struct EUser : QP::QEvt {
    // Longer than the 64-character limit, so the limit and not the end of the event has to cut the
    // name.
    char name[100];
  };
  EUser* const longName = Q_NEW(EUser, SHARED_DASH_NT_USER_REGISTERED_SIG);
  std::memset(longName->name, 'u', sizeof longName->name);  // no terminating zero
  Post(longName);
  EUser* const shortName = Q_NEW(EUser, SHARED_DASH_NT_USER_UNREGISTERED_SIG);
  std::memset(shortName->name, 0, sizeof shortName->name);
  // Only the five letters are copied; the terminating zero comes from the memset before.
  std::memcpy(shortName->name, "alice", 5U);
  Post(shortName);
  EStdMsg* const tiny = Q_NEW(EStdMsg, SHARED_DASH_NT_USER_REGISTERED_SIG);  // 12 bytes of text, none zero
  // Fills data0 to data2 in one go. Here the event ends before the 64 characters do, so the name
  // must stop after 12.
  std::memset(&tiny->data0, 'v', 12U);
  Post(tiny);
  EXPECT_EQ(m_target.calls, (std::vector<std::string>{"RegisterUser " + std::string(64U, 'u'), "UnregisterUser alice",
                                                      "RegisterUser " + std::string(12U, 'v')}));
}

// The meters reply as a link rebuilds it: made with the size that came, in a pool block
// that may be much larger. Only a reply holding the whole 40-byte record is read.
TEST_F(ADashGuiTest, AMetersReplyIsReadOnlyWhenItHoldsTheWholeRecord) {
  const struct {
    size_t size;  // header included
    // The limit is 44: a 4-byte header and the 40-byte record. 43 is one byte short, and 60 shows
    // that extra bytes do no harm.
    bool read;
  } cases[] = {{20U, false}, {43U, false}, {44U, true}, {60U, true}};
  size_t dropped = 0U;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    m_target.calls.clear();
    // Q_NEW would take the size from a type; newX_ takes it as a number, so an event can have a
    // length that matches no type.
    QP::QEvt* const e = QP::QF::newX_(static_cast<uint32_t>(c.size), static_cast<QP::QEQueueCtr>(0U),
                                      static_cast<QP::QSignal>(SHARED_DASH_RP_METERS_SIG));
    ASSERT_NE(e, nullptr);
    // Pool ids start at 1, hence the subtraction. All the sizes exceed 16 and land in a 2048-byte
    // block, so the block size cannot tell a short reply from a whole one.
    ASSERT_GE(QP::QF_pool_[e->poolId_ - 1U].getBlockSize(), 44U);  // the block would hold the record
    uint32_t words[14];
    for (uint32_t i = 0; i < 14U; ++i) words[i] = 1000U + i;
    // Fourteen words are 56 bytes, just what the 60-byte case needs. For 43 bytes the copy ends
    // inside the tenth word.
    std::memcpy(reinterpret_cast<uint8_t*>(e) + sizeof(QP::QEvt), words, c.size - sizeof(QP::QEvt));
    Post(e);
    if (c.read) {
      EXPECT_EQ(m_target.calls, std::vector<std::string>{"SetMeters 1000 1006 1009"});
    } else {
      EXPECT_TRUE(m_target.calls.empty());
      ++dropped;
    }
    std::string const dump = Dump();
    size_t count = 0;
    for (size_t at = dump.find("DASHGUI: Short event dropped"); at != std::string::npos;
         at = dump.find("DASHGUI: Short event dropped", at + 1)) {
      ++count;
    }
    // The trace is not emptied between cases, so the expected count runs on: 1, 2, 2, 2.
    EXPECT_EQ(count, dropped) << dump;
  }
}

TEST_F(ADashGuiTest, SubscribedSharedSignalsArriveByPublishing) {
  EStdMsg* const e = Q_NEW(EStdMsg, SHARED_DASH_DI_CLEAR_EVENT_ID_SIG);
  e->data0 = 42U;
  e->data1 = e->data2 = 0U;
  // Publishing reaches only actors that subscribed to the signal, so the call proves the
  // subscription; a direct post would arrive without one.
  QP::QF::publish_(e, nullptr);
  Deliver();
  EXPECT_EQ(m_target.calls, std::vector<std::string>{"ClearEvent 42"});
}

}  // namespace
