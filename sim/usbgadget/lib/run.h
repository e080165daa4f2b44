#pragma once
// The command loop of the program `usbgadget` (a fixture, never a deliverable).
namespace usbgadget {
int Run(int argc, char** argv);
}  // namespace usbgadget
