#pragma once
// This test program's framework callbacks: Q_onAssert records every report and
// returns, as the scanner programs' callbacks do; the tick callback runs a hook
// (by default the tick of rate 0); start-up and clean-up are counted.
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace assert_recorder {

using Report = std::pair<std::string, int>;

void Clear();
std::vector<Report> Reports();

}  // namespace assert_recorder

namespace qp_callbacks {

// Replaces what QF_onClockTick does; an empty hook restores the rate-0 tick.
void SetTickHook(std::function<void()> hook);
// Ticks per second that QP::QF::onStartup sets.
void SetStartupRate(unsigned ticksPerSecond);
int StartupCalls();
int CleanupCalls();

}  // namespace qp_callbacks
