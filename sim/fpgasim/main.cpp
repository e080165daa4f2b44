// fpgasim: plays the FPGA behind the SPI device of the device folder
// (SCANNER_DEVICE_DIR), driven by a script or standard input.
#include "sim/fpgasim/lib/fpgasim.h"

int main(int argc, char** argv) { return fpgasim::Run(argc, argv); }
