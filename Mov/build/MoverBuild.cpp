#include "Mov/build/MoverBuild.h"

#include <cstdio>
#include <cstring>

uint32_t MoverSlowEdgeGap(const MoverBuildConstants& build, uint32_t measured) {
  if (!build.slowEdgeDivide) return measured;
  return static_cast<uint32_t>(static_cast<double>(measured) / kMoverSlowEdgeDivisor);
}

// The one place that takes the compiler's date and time: every report of the build
// (the console, the trace, the version reply) reads these two.
const char kMoverBuildDate[] = __DATE__;
const char kMoverBuildTime[] = __TIME__;

void MoverBuildDescription(char (&out)[kMoverDescriptionSize]) {
  memset(out, 0, sizeof out);
  (void)snprintf(out, sizeof out, "MOV Dev %s %s", kMoverBuildDate, kMoverBuildTime);  // 28 characters fit
}
