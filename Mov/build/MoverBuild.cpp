/*
 * Turns a build's constants, a speed and a timeout into the time limits of the stop sequence, and
 * formats the build description. Each limit function takes the matching allowance, pads or doubles
 * it, and passes it through TimerTicks, which keeps it in the range a time event accepts. Nothing
 * is kept between calls.
 */
#include "Mov/build/MoverBuild.h"

#include <cstdio>
#include <cstring>

uint32_t MoverSlowEdgeGap(const MoverBuildConstants& build, uint32_t measured) {
  if (!build.slowEdgeDivide) return measured;
  // The cast truncates: 101 / 1.6666666666666667 is 60.6 and gives 60.
  return static_cast<uint32_t>(static_cast<double>(measured) / kMoverSlowEdgeDivisor);
}

namespace {
uint32_t EffectiveSpeed(const MoverBuildConstants& build, uint32_t speed) {
  return speed != 0U ? speed : build.fullSpeed;
}
uint32_t TimerTicks(uint64_t ticks) {
  if (ticks == 0U) return 1U;
  return ticks > kMoverMaxTimerTicks ? kMoverMaxTimerTicks : static_cast<uint32_t>(ticks);
}
}  // namespace

uint64_t MoverFeedStopAllowance(const MoverBuildConstants& build, uint32_t maxLength, uint32_t speed,
                                uint32_t adfTimeout) {
  // Multiplying first, in 64 bits, keeps precision without wrapping: length 13200 at speed 1775
  // gives 7436, then 619 ms.
  const uint64_t travel = static_cast<uint64_t>(maxLength) * 1000U / EffectiveSpeed(build, speed) / 12U;
  const uint64_t timeout = static_cast<uint64_t>(adfTimeout) * 1000U;
  return travel > timeout ? travel : timeout;
}

uint32_t MoverFeedStopLimit(const MoverBuildConstants& build, uint32_t maxLength, uint32_t speed,
                            uint32_t adfTimeout) {
  return TimerTicks(MoverFeedStopAllowance(build, maxLength, speed, adfTimeout) + 2000U);
}

uint32_t MoverTransportStopAllowance(const MoverBuildConstants& build, uint32_t speed) {
  // At speed 1775 this is 400.5, cut to 400, so the stop limit is 800 ticks.
  return static_cast<uint32_t>(710944.8818897638 / static_cast<double>(EffectiveSpeed(build, speed)));
}

uint32_t MoverTransportStopLimit(const MoverBuildConstants& build, uint32_t speed) {
  return TimerTicks(2U * static_cast<uint64_t>(MoverTransportStopAllowance(build, speed)));
}

// The one place that takes the compiler's date and time: every report of the build
// (the console, the trace, the version reply) reads these two.
const char kMoverBuildDate[] = __DATE__;
const char kMoverBuildTime[] = __TIME__;

void MoverBuildDescription(char (&out)[kMoverDescriptionSize]) {
  // snprintf writes only up to its terminator, so this clears the rest of the field.
  memset(out, 0, sizeof out);
  (void)snprintf(out, sizeof out, "MOV Dev %s %s", kMoverBuildDate, kMoverBuildTime);  // 28 characters fit
}
