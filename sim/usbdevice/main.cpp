// usbdevice: a simulated USB scanner serving the device folder given as argument to
// every host process, driven by commands on standard input.
#include "sim/usbdevice/lib/usbdevice.h"

int main(int argc, char** argv) { return usbdevice::Run(argc, argv); }
