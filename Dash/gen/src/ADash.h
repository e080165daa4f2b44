#pragma once
// The panel state machine: follows the scanner state the other controllers report,
// decides what the panel shows and what the buttons mean in each state, and answers
// on the controller's and the motion program's links. Started second by the main
// actor; every handler runs in its own thread.
#include <cstddef>
#include <cstdint>

#include "Shared/common/src/TimeEvent.h"
#include "Shared/gen/src/ABaseActor.h"
#include "platform/qp/qpcpp.h"

namespace ADASH {

enum Signals : QP::QSignal {
  NT_BUTTON_EVENT_SIG = 0x6012,  // data0 button, data1 kind: 1 press, 2 dwell, 0 release
  DI_ENTER_SETTINGS_SIG = 0x6013,
  DI_EXIT_SETTINGS_SIG = 0x6014,
  DI_ENTER_DIAG_SIG = 0x6015,
  DI_EXIT_DIAG_SIG = 0x6016,
  DI_ENTER_DOCUMENT_HANDLING_SIG = 0x6017,
  DI_EXIT_DOCUMENT_HANDLING_SIG = 0x6018,
  DASH_PROGRESS_TIMEOUT_SIG = 0x601A,
  DASH_EVENT_DEBOUNCE_TIMEOUT_SIG = 0x601C,
  DASH_BUTTON_RELEASE_REQUIRED_TIMEOUT_SIG = 0x601D,
};

}  // namespace ADASH

// The hub's lock notice (935): byte 4 type (0 granted, 1 released), byte 5 channel,
// from byte 6 the holder's text.
struct EDashLockNotice : QP::QEvt {
  uint8_t type;
  uint8_t channel;
  char holder[64];
};
static_assert(sizeof(EDashLockNotice) == 70, "the lock notice is 70 bytes");

// The set-up request (941): nine 32-bit words at bytes 4 to 39, little-endian.
struct EDashSetup : QP::QEvt {
  uint32_t words[9];
};
static_assert(sizeof(EDashSetup) == 40, "the set-up request is 40 bytes");

// The date and time (945): hour, minute, month (1-12), day, then the 16-bit year.
struct EDashDateTime : QP::QEvt {
  uint8_t hour;
  uint8_t minute;
  uint8_t month;
  uint8_t day;
  uint16_t year;
};
static_assert(sizeof(EDashDateTime) == 10, "the date and time are bytes 4 to 9");

class ADash : public ABaseActor {
 public:
  static constexpr uint8_t kPriority = 37U;
  static constexpr uint32_t kReplyId = 161U;

  static constexpr uint32_t kDebounceTicks = 100U;         // a lock held 1 s is shown
  static constexpr uint32_t kProgressTicks = 100U;         // one progress step a second
  static constexpr uint32_t kReleaseRequiredTicks = 200U;  // power dwell to backlight off
  static constexpr unsigned kLowPowerSleepMs = 100U;
  static constexpr unsigned kDownloadCompleteSleepMs = 2500U;

  ADash();

  // Where the display requests and the button configuration go: the GUI actor and the
  // button actor unless set (tests put recorders there). Set before the actor starts.
  static void SetGuiActor(QP::QActive* gui);
  static void SetButtonActor(QP::QActive* button);

  uint8_t progressCount() const { return m_progress; }

 private:
  static QP::QState initial(void* const me, QP::QEvt const* const e);
  static QP::QState Active(void* const me, QP::QEvt const* const e);
  static QP::QState Initializing(void* const me, QP::QEvt const* const e);
  static QP::QState LowPower(void* const me, QP::QEvt const* const e);
  static QP::QState Download(void* const me, QP::QEvt const* const e);
  static QP::QState DownloadProgress(void* const me, QP::QEvt const* const e);
  static QP::QState DownloadComplete(void* const me, QP::QEvt const* const e);
  static QP::QState Operational(void* const me, QP::QEvt const* const e);
  static QP::QState Idle(void* const me, QP::QEvt const* const e);
  static QP::QState Settings(void* const me, QP::QEvt const* const e);
  static QP::QState Diagnostics(void* const me, QP::QEvt const* const e);
  static QP::QState Paused(void* const me, QP::QEvt const* const e);
  static QP::QState DocumentHandling(void* const me, QP::QEvt const* const e);
  static QP::QState PausedForInteractiveMultifeed(void* const me, QP::QEvt const* const e);
  static QP::QState Scanning(void* const me, QP::QEvt const* const e);

  void PostGui(QP::QSignal sig, uint32_t data0 = 0U, uint32_t data1 = 0U, uint32_t data2 = 0U);
  void ForwardEvent(QP::QEvt const* e);
  void ConfigureButton(uint8_t button, uint8_t mask);
  // The power button's dwell and release in Idle, Settings and DownloadComplete.
  void PowerButton(uint32_t kind);
  void Setup(QP::QEvt const* e);
  void SetDateTime(QP::QEvt const* e);

  CTimeEvent m_releaseRequired;
  CTimeEvent m_progressTimer;
  CTimeEvent m_debounce;
  uint8_t m_progress;
  uint32_t m_downloadStatus;
  uint32_t m_downloadTarget;
};

// Built by StartADash (never destroyed: other threads reach it until the process ends).
extern ADash* g_pADash;
void StartADash();
