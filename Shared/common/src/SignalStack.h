#pragma once
// An alternate signal stack for the calling thread, so that a handler installed with
// SA_ONSTACK (the crash handler) still runs when the thread has overflowed its own
// stack.

// Gives the calling thread its own alternate signal stack, freed when the thread
// ends; a thread that already has one keeps it. False when none could be set.
bool SignalStackInstall();
