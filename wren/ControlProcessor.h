#pragma once
// The hub's control threads (TubeMaster's and the lock ports') share one processor. A
// lock request crosses from its lock port to TubeMaster and back, and each crossing
// wakes a sleeping thread: on another processor, idle, that wake-up costs tens of
// microseconds on a virtual machine (about a third of a grant's time), on the same one
// a context switch.
//
// Every other thread, and every program the hub runs, keeps every processor the hub was
// given. A thread started by a control thread, or a child it forks, inherits the single
// processor; such a thread calls `Leave` first thing, a child before its exec.
namespace ControlProcessor {

// Puts the calling thread on the control processor, which the first caller chooses: the
// one it runs on. True when the thread runs there now, or when the hub has a single
// processor; false (the thread stays where it may run) when the system refuses.
bool Join();
// Gives the calling thread every processor the hub had at the first `Join` (nothing
// before it). Only a system call: safe between fork and exec.
void Leave();
// The control processor, or -1 before the first `Join` (or with a single processor).
int Current();

}  // namespace ControlProcessor
