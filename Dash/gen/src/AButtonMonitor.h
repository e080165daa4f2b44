#pragma once
// The panel's button monitor: finds the key device once, then blocks in its own thread
// on the next key event and hands each press and release, as a panel button code, to
// the button actor.
#include <cstdint>

#include "Dash/external/src/ButtonInput.h"
#include "Dash/external/src/CCapSenseButton.h"
#include "Shared/gen/src/ABaseActor.h"
#include "platform/qp/qpcpp.h"

namespace ABUTTONMONITOR {
enum Signals : QP::QSignal {
  BUTTON_MONITOR_PING_SIG = 0x6221,
  BUTTON_MONITOR_DUMMY_EVENT_SIG = 0x6222,
  BUTTON_MONITOR_INIT_SUCCESS_SIG = 0x6224,
  BUTTON_MONITOR_INIT_FAILURE_SIG = 0x6225,
  BUTTON_MONITOR_BUTTON_EVENT_SIG = 0x6226,
};
}  // namespace ABUTTONMONITOR

class AButtonMonitor : public ABaseActor {
 public:
  static constexpr uint8_t kPriority = 38U;
  static constexpr uint32_t kReplyId = 164U;

  // input: the key devices (the program's: libevdev).
  explicit AButtonMonitor(ButtonInput& input = ButtonInputLibevdev());

  // Where the device information and the button events go: the button actor unless set
  // (tests put a recorder there). Set before the actor starts.
  static void SetButtonActor(QP::QActive* button);
  // The key devices StartAButtonMonitor's monitor reads (a test's scripted devices);
  // libevdev unless set. Set before the start.
  static void SetStartInput(ButtonInput* input);
  // The panel button code of a key code; 255 for a key that is no button.
  static uint8_t ButtonOfKey(int code);
  // Ends the blocked read at its next wake-up, so the actor can be stopped (tests).
  void StopReading() { m_device.Stop(); }

 private:
  static QP::QState initial(void* const me, QP::QEvt const* const e);
  static QP::QState Top(void* const me, QP::QEvt const* const e);
  static QP::QState Init(void* const me, QP::QEvt const* const e);
  static QP::QState ReadButtonEvent(void* const me, QP::QEvt const* const e);
  void Search();
  void Read();
  void HandOver();

  CCapSenseButton m_device;
  int m_code;
  int m_value;
};

// Built by StartAButtonMonitor (never destroyed: other threads reach it until the process ends).
extern AButtonMonitor* g_pAButtonMonitor;
void StartAButtonMonitor();
