#pragma once
// The lockstep clock's hooks (a test aid of the simulation build; the POSIX run loop
// uses them when the setting SCANNER_CLOCK is "lockstep"). The ticker takes a tick
// only when the program is idle: every actor queue empty, no actor in a handler and
// every registered idle probe idle. Before each tick it runs the step hooks (the
// simulators' advance by one tick) and waits for idle again, so whatever a step makes
// happen is handled before the tick's time events fire.
//
// Probes and hooks are registered by simulated back ends (the GPIO lines, the SPI
// device), at most 8 of each, for the life of the process; they run in the ticker's
// thread and must not take the framework's critical section.
#include <cstdint>

namespace QP {

typedef bool (*QF_IdleProbe)();  // true: nothing of this back end is pending
typedef void (*QF_StepHook)();   // returns once the step's effects are visible

void QF_addIdleProbe(QF_IdleProbe probe);
void QF_addStepHook(QF_StepHook hook);

// True when every registered probe says idle.
bool QF_lockstepProbesIdle();
// Runs every step hook in registration order.
void QF_runStepHooks();

// The shortest real time between two lockstep ticks, in microseconds (1000 unless
// set): tests whose peers answer in real time slow the clock.
void QF_setLockstepMinPeriodUs(uint32_t us);
uint32_t QF_lockstepMinPeriodUs();

}  // namespace QP
