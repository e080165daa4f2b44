#include "Mov/build/MoverBuild.h"

#include <cstdio>
#include <cstring>

uint32_t MoverSlowEdgeGap(const MoverBuildConstants& build, uint32_t measured) {
  if (!build.slowEdgeDivide) return measured;
  return static_cast<uint32_t>(static_cast<double>(measured) / kMoverSlowEdgeDivisor);
}

void MoverBuildDescription(char (&out)[kMoverDescriptionSize]) {
  memset(out, 0, sizeof out);
  (void)snprintf(out, sizeof out, "MOV Dev %s %s", __DATE__, __TIME__);  // 28 characters fit
}
