// Fuzz target of the panel's readers of link events: the input is one message as the
// mailbox actor rebuilds it (an event of the size that came, its signal from bytes 0 and
// 1), published to the state machine, which runs in its own thread, and to the GUI actor,
// which runs in this thread's Qt event loop (headless) and hands what it reads to a
// target that reads every byte of it; the input ends when every actor is idle. The state
// machine's display requests and button configuration go to a sink, light writes are
// dropped, and the trace export and settings store live in a temporary folder of the
// target's own.
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "Dash/external/src/DashLights.h"
#include "Dash/gen/src/ADash.h"
#include "Dash/gen/src/ADashGui.h"
#include "Dash/gen/src/DashGuiBridge.h"
#include "Shared/common/src/DebugLog.h"
#include "platform/qp/qpcpp.h"
#include "platform/qp/qt/qf_qt.h"
#include "platform/settings/scanner_settings.h"

void QP::QF::onStartup() {}
void QP::QF::onCleanup() {}
void QF_onClockTick() {}
extern "C" void Q_onAssert(char const*, int) { abort(); }  // the framework's checks must hold

namespace {

// Takes everything the state machine posts.
class Sink : public QP::QActive {
 public:
  Sink() : QActive(Q_STATE_CAST(&Sink::Initial)) {}
  void Start(uint8_t prio) { start(prio, m_queue, 64U, nullptr, 0U); }

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const) { return Q_TRAN(&Sink::Active); }
  static QP::QState Active(void* const me, QP::QEvt const* const e) {
    static_cast<void>(me);
    if (e->sig < QP::Q_USER_SIG) return Q_SUPER(&QP::QHsm::top);
    return Q_HANDLED();
  }
  QP::QEvt const* m_queue[64];
};

// Stands in the dialog's place: reads every byte the GUI actor hands on, so a read past
// an event is seen by the sanitizer.
class ReadingTarget : public DashGuiTarget {
 public:
  void ShowScreen(int32_t) override {}
  void SetSequenceCount(int32_t) override {}
  void ShowProgress(uint32_t, uint32_t, uint32_t) override {}
  void ButtonEvent(int, int) override {}
  void LoadLanguage(int32_t) override {}
  void EventNotification(uint32_t, uint32_t, const QString& text) override { Touch(text.constData(), text.size() * 2); }
  void ClearEvent(uint32_t) override {}
  void PopulateProfile(const uint8_t* record) override { Touch(record, 1U); }
  void CaptureScreen() override {}
  void ShowShutdown() override {}
  void SetMeters(const CMeterValues* meters) override { Touch(meters, sizeof *meters); }
  void SetPerfMeters(uint32_t, uint32_t) override {}
  void RegisterUser(const char* name) override { Touch(name, std::strlen(name) + 1U); }
  void UnregisterUser(const char* name) override { Touch(name, std::strlen(name) + 1U); }
  void ShowLock() override {}
  void OnLockNotification(const CLockNotification* notice) override { Touch(notice, sizeof *notice); }
  void CalibrationRequested() override {}
  void NotifyNewConfiguration() override {}
  void StatusChange(uint32_t, uint32_t) override {}
  uint32_t sum = 0U;

 private:
  void Touch(const void* data, size_t size) {
    const uint8_t* const bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) sum += bytes[i];
  }
};

// Runs the Qt event loop (the GUI actor's queue) until every actor is idle.
bool WaitIdle(int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!QF_waitIdle(0U)) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

alignas(8) uint8_t g_small[64 * 16];
alignas(8) uint8_t g_medium[16 * 2048];
QP::QSubscrList g_subscribers[1024];
uint8_t g_trace[kDebugLogTraceBufferSize];
char g_folder[] = "/tmp/dash_event_fuzz.XXXXXX";

// At the end of the run: what the state machine wrote there, then the folder.
void RemoveFolder() {
  (void)unlink((std::string(g_folder) + "/tempLog.txt").c_str());  // best effort: it may not exist
  (void)rmdir(g_folder);                                           // as above
}

bool Init() {
  if (mkdtemp(g_folder) == nullptr) abort();
  if (atexit(&RemoveFolder) != 0) abort();
  const char* const folder = g_folder;
  ScannerSettings settings = ScannerSettingsGet();
  settings.tmpDir = folder;
  settings.settingsFile = std::string(folder) + "/settings";
  settings.sysDir = std::string(folder) + "/sys";
  settings.schedPolicy = ScannerSchedPolicy::Normal;
  ScannerSettingsReplace(settings);
  DashSetTextFileWriter([](const std::string&, const std::string&) {});
  QP::QF::init();
  QP::QF::poolInit(g_small, sizeof g_small, 16U);
  QP::QF::poolInit(g_medium, sizeof g_medium, 2048U);
  QP::QF::psInit(g_subscribers, 1024U);
  DebugLogInit(g_trace, sizeof g_trace, kDebugLogChannels);
  // Never destroyed: its thread runs until the process ends, past the static destructors.
  static Sink* const sink = new Sink();
  sink->Start(24U);  // below the GUI actor (26)
  ADash::SetGuiActor(sink);
  ADash::SetButtonActor(sink);
  // The headless application of a panel without a frame buffer; never destroyed.
  static int argc = 1;
  static char name[] = "dash_event_fuzz";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);
  static ReadingTarget target;
  DashGuiBridgeSetTarget(&target);
  ADASHGUI::l_dashgui.start(ADashGui::kPriority, nullptr, 0U, nullptr, 0U);
  StartADash();
  QF_startWaitingActors();
  if (!WaitIdle(5000)) abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = Init();
  static_cast<void>(ready);
  if (size < sizeof(QP::QEvt) || size > 2048U) return 0;  // the mailbox actor drops these
  uint16_t sig = 0U;
  std::memcpy(&sig, data, sizeof sig);
  // A download completed with target 0 sleeps 2.5 s by design; the rest is quick.
  if (sig < QP::Q_USER_SIG || sig >= 1024U) return 0;
  QP::QEvt* const e = QP::QF::newX_(static_cast<uint_fast16_t>(size), static_cast<QP::QEQueueCtr>(0U), sig);
  if (e == nullptr) abort();
  std::memcpy(reinterpret_cast<uint8_t*>(e) + sizeof(QP::QEvt), data + sizeof(QP::QEvt), size - sizeof(QP::QEvt));
  QP::QF::publish_(e, nullptr);
  if (!WaitIdle(20000)) abort();
  DebugLogClear();  // the trace ring is rendered only by the export
  return 0;
}
