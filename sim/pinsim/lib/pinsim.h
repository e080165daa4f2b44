#pragma once
// pinsim, the GPIO line simulator: the line table of the device folder
// (platform/libpins/pin_table_sim.h) and the commands that drive it, for the
// command line and for test programs.
#include <cstdint>
#include <string>

namespace pinsim {

// Creates the table of the device folder (every line low, type 0).
bool Init();
bool Get(uint32_t line, bool& level);
bool Set(uint32_t line, bool level);
// Up and down again at once: two edges, never seen as a level by a reader.
bool Pulse(uint32_t line);
// From now on waitForChange on line fails (fail = true) or waits again.
bool FailWaits(uint32_t line, bool fail);
// The same for the object operations ops names (kPinFailWait, kPinFailRead,
// kPinFailWrite of pin_table_sim.h); the others keep their switch.
bool FailOps(uint32_t line, uint32_t ops, bool fail);

// The command line: "init", "get LINE", "set LINE LEVEL", "pulse LINE",
// "fail LINE 0|1 [OPS]" (OPS: "wait", "read", "write" joined by commas, or "all";
// "wait" when left out), and "hold" (takes the table's lock, prints "held" and keeps
// it until the process is killed). Prints "get"'s level; returns the exit status.
int Run(int argc, char** argv);

}  // namespace pinsim
