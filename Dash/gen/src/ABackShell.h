#pragma once
// The panel's back shell: a keyboard debug console on the serial console. Single keys
// clear and dump the trace log, print the power-on log, put marker lines into the log
// and inject the events the panel would get from the other controllers (scanner states,
// downloads, low power, button presses, a screen capture, a simulated scan run). The
// console loop runs in the actor's own thread and blocks only it; the shell opens half
// a second after the actor starts and again 55 ticks after every "q".
#include <cstdint>

#include "Dash/gen/src/DashActor.h"
#include "Shared/common/src/TimeEvent.h"
#include "Shared/gen/src/ABaseActor.h"
#include "platform/qp/qpcpp.h"

namespace ABACKSHELL {
enum Signals : QP::QSignal {
  ABACKSHELL_NOT_USED_SIG = 0xD300,  // named in the dictionary, never sent
  ABACKSHELL_TIMEOUT_SIG = 0xD302,
};
constexpr uint32_t kIdleTicks = 50U;     // from entering Idle to opening the shell
constexpr uint32_t kExitedTicks = 5U;    // from the end of a session back to Idle
constexpr uint32_t kScanEnd = 3000U;     // the simulated scan run ends at this sequence count
constexpr uint32_t kButtonCount = 9U;    // simulated buttons 0 to 8
}  // namespace ABACKSHELL

class ABackShell : public ABaseActor {
 public:
  static constexpr uint8_t kPriority = 61U;
  static constexpr uint32_t kReplyId = 211U;

  ABackShell();

  // Where the injected events go; null (the default) means the panel's own actors: the
  // state machine, the GUI actor and the button actor's process-wide pointer. Tests put
  // recorders there before the shell starts.
  static void SetDashActor(QP::QActive* dash);
  static void SetGuiActor(QP::QActive* gui);
  static void SetButtonActor(QP::QActive* button);
  // The pause of the simulated scan run, in milliseconds (default: a real sleep of the
  // shell's thread); the scenario runner replaces it so a run takes no real time.
  using Sleeper = void (*)(uint32_t ms);
  static void SetSleep(Sleeper sleeper);

 private:
  static QP::QState initial(void* const me, QP::QEvt const* const e);
  static QP::QState Common(void* const me, QP::QEvt const* const e);
  static QP::QState Idle(void* const me, QP::QEvt const* const e);
  static QP::QState Running(void* const me, QP::QEvt const* const e);

  void Shell();
  // False when the key ends the session ("q").
  bool HandleKey(char key);
  void HelpText();
  void SimulateScan();
  void Pause(uint32_t ms);
  void PostTo(QP::QActive* target, QP::QSignal sig, uint32_t data0, uint32_t data1);
  void PostDash(QP::QSignal sig, uint32_t data0 = 0U, uint32_t data1 = 0U);

  CTimeEvent m_timeout;
  bool m_consoleClosed = false;  // by a failed read: the next opening parks the thread
};

// Built by StartABackShell (never destroyed: other threads reach it until the process ends).
extern ABackShell* g_pABackShell;
void StartABackShell();
