// The constant set of this program: compiled into each of mover1, mover2 and mover3
// with its own NVQ_MOVER_BUILD.
#include "Mov/build/MoverBuild.h"

#ifndef NVQ_MOVER_BUILD
#error "NVQ_MOVER_BUILD (1, 2 or 3) selects the build"
#endif
static_assert(NVQ_MOVER_BUILD >= 1 && NVQ_MOVER_BUILD <= 3, "the builds are 1, 2 and 3");

const MoverBuildConstants& MoverBuild() { return kMoverBuilds[NVQ_MOVER_BUILD - 1]; }
