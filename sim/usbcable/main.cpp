/*
 * Runs the gateway, with --http in argv[0]'s place, or else the command loop.
 */
#include <cstring>

#include "sim/usbcable/gateway/gateway.h"
#include "sim/usbcable/lib/usbcable.h"

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--http") == 0) return usbcable::RunGateway(argc - 1, argv + 1);
  return usbcable::Run(argc, argv);
}
