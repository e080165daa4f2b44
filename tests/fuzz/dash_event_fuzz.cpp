// Fuzz target of the panel state machine's readers of link events: the input is one
// message as the mailbox actor rebuilds it (a pool block of the size that came, its
// signal from bytes 0 and 1), published to the state machine, which runs in its own
// thread; the input ends when every actor is idle. Its display requests and button
// configuration go to a sink, light writes are dropped, and the trace export and
// settings store live in a temporary folder of the target's own.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "Dash/external/src/DashLights.h"
#include "Dash/gen/src/ADash.h"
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

alignas(8) uint8_t g_small[64 * 16];
alignas(8) uint8_t g_medium[16 * 2048];
QP::QSubscrList g_subscribers[1024];
uint8_t g_trace[kDebugLogTraceBufferSize];
char g_folder[] = "/tmp/dash_event_fuzz.XXXXXX";

// At the end of the run: what the state machine wrote there, then the folder.
void RemoveFolder() {
  (void)unlink((std::string(g_folder) + "/tempLog.txt").c_str());  // best effort: it may not exist
  (void)rmdir(g_folder);                                             // as above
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
  sink->Start(26U);
  ADash::SetGuiActor(sink);
  ADash::SetButtonActor(sink);
  StartADash();
  QF_startWaitingActors();
  if (!QF_waitIdle(5000U)) abort();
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
  if (!QF_waitIdle(20000U)) abort();
  DebugLogClear();  // the trace ring is rendered only by the export
  return 0;
}
