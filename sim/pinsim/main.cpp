// pinsim: drives the simulated GPIO lines of the device folder (SCANNER_DEVICE_DIR).
#include "sim/pinsim/lib/pinsim.h"

int main(int argc, char** argv) { return pinsim::Run(argc, argv); }
