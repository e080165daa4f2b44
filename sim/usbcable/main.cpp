#include "sim/usbcable/lib/usbcable.h"

int main(int argc, char** argv) { return usbcable::Run(argc, argv); }
