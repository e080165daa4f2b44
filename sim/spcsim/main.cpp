// spcsim: plays the second processor core on the shared-memory link of the device
// folder (SCANNER_DEVICE_DIR), driven by a script or standard input.
#include "sim/spcsim/lib/spcsim.h"

int main(int argc, char** argv) { return spcsim::Run(argc, argv); }
