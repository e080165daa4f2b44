// usbgadget: the controller and the host behind the hub's simulated USB gadget, for
// tests that run the hub as a program, driven by commands on standard input.
#include "sim/usbgadget/lib/run.h"

int main(int argc, char** argv) { return usbgadget::Run(argc, argv); }
